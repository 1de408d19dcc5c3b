#!/usr/bin/env bash
# The central's web server side by side with Debian's nginx, its event stream
# and its start-up, on the real executable (Release).
#
# How to run (from the repository root; wrk and nginx come with
# scripts/install-deps.sh):
#   bash bench/web_bench.sh                      # builds build/rel if needed; two runs
#   bash bench/web_bench.sh --runs 1 --seconds 5 # any option of bench/web_bench.py (--help)
#   WEB_BENCH_BUILD=build/x bash bench/web_bench.sh   # another Release build directory
#
# What it does, in one run of one central (config mode "demo": 64 rooms
# simulated inside the central, nothing contacted):
# - wrk (4 threads, 64 connections, 10 s each) against the central's /health
#   and /api/state (the 64-room snapshot, about 300 KB), then against nginx
#   (4 workers, the central's own worker count) serving the same bytes as
#   static files: requests/s, p99 and the ratio to nginx. Goals: at least
#   0.7x on /health, 0.8x on /api/state.
# - 100 subscribers of /api/stream (10 of them timing their events, one per process; 90 curl processes that read and drop) for 30 s
#   while the ticker publishes a snapshot every 350 ms: the central's CPU
#   from /proc/<pid>/stat (beside its CPU without subscribers) and the delay
#   from each snapshot's serverTime (taken as it is built, so slightly before
#   the publish) to its arrival at each subscriber: p50, p99, max. Goal: p99
#   under 50 ms. The stream writes the shared text, no copy per subscriber.
# - start-up to the "Central: ..." line on an empty data folder, 5 starts.
#   Goal: under 300 ms.
# The load average is printed beside the figures: on a shared machine the
# ratios to nginx, measured back to back, say more than the raw numbers.
# Takes about three minutes per run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${WEB_BENCH_BUILD:-$root/build/rel}"

source "$root/bench/release_build.sh"
release_build "$build" TarvoVondraMonitor
monitor="${release_path[TarvoVondraMonitor]}"
for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null 2>&1 && [[ ! -x "/usr/sbin/$tool" ]]; then
    echo "web_bench: $tool is missing (bash scripts/install-deps.sh)" >&2
    exit 1
  fi
done

ulimit -Sn "$(ulimit -Hn)"
exec python3 "$root/bench/web_bench.py" --monitor "$monitor" "$@"
