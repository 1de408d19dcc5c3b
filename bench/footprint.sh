#!/usr/bin/env bash
# What a headless central and a headless agent hold in memory and which shared
# libraries they map, after each has run for a while with nothing asking it
# anything: resident memory (VmRSS, split into anonymous and file-backed), the
# number of shared libraries in /proc/<pid>/maps, and those of the desktop
# (GTK, GDK, WebKitGTK, JavaScriptCore, AppIndicator, GLib and their kin).
#
# How to run (from the repository root):
#   bash bench/footprint.sh                  # 15 s each, builds build/rel if needed
#   bash bench/footprint.sh --seconds 30
#   bash bench/footprint.sh --libs           # also lists every mapped library
#   FOOTPRINT_BUILD=build/x bash bench/footprint.sh
#
# Both run on 127.0.0.1 on ports the system picks (--port 0, --agent-port 0),
# each with a data folder of its own, and without a display (DISPLAY and
# WAYLAND_DISPLAY unset), as on a server. The agent gets a token
# (TVM_AGENT_TOKEN). Goals: neither maps a desktop library; the agent stays
# under 20 MB resident.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FOOTPRINT_BUILD:-$root/build/rel}"
seconds=15
list_libs=0
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --libs) list_libs=1; shift ;;
    *) echo "uso: $0 [--seconds N] [--libs]" >&2; exit 2 ;;
  esac
done

source "$root/bench/release_build.sh"
release_build "$build" TarvoVondraMonitor
monitor="${release_path[TarvoVondraMonitor]}"

work="$(mktemp -d /tmp/tvm-footprint-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

token="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
env -u DISPLAY -u WAYLAND_DISPLAY "$monitor" --headless --bind 127.0.0.1 --port 0 \
  --data-dir "$work/central" >"$work/central.out" 2>&1 &
central_pid=$!
pids+=("$central_pid")
env -u DISPLAY -u WAYLAND_DISPLAY TVM_AGENT_TOKEN="$token" "$monitor" --agent --headless \
  --agent-port 0 --bind 127.0.0.1 --data-dir "$work/agent" >"$work/agent.out" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")

sleep "$seconds"
for pid in "$central_pid" "$agent_pid"; do
  kill -0 "$pid" 2>/dev/null || { echo "um processo terminou antes da medida:" >&2; cat "$work"/*.out >&2; exit 1; }
done

python3 - "$list_libs" "central:$central_pid" "agent:$agent_pid" <<'PY'
import re, sys
list_libs = sys.argv[1] == "1"
desktop = re.compile(r"lib(gtk|gdk|webkit|javascriptcore|ayatana|appindicator|dbusmenu|glib|gobject|gio|"
                     r"gmodule|pango|cairo|harfbuzz|atk|atspi|soup|epoxy|wayland|X11|xcb|gstreamer)", re.I)
print(f"{'':<10}{'RSS MB':>8}{'anon MB':>9}{'file MB':>9}{'libraries':>11}{'desktop':>9}")
report = []
for item in sys.argv[2:]:
    name, pid = item.split(":")
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()[0] if value.split() else ""
    libs = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split(maxsplit=5)
            if len(parts) == 6 and ".so" in parts[5]:
                libs.add(parts[5].strip())
    desk = sorted(l for l in libs if desktop.search(l.rsplit("/", 1)[-1]))
    kb = lambda k: int(status.get(k, 0)) / 1024
    print(f"{name:<10}{kb('VmRSS'):>8.1f}{kb('RssAnon'):>9.1f}{kb('RssFile'):>9.1f}{len(libs):>11}{len(desk):>9}")
    report.append((name, sorted(libs), desk))
for name, libs, desk in report:
    if desk:
        print(f"{name}: desktop libraries mapped, e.g. " + ", ".join(l.rsplit('/', 1)[-1] for l in desk[:6]))
    if list_libs:
        print(f"{name}: " + " ".join(l.rsplit('/', 1)[-1] for l in libs))
PY
