"""Watching the service: /healthz, the metrics it adds, systemd's notify messages, and the sample units under
systemd's own checks."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import requests
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, str(Path(__file__).resolve().parent))
from netaddr import free_port  # noqa: E402
import test_service  # noqa: E402
from test_service import Child, service  # noqa: E402

from torvex_tools.runner.notify import Notifier  # noqa: E402

plant = test_service.plant   # the fixture: a small plant behind both stand-ins

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def samples_of(text):
    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            found[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return found


def wait_until(predicate, timeout=30, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = predicate()
        if found:
            return found
        time.sleep(step)
    raise AssertionError("the condition did not come true in time")


def test_healthz_follows_the_passes_and_the_metrics_say_which_kind_failed(plant):
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    child = service(plant, "--every", "1s", "--metrics-port", port, "--stale-after", "2s")
    child.wait_for(" pass 1 ok ")
    health = requests.get(f"{base}/healthz", timeout=5)
    assert health.status_code == 200 and re.fullmatch(r"ok: pass \d+ succeeded \d+ s ago\n", health.text)

    plant.realtime.stop()                        # passes now fail on the real-time service
    stale = wait_until(lambda: (r := requests.get(f"{base}/healthz", timeout=5)).status_code == 503 and r.text)
    assert stale.startswith("stale: the latest successful pass (")
    refused = f"the real-time service at {test_service.REALTIME_ADDRESS}:9000 refused the connection"
    assert "failed" in stale and refused in stale
    text = requests.get(f"{base}/metrics", timeout=5).text
    samples = samples_of(text)
    assert samples[("torvex_pass_failures_total", (("kind", "realtime"),))] >= 1
    for kind in ("sqlserver", "configuration", "timeout"):
        assert samples[("torvex_pass_failures_total", (("kind", kind),))] == 0
    assert samples[("torvex_role", (("torvex_role", "active"),))] == 1
    assert samples[("torvex_role", (("torvex_role", "standby"),))] == 0
    (version,) = [dict(labels)["version"] for name, labels in samples if name == "torvex_build_info"]
    assert version and version != "unknown"
    assert not any(name.endswith("_created") for name, _ in samples) and "_created" not in text
    # the scores on the gauges are those of the last good pass, and say when it read its values
    stamp = samples[("torvex_scores_timestamp_seconds", ())]
    assert stamp <= samples[("torvex_last_success_timestamp_seconds", ())] < time.time() - 2
    assert {labels[0][1] for (name, labels) in samples if name == "torvex_unit_score"} == {"U1", "U2"}

    plant.realtime.start()
    wait_until(lambda: requests.get(f"{base}/healthz", timeout=5).status_code == 200)
    for path in ("/", "/anything"):
        answer = requests.get(base + path, timeout=5)
        assert answer.status_code == 404 and "torvex_" not in answer.text
    child.signal(signal.SIGTERM)
    assert child.finish() == 0


def test_a_service_ended_by_passes_says_so_in_its_last_line(plant):
    child = service(plant, "--every", "1s", "--passes", "2")
    assert child.finish() == 0
    assert child.stderr[-1].endswith("INFO finished after 2 passes (--passes 2); exit status 0")


# --- systemd's notify protocol ------------------------------------------------------------------------------

@pytest.fixture(params=["path", "abstract"])
def notify_socket(request, tmp_path):
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if request.param == "path":
        name = str(tmp_path / "notify")
        receiver.bind(name)
    else:
        name = f"@torvex-test-{os.getpid()}-{time.monotonic_ns()}"
        receiver.bind("\0" + name[1:])
    receiver.settimeout(30)
    with receiver:
        yield name, receiver


def test_the_notifier_sends_one_datagram_per_message_and_nothing_without_a_socket(notify_socket):
    name, receiver = notify_socket
    assert Notifier({"NOTIFY_SOCKET": name}).ready("active; pass 1 ok\nsecond line\x1b")
    assert receiver.recv(4096) == b"READY=1\nSTATUS=active; pass 1 ok\\nsecond line\\x1b"
    assert not Notifier({}).ready("x") and not Notifier({"NOTIFY_SOCKET": "vsock:2:1"}).status("x")
    assert not Notifier({"NOTIFY_SOCKET": name + "-nobody"}).status("x")   # no listener: dropped, no error


def test_the_service_reports_ready_and_each_pass_in_its_status(plant, notify_socket):
    name, receiver = notify_socket
    child = Child(["run", "--config-dir", plant.settings, "--every", "1s", "--passes", "2"],
                  {**plant.env, "NOTIFY_SOCKET": name})
    messages = []
    while not messages or messages[-1] != "STOPPING=1":
        messages.append(receiver.recv(4096).decode())
    assert child.finish() == 0
    assert messages[:2] == ["READY=1\nSTATUS=starting: the plant's lock is being taken",
                            "STATUS=active; no pass finished yet"]
    for number, message in zip((1, 2), messages[2:4]):
        assert re.fullmatch(rf"STATUS=active; pass {number} ok at \d\d:\d\d:\d\d in \d+\.\d\d s", message), messages
    assert len(messages) == 5


# --- the sample units under systemd's checks ----------------------------------------------------------------

def _systemd_analyze():
    tool = shutil.which("systemd-analyze")
    if tool is None:
        pytest.skip("systemd-analyze is not installed (Debian: apt-get install systemd)")
    probe = subprocess.run([tool, "security", "--help"], capture_output=True, text=True)
    if "--offline" not in probe.stdout:
        pytest.skip("this systemd-analyze has no offline security review (systemd 250 or later has it)")
    return tool


@pytest.fixture
def units(tmp_path):
    """The sample units, their program the installed torvex (verify checks that it exists)."""
    program = shutil.which("torvex") or str(Path(sys.executable).with_name("torvex"))
    for unit in ("torvex.service", "torvex-pass.service", "torvex-pass.timer"):
        text = (EXAMPLES / unit).read_text().replace("/opt/torvex/venv/bin/torvex", program)
        (tmp_path / unit).write_text(text)
    return tmp_path


@pytest.mark.parametrize("unit", ["torvex.service", "torvex-pass.service"])
def test_the_sample_service_units_pass_systemd_s_security_review(units, unit):
    tool = _systemd_analyze()
    review = subprocess.run([tool, "security", "--offline=yes", str(units / unit)], capture_output=True, text=True,
                            timeout=120)
    score = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", review.stdout)
    assert score, review.stdout + review.stderr
    assert float(score.group(1)) <= 2.0, review.stdout


def test_the_sample_units_verify(units):
    tool = _systemd_analyze()
    result = subprocess.run([tool, "verify", *(str(units / u) for u in ("torvex.service", "torvex-pass.service",
                                                                       "torvex-pass.timer"))],
                            capture_output=True, text=True, timeout=120, cwd=units)
    problems = [line for line in result.stderr.splitlines()
                if "torvex" in line and "Failed to" not in line or "Unknown" in line]
    assert result.returncode == 0 and not problems, result.stderr


def test_the_health_answer_by_role_and_age_of_the_last_good_pass():
    from types import SimpleNamespace

    from torvex_tools.runner.health import ServiceStatus

    now = [100.0]
    status = ServiceStatus(stale_after=30, clock=lambda: now[0])
    assert status.health() == (503, "stale: not writing yet: the plant's lock is being taken")
    status.standby("another torvex run holds the lock of plant TORVEX on db:1433")
    assert status.health() == (200, "standby: another torvex run holds the lock of plant TORVEX on db:1433")
    status.active()
    assert status.health() == (503, "stale: no pass has succeeded yet")
    status.record(SimpleNamespace(number=1, outcome="ok", duration=0.5, diagnosis=None, exit_code=0), time.time())
    now[0] += 30
    assert status.health() == (200, "ok: pass 1 succeeded 30 s ago")
    status.record(SimpleNamespace(number=2, outcome="failed", duration=0.5, diagnosis="cannot\x1b[2J connect",
                                  exit_code=3), time.time())
    now[0] += 1
    code, text = status.health()
    assert code == 503 and text.startswith("stale: the latest successful pass (1) ended 31 s ago, more than 30 s; "
                                           "last: pass 2 failed at ")
    assert text.endswith(": cannot\\x1b[2J connect [exit status 3]")   # escaped, never raw


def test_a_client_that_sends_nothing_is_dropped_quietly(monkeypatch, capfd):
    from torvex_tools.runner import metrics

    monkeypatch.setattr(metrics._QuietHandler, "timeout", 0.3)
    served = metrics.Metrics()
    port = free_port()
    served.serve("127.0.0.1", port, health=lambda: (200, "ok"))
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as silent:
            assert silent.recv(100) == b""            # closed by the server, not held for ever
        assert requests.get(f"http://127.0.0.1:{port}/healthz", timeout=5).text == "ok\n"
    finally:
        served.close()
    assert capfd.readouterr().err == ""
