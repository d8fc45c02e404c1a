#!/bin/bash
# Runs the tray activation benchmark on a virtual display and a private
# session bus. Argument: the number of rounds (default 40).
set -euo pipefail
bin="${TAVRO_BIN_DIR:-$(dirname "$0")/../../build}/bench/tray_activate/bench_tray_activate"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavro-bench-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS
exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$bin" "$@"
