#!/usr/bin/env python3
"""The central's web server beside nginx, its event stream and its start-up.

Run through bench/web_bench.sh, which finds or builds the Release executable.
Every figure is printed with the load average of the moment: the machine may
be shared, and then the ratios to nginx (measured in the same run, back to
back) say more than the absolute numbers.
"""

import argparse
import asyncio
import datetime
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


class Central:
    """The real executable, headless, on its own data folder."""

    def __init__(self, monitor, data_dir, port=0, extra_args=()):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [monitor, "--headless", "--data-dir", data_dir, "--port", str(port), *extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.port = None
        self.ready_s = None
        line = b""
        while True:
            byte = self.proc.stdout.read(1)
            if not byte:
                raise RuntimeError("central ended before it was ready")
            if byte != b"\n":
                line += byte
                continue
            m = re.match(rb"Central: http://127\.0\.0\.1:(\d+)/", line)
            line = b""
            if m:
                self.ready_s = time.monotonic() - self.started
                self.port = int(m.group(1))
                break

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def startup(monitor, times):
    out = []
    for _ in range(times):
        with tempfile.TemporaryDirectory(prefix="web-bench-start-") as d:
            central = Central(monitor, d)
            out.append(central.ready_s * 1000)
            central.stop()
    return out


def demo_room(i, notes):
    # A room as an event fills it in: every check expected, SRT inputs, four
    # destinations and a note, so the snapshot has its working size.
    return {
        "id": i,
        "name": f"Sala {i:02d}",
        "kind": "vmix" if i % 2 else "obs",
        "expect": {"record": True, "multi": True, "stream": True, "srt": True, "audio": True},
        "srtInputs": ["SRT Palco", "SRT Plateia"],
        "destinations": [
            {"id": "yt", "name": "YouTube", "kind": "youtube", "url": f"https://youtube.com/live/sala{i}",
             "required": True},
            {"id": "ch1", "name": "Canal 1", "kind": "vmix-channel", "channel": 1, "required": True},
            {"id": "ch2", "name": "Canal 2", "kind": "vmix-channel", "channel": 2, "required": False},
            {"id": "ch3", "name": "Canal 3", "kind": "vmix-channel", "channel": 3, "required": False},
        ],
        "enabled": True,
        "notes": notes,
    }


def demo_config(rooms, notes):
    # Polled every 500 ms, the rooms change within every tick of the ticker,
    # so it publishes a snapshot every 350 ms.
    return {"version": 3, "mode": "demo", "settings": {"pollMs": 500},
            "rooms": [demo_room(i, notes) for i in range(1, rooms + 1)]}


def fetch(port, path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.read()


NGINX_CONF = """
worker_processes {workers};
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {dir}/tmp;
  proxy_temp_path {dir}/tmp;
  fastcgi_temp_path {dir}/tmp;
  uwsgi_temp_path {dir}/tmp;
  scgi_temp_path {dir}/tmp;
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port};
    root {dir}/www;
    location / {{ try_files $uri =404; }}
  }}
}}
"""


def start_nginx(work, port, workers, files):
    os.makedirs(f"{work}/tmp", exist_ok=True)
    for path, data in files.items():
        target = f"{work}/www{path}"
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    with open(f"{work}/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(workers=workers, dir=work, port=port))
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen([nginx, "-p", work, "-c", f"{work}/nginx.conf"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            fetch(port, "/health")
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("nginx did not start (see its error.log)")


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(port, path, seconds, connections, threads):
    out = subprocess.run(
        ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency",
         f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return rps, p99, (errors.group(1) if errors else "0"), (socket_errors.group(1) if socket_errors else "")


class Subscriber(asyncio.Protocol):
    """One event-stream client: notes when each whole event arrived."""

    def __init__(self, port, latencies):
        self.port = port
        self.latencies = latencies
        self.buffer = bytearray()
        self.scanned = 0
        self.head_seen = False
        self.skipped_first = False
        self.count = 0

    def connection_made(self, transport):
        transport.write(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())

    def data_received(self, data):
        arrived = time.time()
        self.buffer += data
        while True:
            end_mark = b"\n\n" if self.head_seen else b"\r\n\r\n"
            end = self.buffer.find(end_mark, max(0, self.scanned - 3))
            if end < 0:
                self.scanned = len(self.buffer)
                return
            event = bytes(self.buffer[:end])
            del self.buffer[:end + len(end_mark)]
            self.scanned = 0
            if not self.head_seen:
                self.head_seen = True
                continue
            if not event.startswith(b"event: state"):
                continue
            if not self.skipped_first:  # the snapshot current at subscription, published earlier
                self.skipped_first = True
                continue
            i = event.find(b'"serverTime":"') + len(b'"serverTime":"')
            stamp = event[i:event.find(b'"', i)].decode()
            built = datetime.datetime.fromisoformat(stamp).timestamp()
            self.latencies.append((arrived - built) * 1000)
            self.count += 1


async def subscribe(port, seconds, latencies, counts):
    loop = asyncio.get_running_loop()
    transport, protocol = await loop.create_connection(lambda: Subscriber(port, latencies), "127.0.0.1", port)
    await asyncio.sleep(seconds)
    counts.append(protocol.count)
    transport.close()


def subscriber_process(port, subscribers, seconds, queue):
    async def main():
        latencies, counts = [], []
        await asyncio.gather(*(subscribe(port, seconds, latencies, counts) for _ in range(subscribers)))
        return latencies, counts
    queue.put(asyncio.run(main()))


def stream(central, subscribers, measured, seconds):
    # `measured` subscribers time their events, one per process so their own
    # reading adds little; the others are curl processes that read and drop,
    # as cheap a reader as there is, so the client side stays out of the tail.
    queue = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=subscriber_process, args=(central.port, 1, seconds, queue))
             for _ in range(measured)]
    sinks = [subprocess.Popen(["curl", "-sN", "--noproxy", "*", "-o", "/dev/null",
                               f"http://127.0.0.1:{central.port}/api/stream"])
             for _ in range(subscribers - measured)]
    for p in procs:
        p.start()
    time.sleep(1.0)  # every subscriber connected
    cpu0, t0 = central.cpu_seconds(), time.monotonic()
    time.sleep(seconds - 2.0)
    cpu = (central.cpu_seconds() - cpu0) / (time.monotonic() - t0)
    latencies, counts = [], []
    for _ in procs:
        lat, cnt = queue.get()
        latencies += lat
        counts += cnt
    for p in procs:
        p.join()
    for sink in sinks:
        sink.terminate()
        sink.wait()
    return cpu, latencies, counts


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--monitor", required=True)
    parser.add_argument("--rooms", type=int, default=64)
    parser.add_argument("--notes", type=int, default=2000,
                        help="characters of each room's note: the snapshot's size (2000: about 300 KB)")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--nginx-workers", type=int, default=4,
                        help="nginx worker processes (the central serves on 4 worker threads)")
    parser.add_argument("--seconds", type=int, default=10, help="each wrk run")
    parser.add_argument("--subscribers", type=int, default=100)
    parser.add_argument("--measured", type=int, default=10,
                        help="subscribers that time their events (the rest read and drop)")
    parser.add_argument("--stream-seconds", type=int, default=30)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--starts", type=int, default=5)
    args = parser.parse_args()

    print(f"load average at start: {load_average()}  ({os.cpu_count()} CPUs)")
    work = tempfile.mkdtemp(prefix="web-bench-")
    os.chmod(work, 0o755)  # nginx's workers read their files as another user
    data = f"{work}/data"
    os.makedirs(data)
    with open(f"{data}/config.json", "w") as f:
        json.dump(demo_config(args.rooms, "Operador: " + "x" * args.notes), f, indent=2)
    central = Central(args.monitor, data, free_port())
    nginx = None
    try:
        # Every demo room has its first reading once a few cycles passed.
        time.sleep(3)
        state = fetch(central.port, "/api/state")
        rooms = len(json.loads(state)["rooms"])
        health = fetch(central.port, "/health")
        print(f"snapshot: {rooms} rooms, {len(state)} bytes; /health {len(health)} bytes")
        nginx_port = free_port()
        nginx = start_nginx(f"{work}/nginx", nginx_port, args.nginx_workers,
                            {"/health": health, "/api/state": state})

        for run in range(1, args.runs + 1):
            print(f"\n== run {run} (load average {load_average()})")
            print(f"{'path':<12}{'server':<9}{'req/s':>10}{'p99 ms':>10}  ratio  errors")
            for path in ("/health", "/api/state"):
                ours = wrk(central.port, path, args.seconds, args.connections, args.wrk_threads)
                theirs = wrk(nginx_port, path, args.seconds, args.connections, args.wrk_threads)
                for name, r in (("central", ours), ("nginx", theirs)):
                    ratio = f"{ours[0] / theirs[0]:5.2f}x" if name == "central" else "      "
                    print(f"{path:<12}{name:<9}{r[0]:>10.0f}{r[1]:>10.2f}  {ratio} {r[2]} {r[3]}")

            cpu0, t0 = central.cpu_seconds(), time.monotonic()
            time.sleep(5)
            idle = (central.cpu_seconds() - cpu0) / (time.monotonic() - t0)
            cpu, latencies, counts = stream(central, args.subscribers, args.measured, args.stream_seconds)
            print(f"stream: {args.subscribers} subscribers, {args.stream_seconds} s: central CPU "
                  f"{cpu * 100:.1f} % of one core (without subscribers {idle * 100:.1f} %); "
                  f"events per measured subscriber min {min(counts)} max {max(counts)}; "
                  f"delivery after the snapshot's serverTime p50 {percentile(latencies, 50):.1f} ms "
                  f"p99 {percentile(latencies, 99):.1f} ms max {max(latencies):.1f} ms "
                  f"({len(latencies)} deliveries timed)")

        ready = startup(args.monitor, args.starts)
        print(f"\nstart-up to the \"Central:\" line on an empty folder ({args.starts} starts): "
              f"median {statistics.median(ready):.0f} ms, max {max(ready):.0f} ms "
              f"(load average {load_average()})")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        central.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
