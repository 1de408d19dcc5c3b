#!/usr/bin/env bash
# Builds the benchmarks in a Release configuration of their own and runs them.
# Extra arguments go to every benchmark (for example --benchmark_filter=Config).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVM_BUILD_TESTS=OFF -DTVM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
