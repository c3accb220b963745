#!/usr/bin/env bash
# Only IPv4 up: the IPv6 host gets nothing. IPv4 datagrams carry TOS 0x60 (read by our own
# receiver with IP_RECVTOS on 192.0.2.3).
. "$(dirname "$0")/trap_net.sh"
net_up v4
trapd hosts 162
module_conf
cat >"$W/tos.py" <<'PY'
import socket, sys
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
s.bind(("192.0.2.3", port))
open(sys.argv[2] + ".ready", "w").close()
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        data, anc, _, _ = s.recvmsg(2048, 64)
        tos = [c[2][0] for c in anc if c[0] == socket.IPPROTO_IP and c[1] == socket.IP_TOS]
        out.write("len=%d tos=0x%02x\n" % (len(data), tos[0] if tos else -1))
PY
python3 "$W/tos.py" 162 "$W/tos162" &
python3 "$W/tos.py" 1162 "$W/tos1162" &
ready=0
for _ in $(seq 400); do
  [[ -f $W/tos162.ready && -f $W/tos1162.ready ]] && ready=1 && break
  sleep 0.05
done
((ready)) || fail "the TOS readers did not start"

write_trap_conf 192.0.2.2 2001:db8::2 192.0.2.3
write_takeover_conf 2 192.0.2.3 1
clear_syslog
expect "v4 only" "snmp 22 -> 0" "$(run load snmp 22 takeover 23)"
wait_traps hosts 1
(($(ntraps hosts) == 1)) || fail "v4 only: $(traps hosts)"
expect_not "v4 only" "Sent SNMP IPv6 trap" "$(syslog)"
# The readers write what they got a moment after snmptrapd has seen its trap.
for _ in $(seq 400); do
  grep -q 'tos=' "$W/tos162" 2>/dev/null && grep -q 'tos=' "$W/tos1162" 2>/dev/null && break
  sleep 0.05
done
grep -q 'tos=0x60' "$W/tos162" || fail "trap TOS: $(cat "$W/tos162")"
grep -q 'tos=0x60' "$W/tos1162" || fail "takeover TOS: $(cat "$W/tos1162")"
! grep -qv 'tos=0x60' "$W/tos162" "$W/tos1162" || fail "a datagram without TOS 0x60"

# Only IPv6 hosts configured, IPv6 down: no family used, -1.
write_trap_conf 2001:db8::2
expect "no family" "snmp 22 -> -1" "$(run load snmp 22)"
echo "v4 only: ok"
