#!/usr/bin/env python3
"""Soak driver for the simulators of TarvoVondraMonitor (see bench/soak.sh).

Loopback only, bounded in connections and in time. Phases:
  baseline  a few seconds of the healthy client alone;
  partial   --partial WebSocket connections to the OBS simulator, each sending
            one binary frame header and all but the last byte of its payload,
            then staying silent (plus --partial-huge with a header announcing
            almost 16 MiB); the server must drop them;
  flood     up to --flood connections, a third each: idle TCP connections to the
            HTTP server, upgraded WebSockets that then stay silent, and HTTP
            requests pipelined without ever reading the answers;
  cooldown  every driver connection closed, the healthy client alone.
Meanwhile a healthy client polls GET /api and asks the identified OBS
WebSocket for GetVersion, and a sampler reads the server's VmRSS, VmHWM and
open descriptors once a second. Prints a summary and writes samples.csv and
latency.csv into --out.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import resource
import statistics
import struct
import sys
import time

HOST = "127.0.0.1"


def ws_upgrade(path="/", protocol=None):
    key = base64.b64encode(os.urandom(16)).decode()
    extra = f"Sec-WebSocket-Protocol: {protocol}\r\n" if protocol else ""
    return (f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n{extra}\r\n").encode()


def frame_header(opcode, length, fin=True):
    first = (0x80 if fin else 0) | opcode
    if length < 126:
        head = struct.pack("!BB", first, 0x80 | length)
    elif length <= 0xFFFF:
        head = struct.pack("!BBH", first, 0x80 | 126, length)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, length)
    return head + b"\x00\x00\x00\x00"  # mask key 0: the payload goes as is


def frame(opcode, payload):
    return frame_header(opcode, len(payload)) + payload


async def read_frame(reader):
    """One server frame (unmasked): (opcode, payload)."""
    b0, b1 = await reader.readexactly(2)
    length = b1 & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", await reader.readexactly(2))
    elif length == 127:
        (length,) = struct.unpack("!Q", await reader.readexactly(8))
    return b0 & 0x0F, await reader.readexactly(length)


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    return head.split(b" ", 2)[1]


class Stats:
    def __init__(self):
        self.phase = "start"
        self.latency = {}  # (kind, phase) -> [seconds]
        self.failures = {}  # (kind, phase) -> count
        self.samples = []
        self.counters = {}

    def ok(self, kind, seconds):
        self.latency.setdefault((kind, self.phase), []).append(seconds)

    def fail(self, kind):
        key = (kind, self.phase)
        self.failures[key] = self.failures.get(key, 0) + 1

    def count(self, name, n=1):
        self.counters[name] = self.counters.get(name, 0) + n


# ---- the healthy client ----------------------------------------------------------


async def healthy_http(stats, port, period, stop):
    request = f"GET /api HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode()
    while not stop.is_set():
        start = time.monotonic()
        try:
            async def once():
                reader, writer = await asyncio.open_connection(HOST, port)
                writer.write(request)
                status = await read_head(reader)
                await reader.read()  # to the end: Connection: close
                writer.close()
                return status
            status = await asyncio.wait_for(once(), 5)
            if status == b"200":
                stats.ok("http", time.monotonic() - start)
            else:
                stats.fail("http")
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
            stats.fail("http")
        await asyncio.sleep(period)


def obs_auth(password, salt, challenge):
    secret = base64.b64encode(hashlib.sha256((password + salt).encode()).digest()).decode()
    return base64.b64encode(hashlib.sha256((secret + challenge).encode()).digest()).decode()


async def obs_identified(port, password):
    reader, writer = await asyncio.open_connection(HOST, port)
    writer.write(ws_upgrade("/", "obswebsocket.json"))
    if await read_head(reader) != b"101":
        raise ValueError("no upgrade")
    _, hello = await read_frame(reader)
    auth = json.loads(hello)["d"]["authentication"]
    identify = {"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 0,
                               "authentication": obs_auth(password, auth["salt"], auth["challenge"])}}
    writer.write(frame(0x1, json.dumps(identify).encode()))
    while True:
        opcode, payload = await read_frame(reader)
        if opcode == 0x1 and json.loads(payload).get("op") == 2:
            return reader, writer


async def healthy_obs(stats, port, password, period, stop):
    link = None
    n = 0
    while not stop.is_set():
        start = time.monotonic()
        try:
            if link is None:
                link = await asyncio.wait_for(obs_identified(port, password), 5)
            reader, writer = link
            n += 1
            request = {"op": 6, "d": {"requestType": "GetVersion", "requestId": f"s{n}"}}
            writer.write(frame(0x1, json.dumps(request).encode()))

            async def answer():
                while True:
                    opcode, payload = await read_frame(reader)
                    if opcode == 0x1 and json.loads(payload).get("op") == 7:
                        return
                    if opcode == 0x8:
                        raise ValueError("closed")
            await asyncio.wait_for(answer(), 5)
            stats.ok("obs", time.monotonic() - start)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError, KeyError):
            stats.fail("obs")
            if link:
                link[1].close()
            link = None
        await asyncio.sleep(period)
    if link:
        link[1].close()


# ---- the sampler -------------------------------------------------------------------


def read_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1])
    out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return out


async def sampler(stats, pid, held, stop, t0):
    while not stop.is_set():
        try:
            s = read_status(pid)
        except OSError:
            stats.samples.append((time.monotonic() - t0, stats.phase, None, None, None, len(held)))
            print("server process gone", file=sys.stderr)
            return
        stats.samples.append((time.monotonic() - t0, stats.phase, s["VmRSS"], s["VmHWM"], s["fds"], len(held)))
        await asyncio.sleep(1)


# ---- the offenders -------------------------------------------------------------------


async def partial_frame(stats, port, payload, held, tag):
    """Upgrade, then a frame header and all but the last byte; silent after."""
    try:
        reader, writer = await asyncio.open_connection(HOST, port)
    except OSError:
        stats.count(f"{tag} connect failed")
        return
    held.add(writer)
    opened = time.monotonic()
    try:
        writer.write(ws_upgrade())
        if await asyncio.wait_for(read_head(reader), 10) != b"101":
            stats.count(f"{tag} refused")
            return
        writer.write(frame_header(0x2, payload))
        chunk = b"p" * 65536
        left = payload - 1
        while left > 0:
            writer.write(chunk[:min(left, len(chunk))])
            left -= min(left, len(chunk))
            await writer.drain()
        stats.count(f"{tag} sent")
        while await reader.read(65536):  # the Hello, a close frame: until the server drops us
            pass
        stats.count(f"{tag} dropped by server")
        stats.latency.setdefault((f"{tag} dropped after", "-"), []).append(time.monotonic() - opened)
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
        stats.count(f"{tag} dropped by server")
        stats.latency.setdefault((f"{tag} dropped after", "-"), []).append(time.monotonic() - opened)
    except asyncio.CancelledError:
        stats.count(f"{tag} still open at the end")
        raise
    finally:
        held.discard(writer)
        writer.close()


async def flood_one(stats, kind, http_port, ws_port, held, gate):
    port = ws_port if kind == "websocket" else http_port
    try:
        async with gate:  # connections being opened at once
            reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 10)
    except (OSError, asyncio.TimeoutError):
        stats.count(f"flood {kind} connect failed")
        return
    held.add(writer)
    stats.count(f"flood {kind} opened")
    try:
        if kind == "websocket":
            writer.write(ws_upgrade())
            await writer.drain()
        elif kind == "pipelining":
            requests = f"GET /api HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode() * 64
            for _ in range(16):  # never reads a single answer
                writer.write(requests)
                await asyncio.wait_for(writer.drain(), 2)
        # idle: nothing at all. Then wait for the server to drop it; the
        # pipelining one never reads, so it cannot tell.
        while True:
            if kind == "pipelining":
                await asyncio.sleep(3600)
            elif not await reader.read(65536):
                break
        stats.count(f"flood {kind} dropped by server")
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        stats.count(f"flood {kind} dropped by server")
    except asyncio.CancelledError:
        stats.count(f"flood {kind} still open at the end")
        raise
    finally:
        held.discard(writer)
        writer.close()


async def run_all(tasks):
    # Cancelled again until done: before Python 3.12, wait_for swallows a
    # cancel when its awaitable finishes in the same step (a pipelining
    # drain() ending because the server dropped the connection to make room),
    # and the task would then sleep on.
    pending = set(tasks)
    while pending:
        for t in pending:
            t.cancel()
        _, pending = await asyncio.wait(pending, timeout=1)
    await asyncio.gather(*tasks, return_exceptions=True)


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


async def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pid", type=int, required=True, help="the server's process id")
    ap.add_argument("--http-port", type=int, default=18088)
    ap.add_argument("--obs-port", type=int, default=14455)
    ap.add_argument("--obs-password", default=os.environ.get("TVM_MOCK_OBS_PASSWORD", "pelut"))
    ap.add_argument("--partial", type=int, default=1000)
    ap.add_argument("--partial-size", type=int, default=60000, help="payload announced by each partial frame")
    ap.add_argument("--partial-huge", type=int, default=100, help="partial frames announcing almost 16 MiB")
    ap.add_argument("--partial-hold", type=float, default=15)
    ap.add_argument("--flood", type=int, default=20000)
    ap.add_argument("--flood-hold", type=float, default=20)
    ap.add_argument("--baseline", type=float, default=3)
    ap.add_argument("--cooldown", type=float, default=5)
    ap.add_argument("--period", type=float, default=0.2, help="healthy client's pause between requests")
    ap.add_argument("--out", default="soak-out")
    args = ap.parse_args()

    # The driver's own descriptors: as many as allowed, and the flood capped
    # below that so the driver never runs out before the server does.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    budget = hard - args.partial - args.partial_huge - 200
    flood = max(0, min(args.flood, budget))
    if flood < args.flood:
        print(f"flood capped at {flood} connections (descriptor limit {hard})")

    os.makedirs(args.out, exist_ok=True)
    stats = Stats()
    stop = asyncio.Event()
    held = set()
    t0 = time.monotonic()
    background = [
        asyncio.create_task(sampler(stats, args.pid, held, stop, t0)),
        asyncio.create_task(healthy_http(stats, args.http_port, args.period, stop)),
        asyncio.create_task(healthy_obs(stats, args.obs_port, args.obs_password, args.period, stop)),
    ]

    def phase(name):
        stats.phase = name
        print(f"{time.monotonic() - t0:6.1f} s  {name}", flush=True)

    phase("baseline")
    await asyncio.sleep(args.baseline)

    phase("partial")
    offenders = [asyncio.create_task(partial_frame(stats, args.obs_port, args.partial_size, held, "partial"))
                 for _ in range(args.partial)]
    offenders += [asyncio.create_task(partial_frame(stats, args.obs_port, 16 * 1024 * 1024 - 1, held, "huge"))
                  for _ in range(args.partial_huge)]
    await asyncio.sleep(args.partial_hold)
    await run_all(offenders)

    phase("flood")
    kinds = ["idle", "websocket", "pipelining"]
    gate = asyncio.Semaphore(500)
    opened = [asyncio.create_task(flood_one(stats, kinds[i % 3], args.http_port, args.obs_port, held, gate))
              for i in range(flood)]
    await asyncio.sleep(args.flood_hold)
    await run_all(opened)

    phase("cooldown")
    await asyncio.sleep(args.cooldown)
    stop.set()
    await asyncio.gather(*background, return_exceptions=True)

    with open(os.path.join(args.out, "samples.csv"), "w") as f:
        f.write("t_s,phase,vm_rss_kib,vm_hwm_kib,fds,driver_conns\n")
        for row in stats.samples:
            f.write(",".join("" if v is None else (f"{v:.1f}" if isinstance(v, float) else str(v)) for v in row) + "\n")
    with open(os.path.join(args.out, "latency.csv"), "w") as f:
        f.write("kind,phase,count,p50_ms,p99_ms,max_ms,failures\n")
        keys = sorted(set(stats.latency) | set(stats.failures))
        for key in keys:
            v = stats.latency.get(key, [])
            f.write(f"{key[0]},{key[1]},{len(v)},{pct(v, 50) * 1000:.1f},{pct(v, 99) * 1000:.1f},"
                    f"{(max(v) if v else float('nan')) * 1000:.1f},{stats.failures.get(key, 0)}\n")

    print("\n== server samples (once a second) ==")
    print(f"{'t':>6} {'phase':>9} {'RSS MiB':>8} {'HWM MiB':>8} {'fds':>6} {'driver':>7}")
    for t, phase, rss, hwm, fds, conns in stats.samples:
        if rss is None:
            print(f"{t:6.1f} {phase:>9} server gone")
            continue
        print(f"{t:6.1f} {phase:>9} {rss / 1024:8.1f} {hwm / 1024:8.1f} {fds:6d} {conns:7d}")
    alive = [s for s in stats.samples if s[2] is not None]
    if alive:
        print(f"\npeak VmHWM {max(s[3] for s in alive) / 1024:.1f} MiB, peak VmRSS {max(s[2] for s in alive) / 1024:.1f} MiB,"
              f" peak fds {max(s[4] for s in alive)}")
    print("\n== healthy client and offenders (ms) ==")
    with open(os.path.join(args.out, "latency.csv")) as f:
        print(f.read())
    print("== counters ==")
    for name in sorted(stats.counters):
        print(f"{name}: {stats.counters[name]}")


if __name__ == "__main__":
    asyncio.run(main())
