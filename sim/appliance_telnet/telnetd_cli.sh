#!/bin/bash
# The appliance's command line behind a real telnet server (test-only), run by
#   socat TCP-LISTEN:<port>,bind=127.0.0.1,reuseaddr,fork \
#         EXEC:"telnetd -h -E '<this script> <host name> <system id> <user> <password>'",nofork
# It asks for the login and password itself (the terminal's echo off, the login name echoed by
# hand), then echoes each typed line and answers sysconfig, savecore -s and the
# telnet.distinct.enable option, each followed by the prompt: a newline and the host name.
# Happy path only: it knows none of the appliance's failure texts.
host=${1:-london}
system_id=${2:-1234567}
user=${3:-root}
password=${4:-}
stty -echo 2>/dev/null

line() {
  IFS= read -r REPLY || exit 0
  REPLY=${REPLY%$'\r'}
}

while :; do
  printf 'login: '
  line
  name=$REPLY
  printf '%s\n' "$name"
  printf 'Password: '
  line
  printf '\n'
  if [ "$name" = "$user" ] && [ "$REPLY" = "$password" ]; then break; fi
  printf 'Login incorrect\n'
done
printf '\n%s> ' "$host"
while line; do
  printf '%s\n' "$REPLY"
  case "$REPLY" in
    '') ;;
    sysconfig) printf 'System ID: %s (%s)\n' "$system_id" "$host" ;;
    'savecore -s') printf 'No core needs to be saved\n' ;;
    'options telnet.distinct.enable') printf 'telnet.distinct.enable       on\n' ;;
    *) printf '%s: not found\n' "${REPLY%% *}" ;;
  esac
  printf '\n%s> ' "$host"
done
