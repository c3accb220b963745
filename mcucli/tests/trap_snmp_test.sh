#!/usr/bin/env bash
# SNMP traps at snmptrapd over IPv4 and IPv6: fields, specific numbers, slots, failing hosts and
# the event-log records.
. "$(dirname "$0")/trap_net.sh"
net_up both
trapd hosts 162 v6
evlogd
module_conf
write_trap_conf 192.0.2.2 2001:db8::2
write_takeover_conf 2 192.0.2.2 1 s3cret

before=$(cut -d' ' -f1 /proc/uptime)
out=$(run load snmp 22)
after=$(cut -d' ' -f1 /proc/uptime)
expect "reason 22" "snmp 22 -> 0" "$out"
wait_traps hosts 2
t=$(traps hosts)
v4=$(grep '^192.0.2.1|' <<<"$t" || true)
v6=$(grep '^0.0.0.0|' <<<"$t" || true)
[[ -n $v4 && -n $v6 ]] || fail "want one IPv4 (agent 192.0.2.1) and one IPv6 (agent 0.0.0.0) trap: $t"
for m in "$v4" "$v6"; do
  IFS='|' read -r agent ent gen spec ticks binds <<<"$m"
  [[ $ent == .1.3.6.1.4.1.32473 && $gen == 6 && $spec == .556 ]] || fail "header fields: $m"
  # Within a second of the sandbox's uptime while the driver ran.
  lo=$(awk -v u="$before" 'BEGIN{printf "%d", u*100 - 100}')
  hi=$(awk -v u="$after" 'BEGIN{printf "%d", u*100 + 100}')
  ((ticks >= lo && ticks <= hi)) || fail "uptime $ticks outside $lo..$hi"
  expect "text" '.1.3.6.1.4.1.32473.1.1.12.0 = STRING: "Remote Management Event: type=test, severity=notice, event=test"' "$binds"
  expect "serial" '.1.3.6.1.4.1.32473.1.1.9.0 = STRING: "SN-0042"' "$binds"
done
sel_settled
sel=$(sel_traps)
[[ $sel == "22 SNMP test (22)" ]] || fail "event-log records: $sel"

# Specific numbers, serial "unknown".
clear_traps hosts
sed -i '/SYS_SERIAL_NUM/d' "$E/kvx_config_from_tarmo"
write_trap_conf 192.0.2.2
run load snmp 23 snmp 24 snmp 25 snmp 26 snmp 27 snmp 28 snmp 29 snmp 30 snmp 31 >/dev/null
wait_traps hosts 9
specs=$(traps hosts | cut -d'|' -f4 | tr '\n' ' ')
[[ $specs == ".536 .536 .536 .532 .532 .532 .532 .532 .547 " ]] || fail "specific numbers: $specs"
expect "serial unknown" '.1.3.6.1.4.1.32473.1.1.9.0 = STRING: "unknown"' "$(traps hosts)"
expect "reason 26 text" 'type=system_down, severity=alert, event=post_error"' "$(traps hosts)"

# A takeover build between an SNMP build and its send does not change what the hosts get.
clear_traps hosts
out=$(run load build-snmp 23 build-takeover 23 send-snmp 23)
expect "halves apart" "send-snmp 23 -> 0" "$out"
wait_traps hosts 1
t=$(traps hosts)
(($(ntraps hosts) == 1)) || fail "halves apart: $t"
expect "halves apart" 'event=power_off_via_kvx"' "$t"
expect_not "halves apart" ", ss=" "$t"
# A send for a reason whose message was never built is refused.
clear_syslog
expect "not built" "send-snmp 24 -> -1" "$(run load build-snmp 23 send-snmp 24)"
expect "not built" "Invalid SNMP IPv4 Trap buffer" "$(syslog)"

# One unresolvable host of two: 0, one datagram, one record; both: -1, no record.
clear_traps hosts
sel_settled
clear_sel
write_trap_conf 192.0.2.2 no-such-host.invalid
clear_syslog
expect "one bad host" "snmp 30 -> 0" "$(run load snmp 30)"
wait_traps hosts 1
(($(ntraps hosts) == 1)) || fail "one bad host: $(traps hosts)"
expect "one bad host" "getaddrinfo failed under SNMPfor send - no-such-host.invalid" "$(syslog)"
sel_settled
[[ $(sel_traps) == "30 SNMP loss_of_heartbeat (30)" ]] || fail "one bad host records: $(sel_traps)"
clear_sel
write_trap_conf bad1.invalid bad2.invalid
clear_syslog
expect "both bad" "snmp 30 -> -1" "$(run load snmp 30)"
expect "both bad" "Failure to send SNMP IPv4 traps" "$(syslog)"
expect "both bad" "Sending one of more SNMP traps failed" "$(syslog)"
sel_settled
[[ -z $(sel_traps) ]] || fail "both bad: records $(sel_traps)"

# Power loss: sent, but no record and no per-host line.
clear_traps hosts
write_trap_conf 192.0.2.2
clear_syslog
expect "power loss" "snmp 27 -> 0" "$(run load snmp 27)"
wait_traps hosts 1
(($(ntraps hosts) == 1)) || fail "power loss: $(traps hosts)"
expect_not "power loss" "Sent SNMP IPv4 trap" "$(syslog)"
sel_settled
[[ -z $(sel_traps) ]] || fail "power loss records: $(sel_traps)"
echo "snmp traps: ok"
