#!/usr/bin/env bash
# The client comparison: builds the plain tree (BUILD_DIR, default build)
# with the benchmarks and runs bench/compare.py with any arguments given
# (--rounds N, --latency-iterations N, --reps N). FreeTDS comes from
# Debian's freetds-dev (scripts/setup.sh), tedious from the interop tests'
# lock file. Not part of the test command: it asserts nothing.
#
# Then, when Ceph is installed (scripts/setup.sh), the S3 part: a backup of
# S3_BENCH_MB MiB (default 1024) into a one-node Ceph on loopback
# (tests/s3/ceph.sh, its store sized for the rounds), S3_BENCH_ROUNDS times
# (default 3), through bench/s3_bench.py. BENCH_S3=0 leaves it out,
# BENCH_S3=only runs it alone.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
if [ ! -d tests/interop/node_modules/tedious ] && command -v npm >/dev/null; then
  (cd tests/interop && npm ci --no-audit --no-fund)
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSQLKEEP_BENCH=ON >/dev/null
s3=${BENCH_S3:-auto}
if [ "$s3" = auto ]; then
  s3=0
  command -v ceph-mon >/dev/null && command -v radosgw >/dev/null && s3=1
fi
cmake --build "$dir" -j "${BUILD_JOBS:-$(nproc)}" --target bench-server bench-lib bench-floor sqlkeep \
  $(grep -q '^bench-freetds' <(cmake --build "$dir" --target help | sed 's/^\.\.\. //') && echo bench-freetds) \
  $([ "$s3" != 0 ] && echo sqlkeep-sim)
if [ "$s3" != only ]; then
  python3 bench/compare.py --build "$dir" "$@"
fi
if [ "$s3" != 0 ]; then
  mb=${S3_BENCH_MB:-1024}
  rounds=${S3_BENCH_ROUNDS:-3}
  echo
  # Every round's object and the warm-up's, and a GiB for the gateway's own
  # pools: deleted objects are freed only later, by the gateway's collector.
  CEPH_MEMSTORE_BYTES=$(( (rounds + 1) * (mb + 1) * 1048576 + 1073741824 )) \
    tests/s3/ceph.sh run -- /usr/bin/python3 bench/s3_bench.py --build "$dir" --rounds "$rounds" --megabytes "$mb"
fi
