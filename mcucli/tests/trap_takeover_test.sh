#!/usr/bin/env bash
# Takeover notices at the partner (snmptrapd on port 1162): repeats, texts, IPv6, records.
. "$(dirname "$0")/trap_net.sh"
net_up both
trapd partner 1162 v6
evlogd
module_conf
write_trap_conf 192.0.2.2
write_takeover_conf 2 192.0.2.2 5 s3cret

expect "periodic" "takeover 31 -> 0" "$(run load takeover 31)"
wait_traps partner 1
(($(ntraps partner) == 1)) || fail "periodic sent $(ntraps partner) datagrams"
expect "periodic" '.547|' "$(traps partner)"
sel_settled
[[ -z $(sel_traps) ]] || fail "periodic records: $(sel_traps)"

clear_traps partner
expect "power off" "takeover 23 -> 0" "$(run load takeover 23)"
wait_traps partner 5
(($(ntraps partner) == 5)) || fail "power off sent $(ntraps partner) datagrams"
expect "power off" '"Remote Management Event: type=system_down, severity=notice, event=power_off_via_kvx, ss=s3cret, system_id=sys-77"' "$(traps partner)"
expect "power off agent" '192.0.2.1|.1.3.6.1.4.1.32473|6|.536|' "$(traps partner)"
sel_settled
[[ $(sel_traps) == "23 hwassist power_off_via_kvx (23)" ]] || fail "power off records: $(sel_traps)"
expect_not "secret in the log" "s3cret" "$(syslog)"

clear_traps partner
write_takeover_conf 2 192.0.2.2 1 s3cret
run load takeover 30 id 4711 takeover 22 >/dev/null
wait_traps partner 2
t=$(traps partner)
expect "heartbeat" '"Remote Management Event: type=keep_alive, severity=warning, event=loss_of_heartbeat, system_id=sys-77"' "$t"
expect "test" 'event=test, system_id=sys-77, test_id=4711"' "$t"
expect_not "no secret" ", ss=" "$(grep -v power_off <<<"$t")"

# Secret and system id absent or too long.
clear_traps partner
write_takeover_conf 2 192.0.2.2 1
sed -i '/SYSTEM_ID/d' "$E/kvx_config_from_tarmo"
run load takeover 24 >/dev/null
wait_traps partner 1
expect "no secret" 'event=power_cycle_via_kvx, ss=, system_id=unknown"' "$(traps partner)"
write_takeover_conf 2 192.0.2.2 1 "$(printf 's%.0s' $(seq 33))"
expect "secret too long" "takeover 24 -> -1" "$(run load takeover 24)"

# IPv6 partner.
clear_traps partner
write_takeover_conf 10 2001:db8::2 2 s3cret
expect "ipv6" "takeover 25 -> 0" "$(run load takeover 25)"
wait_traps partner 2
(($(ntraps partner) == 2)) || fail "ipv6 sent $(ntraps partner)"
expect "ipv6" '0.0.0.0|.1.3.6.1.4.1.32473|6|.536|' "$(traps partner)"

# A message built for the other kind, or not built, is refused.
write_takeover_conf 2 192.0.2.2 1
clear_syslog
expect "snmp half" "send-takeover 23 -> -1" "$(run load build-snmp 23 send-takeover 23)"
expect "snmp half" "Invalid HW Assist IPv4 Trap buffer" "$(syslog)"
# Repeat count 0: nothing leaves, -1.
write_takeover_conf 2 192.0.2.2 0
expect "no repeats" "takeover 23 -> -1" "$(run load takeover 23)"
# Built now, sent later.
clear_traps partner
write_takeover_conf 2 192.0.2.2 1
expect "later" "send-takeover 27 -> 0" "$(run load build-takeover 27 build-takeover 31 build-snmp 27 send-takeover 27)"
wait_traps partner 1
expect "later" 'event=power_loss, ss=, system_id=unknown"' "$(traps partner)"
echo "takeover: ok"
