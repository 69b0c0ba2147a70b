#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 30) from its seed corpus. Any finding fails the run;
# the crashing input is left in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DSQLKEEP_FUZZ=ON -DSQLKEEP_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
fuzz=$dir/tests/fuzz
mkdir -p "$dir/findings" "$dir/corpus"
if [ -x "$fuzz/fuzz-seeds" ]; then "$fuzz/fuzz-seeds" "$dir/corpus"; fi

pids=()
names=()
for harness in "$fuzz"/fuzz_*; do
  name=$(basename "$harness")
  corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  dict=()
  [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
  "$harness" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/findings/$name-" "${dict[@]}" "$corpus" >"$dir/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]}: $(grep -E '^Done' "$dir/${names[$i]}.log" | tail -1)"
  else
    echo "fuzz: ${names[$i]} FAILED" >&2
    tail -40 "$dir/${names[$i]}.log" >&2
    status=1
  fi
done
exit $status
