#!/usr/bin/env bash
# What the central's desktop window costs: the real executable once headless
# and once with its window (GTK + WebKitGTK) on a private X server, each on a
# demo configuration of 64 rooms, whose ticker publishes a snapshot every
# 350 ms to the page over /api/stream.
#
# How to run (from the repository root; Xvfb comes with scripts/install-deps.sh):
#   bash bench/window_load.sh                          # 10 s warm-up, 60 s per run
#   bash bench/window_load.sh --seconds 5 --warmup 2   # a quick smoke run
#   bash bench/window_load.sh --rooms 128              # any option of bench/window_load.py (--help)
#   WINDOW_BENCH_BUILD=build/x bash bench/window_load.sh   # another Release build directory
#
# The X server is Xvfb on a display it picks itself (-displayfd), without TCP;
# it ends with this script. The windowed central sees neither Wayland nor a
# session bus (as on a bare desktop session without them) and no
# accessibility bridge. Both centrals listen on a port the system picks
# (--port 0), read from <data>/central.lock. CPU comes from /proc/<pid>/stat
# (user + system over the measured span, as % of one core), memory from
# VmRSS sampled every second; the web view's processes (WebKitWebProcess,
# WebKitNetworkProcess) are found as descendants of the central.
# Goal: the window adds at most 15 % of one core.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${WINDOW_BENCH_BUILD:-$root/build/rel}"

source "$root/bench/release_build.sh"
release_build "$build" TarvoVondraMonitor
monitor="${release_path[TarvoVondraMonitor]}"
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "window_load: Xvfb is missing (bash scripts/install-deps.sh)" >&2
  exit 1
fi

work="$(mktemp -d /tmp/tvm-window-bench-XXXXXX)"
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb writes the display number it took to fd 3 once it accepts clients.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "window_load: Xvfb ended at its start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
display="$(head -n 1 "$work/display")"
if [[ -z "$display" ]]; then
  echo "window_load: Xvfb named no display within 10 s" >&2
  exit 1
fi

python3 "$root/bench/window_load.py" --monitor "$monitor" --display ":$display" --xvfb-pid "$xvfb_pid" \
  --work "$work" "$@"
