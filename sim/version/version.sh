#!/bin/sh
# Stand-in for the board's /usr/local/bin/version.sh (test-only): prints the lines of its fixture,
# $KVX_VERSION_FIXTURE or else $KVX_ROOT/sim/version. A fixture line "!exit=N" makes it print
# nothing and exit with status N; without a fixture it prints nothing and fails (status 1). The
# arguments ("-e -r" on the board) are appended to $KVX_VERSION_TRACE when that is set.
fixture=${KVX_VERSION_FIXTURE:-${KVX_ROOT:-}/sim/version}
if [ -n "${KVX_VERSION_TRACE:-}" ]; then
  printf '%s\n' "$*" >>"$KVX_VERSION_TRACE"
fi
[ -r "$fixture" ] || exit 1
status=$(sed -n 's/^!exit=\([0-9]*\)$/\1/p' "$fixture" | head -n 1)
if [ -n "$status" ]; then
  exit "$status"
fi
cat "$fixture"
