#!/usr/bin/env bash
# A fleet of real room agents (64 by default, each with its own link
# supervisor and central session, a stand-in machine and the vMix simulator)
# linked to one real central process at pollMs 1000 for 120 s; prints the
# central's CPU share, the sample-to-snapshot latency and the agents'
# reconnect time after the central restarts (bench/agent_fleet.cpp).
# Goals: central < 10 % of one core, latency p99 < pollMs + 400 ms, every
# agent back within 5 s.
#
#   bash bench/agent_fleet.sh                                  # 64 agents, 120 s
#   bash bench/agent_fleet.sh --agents 32 --seconds 30 --software none
# AGENT_FLEET_BUILD picks the Release build directory (default build/rel;
# built here when the driver or the executable is missing). Everything stays
# on 127.0.0.1; the central's standard error goes to
# $TMPDIR/tvm-agent-fleet-<pid>/central.err while it runs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${AGENT_FLEET_BUILD:-$root/build/rel}"
source "$root/bench/release_build.sh"
release_build "$build" agent_fleet TarvoVondraMonitor
driver="${release_path[agent_fleet]}"
central="${release_path[TarvoVondraMonitor]}"

# 64 agents, each with its listener, HTTP client and link.
ulimit -Sn "$(ulimit -Hn)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$driver" --central "$central" "$@"
