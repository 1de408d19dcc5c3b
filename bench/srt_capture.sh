#!/usr/bin/env bash
# The agent's passive SRT capture under unrelated load: two network
# namespaces joined by a veth pair; the sending side sends one 10 Mbit/s SRT
# stream (1316-byte payloads) to port 9000 and 200 Mbit/s of other UDP to
# port 7000 for SRT_BENCH_SECONDS (30); the receiving side runs the capture
# (bench/srt_capture_harness.cpp: the agent's own starter, packet sockets
# and threads, in a process of its own) and a sink that takes both streams
# in another process. Printed per run: the capture process's CPU share of
# one core (getrusage over the run) and the packets that reached it against
# those sent. Two runs: with the port list 9000 (goal: no packet of port
# 7000 reaches the process; under 3 % of one core) and with no port list
# (every UDP packet of the address reaches it: the cost of leaving the list
# empty).
#
# Needs root and `ip netns` (prints a skip line otherwise). From the
# repository root:
#   bash bench/srt_capture.sh                 # builds build/rel if needed
#   SRT_BENCH_BUILD=build/x SRT_BENCH_SECONDS=10 bash bench/srt_capture.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SRT_BENCH_BUILD:-$root/build/rel}"
seconds="${SRT_BENCH_SECONDS:-30}"

if [[ "$(id -u)" != 0 ]] || ! command -v ip >/dev/null; then
  echo "skipped: needs root and ip netns"
  exit 0
fi
source "$root/bench/release_build.sh"
release_build "$build" srt_capture_harness
harness="${release_path[srt_capture_harness]}"

id="$$"
send_ns="tvmsrts-$id"
capture_ns="tvmsrtc-$id"
work="$(mktemp -d)"
sink_pid=""
capture_pid=""
cleanup() {
  [[ -n "$capture_pid" ]] && kill "$capture_pid" 2>/dev/null || true
  [[ -n "$sink_pid" ]] && kill "$sink_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$send_ns" 2>/dev/null || true
  ip netns del "$capture_ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$send_ns"
ip netns add "$capture_ns"
ip -n "$send_ns" link add "tvsr${id}s" type veth peer name "tvsr${id}c" netns "$capture_ns"
ip -n "$send_ns" addr add 10.79.0.1/24 dev "tvsr${id}s"
ip -n "$capture_ns" addr add 10.79.0.2/24 dev "tvsr${id}c"
for ns in "$send_ns" "$capture_ns"; do ip -n "$ns" link set lo up; done
ip -n "$send_ns" link set "tvsr${id}s" up
ip -n "$capture_ns" link set "tvsr${id}c" up

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs); kernel $(uname -r)"
ip netns exec "$capture_ns" "$harness" sink 9000 7000 &
sink_pid=$!

for ports in 9000 ""; do
  echo "--- capture port list: \"${ports}\""
  ip netns exec "$capture_ns" "$harness" capture "$ports" >"$work/capture.txt" &
  capture_pid=$!
  for _ in $(seq 100); do
    grep -q pronto "$work/capture.txt" 2>/dev/null && break
    sleep 0.1
  done
  grep -q pronto "$work/capture.txt" || { echo "the capture did not start"; exit 1; }
  ip netns exec "$send_ns" "$harness" send "$seconds" 10.79.0.2 10 200
  sleep 0.5  # the last packets in flight
  kill -INT "$capture_pid"
  wait "$capture_pid"
  capture_pid=""
  grep -v pronto "$work/capture.txt"
done
