#!/usr/bin/env bash
# Runs a command against a private Xvfb on a display nobody uses, and removes it afterwards.
#   with_xvfb.sh <command> [arguments...]
set -uo pipefail
work=$(mktemp -d /tmp/orvt-xvfb-XXXXXX)
display=""
for _ in $(seq 1 50); do
  n=$((200 + RANDOM % 700))
  if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then
    Xvfb ":$n" -noreset -nolisten tcp -screen 0 1280x800x24 >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
      [[ -e /tmp/.X11-unix/X$n ]] && break
      kill -0 $xvfb_pid 2>/dev/null || break
      sleep 0.05
    done
    if [[ -e /tmp/.X11-unix/X$n ]] && kill -0 $xvfb_pid 2>/dev/null; then
      display=":$n"
      break
    fi
  fi
done
if [[ -z "$display" ]]; then
  echo "no free X display" >&2
  rm -rf "$work"
  exit 1
fi
DISPLAY="$display" HOME="$work" timeout 120 "$@"
rc=$?
kill $xvfb_pid 2>/dev/null
wait $xvfb_pid 2>/dev/null
rm -rf "$work"
exit $rc
