#!/usr/bin/env bash
# CPU of the source links on the central's side alone: per vMix poll request
# over keep-alive and per OBS meter event. The simulated vMix instances and
# the simulated OBS run in a child process, so only the client's CPU counts.
#
# How to run (from the repository root, on an otherwise quiet machine):
#   bench/links_cpu.sh                        # 64 vMix every 500 ms, 64 OBS at 20 events/s, 10 s each
#   bench/links_cpu.sh --vmix 256 --seconds 30
#   bench/links_cpu.sh --obs 0                # the vMix phase only
# Options: --vmix N, --poll-ms P, --obs N, --meter-ms M, --seconds S.
# LINKS_BUILD picks the Release build directory (default build/rel;
# brought up to date here). Everything stays on 127.0.0.1.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LINKS_BUILD:-$root/build/rel}"
source "$root/bench/release_build.sh"
release_build "$build" links_cpu
driver="${release_path[links_cpu]}"

exec "$driver" "$@"
