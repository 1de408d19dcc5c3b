#!/usr/bin/env python3
"""What the central's desktop window costs in CPU and memory.

Run through bench/window_load.sh, which finds or builds the Release executable
and starts the private X server. Run A is the central headless, run B the same
configuration on a fresh folder with the window: the central's own figures and
those of its descendants (the web view's WebKit processes) apart and summed.
Every figure is printed with the load average of the moment: the machine may
be shared.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

sys.dont_write_bytecode = True  # importing web_bench leaves no __pycache__ in bench/
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_bench import demo_config, load_average  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
MB = 1024.0


def read_stat(pid):
    """(ppid, start time, cpu seconds) of a process, None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[1]), int(fields[19]), (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def alive(pid, start):
    """The process with this start time still runs (not ended, not a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return int(fields[19]) == start and fields[0] not in ("Z", "X")


def rss_kb(pid):
    # statm's second field is the resident pages, VmRSS of /proc/<pid>/status.
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE_KB
    except OSError:
        return 0


def process_name(pid):
    # comm is cut at 15 characters (WebKitNetworkPr); the program's file name is whole.
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv0 = f.read().split(b"\0", 1)[0].decode(errors="replace")
        if argv0:
            return os.path.basename(argv0)
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def threads(pid):
    """{thread id: (name, cpu seconds)} of a process."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, tail = f.read().rsplit(")", 1)
            fields = tail.split()
            out[int(tid)] = (head.split("(", 1)[1], (int(fields[11]) + int(fields[12])) / CLOCK_TICKS)
        except (OSError, IndexError):
            continue
    return out


def descendants(root):
    """Every live process below root: {pid: (start time, cpu seconds)}."""
    children = {}
    stats = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read_stat(int(entry))
        if stat is None:
            continue
        stats[int(entry)] = stat
        children.setdefault(stat[0], []).append(int(entry))
    found = {}
    pending = list(children.get(root, []))
    while pending:
        pid = pending.pop()
        found[pid] = stats[pid][1:]
        pending += children.get(pid, [])
    return found


def fetch(port, path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.read()


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(int(target[8:-1]))
    except OSError:
        pass
    return inodes


def tcp_table():
    """Rows of /proc/net/tcp{,6}: (local port, remote port, state, inode)."""
    rows = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    rows.append((int(parts[1].rsplit(":", 1)[1], 16), int(parts[2].rsplit(":", 1)[1], 16),
                                 parts[3], int(parts[9])))
        except OSError:
            continue
    return rows


class Central:
    """The real executable on its own data folder, in a session of its own so a
    Ctrl+C at the terminal reaches the driver, which ends it with SIGTERM."""

    def __init__(self, monitor, data_dir, window, display):
        self.data_dir = data_dir
        self.log = open(f"{data_dir}.stderr", "wb")
        env = dict(os.environ)
        args = [monitor, "--data-dir", data_dir, "--port", "0"]
        if window:
            for key in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
                env.pop(key, None)
            env["DISPLAY"] = display
            env["NO_AT_BRIDGE"] = "1"
        else:
            args.insert(1, "--headless")
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log, start_new_session=True)
        self.port = None

    @property
    def pid(self):
        return self.proc.pid

    def failed(self, why):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            tail = f.read()[-2000:]
        return RuntimeError(f"{why}; the central's last error output:\n{tail}")

    def wait_ready(self, rooms, window, timeout=60.0):
        """Until the central answers /api/state with every room and, with the
        window, the web view holds an event stream to it (the page is loaded)."""
        deadline = time.monotonic() + timeout
        state = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise self.failed(f"the central ended at its start (exit {self.proc.returncode})")
            if self.port is None:
                try:
                    with open(f"{self.data_dir}/central.lock") as f:
                        text = f.read().strip()
                    self.port = int(text) if text.isdigit() and int(text) != 0 else None
                except OSError:
                    pass
            if self.port is not None and state is None:
                try:
                    body = fetch(self.port, "/api/state")
                    if len(json.loads(body).get("rooms", [])) == rooms:
                        state = body
                except (OSError, ValueError):
                    pass
            if state is not None and (not window or self.page_streaming()):
                return state
            time.sleep(0.2)
        what = "the page's event stream" if state is not None else "/api/state with every room"
        raise self.failed(f"no {what} within {timeout:.0f} s")

    def page_streaming(self):
        below = descendants(self.pid)
        if not any(process_name(p) == "WebKitWebProcess" for p in below):
            return False
        inodes = set().union(*(socket_inodes(p) for p in below))
        return any(remote == self.port and st == "01" and inode in inodes
                   for _, remote, st, inode in tcp_table())

    def listening_inode(self):
        return next((inode for local, _, st, inode in tcp_table() if local == self.port and st == "0A"), None)

    def stop(self):
        """SIGTERM, then wait: the windowed central ends in order on it. Its
        descendants left after that are reported and ended."""
        below = descendants(self.pid)
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            print(f"  central {self.pid} still running 20 s after SIGTERM: killed")
            self.proc.kill()
            code = self.proc.wait()
        self.log.close()
        # The web view's processes end on their own once their link to the
        # central closes; give them a moment (a zombie counts as ended).
        deadline = time.monotonic() + 5.0
        while True:
            left = [pid for pid, (start, _) in below.items() if alive(pid, start)]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        for pid in left:
            print(f"  {process_name(pid)} ({pid}) outlived the central: killed")
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        return code


class Sampler:
    """CPU and VmRSS of one process and its descendants, sampled every second.
    CPU per process is its last reading minus its first (a process born during
    the span counts from zero); one that ended counts until its last sample."""

    def __init__(self, root, extra=None):
        self.root = root
        self.extra = extra or {}  # name -> pid of processes outside the tree shown for information
        self.first = {}  # (pid, start) -> cpu seconds at the first sight
        self.last = {}  # (pid, start) -> cpu seconds at the last sight
        self.names = {}  # (pid, start) -> name
        self.rss = []  # per sample: {row: kB}

    def sample(self):
        procs = {}
        stat = read_stat(self.root)
        if stat is None:
            raise RuntimeError("the central ended during the measurement")
        procs[(self.root, stat[1])] = ("central", stat[2])
        for pid, (start, cpu) in descendants(self.root).items():
            key = (pid, start)
            if key not in self.names:
                self.names[key] = process_name(pid)
            procs[key] = (self.names[key], cpu)
        for name, pid in self.extra.items():
            stat = read_stat(pid)
            if stat is not None:
                procs[(pid, stat[1])] = (name, stat[2])
        row = {}
        for key, (name, cpu) in procs.items():
            self.first.setdefault(key, cpu)
            self.last[key] = cpu
            self.names[key] = name
            row[name] = row.get(name, 0) + rss_kb(key[0])
        self.rss.append(row)

    def run(self, seconds):
        t0 = time.monotonic()
        self.sample()
        threads_before = {key: threads(key[0]) for key in self.last}
        for i in range(1, seconds + 1):
            time.sleep(max(0.0, t0 + i - time.monotonic()))
            self.sample()
        self.elapsed = time.monotonic() - t0
        # The busiest threads of each process that lived through the span: a
        # thread near 100 % is the ceiling of its process, whatever the sum says.
        self.busiest = {}
        for key, before in threads_before.items():
            after = threads(key[0])
            spent = sorted(((cpu - before[tid][1], name) for tid, (name, cpu) in after.items() if tid in before),
                           reverse=True)
            self.busiest.setdefault(self.names[key], []).extend(spent[:3])

    def rows(self):
        """{name: (processes, cpu share of one core, rss mean kB, rss max kB)}"""
        out = {}
        for key, name in self.names.items():
            if key not in self.last:
                continue
            count, cpu = out.get(name, (0, 0.0))
            out[name] = (count + 1, cpu + self.last[key] - self.first[key])
        result = {}
        for name, (count, cpu) in out.items():
            series = [r.get(name, 0) for r in self.rss]
            result[name] = (count, cpu / self.elapsed, sum(series) / len(series), max(series))
        return result

    def total(self, names):
        cpu = sum(self.last[k] - self.first[k] for k, n in self.names.items() if n in names and k in self.last)
        series = [sum(v for n, v in r.items() if n in names) for r in self.rss]
        return cpu / self.elapsed, sum(series) / len(series), max(series)


def write_data_folder(path, rooms, notes):
    os.makedirs(path)
    config = demo_config(rooms, "Operador: " + "x" * notes)
    config["settings"]["acceptAgents"] = False
    with open(f"{path}/config.json", "w") as f:
        json.dump(config, f, indent=2)


def measure(central, rooms, window, warmup, seconds, extra=None):
    state = central.wait_ready(rooms, window)
    print(f"  ready on port {central.port}: snapshot {len(state)} bytes; warm-up {warmup} s "
          f"(load average {load_average()})", flush=True)
    time.sleep(warmup)
    sampler = Sampler(central.pid, extra)
    sampler.run(seconds)
    print(f"  measured {sampler.elapsed:.1f} s (load average {load_average()})", flush=True)
    return sampler


def report_sockets(central):
    """Which sockets the web view's processes share with the central, and
    whether the central's listening socket is among them."""
    listening = central.listening_inode()
    own = socket_inodes(central.pid)
    print(f"\nsockets: the central's listening socket (port {central.port}) is inode {listening}")
    for pid in sorted(descendants(central.pid)):
        theirs = socket_inodes(pid)
        shared = sorted(theirs & own)
        holds = "HOLDS the listening socket" if listening in theirs else "not the listening socket"
        print(f"  {process_name(pid)} ({pid}): {len(os.listdir(f'/proc/{pid}/fd'))} descriptors, "
              f"{len(theirs)} sockets, {holds}; shared with the central: "
              f"{', '.join(str(i) for i in shared) if shared else 'none'}")


def line(label, cpu, rss_mean, rss_max):
    print(f"{label:<44}{cpu * 100:>9.1f}{rss_mean / MB:>12.1f}{rss_max / MB:>11.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--monitor", required=True)
    parser.add_argument("--display", required=True, help="the X display for run B, e.g. :1")
    parser.add_argument("--xvfb-pid", type=int, help="the X server, shown beside run B for information")
    parser.add_argument("--work", required=True, help="an empty folder for the data folders")
    parser.add_argument("--seconds", type=int, default=60, help="measured span of each run")
    parser.add_argument("--warmup", type=int, default=10, help="seconds after the page is loaded")
    parser.add_argument("--rooms", type=int, default=64)
    parser.add_argument("--notes", type=int, default=2000,
                        help="characters of each room's note, as in web_bench (2000: a snapshot of about 300 KB)")
    parser.add_argument("--goal", type=float, default=15.0, help="%% of one core the window may add")
    args = parser.parse_args()
    if args.seconds < 1 or args.warmup < 0 or args.rooms < 1:
        parser.error("--seconds must be at least 1, --warmup at least 0, --rooms at least 1")

    # A SIGTERM to the driver unwinds through the finally blocks below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    print(f"load average at start: {load_average()}  ({os.cpu_count()} CPUs); "
          f"{args.rooms} demo rooms, warm-up {args.warmup} s, {args.seconds} s per run")

    print("\nrun A: central --headless")
    write_data_folder(f"{args.work}/d1", args.rooms, args.notes)
    central = Central(args.monitor, f"{args.work}/d1", False, args.display)
    try:
        a = measure(central, args.rooms, False, args.warmup, args.seconds)
    finally:
        code = central.stop()
    print(f"  stopped (exit {code})")

    print(f"\nrun B: central with its window on DISPLAY={args.display}")
    write_data_folder(f"{args.work}/d2", args.rooms, args.notes)
    central = Central(args.monitor, f"{args.work}/d2", True, args.display)
    extra = {"Xvfb": args.xvfb_pid} if args.xvfb_pid else None
    try:
        b = measure(central, args.rooms, True, args.warmup, args.seconds, extra)
        report_sockets(central)
    finally:
        code = central.stop()
    print(f"  stopped (exit {code})")

    rows_b = b.rows()
    view = sorted(n for n in rows_b if n not in ("central", "Xvfb"))
    print(f"\n{'':<44}{'CPU %':>9}{'RSS mean':>12}{'RSS max':>11}")
    print(f"{'(% of one core; RSS in MB, VmRSS every 1 s)':<44}")
    central_a = a.total({"central"})
    line("A headless: central", *central_a)
    central_b = b.total({"central"})
    line("B window:   central", *central_b)
    for name in view:
        count, cpu, mean, peak = rows_b[name]
        line(f"B window:   {name} ({count})", cpu, mean, peak)
    webview_b = b.total(set(view))
    line("B window:   web view (all descendants)", *webview_b)
    both = b.total({"central", *view})
    line("B window:   central + web view", *both)
    if "Xvfb" in rows_b:
        _, cpu, mean, peak = rows_b["Xvfb"]
        line("B window:   Xvfb (drawing; not in the sum)", cpu, mean, peak)
    print("\nbusiest threads in run B (% of one core):")
    for name in ["central", *view]:
        spent = sorted(b.busiest.get(name, []), reverse=True)[:3]
        print(f"  {name}: " + ", ".join(f"{thread} {cpu / b.elapsed * 100:.1f}" for cpu, thread in spent))
    added = both[0] - central_a[0]
    print(f"\nwindow adds {added * 100:.1f} % of one core ((central_B + webview_B) - central_A); goal "
          f"<= {args.goal:.0f} %: {'met' if added * 100 <= args.goal else 'NOT met'}")
    print(f"window adds {(both[1] - central_a[1]) / MB:.1f} MB resident on average, "
          f"{(both[2] - central_a[2]) / MB:.1f} MB at the peak (summed VmRSS counts shared pages once per process)")
    print(f"load average at the end: {load_average()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
