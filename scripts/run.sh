#!/usr/bin/env bash
# Installs what is missing, builds the release executable and starts it.
# Arguments are passed on to the program (for example --mock-vmix 3 --mock-obs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target TarvoVondraMonitor
exec "$build/TarvoVondraMonitor" "$@"
