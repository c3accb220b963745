#!/usr/bin/env bash
# A command that leaves `sleep 1000` running in the background: once its sandbox has ended, no
# such process may be left. Runs inside a sandbox itself, so the nested one is watched from its
# parent PID namespace.
set -euo pipefail

token="kvx-leftover-$$-$RANDOM"
started="$KVX_TEST_WORK/leftover-started"

"$KVX_BUILD_BIN/kvx_sandbox" -- bash -c '
  (exec -a "$0" sleep 1000) &
  for _ in $(seq 200); do
    if [ -r "/proc/$!/cmdline" ] && [ "$(tr "\0" " " < "/proc/$!/cmdline")" = "$0 1000 " ]; then
      : > "$1"
      exit 0
    fi
    sleep 0.05
  done
  exit 1' "$token" "$started"

[ -e "$started" ] || { echo "the background process never started"; exit 1; }

# Pure shell, so no helper's own command line holds the token.
leftover() {
  local cmdline arg
  for cmdline in /proc/[0-9]*/cmdline; do
    while IFS= read -r -d '' arg; do
      if [ "$arg" = "$token" ]; then
        echo "${cmdline%/cmdline}"
        return 0
      fi
    done < "$cmdline" 2>/dev/null || true
  done
  return 1
}

if found=$(leftover); then
  echo "left behind: ${found#/proc/} ($token)"
  kill -KILL "${found#/proc/}" 2>/dev/null || true
  exit 1
fi
echo "no process outlived its sandbox"
