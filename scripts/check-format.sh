#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it
# (.clang-format at the root). Fix with: clang-format -i <file>.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
format="${CLANG_FORMAT:-clang-format}"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files -z -- '*.h' '*.hpp' '*.cpp' '*.cc'; }
else
  list() { find src tests fuzz bench -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) \
    -not -path '*/node_modules/*' -print0; }
fi
if ! list | xargs -0 -r -n 16 -P "$(nproc)" "$format" --dry-run -Werror; then
  echo "check-format: files above are not formatted (clang-format -i <file>)" >&2
  exit 1
fi
echo "check-format: ok"
