#!/usr/bin/env python3
"""Soak driver for the simulators of TarvoVondraMonitor (see bench/soak.sh).

Loopback only, bounded in connections and in time. Phases:
  baseline  a few seconds of the healthy clients alone;
  partial   --partial WebSocket connections to the OBS simulator, each sending
            one binary frame header and all but the last byte of its payload,
            then staying silent (plus --partial-huge with a header announcing
            almost 16 MiB); the server must drop them;
  flood     --flood connections, a third each: idle TCP connections to the
            HTTP server, upgraded WebSockets that then stay silent, and HTTP
            requests pipelined without ever reading the answers; every one is
            tried (at most a minute), then they are held --flood-hold seconds;
  cooldown  every offender closed, the healthy clients alone.

Every part runs in a process of its own, so that the offenders cannot slow
down the measurement: the partial frames in one, the flood split over
--flood-procs, the healthy HTTP client (GET /api, a new connection each time)
in one and the healthy OBS client (GetVersion over one identified WebSocket,
reconnected after a failure) in another. The healthy clients use plain
blocking sockets and time each request themselves with the system-wide
monotonic clock; the phase of a request is the one it started in.

The offenders connect from 127.0.0.1, the healthy clients from --healthy-source
(127.0.0.2 by default: another address of the loopback interface, so the
server sees a distinct peer, as a flood from one machine and a client on
another would be; no privileges needed). --healthy-source 127.0.0.1 puts them
on the offenders' own address.

A sampler reads the server's VmRSS, VmHWM and open descriptors once a second.
Prints a summary and writes samples.csv and latency.csv into --out.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import multiprocessing
import os
import resource
import socket
import struct
import sys
import threading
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


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


# ---- the healthy clients: blocking sockets, one process each ----------------------


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        left = self.end - time.monotonic()
        if left <= 0:
            raise socket.timeout("deadline")
        return left


def recv_some(sock, deadline):
    sock.settimeout(deadline.left())
    return sock.recv(65536)


class BlockingReader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def until(self, marker, deadline):
        while marker not in self.buffer:
            data = recv_some(self.sock, deadline)
            if not data:
                raise ConnectionError("closed by the server")
            self.buffer += data
        head, _, self.buffer = self.buffer.partition(marker)
        return head

    def exactly(self, n, deadline):
        while len(self.buffer) < n:
            data = recv_some(self.sock, deadline)
            if not data:
                raise ConnectionError("closed by the server")
            self.buffer += data
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def to_end(self, deadline):
        while recv_some(self.sock, deadline):
            pass

    def frame(self, deadline):
        """One server frame (unmasked): (opcode, payload)."""
        b0, b1 = self.exactly(2, deadline)
        length = b1 & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", self.exactly(2, deadline))
        elif length == 127:
            (length,) = struct.unpack("!Q", self.exactly(8, deadline))
        return b0 & 0x0F, self.exactly(length, deadline)


def error_kind(error, connected):
    if isinstance(error, socket.timeout):
        return "read timeout" if connected else "connect timeout"
    if isinstance(error, ConnectionRefusedError):
        return "refused"
    if isinstance(error, ConnectionResetError):
        return "reset"
    if isinstance(error, ConnectionError):
        return "closed"
    return type(error).__name__


def connect(port, source, deadline):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.bind((source, 0))
    sock.settimeout(deadline.left())
    try:
        sock.connect((HOST, port))
    except BaseException:
        sock.close()
        raise
    return sock


def healthy_http(out, stop, port, source, period, timeout):
    """GET /api on a new connection each time: (start, seconds or None, error)."""
    results = []
    request = f"GET /api HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode()
    while not stop.is_set():
        start = time.monotonic()
        deadline = Deadline(timeout)
        connected = False
        try:
            sock = connect(port, source, deadline)
            connected = True
            with sock:
                sock.sendall(request)
                reader = BlockingReader(sock)
                status = reader.until(b"\r\n", deadline).split(b" ", 2)[1]
                reader.to_end(deadline)  # Connection: close
            if status == b"200":
                results.append((start, time.monotonic() - start, None))
            else:
                results.append((start, None, f"status {status.decode(errors='replace')}"))
        except (OSError, ValueError, IndexError) as e:
            results.append((start, None, error_kind(e, connected)))
        stop.wait(period)
    out.put(("http", results))


def obs_auth(password, salt, challenge):
    secret = base64.b64encode(hashlib.sha256((password + salt).encode()).digest()).decode()
    return base64.b64encode(hashlib.sha256((secret + challenge).encode()).digest()).decode()


def obs_identified(port, source, password, deadline):
    sock = connect(port, source, deadline)
    try:
        sock.sendall(ws_upgrade("/", "obswebsocket.json"))
        reader = BlockingReader(sock)
        if reader.until(b"\r\n\r\n", deadline).split(b" ", 2)[1] != b"101":
            raise ConnectionError("no upgrade")
        _, hello = reader.frame(deadline)
        auth = json.loads(hello)["d"]["authentication"]
        identify = {"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 0,
                                   "authentication": obs_auth(password, auth["salt"], auth["challenge"])}}
        sock.sendall(frame(0x1, json.dumps(identify).encode()))
        while True:
            opcode, payload = reader.frame(deadline)
            if opcode == 0x8:
                raise ConnectionError("closed by the server")
            if opcode == 0x1 and json.loads(payload).get("op") == 2:
                return sock, reader
    except BaseException:
        sock.close()
        raise


def healthy_obs(out, stop, port, source, password, period, timeout):
    """GetVersion over one identified link: (start, seconds or None, error)."""
    results = []
    link = None
    n = 0
    while not stop.is_set():
        start = time.monotonic()
        deadline = Deadline(timeout)
        connected = link is not None
        try:
            if link is None:
                link = obs_identified(port, source, password, deadline)
                connected = True
            sock, reader = link
            n += 1
            request = {"op": 6, "d": {"requestType": "GetVersion", "requestId": f"s{n}"}}
            sock.sendall(frame(0x1, json.dumps(request).encode()))
            while True:
                opcode, payload = reader.frame(deadline)
                if opcode == 0x8:
                    raise ConnectionError("closed by the server")
                # Meters and other events pass by; the answer is op 7.
                if opcode == 0x1 and json.loads(payload).get("op") == 7:
                    break
            results.append((start, time.monotonic() - start, None))
        except (OSError, ValueError, KeyError, IndexError) as e:
            results.append((start, None, error_kind(e, connected)))
            if link:
                link[0].close()
            link = None
        stop.wait(period)
    if link:
        link[0].close()
    out.put(("obs", results))


# ---- the offenders: asyncio, in processes of their own -----------------------------


def count(counters, name, n=1):
    counters[name] = counters.get(name, 0) + n


async def partial_frame(counters, ended, port, payload, tag):
    """Upgrade, then a frame header and all but the last byte; silent after."""
    try:
        reader, writer = await asyncio.open_connection(HOST, port)
    except OSError:
        count(counters, f"{tag} connect failed")
        return
    opened = time.monotonic()
    try:
        writer.write(ws_upgrade())
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        if head.split(b" ", 2)[1] != b"101":
            count(counters, f"{tag} refused")
            return
        writer.write(frame_header(0x2, payload))
        chunk = b"p" * 65536
        left = payload - 1
        while left > 0:
            writer.write(chunk[:min(left, len(chunk))])
            left -= min(left, len(chunk))
            await writer.drain()
        count(counters, f"{tag} sent")
        while await reader.read(65536):  # the Hello, a close frame: until the server drops us
            pass
        count(counters, f"{tag} dropped by server")
        ended.append((tag, time.monotonic() - opened))
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError, IndexError):
        count(counters, f"{tag} dropped by server")
        ended.append((tag, time.monotonic() - opened))
    except asyncio.CancelledError:
        count(counters, f"{tag} still open at the end")
        raise
    finally:
        writer.close()


async def flood_one(counters, kind, http_port, ws_port, gate):
    port = ws_port if kind == "websocket" else http_port
    try:
        async with gate:  # connections being opened at once
            reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 10)
    except (OSError, asyncio.TimeoutError):
        count(counters, f"flood {kind} connect failed")
        return
    count(counters, f"flood {kind} opened")
    try:
        if kind == "websocket":
            writer.write(ws_upgrade())
        elif kind == "pipelining":
            # Never reads a single answer: the server's writes stall once the
            # socket buffers are full, and so does this writer.
            writer.write(f"GET /api HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode() * 1024)
            await asyncio.sleep(3600)
        # idle, websocket: until the server drops it.
        while await reader.read(65536):
            pass
        count(counters, f"flood {kind} dropped by server")
    except (OSError, asyncio.IncompleteReadError):
        count(counters, f"flood {kind} dropped by server")
    except asyncio.CancelledError:
        count(counters, f"flood {kind} still open at the end")
        raise
    finally:
        writer.transport.abort()


async def cancel_all(tasks):
    # Cancelled again until done: before Python 3.12, wait_for swallows a
    # cancel when its awaitable finishes in the same step.
    pending = set(tasks)
    while pending:
        for t in pending:
            t.cancel()
        _, pending = await asyncio.wait(pending, timeout=1)
    await asyncio.gather(*tasks, return_exceptions=True)


def partial_process(out, port, n, size, huge, hold):
    raise_nofile()

    async def run():
        counters, ended = {}, []
        tasks = [asyncio.create_task(partial_frame(counters, ended, port, size, "partial")) for _ in range(n)]
        tasks += [asyncio.create_task(partial_frame(counters, ended, port, 16 * 1024 * 1024 - 1, "huge"))
                  for _ in range(huge)]
        await asyncio.sleep(hold)
        await cancel_all(tasks)
        return counters, ended

    out.put(("partial",) + asyncio.run(run()))


def flood_process(out, index, n, http_port, ws_port, hold):
    raise_nofile()

    async def run():
        counters = {}
        kinds = ["idle", "websocket", "pipelining"]
        gate = asyncio.Semaphore(250)
        tasks = [asyncio.create_task(flood_one(counters, kinds[(index + i) % 3], http_port, ws_port, gate))
                 for i in range(n)]
        # Every connection tried first (at most a minute), then held.
        start = time.monotonic()
        while time.monotonic() - start < 60:
            tried = sum(v for k, v in counters.items() if k.endswith((" opened", " connect failed")))
            if tried >= n:
                break
            await asyncio.sleep(0.2)
        counters["flood seconds to open, slowest process"] = round(time.monotonic() - start, 1)
        await asyncio.sleep(hold)
        await cancel_all(tasks)
        return counters

    out.put(("flood", asyncio.run(run())))


# ---- the sampler and the summary ------------------------------------------------------


def read_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1])
    out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    out["cpu"] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime
    return out


def listen_overflows():
    """The kernel's count of connections dropped because an accept queue was full."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            return int(table.get("ListenOverflows", 0))
    return 0


def sampler(samples, pid, phase_of, stop, t0):
    last = None
    while not stop.is_set():
        t = time.monotonic()
        try:
            s = read_status(pid)
            overflows = listen_overflows()
            cpu = 100 * (s["cpu"] - last[1]) / (t - last[0]) if last else 0.0
            drops = overflows - last[2] if last else 0
            last = (t, s["cpu"], overflows)
            samples.append((t - t0, phase_of(t), s["VmRSS"], s["VmHWM"], s["fds"], cpu, drops))
        except OSError:
            samples.append((t - t0, phase_of(t), None, None, None, None, None))
            print("server process gone", file=sys.stderr)
            return
        stop.wait(1)


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pid", type=int, required=True, help="the server's process id")
    ap.add_argument("--http-port", type=int, default=18088)
    ap.add_argument("--obs-port", type=int, default=14455)
    ap.add_argument("--obs-password", default=os.environ.get("TVM_MOCK_OBS_PASSWORD", "pelut"))
    ap.add_argument("--healthy-source", default="127.0.0.2",
                    help="address the healthy clients connect from (the offenders use 127.0.0.1)")
    ap.add_argument("--partial", type=int, default=1000)
    ap.add_argument("--partial-size", type=int, default=60000, help="payload announced by each partial frame")
    ap.add_argument("--partial-huge", type=int, default=100, help="partial frames announcing almost 16 MiB")
    ap.add_argument("--partial-hold", type=float, default=15)
    ap.add_argument("--flood", type=int, default=20000)
    ap.add_argument("--flood-procs", type=int, default=4, help="processes the flood is split over")
    ap.add_argument("--flood-hold", type=float, default=20)
    ap.add_argument("--baseline", type=float, default=3)
    ap.add_argument("--cooldown", type=float, default=5)
    ap.add_argument("--period", type=float, default=0.2, help="healthy clients' pause between requests")
    ap.add_argument("--timeout", type=float, default=5, help="healthy clients' time-out per request")
    ap.add_argument("--out", default="soak-out")
    args = ap.parse_args()

    # Each process may hold its hard limit of descriptors; the flood is split
    # so that none of them runs out before the server does.
    hard = raise_nofile()
    per_proc = -(-args.flood // max(1, args.flood_procs))
    if per_proc > hard - 100:
        sys.exit(f"--flood {args.flood} over {args.flood_procs} processes exceeds the descriptor limit {hard};"
                 " raise --flood-procs")

    os.makedirs(args.out, exist_ok=True)
    out = multiprocessing.Queue()
    stop = multiprocessing.Event()
    t0 = time.monotonic()
    phases = []  # (start, name)

    def phase(name):
        phases.append((time.monotonic(), name))
        print(f"{time.monotonic() - t0:6.1f} s  {name}", flush=True)

    def phase_of(t):
        name = "start"
        for start, n in phases:
            if t >= start:
                name = n
        return name

    healthy = [
        multiprocessing.Process(target=healthy_http, args=(out, stop, args.http_port, args.healthy_source,
                                                           args.period, args.timeout)),
        multiprocessing.Process(target=healthy_obs, args=(out, stop, args.obs_port, args.healthy_source,
                                                          args.obs_password, args.period, args.timeout)),
    ]
    samples = []
    sampler_stop = threading.Event()
    sampling = threading.Thread(target=sampler, args=(samples, args.pid, phase_of, sampler_stop, t0))

    phase("baseline")
    sampling.start()
    for p in healthy:
        p.start()
    time.sleep(args.baseline)

    phase("partial")
    partial = multiprocessing.Process(target=partial_process, args=(out, args.obs_port, args.partial,
                                                                    args.partial_size, args.partial_huge,
                                                                    args.partial_hold))
    partial.start()
    collected = [out.get()]  # before join: a child ends only once its queue is drained
    partial.join()

    phase("flood")
    shares = [args.flood // args.flood_procs + (1 if i < args.flood % args.flood_procs else 0)
              for i in range(args.flood_procs)]
    flood = [multiprocessing.Process(target=flood_process, args=(out, i, n, args.http_port, args.obs_port,
                                                                 args.flood_hold))
             for i, n in enumerate(shares) if n > 0]
    for p in flood:
        p.start()
    collected += [out.get() for _ in flood]
    for p in flood:
        p.join()

    phase("cooldown")
    time.sleep(args.cooldown)
    stop.set()
    sampler_stop.set()

    results = {"http": [], "obs": []}
    counters = {}
    ended = []
    collected += [out.get() for _ in healthy]
    for item in collected:
        if item[0] in ("http", "obs"):
            results[item[0]] = item[1]
        elif item[0] == "partial":
            for k, v in item[1].items():
                count(counters, k, v)
            ended += item[2]
        else:
            for k, v in item[1].items():
                if k.startswith("flood seconds"):
                    counters[k] = max(counters.get(k, 0), v)
                else:
                    count(counters, k, v)
    for p in healthy:
        p.join()
    sampling.join()

    # Latency and failures per kind and phase.
    rows = []
    for kind in ("http", "obs"):
        for name in [n for _, n in phases]:
            mine = [r for r in results[kind] if phase_of(r[0]) == name]
            ok = [r[1] for r in mine if r[1] is not None]
            errors = {}
            for r in mine:
                if r[2]:
                    errors[r[2]] = errors.get(r[2], 0) + 1
            rows.append((kind, name, len(ok), pct(ok, 50), pct(ok, 99), max(ok) if ok else float("nan"),
                         sum(errors.values()), "; ".join(f"{k} {v}" for k, v in sorted(errors.items()))))
    for tag in ("partial", "huge"):
        mine = [s for t, s in ended if t == tag]
        if mine:
            rows.append((f"{tag} dropped after", "-", len(mine), pct(mine, 50), pct(mine, 99), max(mine), 0, ""))

    with open(os.path.join(args.out, "samples.csv"), "w") as f:
        f.write("t_s,phase,vm_rss_kib,vm_hwm_kib,fds,cpu_percent,listen_overflows\n")
        for row in samples:
            f.write(",".join("" if v is None else (f"{v:.1f}" if isinstance(v, float) else str(v))
                             for v in row) + "\n")
    with open(os.path.join(args.out, "latency.csv"), "w") as f:
        f.write("kind,phase,count,p50_ms,p99_ms,max_ms,failures,errors\n")
        for kind, name, n, p50, p99, top, failed, errors in rows:
            f.write(f"{kind},{name},{n},{p50 * 1000:.1f},{p99 * 1000:.1f},{top * 1000:.1f},{failed},{errors}\n")

    print("\n== server samples (once a second) ==")
    print("(cpu: the server's, 100 = one core; overflows: handshakes the kernel dropped, on any listener,"
          " because an accept queue was full)")
    print(f"{'t':>6} {'phase':>9} {'RSS MiB':>8} {'HWM MiB':>8} {'fds':>6} {'cpu %':>6} {'overflows':>9}")
    for t, name, rss, hwm, fds, cpu, drops in samples:
        if rss is None:
            print(f"{t:6.1f} {name:>9} server gone")
            continue
        print(f"{t:6.1f} {name:>9} {rss / 1024:8.1f} {hwm / 1024:8.1f} {fds:6d} {cpu:6.0f} {drops:9d}")
    alive = [s for s in samples if s[2] is not None]
    if alive:
        print(f"\npeak VmHWM {max(s[3] for s in alive) / 1024:.1f} MiB, peak VmRSS "
              f"{max(s[2] for s in alive) / 1024:.1f} MiB, peak fds {max(s[4] for s in alive)}")
    print(f"\n== healthy clients (from {args.healthy_source}) and offenders (ms) ==")
    print(f"{'kind':<20} {'phase':<9} {'ok':>5} {'p50':>8} {'p99':>8} {'max':>8} {'failed':>6}  errors")
    for kind, name, n, p50, p99, top, failed, errors in rows:
        print(f"{kind:<20} {name:<9} {n:5d} {p50 * 1000:8.1f} {p99 * 1000:8.1f} {top * 1000:8.1f} {failed:6d}  {errors}")
    print("\n== counters ==")
    for name in sorted(counters):
        print(f"{name}: {counters[name]}")


if __name__ == "__main__":
    main()
