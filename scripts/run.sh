#!/usr/bin/env bash
# Opens the desktop client against the local stand-ins: builds, starts the
# stand-in service and the stand-in daemon, and runs the client on the
# developer channel with a temporary data directory. Without a display the
# window runs under Xvfb and a screenshot of it is saved.
#
# Usage: scripts/run.sh [--stay] [--screenshot FILE]
#        scripts/run.sh --try [tavro-try options: --node ID, --data-dir DIR, --stay]
#
# --try runs the layers' one-connect driver (tools/tavro-try) instead of the
# window. --stay keeps a headless client running after its screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=build
TMP=$(mktemp -d "${TMPDIR:-/tmp}/zelmar-run-XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

MODE=client
STAY=0
SHOT="$BUILD/artifacts/run/client.png"
if [ "${1:-}" = "--try" ]; then
  MODE=try
  shift
else
  while [ $# -gt 0 ]; do
    case "$1" in
      --stay) STAY=1 ;;
      --screenshot) SHOT=$2; shift ;;
      *) echo "usage: scripts/run.sh [--stay] [--screenshot FILE] | --try [options]" >&2; exit 2 ;;
    esac
    shift
  done
fi

# The client embeds the interface's build output: build it when it is not built.
if [ "$MODE" = client ] && [ ! -f frontend/dist/index.html ]; then
  bash scripts/frontend-build.sh >"$TMP/frontend.log" 2>&1 || { cat "$TMP/frontend.log" >&2; exit 1; }
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_SHARED_LIBS=ON >/dev/null
TARGETS=(tavro-standin-service standin-daemon)
if [ "$MODE" = try ]; then TARGETS+=(tavro-try); else TARGETS+=(zelmar-vpn); fi
if ! cmake --build "$BUILD" --parallel 4 --target "${TARGETS[@]}" >"$TMP/build.log" 2>&1; then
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

SERVICE_ARGS=(--ca-out "$TMP/ca.pem")
if [ "$MODE" = client ]; then
  # The tunnel probe of a connect needs HTTPS targets: a second stand-in under
  # a throw-away authority, which the developer-channel client is told to trust.
  "$BUILD/tools/standin-service/tavro-standin-service" --ca-out "$TMP/probe-ca.pem" >"$TMP/probe.out" 2>&1 &
  PIDS+=($!)
  wait_line "$TMP/probe.out" '^TAVRO_API_BASE_URL=' "${PIDS[-1]}"
  PROBE_URL=$(sed -n 's/^TAVRO_API_BASE_URL=//p' "$TMP/probe.out")
  PROBE_HOSTPORT=${PROBE_URL#https://}
  PROBE_HOSTPORT=${PROBE_HOSTPORT%%/*}
  # The client takes plain http for a loopback service on the developer channel.
  SERVICE_ARGS=(--http --probe-target "${PROBE_URL}ping" --probe-target "${PROBE_URL}client/config"
                --auto-select-probe "$PROBE_HOSTPORT")
fi
"$BUILD/tools/standin-service/tavro-standin-service" "${SERVICE_ARGS[@]}" >"$TMP/service.out" 2>&1 &
PIDS+=($!)
wait_line "$TMP/service.out" '^TAVRO_API_BASE_URL=' "${PIDS[-1]}"
BASE_URL=$(sed -n 's/^TAVRO_API_BASE_URL=//p' "$TMP/service.out")

"$BUILD/tools/standin-daemon/standin-daemon" --socket "$TMP/daemon.sock" >"$TMP/daemon.out" 2>&1 &
PIDS+=($!)
wait_line "$TMP/daemon.out" '^listening on ' "${PIDS[-1]}"
echo "stand-in service at $BASE_URL, stand-in daemon at $TMP/daemon.sock"

if [ "$MODE" = try ]; then
  rc=0
  TAVRO_API_BASE_URL=$BASE_URL "$BUILD/tools/tavro-try/tavro-try" \
    --socket "$TMP/daemon.sock" --ca "$TMP/ca.pem" "$@" || rc=$?
  if [ "$rc" -eq 0 ] && [[ " $* " == *" --stay "* ]]; then
    echo "tunnel left running on the stand-in daemon; Ctrl-C stops the stand-ins"
    trap 'exit 0' INT TERM
    wait
  fi
  exit "$rc"
fi

export TAVRO_API_BASE_URL=$BASE_URL TAVRO_DAEMON_SOCKET=$TMP/daemon.sock TAVRO_DATA_DIR=$TMP/data
export TAVRO_PROBE_CA_FILE=$TMP/probe-ca.pem
CLIENT=$PWD/$BUILD/app/desktop/zelmar-vpn

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "opening Zelmar VPN (data in $TAVRO_DATA_DIR); quit it to end"
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    "$CLIENT"
  else
    dbus-run-session -- "$CLIENT"
  fi
  exit $?
fi

echo "no display: running the window under Xvfb and saving a screenshot to $SHOT"
mkdir -p "$(dirname "$SHOT")"
SHOT=$(cd "$(dirname "$SHOT")" && pwd)/$(basename "$SHOT")
cat >"$TMP/headless.sh" <<'INNER'
set -u
"$CLIENT" 2>"$TMP/client.err" &
pid=$!
python3 - "$TMP/hook.sock" "$SHOT" <<'PY'
import json, socket, sys, time
sock, shot = sys.argv[1], sys.argv[2]
def ask(cmd):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    s.connect(sock)
    s.sendall((json.dumps(cmd) + "\n").encode())
    buf = b""
    while not buf.endswith(b"\n"):
        d = s.recv(65536)
        if not d:
            break
        buf += d
    s.close()
    return json.loads(buf)
deadline = time.time() + 30
while True:
    try:
        r = ask({"op": "eval", "js": "if (location.protocol !== 'zelmar-ui:' || document.readyState !== 'complete') return false;"
                 " const r = await fetch('/call', {method: 'POST', body: JSON.stringify({id: 2521177579, args: []})});"
                 " return r.ok;"})
        if r.get("value") is True:
            break
    except OSError:
        pass
    if time.time() > deadline:
        sys.exit("the client's page did not come up")
    time.sleep(0.2)
time.sleep(0.5)  # let the answered call paint
r = ask({"op": "screenshot", "path": shot})
if not r.get("ok"):
    sys.exit("screenshot failed")
print("screenshot saved:", shot)
r = ask({"op": "eval", "js": "return document.body.innerText.split('\\n').filter(Boolean).slice(0, 3).join(' | ');"})
print("the page shows:", r.get("value"))
PY
rc=$?
if [ "$rc" -eq 0 ] && [ "$STAY" = 1 ]; then
  echo "client running headless (pid $pid); Ctrl-C ends it"
  trap 'kill -TERM $pid' INT TERM
  wait $pid
else
  kill -TERM $pid
  wait $pid
fi
cat "$TMP/client.err" >&2
exit $rc
INNER
export CLIENT TMP SHOT STAY ZELMAR_SHELL_TEST_SOCKET=$TMP/hook.sock NO_AT_BRIDGE=1
xvfb-run -a -s "-screen 0 1024x800x24" dbus-run-session -- bash "$TMP/headless.sh"
