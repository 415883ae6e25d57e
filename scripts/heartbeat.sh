#!/bin/bash
# Runs a command, passing its output on line by line, and whenever the
# command has been silent for 10 s says how long it has been running and,
# for ctest, which tests have started and not yet ended: a test that waits
# a real minute must not look like a hang.  Exits with the command's status.
#   scripts/heartbeat.sh COMMAND [ARG...]
set -u

silence=10

relay() {
  local line quiet=0 n
  declare -A running=() since=()
  while :; do
    if IFS= read -r -t "$silence" line; then
      printf '%s\n' "$line"
      quiet=0
      if [[ $line =~ ^\ *Start\ +([0-9]+):\ (.*)$ ]]; then
        running[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
        since[${BASH_REMATCH[1]}]=$SECONDS
      elif [[ $line =~ Test\ +\#([0-9]+):\  ]]; then
        unset "running[${BASH_REMATCH[1]}]"
      fi
    elif [ $? -gt 128 ]; then
      # A timeout keeps what it read of an unfinished line.
      if [ -n "$line" ]; then
        printf '%s\n' "$line"
        quiet=0
      fi
      quiet=$((quiet + silence))
      printf '... no output for %d s, %d s since the start of: %s\n' "$quiet" "$SECONDS" "$*"
      for n in "${!running[@]}"; do
        printf '...   still running: %s (for %d s)\n' "${running[$n]}" $((SECONDS - since[$n]))
      done
    else
      [ -n "$line" ] && printf '%s\n' "$line"
      return 0
    fi
  done
}

"$@" 2>&1 | relay "$@"
exit "${PIPESTATUS[0]}"
