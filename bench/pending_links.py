#!/usr/bin/env python3
"""The central's memory under agent links that wait for approval.

Starts the real executable headless on loopback (its own data folder,
agents accepted, no pairing key, no automatic acceptance), reads its
resident memory, then opens N agent links that each say a hello without a
key (so each waits for the operator) and, all at once, send one text message
of SIZE bytes. Prints the central's resident memory before, its peak while
the messages arrive, and after, with the links still open where the central
kept them, and how many links the central closed. Goal: the memory after
within 50 MB of the memory before.

With --welcome the central accepts agents automatically, so every link is
let in and may send 8 MiB: the same figures for links the central trusts,
for comparison (the links waiting for approval were allowed as much before
their limit was kept small).

Run through bench/pending_links.sh (Release build), or directly:
    python3 bench/pending_links.py --monitor build/rel/TarvoVondraMonitor
"""

import argparse
import base64
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_bench  # noqa: E402  (the central's start-up, shared with the web benchmark)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def frame(opcode, payload):
    """One masked client frame (a zero mask: the bytes stay as they are)."""
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    return head + b"\0\0\0\0" + payload


def read_frame(sock):
    """The payload of the next data frame, or None when the link ended."""
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    head = exact(2)
    if head is None:
        return None
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack("!H", exact(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", exact(8))[0]
    payload = exact(n)
    if head[0] & 0x0F == 0x8:
        return None
    return payload


class Central(web_bench.Central):
    def __init__(self, monitor, data_dir, welcome):
        with open(os.path.join(data_dir, "config.json"), "w") as f:
            json.dump({"settings": {"acceptAgents": True, "agentKey": "", "autoAcceptAgents": welcome}}, f)
        super().__init__(monitor, data_dir, extra_args=("--bind", "127.0.0.1"))
        # The rest of its output is not read: keep the pipe from filling.
        threading.Thread(target=lambda: self.proc.stdout.read(), daemon=True).start()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def open_link(port, i, expected):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /api/agent/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\n"
                  f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise RuntimeError("upgrade refused")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head.decode(errors="replace"))
    hello = {"t": "hello", "agentId": f"agente-espera-{i:04d}", "hostname": f"maquina-{i}", "room": "",
             "key": "", "version": "1.1.0", "software": "vmix"}
    sock.sendall(frame(0x1, json.dumps(hello).encode()))
    answer = read_frame(sock)
    if answer is None or json.loads(answer).get("t") != expected:
        raise RuntimeError(f"link {i}: no {expected} answer: {answer!r}")
    return sock


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--monitor", required=True, help="the TarvoVondraMonitor executable")
    parser.add_argument("--links", type=int, default=64)
    parser.add_argument("--size", type=int, default=8_388_608, help="bytes of each link's message")
    parser.add_argument("--hold", type=float, default=5.0, help="seconds the links stay open after sending")
    parser.add_argument("--welcome", action="store_true", help="let every link in (automatic acceptance)")
    args = parser.parse_args()
    expected = "welcome" if args.welcome else "pending"

    with tempfile.TemporaryDirectory(prefix="pending-links-") as data_dir:
        central = Central(args.monitor, data_dir, args.welcome)
        pid = central.proc.pid
        try:
            time.sleep(1.0)
            before = rss_kib(pid)
            links = [open_link(central.port, i, expected) for i in range(args.links)]
            with_links = rss_kib(pid)

            text = b'{"t":"preview","jpeg":"' + b"A" * (args.size - 25) + b'"}'
            message = frame(0x1, text)
            peak = [with_links]
            stop = threading.Event()

            def watch():
                while not stop.is_set():
                    peak[0] = max(peak[0], rss_kib(pid))
                    time.sleep(0.02)

            closed = [0]
            lock = threading.Lock()

            def push(sock):
                try:
                    sock.sendall(message)
                    sock.settimeout(args.hold)
                    ended = read_frame(sock) is None
                except socket.timeout:
                    ended = False  # heard and kept: the central said nothing
                except (OSError, struct.error, TypeError):
                    ended = True
                if ended:
                    with lock:
                        closed[0] += 1

            watcher = threading.Thread(target=watch)
            watcher.start()
            senders = [threading.Thread(target=push, args=(s,)) for s in links]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
            time.sleep(args.hold)
            after = rss_kib(pid)
            stop.set()
            watcher.join()
            for s in links:
                s.close()
        finally:
            central.stop()

    mb = lambda kib: kib / 1024
    print(f"links: {args.links} ({expected}), message: {args.size} bytes each")
    print(f"central RSS before: {mb(before):.1f} MB")
    print(f"central RSS with the links waiting: {mb(with_links):.1f} MB")
    print(f"central RSS peak while the messages arrived: {mb(peak[0]):.1f} MB")
    print(f"central RSS after ({args.hold:.0f} s later): {mb(after):.1f} MB "
          f"(+{mb(after - before):.1f} MB; goal: under +50 MB)")
    print(f"links the central closed: {closed[0]} of {args.links}")
    return 0 if args.welcome or after - before < 50 * 1024 else 1


if __name__ == "__main__":
    sys.exit(main())
