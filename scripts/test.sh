#!/usr/bin/env bash
# Installs what is missing, builds once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. The test build is not
# optimised and keeps only line tables: coroutine-heavy units compile about
# twice as fast that way, which keeps a 2-core machine well inside its time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DTVM_SANITIZE=ON -DTVM_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
