#!/usr/bin/env bash
# The one test command: installs what is missing, builds the plain and the
# sanitizer trees, and runs every test suite. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

scripts/setup.sh
(cd tests/interop && npm ci --no-audit --no-fund)

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== plain build"
build build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

# cli.ListAndTest and two groups of winlogin also call the library from
# Python through ctypes, which cannot load an instrumented library; they run
# in the plain tree (winlogin.CommandLine runs the Windows logins here).
echo "== address and undefined behaviour sanitizers"
build build-asan -DSQLKEEP_SANITIZE=address -DSQLKEEP_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" --timeout 600 -LE "interop|load" \
   -E '^(cli\.ListAndTest|winlogin\.WindowsLogins|winlogin\.ChannelBindingAndTokens)$')

# Every host and unit test under the thread sanitizer (the two Unload cases,
# which start threads in the child of a threaded fork, skip themselves), and
# the concurrent Windows logins; the other winlogin groups call the library
# through ctypes or check a plain build's memory (valgrind, copies of secrets).
echo "== thread sanitizer"
build build-tsan -DSQLKEEP_SANITIZE=thread -DSQLKEEP_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" --timeout 600 -L "host|unit|winlogin" \
   -E '^winlogin\.(WindowsLogins|ChannelBindingAndTokens|CommandLine)$')

# The tests against the test server once under memcheck, from the plain
# tree: any error and any definitely lost block fail. The load test runs
# fewer cycles there.
echo "== valgrind memcheck"
memcheck=(timeout 1800 valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite
          --num-callers=30 --child-silent-after-fork=yes)
"${memcheck[@]}" build/tests/unit_tests --gtest_brief=1
"${memcheck[@]}" build/tests/host_tests --gtest_brief=1
LOAD_CYCLES=100 "${memcheck[@]}" build/tests/load/load_test --gtest_brief=1

# Each libFuzzer harness for a bounded time, two at a time; a finding fails.
echo "== fuzzing"
FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_JOBS=${FUZZ_JOBS:-2} scripts/fuzz.sh

echo "all test suites passed"
