#!/usr/bin/env bash
# What the dashboard costs the browser that shows it: the real central,
# headless, in demo mode at 16, 64 and 256 rooms, its page in Debian's
# Chromium, main-thread time and DOM nodes changed per snapshot
# (bench/page_load.mjs says how; every option of it passes through).
#
# How to run (from the repository root; Chromium comes with
# scripts/install-deps.sh):
#   bash bench/page_load.sh                            # 10 s warm-up, 60 s per room count
#   bash bench/page_load.sh --rooms 64 --seconds 10    # a quick run
#   bash bench/page_load.sh --page old/index.html      # another build of the page on the same central
#   PAGE_BENCH_BUILD=build/x bash bench/page_load.sh   # another Release build directory
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PAGE_BENCH_BUILD:-$root/build/rel}"

source "$root/bench/release_build.sh"
release_build "$build" TarvoVondraMonitor
exec node "$root/bench/page_load.mjs" --monitor "${release_path[TarvoVondraMonitor]}" "$@"
