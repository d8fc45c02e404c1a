#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (and the libraries they link) and runs
# each one briefly, all at once.
# Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-20}
BUILD=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRO_FUZZ=ON -DTAVRO_TESTS=OFF -DTAVRO_BENCH=OFF >/dev/null
mapfile -t targets < <(ninja -C "$BUILD" -t targets all | sed -n 's/^\(fuzz_[^:]*\):.*/\1/p' | sort -u)
cmake --build "$BUILD" --parallel --target "${targets[@]}"
shopt -s nullglob
pids=()
names=()
for f in "$BUILD"/fuzz/fuzz_* "$BUILD"/fuzz/*/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="fuzz/corpus/${name#fuzz_}"
  work="$BUILD/corpus-$name"
  mkdir -p "$work"
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  echo "fuzzing $name for ${SECS}s"
  "$f" -max_total_time="$SECS" -print_final_stats=0 -artifact_prefix="$BUILD/$name-" "$work" "${seeds[@]}" \
    >"$BUILD/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    tail -50 "$BUILD/${names[$i]}.log"
    echo "${names[$i]} found a fault"
    failed=1
  fi
done
exit $failed
