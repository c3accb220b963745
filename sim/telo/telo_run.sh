#!/usr/bin/env bash
# Starts the mail daemon on the simulated board, with aiosmtpd as the mail host.
#
#   sim/telo/telo_run.sh <build bin dir> <log dir>
#
# Needs KVX_ROOT (the board root) and a network namespace of its own with loopback up (port 25),
# as the sandbox or the run script gives. Installs the report tool stand-ins under the board
# root, writes mail settings unless the board has some, starts aiosmtpd on 127.0.0.1:25 (every
# mail it receives is printed to <log dir>/mail.log) and starts telod as a daemon. Order a mail
# with: <build bin dir>/sim_telo_client send 7
set -euo pipefail

bin=${1:?build bin dir}
logs=${2:?log dir}
root=${KVX_ROOT:?KVX_ROOT must name the board root}

mkdir -p "$root/usr/local/bin" "$root/tmp" "$root/var/run" "$root/mnt/logs/etc" "$logs"
for tool in sel dumper mcu_report.sh; do
  ln -sf "$bin/sim_board_report" "$root/usr/local/bin/$tool"
done
settings=$root/mnt/logs/etc/kvx_config_from_tarmo
if [ ! -e "$settings" ]; then
  cat >"$settings" <<'SETTINGS'
hostname kvx-sim
mailhost[0] 127.0.0.1
telo_from kvx@kvx-sim.example
telo_to_local[0] support@example.com
telo_to_orvane_enabled off
SETTINGS
fi

/usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:25 -c aiosmtpd.handlers.Debugging >"$logs/mail.log" 2>&1 &
echo "aiosmtpd pid $! (mails in $logs/mail.log)"
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/25) 2>/dev/null; then break; fi
  sleep 0.1
done

"$bin/telod"
echo "telod pid $(cat "$root/var/run/telod.pid"); order a mail: $bin/sim_telo_client send 7"
