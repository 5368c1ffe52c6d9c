#!/usr/bin/env bash
# Runs a command against a private Xvfb on a display nobody uses, and removes it afterwards.
#   with_xvfb.sh <command> [arguments...]
set -uo pipefail
work=$(mktemp -d /tmp/orvt-xvfb-XXXXXX)
source "$(dirname "$0")/../support/xvfb.sh"
if ! start_xvfb 1280x800x24 "$work"; then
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
