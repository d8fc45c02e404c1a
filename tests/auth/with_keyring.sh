#!/bin/bash
# Runs a command on a session bus of its own with an unlocked gnome-keyring
# (secrets component only), in a throw-away HOME and XDG_RUNTIME_DIR.
set -euo pipefail
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavro-keyring-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- bash -c '
  printf "tavro-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for _ in $(seq 100); do
    if gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
         -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
      exec "$@"
    fi
    sleep 0.05
  done
  echo "org.freedesktop.secrets never appeared" >&2
  exit 1' bash "$@"
