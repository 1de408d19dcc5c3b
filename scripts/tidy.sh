#!/usr/bin/env bash
# Runs clang-tidy with the project's checks (.clang-tidy) over every source
# file of src/ (their headers under src/ too), in parallel, with the
# compile_commands.json of a test configuration of its own (configured here
# when it is missing; nothing is built). That configuration is not a unity
# build, so each file has a command of its own. Prints each finding once and
# exits 1 when there is any.
#   scripts/tidy.sh                       the whole of src/
#   scripts/tidy.sh src/runtime a/b.cpp   only the given files and the files
#                                         under the given folders
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/tidy"
tidy="${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy)}"
jobs="${TIDY_JOBS:-$(nproc)}"

if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DTVM_SANITIZE=ON -DTVM_BUILD_TESTS=ON >/dev/null
fi

paths=("$@")
[ ${#paths[@]} -eq 0 ] && paths=(src)
files=()
while IFS= read -r f; do files+=("$f"); done < <(
  python3 - "$build/compile_commands.json" "$root" "${paths[@]}" <<'PY'
import json, os, sys
db, root, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
wanted = [os.path.normpath(os.path.join(root, p)) for p in wanted]
prefixes = [p + "/" for p in wanted]
seen = set()
for entry in json.load(open(db)):
    f = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if f not in seen and (f in wanted or any(f.startswith(p) for p in prefixes)):
        seen.add(f)
        print(f)
PY
)
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no source files under ${paths[*]}" >&2
  exit 1
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# clang does not know some of g++'s warning options; the checks are what
# counts. Each file's report goes to a log of its own; a header's finding
# shows up once per file that includes it and is printed once.
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" sh -c '
  log="$3/$(printf %s "$4" | tr / _).log"
  "$1" -p "$2" --quiet --extra-arg=-Wno-unknown-warning-option "$4" >"$log" 2>&1 || true
' sh "$tidy" "$build" "$out"

python3 - "$out" "$root" <<'PY'
import pathlib, re, sys
logs, root = pathlib.Path(sys.argv[1]), sys.argv[2] + "/"
finding = re.compile(r"^(/\S+?:\d+:\d+: (?:warning|error): .*)$")
seen = []
for log in sorted(logs.glob("*.log")):
    lines = log.read_text(errors="replace").splitlines()
    for i, line in enumerate(lines):
        m = finding.match(line)
        if m and m.group(1) not in (s[0] for s in seen):
            seen.append((m.group(1), lines[i + 1:i + 3]))
for head, context in seen:
    print(head.replace(root, ""))
    for c in context:
        print("   " + c)
print(f"tidy: {len(seen)} finding(s) in {len(list(logs.glob('*.log')))} file(s)", file=sys.stderr)
sys.exit(1 if seen else 0)
PY
