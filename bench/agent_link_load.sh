#!/usr/bin/env bash
# The agent link under load: 64 fake agents, each sending a status sample
# every second to one central for 60 s; prints the central process's CPU
# share and the sample-to-snapshot latency (bench/agent_link_load.cpp).
#
#   bench/agent_link_load.sh                         # 64 agents, 60 s
#   bench/agent_link_load.sh --agents 128 --seconds 120
# AGENT_LOAD_BUILD picks the Release build directory (default build/rel;
# brought up to date here). Everything stays on 127.0.0.1.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${AGENT_LOAD_BUILD:-$root/build/rel}"
source "$root/bench/release_build.sh"
release_build "$build" agent_link_load
driver="${release_path[agent_link_load]}"

exec "$driver" "$@"
