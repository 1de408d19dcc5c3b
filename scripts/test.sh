#!/usr/bin/env bash
# The house's checks, cheapest first: formatting, the architecture's rules,
# then one build with AddressSanitizer and UndefinedBehaviorSanitizer running
# every test, then the suites of the concurrent code again under
# ThreadSanitizer. The ASan build is not optimised and keeps only line
# tables: coroutine-heavy units compile about twice as fast that way, which
# keeps a 2-core machine well inside its time. The TSan build builds those
# suites alone, at -O1 (TSan slows unoptimised code too much). Both
# builds are unity builds: each library's and suite's units are compiled 16
# to a translation unit, so the heavy headers (Asio, Beast, GoogleTest) are
# parsed once per batch rather than once per file, which halves the compile
# time and keeps the whole run well inside 30 minutes on 2 processors.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
# TVM_JOBS: fewer parallel jobs on a machine shared with other builds.
jobs="${TVM_JOBS:-$(nproc)}"

bash "$root/scripts/check-format.sh"
python3 "$root/scripts/check-rules.py" "$root"

unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DTVM_SANITIZE=ON -DTVM_BUILD_TESTS=ON "${unity[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

tsan="$root/build/tsan"
# The suites of the concurrent code: the run time, the network layers, the
# central's state, engine and server, and the agent. On four processors or more
# every other suite whose code runs threads joins them; a smaller machine leaves
# those (their threads are the run time's workers, which the first six already
# exercise) so that the whole run stays within half an hour on two. Never run
# here: records_tests (no threads) and the desktop suites (gui_tests,
# window_tests, agent_tray_tests), whose threads are the desktop toolkit's own,
# built without ThreadSanitizer.
tsan_suites=(runtime_tests net_tests hub_tests engine_tests server_tests agent_tests)
if (($(nproc) >= 4)); then
  tsan_suites+=(base_tests platform_tests sources_tests simulators_tests shell_tests)
fi
cmake -S "$root" -B "$tsan" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DTVM_TSAN=ON -DTVM_BUILD_TESTS=ON "${unity[@]}" >/dev/null

# The ThreadSanitizer build compiles at the lowest priority while the ASan
# tests run: those tests mostly wait on sockets, timers and the browser, and
# the compiler takes the processors they leave idle rather than building
# alone after them. It runs in a session of its own, so that a failed ASan
# run stops the whole build, compilers included; a new session is a new
# scheduling group on Linux, whose own niceness has to be lowered too.
tsan_log="$tsan/build.log"
setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 "$@"' tsan-build \
  cmake --build "$tsan" -j "$jobs" --target "${tsan_suites[@]}" >"$tsan_log" 2>&1 &
tsan_build=$!
stop_tsan_build() { kill -- -"$tsan_build" 2>/dev/null || true; }
trap stop_tsan_build EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)

if ! wait "$tsan_build"; then
  cat "$tsan_log"
  exit 1
fi
trap - EXIT
# Suppressions cover uninstrumented libraries only (see the file); a report
# from our code fails the run.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
labels="$(IFS='|'; echo "^(${tsan_suites[*]})\$")"
(cd "$tsan" && ctest --output-on-failure -j "$jobs" --timeout 300 -L "$labels")
