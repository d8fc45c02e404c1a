#!/bin/bash
# Runs a command on a private session bus of its own, in a throw-away HOME
# and XDG_RUNTIME_DIR, with no display.
set -euo pipefail
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavro-bus-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- "$@"
