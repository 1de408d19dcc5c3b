#!/usr/bin/env bash
# The central's resident memory while 64 agent links that wait for approval
# (a hello without a key) each send an 8 MiB message, on the real executable
# (Release) on loopback. Goal: the memory after within 50 MB of the memory
# before.
#
# How to run (from the repository root):
#   bash bench/pending_links.sh                       # builds build/rel if needed
#   bash bench/pending_links.sh --links 256 --hold 10 # any option of bench/pending_links.py
#   PENDING_LINKS_BUILD=build/x bash bench/pending_links.sh   # another Release build directory
# Takes about half a minute.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PENDING_LINKS_BUILD:-$root/build/rel}"

source "$root/bench/release_build.sh"
release_build "$build" TarvoVondraMonitor
exec python3 "$root/bench/pending_links.py" --monitor "${release_path[TarvoVondraMonitor]}" "$@"
