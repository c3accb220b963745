#!/usr/bin/env bash
# scripts/run with the debugger proxy: inside one sandbox the module and the simulated appliance
# run for a few seconds, during which one gdb batch session reaches the appliance's gdbserver
# through dbgproxyd and the link; the report must show it finished with the right value.
set -euo pipefail
out=$(bash "$KVX_SOURCE_DIR/scripts/run" --inside --seconds 8 --every 8)
echo "$out"
grep -q 'debugger: 1 gdb sessions, client -> appliance [1-9][0-9]* bytes, appliance -> client [1-9][0-9]* bytes; gdb value=7 at the breakpoint' <<<"$out" || {
  echo "scripts_run_test: the gdb session did not complete" >&2
  exit 1
}
