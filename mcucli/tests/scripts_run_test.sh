#!/usr/bin/env bash
# scripts/run with the microcontroller: the board models, the mcud stand-in and a state dump
# through mcucli at every report; the agent events the models push must reach the event log.
set -euo pipefail
out=$(bash "$KVX_SOURCE_DIR/scripts/run" --inside --seconds 9 --every 9)
echo "$out"
line=$(grep 'microcontroller:' <<<"$out" | tail -1)
grep -q 'dump_state lists 32 sensors' <<<"$line" || {
  echo "scripts_run_test: mcucli did not list the agent's sensors" >&2
  exit 1
}
events=$(sed -n 's/.*; \([0-9]*\) agent events logged/\1/p' <<<"$line")
((events >= 1)) || {
  echo "scripts_run_test: no agent event reached the event log" >&2
  exit 1
}
