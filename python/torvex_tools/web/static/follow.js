// Follows new passes: polls the view's state and reloads the page when new
// results or a new pass came in; keeps the "... ago" texts current meanwhile.
(function () {
  "use strict";
  var body = document.body;
  var version = body.getAttribute("data-version");
  var seconds = Math.max(1, Number(body.getAttribute("data-poll")) || 5);

  function span(s) {
    s = Math.max(0, Math.floor(s));
    if (s < 60) return s + " s";
    var m = Math.floor(s / 60), h = Math.floor(s / 3600), d = Math.floor(s / 86400);
    if (m < 60) return m + " min";
    if (h < 48) return m % 60 ? h + " h " + (m % 60) + " min" : h + " h";
    return h % 24 ? d + " days " + (h % 24) + " h" : d + " days";
  }

  function tick() {
    var now = Date.now() / 1000;
    var marks = document.querySelectorAll("[data-since]");
    for (var i = 0; i < marks.length; i++) {
      var since = Number(marks[i].getAttribute("data-since"));
      if (isFinite(since)) marks[i].textContent = span(now - since) + " ago";
    }
  }

  function poll() {
    fetch("/api/state", {cache: "no-store", credentials: "same-origin"})
      .then(function (answer) { return answer.ok ? answer.json() : null; })
      .then(function (state) {
        if (state && String(state.version) !== version) window.location.reload();
      })
      .catch(function () { /* the view is restarting: try again at the next poll */ })
      .then(function () { window.setTimeout(poll, seconds * 1000); });
  }

  window.setInterval(tick, 1000);
  window.setTimeout(poll, seconds * 1000);
})();
