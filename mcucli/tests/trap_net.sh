# Shared by the trap scenarios: a veth pair in the sandbox's network namespace with documentation
# addresses, snmptrapd as trap host and as partner, the event-log stand-in, and readers.
# Module side kvx0: 192.0.2.1, 2001:db8::1. Peer side kvx1: 192.0.2.2 (+ .3 for the TOS reader),
# 2001:db8::2. Trap hosts listen on 162, the partner on 1162.
set -euo pipefail
W=$KVX_TEST_WORK
B=$KVX_BUILD_BIN
E=$KVX_ROOT/mnt/logs/etc
mkdir -p "$E" "$W/snmp"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# net_up v4|both
net_up() {
  ip link add kvx0 type veth peer name kvx1
  ip link set kvx0 addrgenmode none
  ip link set kvx1 addrgenmode none
  ip addr add 192.0.2.1/24 dev kvx0
  ip addr add 192.0.2.2/24 dev kvx1
  ip addr add 192.0.2.3/24 dev kvx1
  if [[ $1 == both ]]; then
    ip addr add 2001:db8::1/64 dev kvx0 nodad
    ip addr add 2001:db8::2/64 dev kvx1 nodad
  fi
  ip link set kvx0 up
  ip link set kvx1 up
}

# trapd <name> <port> [v6]: snmptrapd logging one line per trap to $W/<name>.log
trapd() {
  local name=$1 port=$2 ends=("udp:192.0.2.2:$2")
  [[ ${3:-} == v6 ]] && ends+=("udp6:[2001:db8::2]:$2")
  echo "disableAuthorization yes" >"$W/snmp/conf"
  : >"$W/$name.log"
  SNMP_PERSISTENT_DIR="$W/snmp/$name" snmptrapd -f -n -On -m '' -C -c "$W/snmp/conf" \
    -Lf "$W/$name.log" -F '%a|%N|%w|%q|%T|%v\n' "${ends[@]}" &
  for _ in $(seq 100); do
    grep -q 'NET-SNMP version' "$W/$name.log" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "snmptrapd $name did not start"
}

# The traps <name> has logged since its last clear_traps (the daemon keeps its log open, so the
# file is never rewritten: a clear only remembers how many lines to skip).
traps() { grep -a '|' "$W/$1.log" | tail -n +$(($(cat "$W/$1.skip" 2>/dev/null || echo 0) + 1)) || true; }
ntraps() { traps "$1" | wc -l; }
# Waits until <name> has logged <n> traps (at most 5 s), then a little longer for strays.
wait_traps() {
  for _ in $(seq 100); do
    (($(ntraps "$1") >= $2)) && break
    sleep 0.05
  done
  sleep 0.2
}
clear_traps() { grep -ac '|' "$W/$1.log" >"$W/$1.skip" || true; }

evlogd() {
  "$B/sim_evlogd" -r "$W/evlog" &
  # The journal is opened before the first receive.
  for _ in $(seq 400); do
    [[ -e $W/evlog ]] && return 0
    sleep 0.05
  done
  fail "sim_evlogd did not start"
}
# Waits (at most 20 s) until the stand-in has journaled every record sent so far: key 7 is read
# in order, so an entry sent now is journaled after them. The entry is no trap record.
sel_marks=0
sel_settled() {
  sel_marks=$((sel_marks + 1))
  "$B/evlog" auth.notice "settled$sel_marks" || fail "the settling entry was not sent"
  local hex
  hex=$(printf 'settled%d' "$sel_marks" | xxd -p)
  for _ in $(seq 400); do
    grep -q "^rec .*$hex" "$W/evlog" && return 0
    sleep 0.05
  done
  fail "the event-log stand-in did not journal entry $sel_marks"
}
# Texts of the SEL_TRAP records the stand-in received.
sel_traps() {
  [[ -f $W/evlog ]] || return 0
  sed -n 's/^rec //p' "$W/evlog" | tail -n +$(($(cat "$W/evlog.skip" 2>/dev/null || echo 0) + 1)) | while read -r hex; do
    [[ ${hex:20:4} == 000c ]] || continue
    echo "$((16#${hex:24:8})) $(xxd -r -p <<<"${hex:32}" | tr -d '\0')"
  done
}

clear_sel() { grep -c '^rec ' "$W/evlog" >"$W/evlog.skip" || true; }

run() { "$B/sim_trapsend" "$@"; }
syslog() { cat "$KVX_SYSLOG_CAPTURE"; }
# Drops the captured log so a step's lines can be told apart.
clear_syslog() { : >"$KVX_SYSLOG_CAPTURE"; }

expect() {  # expect <what> <needle> <haystack>
  grep -qF -- "$2" <<<"$3" || fail "$1: '$2' missing in:
$3"
}
expect_not() {
  if grep -qF -- "$2" <<<"$3"; then fail "$1: '$2' present in:
$3"; fi
}

write_trap_conf() {  # hosts...
  {
    echo "trap_enable on"
    echo "version 1"
    echo "num_traphosts $#"
    local i=0
    for h in "$@"; do
      echo "traphost[$i] $h"
      i=$((i + 1))
    done
  } >"$E/trap_conf"
}
write_takeover_conf() {  # family partner repeat [secret]
  {
    echo "takeover_enable on"
    echo "ip_family $1"
    if [[ $1 == 2 ]]; then echo "partner_ip $2"; else echo "partner_ip6 $2"; fi
    echo "partner_port 1162"
    echo "repeat_count $3"
    echo "hello_interval 10"
    [[ -n ${4:-} ]] && echo "secret $4"
    true
  } >"$E/takeover_conf"
}
module_conf() {
  echo "ip 192.0.2.1" >"$E/kvx_config_to_tarmo"
  printf 'SYS_SERIAL_NUM SN-0042\nSYSTEM_ID sys-77\n' >"$E/kvx_config_from_tarmo"
}
