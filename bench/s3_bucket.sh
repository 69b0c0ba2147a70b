#!/usr/bin/env bash
# Listing and pruning 10 000 objects (or N) of a bucket through the library's
# S3 requests, against the one-node Ceph of tests/s3/ceph.sh. Builds the
# plain tree (BUILD_DIR, default build) with the benchmarks. Not part of the
# test command: it prints figures.
#   bench/s3_bucket.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
n=${1:-10000}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSQLKEEP_BENCH=ON >/dev/null
cmake --build "$dir" -j "${BUILD_JOBS:-4}" --target bench_s3_bucket
exec tests/s3/ceph.sh run -- bash -c \
  'python3 tests/s3/s3tool.py make-bucket sqlkeep-bench && "$0" sqlkeep-bench "$1"' "$dir/bench/bench_s3_bucket" "$n"
