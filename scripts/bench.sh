#!/usr/bin/env bash
# The client comparison: builds the plain tree (BUILD_DIR, default build)
# with the benchmarks and runs bench/compare.py with any arguments given
# (--rounds N, --latency-iterations N, --reps N). FreeTDS comes from
# Debian's freetds-dev (scripts/setup.sh), tedious from the interop tests'
# lock file. Not part of the test command: it asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
if [ ! -d tests/interop/node_modules/tedious ] && command -v npm >/dev/null; then
  (cd tests/interop && npm ci --no-audit --no-fund)
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSQLKEEP_BENCH=ON >/dev/null
cmake --build "$dir" -j "${BUILD_JOBS:-$(nproc)}" --target bench-server bench-lib bench-floor sqlkeep \
  $(grep -q '^bench-freetds' <(cmake --build "$dir" --target help | sed 's/^\.\.\. //') && echo bench-freetds)
exec python3 bench/compare.py --build "$dir" "$@"
