#!/usr/bin/env bash
# The first-generation build: IPv4 only, even with both families up; version and ip_family unread.
. "$(dirname "$0")/trap_net.sh"
net_up both
trapd hosts 162 v6
trapd partner 1162 v6
module_conf
write_trap_conf 192.0.2.2 2001:db8::2
sed -i '/^version/d' "$E/trap_conf"
write_takeover_conf 10 192.0.2.2 1
sed -i 's/^partner_ip6/partner_ip/' "$E/takeover_conf"
clear_syslog
out=$("$B/sim_trapsend_gen1" load snmp 22 takeover 30)
expect "gen1" "snmp 22 -> 0" "$out"
expect "gen1" "takeover 30 -> 0" "$out"
wait_traps hosts 1
wait_traps partner 1
(($(ntraps hosts) == 1)) || fail "gen1 hosts: $(traps hosts)"
expect "gen1 v4" '192.0.2.1|' "$(traps hosts)"
expect "gen1 partner" '192.0.2.1|' "$(traps partner)"
expect_not "gen1" "Older Pelox" "$(syslog)"
echo "gen1: ok"
