"""`torvex web` in a real headless Chromium, against the stand-ins and real passes.

One plant (the demo's, with hostile texts in two rows) behind both stand-ins, three real
`torvex run --history` passes, one `torvex web` child and one browser serve the whole module.
The credential, the read-only methods and the headers are checked over plain HTTP; the
service's --web-port and a real Prometheus server have tests of their own below.

Set TORVEX_WEB_SCREENSHOTS=DIR to keep a screenshot of each page the browser tests open.
"""
import base64
import contextlib
import os
import queue
import re
import secrets
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from netaddr import free_loopback, free_port  # noqa: E402
from test_end_to_end import child_env, torvex, write_settings  # noqa: E402

from torvex_tools.demo import plant as demo_plant  # noqa: E402
from torvex_tools.show import band_of  # noqa: E402
from torvex_tools.standins.realtime import RealtimeStandin  # noqa: E402
from torvex_tools.standins.sqlserver import SqlServerStandin  # noqa: E402
from torvex_tools.web.security import authorised, host_of, is_loopback  # noqa: E402
from torvex_tools.web.svg import reduce  # noqa: E402
from torvex_tools.web.trends import PrometheusTrends  # noqa: E402

HOSTILE_OUTPUT = "<script>window.__pwned = 1</script>"
HOSTILE_NAME = '"><img src=x onerror="window.__pwned = 2">'


class Child:
    """`torvex <words>` in a child process whose stderr lines are collected as they come."""

    def __init__(self, words, env):
        self.process = subprocess.Popen([sys.executable, "-m", "torvex_tools.cli", *map(str, words)], env=env,
                                        text=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines, self._queue = [], queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line.rstrip("\n"))
            self._queue.put(line)

    def wait_for(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        if any(text in line for line in self.lines):
            return next(line for line in self.lines if text in line)
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line with {text!r}; stderr so far: {self.lines}") from None
            if text in line:
                return line.rstrip("\n")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=10)
        return self.process.returncode


@contextlib.contextmanager
def running(words, env, ready="serving the plant"):
    child = Child(words, env)
    try:
        child.wait_for(ready)
        yield child
    finally:
        child.stop()


def wait_until(condition, timeout=30, what="the condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.2)


def build_hostile_plant(db):
    """The demo plant, with an item's output name and a system's name that are markup."""
    values = demo_plant.build(db)
    with contextlib.closing(sqlite3.connect(db)) as conn:
        conn.execute("UPDATE scorelist SET scoreoutput = ? WHERE indice = 0", (HOSTILE_OUTPUT,))
        conn.execute("UPDATE systemweightlist SET description = ? WHERE indice = 1", (HOSTILE_NAME,))
        conn.commit()
    return values


def table_rows(db, table, columns):
    with contextlib.closing(sqlite3.connect(db)) as conn:
        return conn.execute(f"SELECT {', '.join(columns)} FROM {table} ORDER BY indice").fetchall()


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    """The plant behind both stand-ins after three real passes recorded in a history file."""
    tmp = tmp_path_factory.mktemp("web")
    db, history = tmp / "plant.sqlite", tmp / "history.sqlite"
    values = build_hostile_plant(db)
    password = secrets.token_urlsafe(18)
    run_dir = tmp / "run"
    run_dir.mkdir(mode=0o700)
    address = free_loopback()
    with SqlServerStandin(db, password, address="127.0.0.1", port=0) as sqlserver, \
            RealtimeStandin(values, address=address, drift=True):
        settings = tmp / "settings"
        settings.mkdir()
        write_settings(settings, port=sqlserver.port, exa_ip=address)
        env = child_env(TORVEX_DB_PASSWORD=password, XDG_RUNTIME_DIR=str(run_dir))
        for _ in range(3):
            result = torvex("run", "--config-dir", settings, "--history", history, env=env)
            assert result.returncode == 0, result.stderr
        yield types.SimpleNamespace(db=db, history=history, settings=settings, env=env, tmp=tmp)


@pytest.fixture(scope="module")
def view(plant):
    """`torvex web` on a free loopback port over the plant and its history; yields its base URL."""
    port = free_port()
    with running(["web", "--config-dir", plant.settings, "--port", port, "--history", plant.history,
                  "--refresh", "1"], plant.env):
        base = f"http://127.0.0.1:{port}"
        wait_until(lambda: requests.get(base + "/", timeout=10).status_code == 200, what="the first read")
        yield base


def _browser_missing():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (pip install selenium)"
    for program, package in (("chromium", "chromium"), ("chromedriver", "chromium-driver")):
        if shutil.which(program) is None:
            return f"{program} is not installed (apt-get install {package})"
    return None


@pytest.fixture(scope="module")
def browser():
    missing = _browser_missing()
    if missing:
        pytest.skip(missing)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1000"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver"), env=outside_env()), options=options)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


def outside_env():
    """The environment for programs that are not ours (the browser, Prometheus): no sanitizer preloaded."""
    return {name: value for name, value in os.environ.items()
            if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}


def shot(browser, name):
    directory = os.environ.get("TORVEX_WEB_SCREENSHOTS")
    if directory:
        os.makedirs(directory, exist_ok=True)
        browser.save_screenshot(os.path.join(directory, f"{name}.png"))


def by_css(browser, selector):
    from selenium.webdriver.common.by import By

    return browser.find_elements(By.CSS_SELECTOR, selector)


def fresh(view):
    """Waits until the view has read the tables after this moment (a test before may have changed them)."""
    now = time.time()
    wait_until(lambda: (requests.get(view + "/api/state", timeout=10).json()["read_at"] or 0) > now,
               what="a fresh read of the tables")


def row_of(browser, output):
    [row] = [row for row in by_css(browser, "table.nodes tr[data-output]") if row.get_attribute("data-output") == output]
    return row


# --- the pieces on their own ---------------------------------------------------------------------------

@pytest.mark.parametrize("address, loopback", [
    ("127.0.0.1", True), ("127.9.8.7", True), ("::1", True), ("[::1]", True), ("localhost", True),
    ("LOCALHOST", True), ("0.0.0.0", False), ("::", False), ("10.0.0.5", False), ("plant-host", False),
    ("127.0.0.1.example", False), ("", False),
])
def test_which_addresses_are_loopback(address, loopback):
    assert is_loopback(address) is loopback


def _basic(text):
    return b"Basic " + base64.b64encode(text.encode())


@pytest.mark.parametrize("header, ok", [
    (None, False), (b"Bearer s3cret", True), (b"bearer s3cret", True), (b"Bearer s3cre", False),
    (b"Bearer s3cret2", False), (_basic("anyone:s3cret"), True), (_basic(":s3cret"), True),
    (_basic("s3cret"), False), (_basic("anyone:s3cret:x"), False), (b"Basic ***", False), (b"Digest x", False),
    (b"", False),
])
def test_a_request_carries_the_credential_only_exactly(header, ok):
    headers = [] if header is None else [(b"authorization", header)]
    assert authorised(headers, b"s3cret") is ok
    assert authorised(headers, None) is True


@pytest.mark.parametrize("host, expected", [
    (b"127.0.0.1:8080", "127.0.0.1"), (b"localhost", "localhost"), (b"[::1]:8080", "::1"), (b"[::1]", "::1"),
    (b"::1", "::1"), (b"[::1", ""), (b"", ""),
])
def test_the_host_a_request_is_addressed_to(host, expected):
    assert host_of([(b"host", host)]) == expected


def test_a_long_series_is_drawn_as_slice_means_and_a_short_one_as_it_is():
    short = [(float(t), 0.5) for t in range(10)]
    assert reduce(short, 200) == short
    long = [(float(t), (t % 2) * 1.0) for t in range(10_000)]
    drawn = reduce(long, 200)
    assert len(drawn) == 200 and all(abs(score - 0.5) < 1e-9 for _, score in drawn)
    assert drawn[0][0] < drawn[-1][0]


def test_a_page_of_a_large_plant_lists_a_bounded_number_of_rows():
    from torvex_tools.web.app import LIST_LIMIT, Pages
    from torvex_tools.web.plant import PlantView, Snapshot

    items = 3 * LIST_LIMIT
    row = {"result": "0.5", "time": "2026-12-26 01:00:00", "conditionlist": ""}
    tables = {
        "pointconfigs": [{"pointname": "P"}], "conditionlist": [],
        "scorelist": [{**row, "firstpoint": "0", "secondpoint": "0", "formula": "0", "scoreoutput": f"I{i}"}
                      for i in range(items)],
        "subsystemweightlist": [{**row, "scorelist": ",".join(map(str, range(items))),
                                 "weightlist": ",".join(["1"] * items), "scoreoutput": "SS"}],
        "systemweightlist": [{**row, "subsystemlist": "0", "weightlist": "1", "scoreoutput": "SY"}],
        "unitweightlist": [{**row, "systemlist": "0", "weightlist": "1", "scoreoutput": "U"}],
    }
    view = PlantView(lambda: tables)
    view.snapshot = Snapshot(tables, time.time(), 0.0)
    page = Pages(view).node(types.SimpleNamespace(query_params={"output": "SS"})).body.decode()
    assert page.count('<tr class="level-item"') == LIST_LIMIT
    assert f"{items - LIST_LIMIT} more are not listed here" in page


# --- in the browser --------------------------------------------------------------------------------------

def test_plant_page_shows_each_units_score_and_band_as_the_tables_hold_them(browser, view, plant):
    fresh(view)
    browser.get(view + "/")
    shot(browser, "plant")
    units = table_rows(plant.db, "unitweightlist", ("scoreoutput", "description", "result"))
    assert [row.get_attribute("data-output") for row in by_css(browser, "tr.level-unit")] == [u[0] for u in units]
    for output, name, result in units:
        row = row_of(browser, output)
        score = row.find_element("css selector", ".score")
        chip = row.find_element("css selector", ".chip")
        colour, _, meaning, _ = band_of(float(result))
        assert (score.get_attribute("data-result"), score.text) == (result, f"{float(result):.3f}")
        assert (chip.text, chip.get_attribute("class")) == (meaning, f"chip band-{colour}")
        assert row.find_element("css selector", "td.name a").text == name
    outcomes = [cell.text for cell in by_css(browser, "table.passes td .outcome")]
    assert outcomes == ["ok", "ok", "ok"]


def test_a_units_trend_has_three_points_after_three_passes(browser, view):
    browser.get(view + "/")
    for output in ("U1", "U2"):
        spark = row_of(browser, output).find_element("css selector", "svg.spark")
        assert spark.get_attribute("data-points") == "3"
        assert len(spark.find_elements("css selector", "circle.point")) == 3
    browser.get(view + "/node?output=U1")
    chart = by_css(browser, "svg.chart")[0]
    assert len(chart.find_elements("css selector", "circle.point")) == 3


def test_clicks_go_down_from_the_plant_to_an_item_with_its_formula_and_points(browser, view):
    from selenium.webdriver.common.by import By

    browser.get(view + "/")
    for link in ("Unit 1", "Boiler", "Steam-water circuit", "Main steam temperature, left/right agreement"):
        browser.find_element(By.LINK_TEXT, link).click()
        shot(browser, re.sub(r"\W+", "-", link).strip("-").lower())
    assert browser.find_element(By.CSS_SELECTOR, "h1").text == "ITEM Main steam temperature, left/right agreement"
    assert browser.find_element(By.ID, "formula").text == demo_plant.AGREE_50
    points = browser.find_element(By.ID, "points").text
    assert "U1_BLR:LBA10CT101.PNT" in points and "U1_BLR:LBA10CT102.PNT" in points
    crumbs = browser.find_element(By.CSS_SELECTOR, "nav.crumbs").text
    assert crumbs == "Plant › Unit 1 › Boiler › Steam-water circuit › Main steam temperature, left/right agreement"


def test_the_why_ranking_of_a_unit_names_what_takes_most(browser, view, plant):
    from torvex_tools import why
    from torvex_tools.show import build_tree

    # The ranking the page shows is why's over the same tables.
    with contextlib.closing(sqlite3.connect(plant.db)) as conn:
        conn.row_factory = sqlite3.Row
        tables = {t: [dict(r) for r in conn.execute(f"SELECT * FROM {t}")] for t in
                  ("conditionlist", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist",
                   "pointconfigs")}
    for rows in tables.values():  # the engine's rows leave the first column (id) out
        for row in rows:
            row.pop("id")
    fresh(view)
    expected = [c.output for c in why.rank(build_tree(tables), "U1", 10)]
    browser.get(view + "/node?output=U1")
    shot(browser, "unit-why")
    assert [row.get_attribute("data-output") for row in by_css(browser, "#why tbody tr")] == expected


def test_hostile_table_text_is_shown_as_text_and_runs_no_script(browser, view):
    from selenium.webdriver.common.by import By

    for page in ("/node?output=U1_BLR_SW", "/node?output=U1", "/search?q=script"):
        browser.get(view + page)
        shot(browser, "hostile-" + re.sub(r"\W+", "-", page).strip("-"))
        text = browser.find_element(By.TAG_NAME, "body").text
        assert HOSTILE_OUTPUT in text if page != "/node?output=U1" else HOSTILE_NAME in text
        assert browser.execute_script("return window.__pwned") is None
        assert browser.find_elements(By.CSS_SELECTOR, "img") == []
        assert browser.find_elements(By.CSS_SELECTOR, "main script") == []
    browser.get(view + "/node?output=" + requests.utils.quote(HOSTILE_OUTPUT, safe=""))
    assert browser.find_element(By.CSS_SELECTOR, "h1").text.startswith("ITEM ")
    assert browser.execute_script("return window.__pwned") is None


def test_search_finds_outputs_names_and_points(browser, view):
    from selenium.webdriver.common.by import By

    browser.get(view + "/")
    box = browser.find_element(By.NAME, "q")
    box.send_keys("MKG10CQ101")
    box.submit()
    shot(browser, "search")
    wait_until(lambda: "/search" in browser.current_url, what="the search page")
    text = browser.find_element(By.TAG_NAME, "main").text
    assert "U1_GEN:MKG10CQ101.PNT" in text and "U2_GEN:MKG10CQ101.PNT" in text
    assert "Hydrogen purity above alarm" in text  # the item that reads the point
    browser.get(view + "/search?q=u2_tur")
    outputs = [row.get_attribute("data-output") for row in by_css(browser, "tr[data-output]")]
    assert outputs[:3] == ["U2_TUR", "U2_TUR_BRG", "U2_TUR_BRG_LUBE_P"]


def test_the_page_follows_new_results_without_a_reload(browser, view, plant):
    """New results in the tables reach an open page by itself (the page polls and reloads)."""
    browser.get(view + "/")
    before = browser.find_element("css selector", "body").get_attribute("data-version")
    [(result, stamp)] = table_rows(plant.db, "unitweightlist", ("result", "time"))[:1]
    newer = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() + 1))

    def set_unit(value, when):
        with contextlib.closing(sqlite3.connect(plant.db)) as conn:
            conn.execute("UPDATE unitweightlist SET result = ?, time = ? WHERE indice = 0", (value, when))
            conn.commit()

    set_unit("0.25", newer)
    try:
        def shown():
            with contextlib.suppress(Exception):
                return row_of(browser, "U1").find_element("css selector", ".score").text == "0.250"
        wait_until(shown, timeout=30, what="the open page to show the new result")
        assert browser.find_element("css selector", "body").get_attribute("data-version") != before
        assert row_of(browser, "U1").find_element("css selector", ".chip").text == "poor"
    finally:
        set_unit(result, stamp)
    wait_until(lambda: requests.get(view + "/api/state", timeout=10).json()["results"] != newer,
               what="the view to read the results back")


# --- over plain HTTP -------------------------------------------------------------------------------------

def test_every_answer_forbids_inline_script_and_only_reads(view):
    for path in ("/", "/node?output=U1", "/search?q=x", "/api/state", "/static/follow.js", "/nope"):
        answer = requests.get(view + path, timeout=10)
        policy = answer.headers["Content-Security-Policy"]
        assert "script-src 'self'" in policy and "unsafe-inline" not in policy
        assert answer.headers["X-Content-Type-Options"] == "nosniff"
    for method in ("POST", "PUT", "DELETE", "PATCH"):
        answer = requests.request(method, view + "/", timeout=10)
        assert (answer.status_code, answer.headers["Allow"]) == (405, "GET, HEAD")


@pytest.mark.parametrize("host, status", [
    ("localhost:8080", 200), ("127.0.0.1", 200), ("127.3.4.5:80", 200), ("[::1]:8080", 200),
    ("plant.example:8080", 421), ("attacker.example", 421), ("127.0.0.1.attacker.example", 421), ("", 421),
])
def test_without_a_credential_only_requests_to_a_loopback_name_are_answered(view, host, status):
    """A page elsewhere cannot read the view through a name of its own that resolves to 127.0.0.1."""
    answer = requests.get(view + "/api/state", headers={"Host": host}, timeout=10)
    assert answer.status_code == status


def test_a_long_cell_is_cut_with_a_mark(view, plant):
    long_formula = "x1 + " * 200_000 + "x2"   # 1 MB of formula text
    with contextlib.closing(sqlite3.connect(plant.db)) as conn:
        (output,) = conn.execute("SELECT scoreoutput FROM scorelist WHERE indice = 5").fetchone()
        (formula,) = conn.execute("SELECT formula FROM scorelist WHERE indice = 5").fetchone()
        conn.execute("UPDATE scorelist SET formula = ? WHERE indice = 5", (long_formula,))
        conn.commit()
    try:
        def page():
            text = requests.get(view + "/node", params={"output": output}, timeout=10).text
            return text if "more characters]" in text else None
        text = wait_until(page, what="the view to read the long formula")
        assert len(text) < 100_000
        assert f"[{len(long_formula) - 4000:,} more characters]" in text
    finally:
        with contextlib.closing(sqlite3.connect(plant.db)) as conn:
            conn.execute("UPDATE scorelist SET formula = ? WHERE indice = 5", (formula,))
            conn.commit()


def test_the_assets_ship_in_the_installed_package():
    from importlib import resources

    web = resources.files("torvex_tools.web")
    for name in ("static/follow.js", "static/torvex.css", "templates/base.html", "templates/plant.html"):
        assert web.joinpath(name).is_file(), name


@pytest.mark.parametrize("address", ["0.0.0.0", "::"])
def test_another_address_without_a_credential_is_refused(plant, address):
    env = {k: v for k, v in plant.env.items() if k != "CREDENTIALS_DIRECTORY"}
    result = torvex("web", "--config-dir", plant.settings, "--address", address, "--port", free_port(), env=env,
                    timeout=60)
    assert result.returncode == 2
    assert f"refusing to listen on {address} without a credential" in result.stderr


@pytest.mark.parametrize("given", ["file", "systemd"])
def test_with_a_credential_a_request_without_it_gets_401(plant, tmp_path, given):
    secret = secrets.token_urlsafe(24)
    if given == "file":
        (tmp_path / "secret").write_text(secret + "\n")
        words, env = ["--credential-file", tmp_path / "secret"], plant.env
    else:
        (tmp_path / "torvex-web").write_text(secret)
        words, env = [], {**plant.env, "CREDENTIALS_DIRECTORY": str(tmp_path)}
    port = free_port("0.0.0.0")
    with running(["web", "--config-dir", plant.settings, "--address", "0.0.0.0", "--port", port, *words],
                 env) as web:
        base = f"http://127.0.0.1:{port}"
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "Basic !!"},
                        {"Authorization": "Basic " + base64.b64encode(b"any:" + secret[:-1].encode()).decode()}):
            for path in ("/", "/api/state", "/static/follow.js"):
                answer = requests.get(base + path, headers=headers, timeout=10)
                assert answer.status_code == 401, (headers, path)
                assert answer.headers["WWW-Authenticate"].startswith("Basic ")
                assert secret not in answer.text
        good = [{"Authorization": f"Bearer {secret}"},
                {"Authorization": "Basic " + base64.b64encode(f"operator:{secret}".encode()).decode()}]
        for headers in good:
            assert requests.get(base + "/api/state", headers=headers, timeout=10).status_code == 200
    assert web.process.returncode == 0  # SIGTERM stops it cleanly


# --- beside the service, and from Prometheus ---------------------------------------------------------------

def metric_samples(url, name):
    from prometheus_client.parser import text_string_to_metric_families

    text = requests.get(url, timeout=10).text
    return {sample.labels.get("output"): sample.value for family in text_string_to_metric_families(text)
            for sample in family.samples if sample.name == name}


def test_the_service_serves_the_view_and_its_passes_go_on(plant, tmp_path):
    web_port, metrics_port = free_port(), free_port()
    history = tmp_path / "history.sqlite"
    words = ["run", "--config-dir", plant.settings, "--every", "1", "--history", history, "--web-port", web_port,
             "--metrics-port", metrics_port, "--metrics-subsystems"]
    with running(words, plant.env, ready="service started") as service:
        assert f"web view at http://127.0.0.1:{web_port}/" in service.wait_for("service started")
        base = f"http://127.0.0.1:{web_port}"
        first = wait_until(lambda: requests.get(base + "/api/state", timeout=10).json()["version"], what="a read")
        service.wait_for("pass 3 ")
        wait_until(lambda: requests.get(base + "/api/state", timeout=10).json()["version"] > first,
                   what="the view to see a new pass")
        page = requests.get(base + "/", timeout=10).text
        assert 'data-output="U1"' in page and "Latest passes" in page
        subsystems = metric_samples(f"http://127.0.0.1:{metrics_port}/metrics", "torvex_subsystem_score")
        assert {"U1_BLR_SW", "U2_GEN_H2"} <= set(subsystems)
    assert service.process.returncode == 0


PROMETHEUS_CONFIG = """global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: torvex
    static_configs:
      - targets: ["127.0.0.1:{port}"]
"""


@pytest.fixture
def prometheus(tmp_path):
    """A real Prometheus on loopback; yields (its URL, the metrics port it scrapes every second)."""
    program = shutil.which("prometheus")
    if program is None:
        pytest.skip("prometheus is not installed (apt-get install prometheus)")
    metrics_port, port = free_port(), free_port()
    (tmp_path / "prometheus.yml").write_text(PROMETHEUS_CONFIG.format(port=metrics_port))
    with open(tmp_path / "prometheus.log", "wb") as log:
        server = subprocess.Popen([program, f"--config.file={tmp_path / 'prometheus.yml'}",
                                   f"--storage.tsdb.path={tmp_path / 'data'}",
                                   f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=log,
                                  env=outside_env())
    url = f"http://127.0.0.1:{port}"
    try:
        def ready():
            with contextlib.suppress(requests.RequestException):
                return requests.get(url + "/-/ready", timeout=2).status_code == 200
        wait_until(ready, what="Prometheus to start")
        yield url, metrics_port
    finally:
        server.terminate()
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def test_trends_come_from_a_real_prometheus(plant, prometheus, browser, tmp_path):
    url, metrics_port = prometheus
    words = ["run", "--config-dir", plant.settings, "--every", "1", "--metrics-port", metrics_port,
             "--metrics-subsystems"]
    with running(words, plant.env, ready="service started"):
        def scraped():
            answer = requests.get(url + "/api/v1/query", params={"query": "count_over_time(torvex_unit_score[5m])"},
                                  timeout=10).json()
            counts = [float(r["value"][1]) for r in answer["data"]["result"]]
            return counts and min(counts) >= 3
        wait_until(scraped, timeout=60, what="Prometheus to scrape three samples")
        port = free_port()
        with running(["web", "--config-dir", plant.settings, "--port", port, "--prometheus", url, "--span", "5m"],
                     plant.env):
            base = f"http://127.0.0.1:{port}"
            wait_until(lambda: requests.get(base + "/", timeout=10).status_code == 200, what="the first read")
            browser.get(base + "/")
            shot(browser, "prometheus-plant")
            for output in ("U1", "U2"):
                assert int(row_of(browser, output).find_element("css selector", "svg.spark")
                           .get_attribute("data-points")) >= 3
            assert "Prometheus at " + url in browser.find_element("css selector", "footer").text
            browser.get(base + "/node?output=U1_BLR")
            shot(browser, "prometheus-system")
            spark = row_of(browser, "U1_BLR_SW").find_element("css selector", "svg.spark")
            assert int(spark.get_attribute("data-points")) >= 3
        # Names that are PromQL or regular-expression syntax select nothing but themselves.
        now = time.time()
        hostile = ['U1"} or vector(1) #', "U.*", "U1|U2", "\\", 'U1\\"', "é☃\n", ""]
        found = PrometheusTrends(url).series_many("unit", ["U1", *hostile], now - 300, now)
        assert set(found) == {"U1"} and len(found["U1"]) >= 3


def test_tables_that_cannot_be_read_are_said_on_the_page(plant, tmp_path):
    settings = write_settings(tmp_path / "settings", port=free_port(), exa_ip="127.0.0.1")  # nobody listens
    with open(settings / "config.py", "a") as config:
        config.write("_DB_TIMEOUT = 3\n")
    port = free_port()
    with running(["web", "--config-dir", settings, "--port", port, "--refresh", "1"], plant.env):
        base = f"http://127.0.0.1:{port}"
        def failed():  # a list, since a Response of status 503 is false
            answer = requests.get(base + "/", timeout=30)
            return answer.status_code == 503 and "failed" in answer.text and [answer]
        [answer] = wait_until(failed, what="the failed read")
        assert "The latest read of the tables failed" in answer.text
        assert "cannot connect to SQL Server at 127.0.0.1:" in answer.text
        assert plant.env["TORVEX_DB_PASSWORD"] not in answer.text
        assert requests.get(base + "/api/state", timeout=10).json()["error"]
