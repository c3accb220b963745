#!/bin/sh
# Stand-in for the board's /usr/local/bin/dbg_switch.sh (test-only): prints one line naming the
# debugger modes whose flag files exist under $KVX_ROOT/orvane/run.
run=${KVX_ROOT:-}/orvane/run
modes=""
[ -e "$run/TCPForwardingEnabled" ] && modes="$modes ssh"
[ -e "$run/TelnetPortOpen" ] && modes="$modes telnet"
echo "active GDB modes:${modes:- none}"
