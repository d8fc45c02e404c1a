#!/usr/bin/env bash
# Builds the test binaries of the given labels with sanitizers and runs them.
# Usage: scripts/sanitize.sh address,undefined "unit|integration"
#        scripts/sanitize.sh thread tsan
set -euo pipefail
cd "$(dirname "$0")/.."
SAN=${1:-address,undefined}
LABELS=${2:-unit|integration}
BUILD="build-san-${SAN//,/-}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE="$SAN" -DTAVRO_BENCH=OFF \
  -DTAVRO_SHARED_LIBS=ON >/dev/null
# Build only what the selected tests run (plus the stand-in programs they
# start): test NAME runs the binary of target test_NAME.
mapfile -t targets < <(cd "$BUILD" && ctest -L "$LABELS" --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin).get("tests", []):
    print("test_" + t["name"])
')
selected=("${targets[@]}")
if [ ${#targets[@]} -eq 0 ]; then
  echo "no tests labelled $LABELS"
  exit 0
fi
# Tests that run a script (not a test binary of their own) need no target.
mapfile -t known_all < <(ninja -C "$BUILD" -t targets all | sed -n 's/^\([^:/]*\): .*/\1/p' | sort -u)
mapfile -t known < <(printf '%s\n' "${known_all[@]}" | grep '^test_')
mapfile -t targets < <(comm -12 <(printf '%s\n' "${targets[@]}" | sort -u) <(printf '%s\n' "${known[@]}"))
# Whether the first argument is one of the others. (Not a pipe into grep -q:
# grep leaves at the first match, and under pipefail the writer's broken pipe
# would then make a match count as none.)
has() {
  local want=$1 x
  shift
  for x in "$@"; do [ "$x" = "$want" ] && return 0; done
  return 1
}
# The programs that script-run tests call (the generated page types, the
# recorded page answers), when such a test is selected.
for pair in page_records_current:gen_page_records shell_app_answers_recorded:record-app-answers; do
  if has "test_${pair%%:*}" "${selected[@]}" && has "${pair#*:}" "${known_all[@]}"; then
    targets+=("${pair#*:}")
  fi
done
cmake --build "$BUILD" --parallel --target "${targets[@]}" standin-daemon
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$BUILD"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -L "$LABELS"
