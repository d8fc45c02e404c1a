#!/bin/sh
# Runs a Google Test binary as <shards> shards at the same time, each on a
# session bus of its own (under the one X server the caller runs), and prints
# each shard's output in turn once all have ended. Fails when any shard fails.
#   side_by_side.sh <shards> <test binary> [its arguments...]
set -u
shards=$1
shift
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
i=0
pids=""
while [ "$i" -lt "$shards" ]; do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i dbus-run-session -- "$@" >"$out/$i.txt" 2>&1 &
  pids="$pids $!"
  i=$((i + 1))
done
rc=0
i=0
for pid in $pids; do
  wait "$pid" || rc=1
  echo "==== shard $i of $shards"
  cat "$out/$i.txt"
  i=$((i + 1))
done
exit $rc
