#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer and UBSan
# on) and runs each for a while, keeping its corpus under build/fuzz. No -g:
# clang 14 cannot emit debug info for some of Asio's coroutine frames.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
secs="${1:-60}"
build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1" -DTVM_SANITIZE=ON -DTVM_BUILD_TESTS=ON -DTVM_LIBFUZZER=ON >/dev/null
targets=(json_text_fuzz records_fuzz vmix_xml_fuzz http_request_fuzz srt_packet_fuzz)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
for n in "${targets[@]}"; do
  mkdir -p "$build/corpus-$n"
  "$build/fuzz/$n" -max_total_time="$secs" "$build/corpus-$n" "$root/fuzz/seeds/$n"
done
