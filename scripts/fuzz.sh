#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly.
# Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-20}
BUILD=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRO_FUZZ=ON -DTAVRO_TESTS=OFF -DTAVRO_BENCH=OFF >/dev/null
cmake --build "$BUILD" --parallel
shopt -s nullglob
for f in "$BUILD"/fuzz/fuzz_* "$BUILD"/fuzz/*/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="fuzz/corpus/${name#fuzz_}"
  mkdir -p "$BUILD/corpus-$name"
  echo "fuzzing $name for ${SECS}s"
  "$f" -max_total_time="$SECS" -print_final_stats=0 "$BUILD/corpus-$name" $( [ -d "$corpus" ] && echo "$corpus" ) \
    >"$BUILD/$name.log" 2>&1 || { tail -50 "$BUILD/$name.log"; echo "$name found a fault"; exit 1; }
done
