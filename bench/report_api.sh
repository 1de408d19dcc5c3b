#!/usr/bin/env bash
# The report routes end to end: GET /api/report of the real route table (access
# guard included) for 10,000 and 100,000 incidents, in each format, asked by
# curl from another process. Printed per size and format: the report's size,
# the request's total time (best and median of the runs, the first included)
# and the growth of the central's peak resident memory during the first
# request of a fresh central (VmHWM after it minus VmRSS before it, the peak
# reset through /proc/<pid>/clear_refs).
# Goals: time linear in the incidents, 100,000 under 2 s, memory growth under
# twice the report's size.
#
# How to run (from the repository root; the load average is printed beside
# the figures, since a shared machine's load shows in the times):
#   bash bench/report_api.sh                 # builds build/rel if needed
#   REPORT_API_BUILD=build/x REPORT_API_RUNS=5 bash bench/report_api.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${REPORT_API_BUILD:-$root/build/rel}"
runs="${REPORT_API_RUNS:-3}"
jobs="${REPORT_API_JOBS:-2}"

source "$root/bench/release_build.sh"
RELEASE_JOBS="$jobs" release_build "$build" report_api_harness
harness="${release_path[report_api_harness]}"

kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$2/status"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
printf '%-9s %-5s %10s %10s %10s %12s %8s\n' incidents fmt size_MiB best_s median_s peak_grow_MiB grow/size
for n in 10000 100000; do
  for fmt in json csv html; do
    # A fresh central for each format: its first report is measured for
    # memory, before freed heap from an earlier report can hide the growth.
    coproc HARNESS { exec "$harness" --incidents "$n"; }
    pid=$HARNESS_PID
    read -r _ port <&"${HARNESS[0]}"
    url="http://127.0.0.1:$port/api/report?fmt=$fmt"
    echo 5 >"/proc/$pid/clear_refs"
    before=$(kib VmRSS "$pid")
    out=$(curl -sf -o /dev/null -w '%{time_total} %{size_download}' "$url")
    growth=$(($(kib VmHWM "$pid") - before))
    size=${out#* }
    times=("${out% *}")
    for _ in $(seq 2 "$runs"); do
      out=$(curl -sf -o /dev/null -w '%{time_total} %{size_download}' "$url")
      times+=("${out% *}")
    done
    exec {HARNESS[1]}>&-
    wait "$pid" || true
    sorted=$(printf '%s\n' "${times[@]}" | sort -g)
    best=$(head -1 <<<"$sorted")
    median=$(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")
    awk -v n="$n" -v f="$fmt" -v s="$size" -v b="$best" -v m="$median" -v g="$growth" 'BEGIN {
      printf "%-9s %-5s %10.2f %10.3f %10.3f %12.2f %8.2f\n", n, f, s / 1048576, b, m, g / 1024, (g * 1024) / s }'
  done
done
