#!/bin/bash
# Runs every whole-process benchmark of the client against its floor and
# prints one table: figure, project, floor, ratio, goal.
#
#   bench/run.sh [build dir] [seconds per at-rest state] [soak minutes]
#
# Without a build dir it configures and builds its own tree
# in build-bench (the shipped form: the default build type, static libraries). Defaults: 60 s per
# at-rest state (the goal figure is 600), a 20-minute soak (0 skips it).
# Everything runs on one virtual display and a private session bus, in a
# network namespace of its own when one can be made (the stand-in daemon's
# SOCKS5 entry then cannot meet another program's port).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-}
idle=${2:-60}
soak=${3:-20}
if [ -z "$build" ]; then
  build="$src/build-bench"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_SHARED_LIBS=OFF -DTAVRO_TESTS=OFF \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
fi
build=$(cd "$build" && pwd)
cmake --build "$build" -j "${BENCH_JOBS:-3}" --target zelmar-vpn bench_shell_floor bench_shell_startup \
      bench_shell_memory bench_shell_idle bench_shell_tray bench_shell_soak bench_shell_sheets bench_connect_node \
      tavro-standin-service standin-daemon >/dev/null

if [ -z "${ZELMAR_BENCH_INSIDE:-}" ]; then
  export ZELMAR_BENCH_INSIDE=1 NO_AT_BRIDGE=1
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/zelmar-bench-XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
  export XDG_RUNTIME_DIR="$tmp/run"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY
  inner=(xvfb-run -a -s "-screen 0 1024x800x24" dbus-run-session -- "$0" "$build" "$idle" "$soak")
  if unshare -rn true 2>/dev/null; then
    exec unshare -rn bash -c 'ip link set lo up 2>/dev/null || true; exec "$@"' bash "${inner[@]}"
  fi
  exec "${inner[@]}"
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
run() {
  echo "== $*" >&2
  "$@" | tee -a "$out" >&2 || echo "bench-row|$(basename "$1") failed|-|-|-|-" >>"$out"
}
b="$build/bench/shell"
run "$b/bench_shell_startup" 9
run "$b/bench_shell_memory" 3
# Start-up and memory with the account and settings screens in the page and
# without them, side by side.
run "$b/bench_shell_sheets" 5
run "$b/bench_shell_idle" "$idle"
run "$b/bench_shell_tray" 30
# ConnectNode beside its floor (its own line, folded into the table).
if line=$("$build/bench/connect_node/bench_connect_node" 2>/dev/null | grep '^ConnectNode to connected:'); then
  echo "$line" >&2
  c=$(sed -E 's/^ConnectNode to connected: ([0-9.]+) ms.*/\1/' <<<"$line")
  f=$(sed -E 's/.*: ([0-9.]+) ms; ratio.*/\1/' <<<"$line")
  r=$(sed -E 's/.*ratio ([0-9.]+)x.*/\1/' <<<"$line")
  echo "bench-row|ConnectNode to connected (ms)|$c|$f|$r|<= 1.1" >>"$out"
else
  echo "bench-row|bench_connect_node failed|-|-|-|-" >>"$out"
fi
if [ "$soak" != 0 ]; then run "$b/bench_shell_soak" "$soak" 60; fi

echo
{
  echo "figure|project|floor|ratio|goal"
  grep '^bench-row|' "$out" | cut -d'|' -f2-
} | column -t -s'|'
