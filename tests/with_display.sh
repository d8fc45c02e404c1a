#!/bin/sh
# Runs a command on a private virtual X display of 1024x800. Xvfb picks a free
# display itself (-displayfd) and names it once it accepts clients, so tests
# started side by side never share one (xvfb-run -a picks a number before its
# server holds it, and two runs can end up on the same server).
#
#   with_display.sh COMMAND [ARG...]
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/display-XXXXXX")
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1024x800x24 -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
# The number arrives once the server is ready; end of file means it died.
number=
read -r number <"$dir/display" || true
case "$number" in
  '' | *[!0-9]*)
    echo "Xvfb did not start:" >&2
    cat "$dir/log" >&2
    exit 1
    ;;
esac
DISPLAY=:$number
export DISPLAY
unset XAUTHORITY
set +e
"$@"
status=$?
exit "$status"
