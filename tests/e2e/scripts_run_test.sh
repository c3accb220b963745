#!/usr/bin/env bash
# scripts/run, inside one sandbox: the whole module against the simulated appliance and servers.
# Each family's line of the report must show its traffic: both file transfers intact, the
# microcontroller's sensors and events, the node-exec checks, skmd registered, the gdb session
# through the debugger proxy, the trap library's traps and notice, linkstat's print at the end,
# the support-report mail accepted by the mail host, the core the server asked for arriving
# intact, the remote-support server's side of the report and the account-lockout runner's audit
# runs. One run serves every check. The run lasts until every job is done (this script with
# --ready, as the run's --then command, waits for them with a generous deadline: the module takes
# a while to start on a loaded machine), then prints its last report in full.
set -euo pipefail

# --ready: run by scripts/run beside the module; returns once every job the checks below read has
# ended, or names what is missing after READY_BOUND seconds (the report still prints).
READY_BOUND=400
if [ "${1:-}" = --ready ]; then
  state=$KVX_TEST_WORK/state
  root=$KVX_ROOT
  missing() {
    local what=()
    [ -e "$state/pkftp/1-push.result" ] && [ -e "$state/pkftp/2-pull.result" ] || what+=("the file transfers")
    [ -e "$state/gdb.done" ] || what+=("the gdb session")
    grep -qs '^Last_uploaded_core_status Success' "$root/tmp/skmd/skmd_job_stats" &&
      compgen -G "$state/drm_server/uploads/*.done" >/dev/null || what+=("the core upload")
    grep -qs $'\tSending pro-active alert to HD. ' "$KVX_SYSLOG_CAPTURE" || what+=("skmd's status")
    [ -s "$state/mail/index" ] && awk '$1 == "telo_ok" && $2 >= 1 { ok = 1 } END { exit !ok }' "$state/cd_client" 2>/dev/null ||
      what+=("the support-report mail")
    grep -qs '|\.547|' "$state/traphost.log" && grep -qs '|' "$state/partner.log" || what+=("the traps")
    # Event records: 0001 the microcontroller agent's, 000c the trap library's.
    awk '$1 == "rec" { t[substr($2, 21, 4)] = 1 } END { exit !(t["0001"] && t["000c"]) }' "$state/evlogd" 2>/dev/null ||
      what+=("the agent's and the traps' event records")
    [ -s "$root/sim/login_audit.runs" ] || what+=("pwguard's audit run")
    ((${#what[@]} == 0)) && return 1
    printf '%s\n' "${what[@]}"
  }
  end=$((SECONDS + READY_BOUND))
  while left=$(missing); do
    if ((SECONDS >= end)); then
      echo "scripts_run_test: not done after $READY_BOUND s: $(paste -sd, - <<<"$left")" >&2
      exit 1
    fi
    sleep 1
  done
  exit 0
fi

status=0
out=$(bash "$KVX_SOURCE_DIR/scripts/run" --inside --every 600 --then "bash $(printf %q "$0") --ready") || status=$?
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

# The trap library, as the trap forwarder uses it: the takeover notice at the partner, the SNMP
# keep-alive traps at the trap host, one event record per trap sent.
line=$(grep 'traps: trap host got' <<<"$out" | tail -1)
traps=$(sed -n 's/.*host got \([0-9]*\) SNMP traps (\([0-9]*\) keep-alive).*/\1 \2/p' <<<"$line")
read -r sent alive <<<"$traps"
((sent >= 1 && alive == sent)) || fail "the trap host got no keep-alive traps: $line"
grep -q 'partner got 1 takeover notices' <<<"$line" || fail "the partner did not get the takeover notice: $line"
records=$(sed -n 's/.*; \([0-9]*\) trap records in the event log/\1/p' <<<"$line")
((records >= 1)) || fail "no trap record reached the event log: $line"

# linkstat -p at the end: the counters of the records the link reader and t2kbeat left.
stats=$(sed -n '/^---- linkstat -p ----$/,/^----$/p' <<<"$out")
value() { awk -v l="$1" 'substr($0, 1, 35) == sprintf("%-35s", l) { v = $NF; sub(/[+]$/, "", v); print v; exit }' <<<"$stats"; }
frames=$(value "normal frames received")
beats=$(value "downbeat packets")
((${frames:-0} >= 1)) || fail "linkstat shows no frames received by the link reader"
((${beats:-0} >= 1)) || fail "linkstat shows no downbeats handled by t2kbeat"
grep -q '^Health Check Daemon$' <<<"$stats" || fail "linkstat -p did not print every record"

# pwguard runs the audit script at start, then once a minute.
grep -Eq 'account lockout: pwguard ran the audit script [1-9][0-9]* times' <<<"$out" ||
  fail "pwguard did not run the audit script"

# The report's counts agree with each other: the appliance decodes (nearly) every frame the writer
# sent, short frames counted one per byte on both sides; an alarm is cleared only once raised.
line=$(grep 'module -> appliance:' <<<"$out" | tail -1)
read -r sent_full sent_short got_full got_short < <(sed -n \
  's/.*: \([0-9]*\) full + \([0-9]*\) short frames.*decoded \([0-9]*\) + \([0-9]*\),.*/\1 \2 \3 \4/p' <<<"$line")
((got_short * 100 >= sent_short * 95 && got_full * 100 >= sent_full * 95)) ||
  fail "the appliance's decoded counts do not match the writer's: $line"
line=$(grep 'remote support: alarms at the server' <<<"$out" | tail -1)
read -r raised cleared < <(sed -n 's/.*server \([0-9]*\) raised.*, \([0-9]*\) cleared;.*/\1 \2/p' <<<"$line")
((cleared <= raised)) || fail "more alarms cleared than raised: $line"

# Last: the run ends with its --then command's status (every job done in time) and stopped in order.
grep -q '^stopped$' <<<"$out" || fail "the run did not stop in order"
((status == 0)) || fail "scripts/run ended with status $status"
