#!/usr/bin/env bash
# The monitoring engine under load: 64 and 256 simulated vMix rooms polled at
# pollMs 500 for 60 s, then the time from a source change to the snapshot
# that shows it.
#
# How to run (from the repository root; note the machine's load, printed
# beside the figures):
#   bash bench/engine_load.sh                          # builds build/rel if needed, runs both sizes
#   bash bench/engine_load.sh --rooms 256 --seconds 30 # any option of bench/engine_load.py (--help)
#   ENGINE_LOAD_BUILD=build/x bash bench/engine_load.sh   # another Release build directory
#
# The vMix simulators run in processes of their own (`TarvoVondraMonitor
# --mock-vmix 11 --mock-base-port P`, P = 20000, 20022, 20044, ...: 11 per
# process, since instance 12's HTTP port is instance 1's TCP API port), so the
# harness (bench/engine_harness.cpp: the central's shared state on a temporary
# data folder, evaluation thread, reconciler with the run time's pollers and
# ticker) holds the engine alone and its CPU is read from /proc/<pid>/stat.
# Printed per size: the harness's share of one core, the achieved poll
# interval p50/p99 (gaps between a room's readings) against pollMs, failed
# readings, then p50/p99 of the time from /mock?rec=0 or rec=1 on room 1's
# simulator to the first published snapshot showing it (50 flips). Goals:
# 256 rooms under 25 % of one core, interval p99 within pollMs + 100 ms,
# latency p99 under pollMs + 400 ms.
#
# Beside them: the load average and the late wake-ups of an idle canary
# process (the machine's own stalls: on a busy shared machine they, not the
# engine, make the interval tail).
#
# Ports 20000..20527 of 127.0.0.1 must be free (--base-port moves them); the
# processes' logs and readings-<N>.txt (every reading of the window as "room
# ns", for a closer look at the tail) go to $TMPDIR/engine-load-<pid>/. Takes
# about five minutes.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ENGINE_LOAD_BUILD:-$root/build/rel}"

source "$root/bench/release_build.sh"
release_build "$build" TarvoVondraMonitor engine_harness
monitor="${release_path[TarvoVondraMonitor]}"
harness="${release_path[engine_harness]}"

# 24 simulator processes for 256 rooms, each with its own sockets.
ulimit -Sn "$(ulimit -Hn)"
exec python3 "$root/bench/engine_load.py" --monitor "$monitor" --harness "$harness" "$@"
