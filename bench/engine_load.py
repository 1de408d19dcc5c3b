#!/usr/bin/env python3
"""Driver of the engine load benchmark (see bench/engine_load.sh).

For each room count: starts the simulated vMix instances in processes of their
own (`TarvoVondraMonitor --mock-vmix K --mock-base-port P`, at most 11 per
process: instance 12's HTTP port would be instance 1's TCP API port), then
bench/engine_harness with the same port layout. Between the harness's
"window-start" and "window-end" lines it reads the harness's utime+stime from
/proc/<pid>/stat, so the CPU share counts the engine alone. The harness
reports the achieved poll intervals and the failed readings of the window.

Then the latency of a source change: --flips times, the recording of room 1's
simulator is switched (/mock?rec=0, then rec=1, ...) and the driver waits for
the harness's "rec <ns> <word>" line, the first published snapshot that shows
it. Both sides read CLOCK_MONOTONIC. A random pause of up to one poll period
before each flip keeps the flips from locking onto the pollers' phase.

The machine is often shared: beside the figures it prints the load average
and what an idle canary process saw during the window (it sleeps 10 ms at a
time and counts the wake-ups that came more than 50 ms late). Stalls of the
whole machine show there too, and explain an interval tail the engine did
not cause.

Loopback only (127.0.0.1); everything started is stopped at the end.
Standard library only.
"""

import argparse
import json
import multiprocessing
import os
import queue
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HOST = "127.0.0.1"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def load_average():
    with open("/proc/loadavg", encoding="ascii") as f:
        return " ".join(f.read().split()[:3])


def port_of(args, index):
    return args.base_port + (index // args.per_sim) * args.stride + index % args.per_sim


def port_open(port):
    try:
        with socket.create_connection((HOST, port), timeout=0.2):
            return True
    except OSError:
        return False


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def canary(seconds, results):
    """Sleeps 10 ms at a time for `seconds`; sends back how late each late wake-up was (ms)."""
    late = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        before = time.monotonic_ns()
        time.sleep(0.01)
        over = (time.monotonic_ns() - before) / 1e6 - 10
        if over > 50:
            late.append(over)
    results.put(late)


class Simulators:
    def __init__(self, args, rooms, log_dir):
        self.procs = []
        taken = [p for i in range(rooms) for p in (port_of(args, i), port_of(args, i) + 11) if port_open(p)]
        if taken:
            raise SystemExit(f"ports already in use: {taken[:5]}: stop whatever listens there or pass --base-port")
        for first in range(0, rooms, args.per_sim):
            count = min(args.per_sim, rooms - first)
            base = port_of(args, first)
            log = open(os.path.join(log_dir, f"sim-{base}.log"), "wb")
            self.procs.append(subprocess.Popen([args.monitor, "--mock-vmix", str(count), "--mock-base-port", str(base)],
                                               stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
        deadline = time.monotonic() + 15
        pending = [port_of(args, i) for i in range(rooms)]
        while pending:
            pending = [p for p in pending if not port_open(p)]
            if pending and time.monotonic() > deadline:
                self.stop()
                raise SystemExit(f"simulators did not answer on {pending[:5]} (logs in {log_dir})")
            time.sleep(0.05)

    def cpu_seconds(self):
        return sum(cpu_seconds(p.pid) for p in self.procs)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class Harness:
    def __init__(self, args, rooms, log_dir):
        cmd = [args.harness, "--rooms", str(rooms), "--base-port", str(args.base_port), "--stride", str(args.stride),
               "--per-sim", str(args.per_sim), "--poll-ms", str(args.poll_ms), "--warmup", str(args.warmup),
               "--seconds", str(args.seconds), "--watch-room", "1",
               "--readings", os.path.join(log_dir, f"readings-{rooms}.txt")]
        self.err = open(os.path.join(log_dir, f"harness-{rooms}.log"), "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = queue.Queue()
        self.cpu_at = {}
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            word = line.split(" ", 1)[0]
            # Read the CPU the moment the line arrives, before the harness
            # works out its summary.
            if word in ("window-start", "window-end"):
                self.cpu_at[word] = (cpu_seconds(self.proc.pid), time.monotonic(), load_average())
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise SystemExit(f"the harness ended early (exit {self.proc.wait()}); see its log")
        return line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.returncode != 0:
            print(f"warning: the harness ended with exit status {self.proc.returncode}; see {self.err.name}")


def flip(port, on):
    with urllib.request.urlopen(f"http://{HOST}:{port}/mock?rec={1 if on else 0}", timeout=5) as reply:
        reply.read()


def measure_latency(args, harness):
    """Flip room 1's recording args.flips times; ms from each flip to the snapshot showing it."""
    word = None
    while word is None:  # the first snapshot after the window gives the starting word
        parts = harness.next_line(30).split()
        if parts[0] == "rec":
            word = parts[2]
    port = port_of(args, 0)
    latencies = []
    for _ in range(args.flips):
        time.sleep(random.uniform(0, args.poll_ms / 1000))
        target = "off" if word == "on" else "on"
        flipped = time.monotonic_ns()
        flip(port, target == "on")
        while True:
            parts = harness.next_line(30).split()
            if parts[0] == "rec" and parts[2] == target and int(parts[1]) >= flipped:
                latencies.append((int(parts[1]) - flipped) / 1e6)
                word = target
                break
    return latencies


def run(args, rooms, log_dir):
    sims = Simulators(args, rooms, log_dir)
    harness = None
    try:
        harness = Harness(args, rooms, log_dir)
        sims_cpu_start = None
        result = None
        canary_results = multiprocessing.Queue()
        while result is None:
            line = harness.next_line(args.warmup + args.seconds + 60)
            if line.startswith("window-start"):
                sims_cpu_start = sims.cpu_seconds()
                multiprocessing.Process(target=canary, args=(args.seconds, canary_results), daemon=True).start()
            elif line.startswith("result "):
                sims_cpu_end = sims.cpu_seconds()
                result = json.loads(line[len("result "):])
        (cpu0, t0, load0), (cpu1, t1, load1) = harness.cpu_at["window-start"], harness.cpu_at["window-end"]
        result["cpuShare"] = (cpu1 - cpu0) / (t1 - t0)
        result["simCpuShare"] = (sims_cpu_end - sims_cpu_start) / (t1 - t0)
        result["load"] = (load0, load1)
        result["simProcs"] = len(sims.procs)
        result["canaryLateMs"] = canary_results.get(timeout=30)
        latencies = measure_latency(args, harness) if args.flips > 0 else []
        result["latency"] = latencies
        result["loadAfterFlips"] = load_average()
        return result
    finally:
        if harness:
            harness.stop()
        sims.stop()


def report(args, r):
    poll = args.poll_ms
    cpu_goal = " (goal < 25 %)" if r["rooms"] == 256 else ""
    print(f"== {r['rooms']} rooms, pollMs {poll}, {r['windowS']:.0f} s window "
          f"({r['simProcs']} simulator processes)")
    print(f"  load average        {r['load'][0]}  ->  {r['load'][1]}  (nproc {os.cpu_count()})")
    late = r["canaryLateMs"]
    print(f"  canary              {len(late)} wake-ups > 50 ms late"
          + (f", worst {max(late):.0f} ms" if late else "") + " (the machine's own stalls)")
    print(f"  engine CPU          {100 * r['cpuShare']:.1f} % of one core{cpu_goal}"
          f"   [simulators: {100 * r['simCpuShare']:.1f} %]")
    print(f"  readings            {r['readings']} ({r['readings'] / r['windowS'] / r['rooms']:.2f}/s per room,"
          f" rooms without a reading: {r['silentRooms']})")
    print(f"  interval p50/p99    {r['p50Ms']:.1f} / {r['p99Ms']:.1f} ms  (max {r['maxMs']:.1f};"
          f" goal p99 <= {poll + 100} ms)")
    print(f"  failures            {r['failures']}")
    for e in r["errors"][:5]:
        print(f"      {e['count']} x {e['text']}")
    lat = r["latency"]
    if lat:
        print(f"  change -> snapshot  p50 {percentile(lat, 0.5):.0f} ms, p99 {percentile(lat, 0.99):.0f} ms,"
              f" max {max(lat):.0f} ms over {len(lat)} flips (goal p99 < {poll + 400} ms;"
              f" load after: {r['loadAfterFlips']})")
    sys.stdout.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--monitor", required=True, help="the TarvoVondraMonitor executable (simulators)")
    p.add_argument("--harness", required=True, help="bench/engine_harness")
    p.add_argument("--rooms", type=int, nargs="+", default=[64, 256])
    p.add_argument("--poll-ms", type=int, default=500)
    p.add_argument("--seconds", type=int, default=60, help="measured window")
    p.add_argument("--warmup", type=int, default=5)
    p.add_argument("--flips", type=int, default=50)
    p.add_argument("--base-port", type=int, default=20000)
    p.add_argument("--stride", type=int, default=22, help="ports between two simulator processes (>= 2 x per-sim)")
    p.add_argument("--per-sim", type=int, default=11)
    p.add_argument("--out", default=os.environ.get("TMPDIR", "/tmp"), help="folder for the processes' logs")
    p.add_argument("--json", help="also write every figure to this file")
    args = p.parse_args()
    if not 1 <= args.per_sim <= 11 or args.stride < args.per_sim + 11:
        p.error("--per-sim must be 1..11 and --stride at least per-sim + 11 (the TCP API ports)")
    log_dir = os.path.join(args.out, f"engine-load-{os.getpid()}")
    os.makedirs(log_dir, exist_ok=True)
    results = []
    for rooms in args.rooms:
        results.append(run(args, rooms, log_dir))
        report(args, results[-1])
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f, indent=2)
    print(f"(logs in {log_dir})")


if __name__ == "__main__":
    main()
