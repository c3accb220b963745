#!/usr/bin/env bash
# scripts/run with the file-transfer daemons: inside one sandbox, the module and the simulated
# appliance run for a few seconds, during which one file is pushed and one pulled; both must
# arrive intact and every program must still run at the end.
set -euo pipefail
out=$(bash "$KVX_SOURCE_DIR/scripts/run" --inside --seconds 5 --every 5)
echo "$out"
grep -q 'push ok 200000 [0-9.]*, intact; pull ok 150000 [0-9.]*, intact' <<<"$out" || {
  echo "scripts_run_test: the transfers did not both arrive intact" >&2
  exit 1
}
