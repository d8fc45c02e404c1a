#!/bin/sh
# The program's dynamic symbols: the hook GnuTLS looks up to skip its set-up on
# load, and, with the project's code linked in, the client's own functions
# (which name the frames of exit sites) and none of the standard library's.
# Usage: program_exports.sh PROGRAM shared|static
set -eu
program=$1
kind=$2
fail() { echo "$program: $*" >&2; exit 1; }
nm -D --defined-only "$program" | grep -q ' T _gnutls_global_init_skip$' || fail "does not export _gnutls_global_init_skip"
[ "$kind" = static ] || exit 0
names=$(nm -D --defined-only -C "$program")
echo "$names" | grep -q ' T tavro::shell::Shell::Quit()$' || fail "does not name the quit operation"
# Data the program copies from the system's libraries stays exported; functions do not.
leaked=$(echo "$names" | grep -E ' [TWi] std::' | head -n 3 || true)
[ -z "$leaked" ] || fail "exports the standard library's functions: $leaked"
echo "exports: $(echo "$names" | wc -l) symbols"
