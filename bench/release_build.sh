# Sourced by the benchmark drivers: the Release build (with the benchmarks)
# whose executables they measure.
#
#   release_build BUILD_DIR TARGET...
#     configures BUILD_DIR when needed and brings the targets up to date (a
#     driver must never measure an executable older than the sources); then
#     sets release_path[TARGET] to each executable. RELEASE_JOBS: parallel
#     jobs of the build (2).

declare -gA release_path=()

release_find() {
  find "$1" -type f -name "$2" -perm -u+x 2>/dev/null | head -n 1 || true
}

release_build() {
  local build="$1"
  shift
  local root target
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVM_BUILD_TESTS=OFF -DTVM_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$build" -j "${RELEASE_JOBS:-2}" --target "$@" >/dev/null
  for target in "$@"; do
    release_path[$target]="$(release_find "$build" "$target")"
  done
}
