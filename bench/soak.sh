#!/usr/bin/env bash
# Soak of the simulators' servers: memory, descriptors and a healthy client's
# latency under hostile connections.
#
# How to run (from the repository root, on an otherwise quiet machine):
#   bench/soak.sh                       # builds build/rel if needed, runs, prints the figures
#   SOAK_OUT=/tmp/soak bench/soak.sh    # where samples.csv and latency.csv go (default soak-out/)
#   SOAK_BUILD=build/x bench/soak.sh    # another build directory
#   bench/soak.sh --flood 5000 --flood-hold 10   # any option of bench/soak_driver.py (--help)
#
# It starts `TarvoVondraMonitor --mock-vmix 1 --mock-obs` (HTTP 127.0.0.1:18088,
# TCP API 18099, OBS WebSocket 14455; the ports must be free), then
# bench/soak_driver.py (python3, standard library only):
#   1. 1,000 WebSocket connections to the OBS simulator, each sending a frame
#      header and all but the last byte of its payload, then silent (and 100
#      whose header announces almost 16 MiB);
#   2. a flood of 20,000 connections (split over 4 processes): idle TCP,
#      upgraded WebSockets that stay silent, and HTTP requests pipelined
#      without reading the answers;
# while a healthy client polls GET /api (a new connection each time) and
# another asks the identified OBS WebSocket for GetVersion, each in a process
# of its own so the offenders cannot slow the measurement down. The offenders
# connect from 127.0.0.1, the healthy clients from 127.0.0.2 (--healthy-source;
# the whole of 127.0.0.0/8 reaches the loopback interface), so the server sees
# the flood as one peer address and the healthy clients as another, as a
# flooding machine and a client on another machine would be. It prints the
# server's VmRSS/VmHWM and open descriptors once a second, the healthy clients'
# p50/p99 latency and failures (by cause) per phase, and how the offenders
# ended. Everything stays on the loopback interface, and the run stops by
# itself (about a minute with the defaults); the server is stopped at the end.
#
# Privileges: none. The soft descriptor limit is raised to the hard limit for
# the driver's processes and the server (which inherits it); each flood
# process holds at most a quarter of the flood, so a hard limit of 20,000 is
# plenty. No network namespace is needed: the simulators listen on 127.0.0.1
# only, and a second loopback address already makes the healthy clients a
# distinct peer.

set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SOAK_BUILD:-$root/build/rel}"
out="${SOAK_OUT:-soak-out}"

source "$root/bench/release_build.sh"
release_build "$build" TarvoVondraMonitor
binary="${release_path[TarvoVondraMonitor]}"

ulimit -Sn "$(ulimit -Hn)"
echo "server: $binary (descriptor limit $(ulimit -Sn))"

# A server left over on these ports would answer in this one's place.
for port in 18088 18099 14455; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is already in use: stop whatever listens there first" >&2
    exit 1
  fi
done

"$binary" --mock-vmix 1 --mock-obs >"${TMPDIR:-/tmp}/soak-server.$$.log" 2>&1 &
server=$!
stop_server() {
  if kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
}
trap stop_server EXIT

# Until both ports answer (at most 10 s).
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/18088) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/14455) 2>/dev/null; then
    break
  fi
  if ! kill -0 "$server" 2>/dev/null; then
    echo "the server did not start:" >&2
    cat "${TMPDIR:-/tmp}/soak-server.$$.log" >&2
    exit 1
  fi
  sleep 0.1
done

python3 -u "$root/bench/soak_driver.py" --pid "$server" --out "$out" "$@"

# SIGTERM to exit: how long the shutdown takes after the soak.
start=$(date +%s.%N)
stop_server
echo "server stopped $(echo "$(date +%s.%N) - $start" | bc) s after SIGTERM"
trap - EXIT
