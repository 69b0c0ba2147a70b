#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 30) from its seed corpus, FUZZ_JOBS harnesses at a
# time (default: the number of processors), in the build tree FUZZ_DIR
# (default build-fuzz). Any finding fails the run; the crashing input is left
# in FUZZ_DIR/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}
dir=${FUZZ_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$dir" -DSQLKEEP_FUZZ=ON -DSQLKEEP_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
fuzz=$dir/tests/fuzz
mkdir -p "$dir/findings" "$dir/corpus"
if [ -x "$fuzz/fuzz-seeds" ]; then "$fuzz/fuzz-seeds" "$dir/corpus"; fi

harnesses=("$fuzz"/fuzz_*)
if [ ! -x "${harnesses[0]}" ]; then
  echo "fuzz: no harness was built in $fuzz" >&2
  exit 1
fi

status=0
report() {  # report PID NAME: waits for one harness and prints its outcome
  if wait "$1"; then
    echo "fuzz: $2: $(grep -E '^Done' "$dir/$2.log" | tail -1)"
  else
    echo "fuzz: $2 FAILED" >&2
    tail -40 "$dir/$2.log" >&2
    status=1
  fi
}

pids=()
names=()
for harness in "${harnesses[@]}"; do
  name=$(basename "$harness")
  corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  dict=()
  [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
  "$harness" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/findings/$name-" "${dict[@]}" "$corpus" >"$dir/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
  if ((${#pids[@]} >= jobs)); then
    report "${pids[0]}" "${names[0]}"
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do report "${pids[$i]}" "${names[$i]}"; done
exit $status
