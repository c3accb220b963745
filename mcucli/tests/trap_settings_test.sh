#!/usr/bin/env bash
# Trap settings: bad host counts, missing keys, unknown reasons, the disabled feature.
. "$(dirname "$0")/trap_net.sh"
net_up v4
trapd hosts 162
module_conf
write_takeover_conf 2 192.0.2.2 1

for n in 9 0; do
  write_trap_conf 192.0.2.2
  sed -i "s/^num_traphosts .*/num_traphosts $n/" "$E/trap_conf"
  out=$(run load)
  expect "num_traphosts $n" "load -> snmp 0 takeover 1" "$out"
done
expect "too many hosts" "Number of traphosts 9 exceeds max limit of 8" "$(syslog)"
expect "no hosts" "traphosts not set, num_traphosts 0" "$(syslog)"

# A host missing from the list, a host longer than its field.
write_trap_conf 192.0.2.2 192.0.2.3
sed -i '/traphost\[1\]/d' "$E/trap_conf"
expect "host missing" "load -> snmp 0" "$(run load)"
expect "host missing" "Could not get value of key traphost[1], err 3" "$(syslog)"
write_trap_conf "$(printf 'h%.0s' $(seq 48))"
expect "host too long" "load -> snmp 0" "$(run load)"

clear_syslog
grep -v trap_enable "$E/trap_conf" >"$E/t" && mv "$E/t" "$E/trap_conf"
expect "trap_enable missing" "load -> snmp 0" "$(run load)"
expect "trap_enable missing" "Could not get value of key trap_enable" "$(syslog)"
expect "trap_enable missing" "snmp trap enable 0" "$(syslog)"

# Takeover settings: each missing key disables.
for key in ip_family partner_ip partner_port repeat_count hello_interval; do
  clear_syslog
  write_takeover_conf 2 192.0.2.2 1
  sed -i "/^$key /d" "$E/takeover_conf"
  expect "takeover without $key" "takeover 0" "$(run load)"
  expect "takeover without $key" "Could not get value of key $key" "$(syslog)"
done
write_takeover_conf 2 192.0.2.2 1
sed -i 's/^partner_port .*/partner_port 123456789012/' "$E/takeover_conf"
expect "port text too long" "takeover 0" "$(run load)"

# Values out of range or no numbers fail the load instead of wrapping or sending for hours:
# file, key, value, what the load prints.
while read -r file key value want; do
  write_trap_conf 192.0.2.2
  write_takeover_conf 2 192.0.2.2 1
  sed -i "s/^$key .*/$key $value/" "$E/$file"
  clear_syslog
  expect "$key $value" "$want" "$(run load)"
done <<'ROWS'
trap_conf num_traphosts 4294967297 snmp 0
trap_conf num_traphosts -4294967295 snmp 0
trap_conf num_traphosts 1x snmp 0
trap_conf num_traphosts x snmp 0
trap_conf version 99999999999 snmp 0
takeover_conf partner_port 99999 takeover 0
takeover_conf partner_port 0 takeover 0
takeover_conf partner_port 65536 takeover 0
takeover_conf partner_port 80x takeover 0
takeover_conf repeat_count 2147483647 takeover 0
takeover_conf repeat_count 17 takeover 0
takeover_conf repeat_count 0 takeover 0
takeover_conf repeat_count -1 takeover 0
takeover_conf ip_family 4294967298 takeover 0
takeover_conf hello_interval 4294967296 takeover 0
takeover_conf partner_port 65535 takeover 1
takeover_conf repeat_count 16 takeover 1
trap_conf num_traphosts 1 snmp 1
ROWS
expect "wrapped count" "Value of key num_traphosts out of range" "$(
  write_trap_conf 192.0.2.2; sed -i 's/^num_traphosts .*/num_traphosts 4294967297/' "$E/trap_conf"
  clear_syslog; run load >/dev/null; syslog)"

# Unknown reasons build nothing.
write_trap_conf 192.0.2.2
write_takeover_conf 2 192.0.2.2 1
clear_syslog
out=$(run load snmp 21 snmp 32 takeover 21)
expect "reason 21" "snmp 21 -> -1" "$out"
expect "reason 32" "snmp 32 -> -1" "$out"
expect "reason 21 takeover" "takeover 21 -> -1" "$out"
expect "reason 21" "Could not get the trap type for reason 21" "$(syslog)"
expect "reason 32" "Could not get the trap type for reason 32" "$(syslog)"

# Disabled: build and send give -1, nothing leaves.
sed -i 's/^trap_enable .*/trap_enable off/' "$E/trap_conf"
sed -i 's/^takeover_enable .*/takeover_enable off/' "$E/takeover_conf"
clear_syslog
out=$(run load snmp 22 build-snmp 22 send-snmp 22 takeover 22 build-takeover 22 send-takeover 22)
for s in "snmp 22" "build-snmp 22" "send-snmp 22" "takeover 22" "build-takeover 22" "send-takeover 22"; do
  expect "disabled" "$s -> -1" "$out"
done
expect "disabled" "SNMP not enabled, not building trap" "$(syslog)"
expect "disabled" "SNMP not enabled, not sending trap" "$(syslog)"
expect "disabled" "Takeover not enabled, not sending trap" "$(syslog)"
wait_traps hosts 1
(($(ntraps hosts) == 0)) || fail "a disabled trap reached the host: $(traps hosts)"

# A module address longer than 15 characters fails the IPv4 build.
sed -i 's/^trap_enable .*/trap_enable on/' "$E/trap_conf"
echo "ip 192.000.002.0001" >"$E/kvx_config_to_tarmo"
clear_syslog
expect "ip too long" "snmp 22 -> -1" "$(run load snmp 22)"
expect "ip too long" "Could not get IPv4 address from KVX" "$(syslog)"
echo "trap settings: ok"
