"""A stranger on the loopback addresses the suites once took: it listens on port 9000 of each and answers
every request with a number no test expects, until it is ended. The suite must pass beside it.

    python3 .ci/stranger.py [ADDRESS ...]    prints "stranger on A:9000, B:9000, ..." once it listens
"""
import socket
import sys
import threading

# The fixed addresses of earlier suites and benchmarks, and the first ones the demo tries.
ADDRESSES = [f"127.0.0.{n}" for n in (2, 3, 4, 5, 9, 10, 13, 14, 15, 20, 21, 22)]
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\nConnection: close\r\n\r\n[-666.0]"


def serve(listener):
    while True:
        client, _ = listener.accept()
        with client:
            try:
                client.settimeout(2)
                client.recv(65536)
                client.sendall(ANSWER)
            except OSError:
                pass


def main(addresses):
    held = []
    for address in addresses:
        try:
            held.append(socket.create_server((address, 9000)))
        except OSError as exc:
            print(f"stranger: cannot listen on {address}:9000: {exc}", file=sys.stderr)
    for listener in held:
        threading.Thread(target=serve, args=(listener,), daemon=True).start()
    print("stranger on " + ", ".join("%s:%d" % listener.getsockname() for listener in held), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main(sys.argv[1:] or ADDRESSES)
