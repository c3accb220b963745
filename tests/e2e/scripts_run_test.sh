#!/usr/bin/env bash
# scripts/run, inside one sandbox, for a few seconds: the whole module against the simulated
# appliance and servers. Each family's line of the report must show its traffic: both file
# transfers intact, the microcontroller's sensors and events, the node-exec checks, skmd
# registered, the gdb session through the debugger proxy, the support-report mail accepted by the
# mail host, the core the server asked for arriving intact, and the remote-support server's side
# of the report. One run serves every check: the module takes a while to start on a loaded machine.
set -euo pipefail
# Long enough for the core upload the server asks for (validated, fetched and uploaded).
out=$(bash "$KVX_SOURCE_DIR/scripts/run" --inside --seconds 30 --every 30)
echo "$out"
fail() {
  echo "scripts_run_test: $*" >&2
  exit 1
}

grep -q 'push ok 200000 [0-9.]*, intact; pull ok 150000 [0-9.]*, intact' <<<"$out" ||
  fail "the transfers did not both arrive intact"

line=$(grep 'microcontroller:' <<<"$out" | tail -1)
grep -q 'dump_state lists 32 sensors' <<<"$line" || fail "mcucli did not list the agent's sensors"
events=$(sed -n 's/.*; \([0-9]*\) agent events logged/\1/p' <<<"$line")
((events >= 1)) || fail "no agent event reached the event log"

grep -q 'health check: Command 4 : Do Health Check executed successfully' <<<"$out" &&
  grep -q 'core status: Command 2 : Core File Completion Status executed successfully' <<<"$out" &&
  grep -Eq '[0-9]+ ms on the line' <<<"$out" || fail "the node-exec checks did not pass"

grep -Eq 'skmd: status good, .*server got [1-9][0-9]* registrations' <<<"$out" ||
  fail "skmd did not register with the simulated server"

grep -q 'debugger: 1 gdb sessions, client -> appliance [1-9][0-9]* bytes, appliance -> client [1-9][0-9]* bytes; gdb value=7 at the breakpoint' <<<"$out" ||
  fail "the gdb session did not complete"

grep -Eq 'mail: telod sent [1-9][0-9]* mails \(0 failed\); the mail host accepted [1-9][0-9]*, last ".+"; support report requests 1 ok, 0 failed' <<<"$out" ||
  fail "the support-report mail was not accepted by the mail host"

grep -Eq 'remote support: alarms at the server [0-9]+ raised.*, [0-9]+ cleared; uploads [0-9]+ chunks, [0-9]+ bytes in [0-9.]+ s, [0-9]+ files whole' <<<"$out" &&
  grep -Eq 'last jobs: core [^,]+, log file [^,]+, listing [^,]+, support report .+' <<<"$out" ||
  fail "the remote-support server's side is missing from the report"

grep -Eq 'core upload asked by the server: [1-9][0-9]* bytes, intact' <<<"$out" &&
  grep -q 'last jobs: core Success' <<<"$out" || fail "the core upload did not arrive intact"
