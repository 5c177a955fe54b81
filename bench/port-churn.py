#!/usr/bin/env python3
"""Port churn: the load that a busy test run puts on a machine's ports.

    bench/port-churn.py [--listeners N] [--rate R] [--connects C] [--seconds S]

Run it beside a test run (inside the same network namespace, for example a
private one of `unshare -n` with lo up, so that nobody else on the machine
sees it) to see whether the tests choose their ports safely. It does what
other test processes do all the time:
  - keeps N listeners on ports the system chooses (bind to port 0), opening
    R new ones per second and closing the oldest: each takes a port of the
    ephemeral range for a while, as every fake service of a test does;
  - makes C connections per second to a listener of its own on 127.0.0.1,
    the client closing first, so that each leaves its port of the ephemeral
    range in TIME_WAIT, as every bus request does.
Everything stays on 127.0.0.1. It ends after S seconds (default 600), or
on SIGTERM / Ctrl-C.
"""
import argparse
import collections
import signal
import socket
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listeners", type=int, default=2000)
    parser.add_argument("--rate", type=int, default=400)
    parser.add_argument("--connects", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(512)
    server.settimeout(0.2)
    target = server.getsockname()

    def serve():
        while not stop.is_set():
            try:
                peer, _ = server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                peer.settimeout(1)
                peer.recv(1)  # the client's end of stream
            except OSError:
                pass
            peer.close()

    def connect():
        pause = 1.0 / args.connects if args.connects > 0 else None
        while pause and not stop.is_set():
            try:
                client = socket.create_connection(target, timeout=1)
                client.close()  # first: its port stays in TIME_WAIT
            except OSError:
                pass
            time.sleep(pause)

    threads = [threading.Thread(target=serve, daemon=True), threading.Thread(target=connect, daemon=True)]
    for thread in threads:
        thread.start()

    held = collections.deque()
    pause = 1.0 / args.rate if args.rate > 0 else None
    deadline = time.monotonic() + args.seconds
    try:
        while not stop.is_set() and time.monotonic() < deadline:
            if pause:
                listener = socket.socket()
                try:
                    listener.bind(("127.0.0.1", 0))
                    listener.listen(1)
                    held.append(listener)
                except OSError:
                    listener.close()
                while len(held) > args.listeners:
                    held.popleft().close()
                time.sleep(pause)
            else:
                time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    stop.set()
    for listener in held:
        listener.close()
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
