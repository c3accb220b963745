#!/bin/sh
# Stand-in for the board's /usr/local/bin/login_audit.sh (test-only). Appends one line to
# $KVX_ROOT/sim/login_audit.runs per run, then ends as $KVX_ROOT/sim/login_audit.exit says:
# a number is the exit status, "INT"/"QUIT"/"TERM" ends it by that signal; no file: status 0.
# A number in $KVX_ROOT/sim/login_audit.sleep makes it run that many seconds first.
dir=${KVX_ROOT:-}/sim
date +%s >>"$dir/login_audit.runs" 2>/dev/null
if [ -r "$dir/login_audit.sleep" ]; then
  sleep "$(cat "$dir/login_audit.sleep")"
fi
how=0
[ -r "$dir/login_audit.exit" ] && how=$(cat "$dir/login_audit.exit")
case "$how" in
  INT | QUIT | TERM) kill "-$how" $$ ;;
esac
exit "$how"
