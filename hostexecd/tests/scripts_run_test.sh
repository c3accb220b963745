#!/usr/bin/env bash
# scripts/run with the node-exec daemon: inside one sandbox the module runs a few seconds against
# the scripted telnet appliance; the report's health and core checks must pass.
set -euo pipefail
out=$(bash "$KVX_SOURCE_DIR/scripts/run" --inside --seconds 4 --every 4)
echo "$out"
grep -q 'health check: Command 4 : Do Health Check executed successfully' <<<"$out" &&
  grep -q 'core status: Command 2 : Core File Completion Status executed successfully' <<<"$out" &&
  grep -Eq '[0-9]+ ms on the line' <<<"$out" || {
  echo "scripts_run_test: the node-exec checks did not pass" >&2
  exit 1
}
