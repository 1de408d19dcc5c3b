#!/usr/bin/env bash
# The agent link under load: 64 fake agents, each sending a status sample
# every second to one central for 60 s; prints the central process's CPU
# share and the sample-to-snapshot latency (bench/agent_link_load.cpp).
#
#   bench/agent_link_load.sh                         # 64 agents, 60 s
#   bench/agent_link_load.sh --agents 128 --seconds 120
# AGENT_LOAD_BUILD picks the Release build directory (default build/rel;
# built here when the driver is missing). Everything stays on 127.0.0.1.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${AGENT_LOAD_BUILD:-$root/build/rel}"
driver="$build/bench/agent_link_load"

if [[ ! -x "$driver" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVM_BUILD_TESTS=OFF -DTVM_BUILD_BENCH=ON
  cmake --build "$build" -j 2 --target agent_link_load
fi

exec "$driver" "$@"
