# Sourced by the benchmark drivers: the Release build (with the benchmarks)
# whose executables they measure.
#
#   release_build BUILD_DIR TARGET...
#     configures BUILD_DIR when needed and builds the targets when any of
#     them is missing; then sets release_path[TARGET] to each executable.

declare -gA release_path=()

release_find() {
  find "$1" -type f -name "$2" -perm -u+x 2>/dev/null | head -n 1 || true
}

release_build() {
  local build="$1"
  shift
  local root target missing=0
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  for target in "$@"; do
    [[ -n "$(release_find "$build" "$target")" ]] || missing=1
  done
  if ((missing)); then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVM_BUILD_TESTS=OFF -DTVM_BUILD_BENCH=ON
    cmake --build "$build" -j 2 --target "$@"
  fi
  for target in "$@"; do
    release_path[$target]="$(release_find "$build" "$target")"
  done
}
