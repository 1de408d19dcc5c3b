#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a while.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
secs="${1:-60}"
build="$root/build/fuzz"
mkdir -p "$build"
inc=(-I"$root/src")
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -DTVM_VERSION=\"fuzz\" -DBOOST_ASIO_NO_DEPRECATED)
for t in "$root"/fuzz/*_fuzz.cpp; do
  n="$(basename "$t" .cpp)"
  mapfile -t srcs < <(find "$root/src/records" "$root/src/platform" -name '*.cpp')
  clang++ "${flags[@]}" "${inc[@]}" "$t" "${srcs[@]}" -lfmt -lcrypto -o "$build/$n"
  mkdir -p "$build/corpus-$n"
  "$build/$n" -max_total_time="$secs" "$build/corpus-$n" "$root/fuzz/seeds/$n"
done
