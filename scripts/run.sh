#!/usr/bin/env bash
# Runs the client's layers through one connect against the local stand-in
# service and stand-in daemon. Usage: scripts/run.sh [tavro-try options]
# (--node ID, --data-dir DIR, --stay). With --stay the stand-ins keep serving
# the running tunnel until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=build
TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavro-run-XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build "$BUILD" --parallel --target tavro-try tavro-standin-service standin-daemon >"$TMP/build.log" 2>&1; then
  cat "$TMP/build.log" >&2
  exit 1
fi

# Each stand-in prints one line once it serves; wait for that line.
wait_line() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 100); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "stand-in exited early:" >&2; cat "$file" >&2; return 1; }
    sleep 0.1
  done
  echo "stand-in did not get ready" >&2
  return 1
}

"$BUILD/tools/standin-service/tavro-standin-service" --ca-out "$TMP/ca.pem" >"$TMP/service.out" 2>&1 &
PIDS+=($!)
wait_line "$TMP/service.out" '^TAVRO_API_BASE_URL=' "${PIDS[-1]}"
BASE_URL=$(sed -n 's/^TAVRO_API_BASE_URL=//p' "$TMP/service.out")

"$BUILD/tools/standin-daemon/standin-daemon" --socket "$TMP/daemon.sock" >"$TMP/daemon.out" 2>&1 &
PIDS+=($!)
wait_line "$TMP/daemon.out" '^listening on ' "${PIDS[-1]}"

echo "stand-in service at $BASE_URL, stand-in daemon at $TMP/daemon.sock"
rc=0
TAVRO_API_BASE_URL=$BASE_URL "$BUILD/tools/tavro-try/tavro-try" \
  --socket "$TMP/daemon.sock" --ca "$TMP/ca.pem" "$@" || rc=$?

if [ "$rc" -eq 0 ] && [[ " $* " == *" --stay "* ]]; then
  echo "tunnel left running on the stand-in daemon; Ctrl-C stops the stand-ins"
  trap 'exit 0' INT TERM
  wait
fi
exit "$rc"
