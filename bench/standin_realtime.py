"""Memory of the real-time stand-in over many requests: it must stay flat.

The stand-in runs in a child process, once as the `torvex standin realtime`
command (which keeps no requests) and once in-process with its default
bounded record of recent requests. A client sends point-value requests over
kept-alive HTTP/1.1 connections (a fresh connection every 100 requests) and
the child's resident memory is read after a warm-up and at checkpoints.

    PYTHONPATH=python .venv/bin/python bench/standin_realtime.py [--requests 50000] [--address 127.0.0.22]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

import psutil

PATH = "/exawebapi/exanow/getfloatvaluebatch"
POINTS = [f"QX_D2_20DAS05A:LAV10CE{i:03d}.PNT" for i in range(200)]
WARMUP = 5000
LIMIT_MB = 2.0  # growth allowed after the warm-up

IN_PROCESS = """
import sys, json
from torvex_tools.standins import serve_until_signalled
from torvex_tools.standins.realtime import RealtimeStandin
s = RealtimeStandin(json.load(open(sys.argv[1])), address=sys.argv[2]).start()
serve_until_signalled(lambda: print("serving", flush=True), s.stop)
"""


def start_child(kind, values, address):
    if kind == "command":
        argv = [sys.executable, "-m", "torvex_tools.standins.realtime", "--values", values, "--address", address]
    else:
        argv = [sys.executable, "-c", IN_PROCESS, values, address]
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if not child.stdout.readline().startswith("serving"):
        child.kill()
        raise RuntimeError(f"the {kind} stand-in did not start")
    return child


def requests_over(address, count, start):
    """Send `count` requests, 100 per connection; each names 1 to 5 points."""
    sent = 0
    while sent < count:
        with socket.create_connection((address, 9000), timeout=10) as sock:
            reader = sock.makefile("rb")
            for _ in range(min(100, count - sent)):
                i = start + sent
                names = "&".join(f"ItemNames={POINTS[(i + k) % len(POINTS)]}" for k in range(1 + i % 5))
                sock.sendall(f"GET {PATH}?{names} HTTP/1.1\r\nHost: {address}\r\n"
                             "Content-Type: application/json;charset=utf-8\r\n\r\n".encode())
                length = None
                while True:
                    line = reader.readline()
                    if line in (b"\r\n", b""):
                        break
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                body = reader.read(length)
                if not body.startswith(b"["):
                    raise RuntimeError(f"unexpected answer {body!r}")
                sent += 1
    return sent


def measure(kind, values, address, total):
    child = start_child(kind, values, address)
    try:
        watched = psutil.Process(child.pid)
        requests_over(address, WARMUP, 0)
        base = watched.memory_info().rss
        points = []
        done = 0
        began = time.perf_counter()
        step = max(total // 5, 1)
        while done < total:
            done += requests_over(address, min(step, total - done), WARMUP + done)
            points.append((done, (watched.memory_info().rss - base) / 2**20))
        seconds = time.perf_counter() - began
    finally:
        child.terminate()
        child.wait(10)
    return base / 2**20, points, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--requests", type=int, default=50000, help="requests after the warm-up (default 50000)")
    parser.add_argument("--address", default="127.0.0.22", help="loopback address for port 9000")
    args = parser.parse_args()
    missed = False
    with tempfile.TemporaryDirectory() as tmp:
        values = os.path.join(tmp, "values.json")
        with open(values, "w", encoding="utf-8") as f:
            json.dump({name: i * 0.5 for i, name in enumerate(POINTS)}, f)
        for kind in ("command", "in-process, default record"):
            base, points, seconds = measure(kind, values, args.address, args.requests)
            growth = points[-1][1]
            missed |= growth > LIMIT_MB
            print(f"{kind}: RSS {base:.1f} MiB after {WARMUP} warm-up requests; growth after "
                  + ", ".join(f"{n}: {mb:+.2f} MiB" for n, mb in points)
                  + f"  ({args.requests / seconds:.0f} requests/s)")
    print(f"target: growth below {LIMIT_MB} MiB over {args.requests} requests: {'missed' if missed else 'met'}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
