#!/usr/bin/env bash
# The rigs' window lookup (tests/support/xwin.sh, gui_xwin) on a display where windows come and go
# every millisecond: it finds the window that is there every time, answers "none" (status 1) for
# one that is not, and keeps to mapped windows and the depth asked.
# `xdotool search` under the same churn is counted, and must miss at least once (else the churn
# shows nothing): it dies on a window that vanishes while it walks the display, which a rig reads
# as "not mapped" (or as an empty window id, which `xdotool mousemove --window` takes as the screen).
#   xwin_test.sh <gui_dnd_helper>      ($GUI_XWIN names gui_xwin). Exit 0 pass, 1 fail.
set -uo pipefail
helper=$(readlink -f "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/support/xvfb.sh"
source "$source_dir/tests/support/wait_for.sh"
source "$source_dir/tests/support/xwin.sh"

work=$(mktemp -d /tmp/orvt-xwin-XXXXXX)
pids=()
finish() {
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  [[ -n ${xvfb_pid:-} ]] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
start_xvfb 1920x1080x24 "$work" || fail "no free X display"
export DISPLAY=$display

"$helper" source 1700 900 /etc/hostname >"$work/source.log" 2>&1 &
pids+=($!)
wait_for 60 "the named window shown" grep -qx ready "$work/source.log"
named=$(x_window '^dnd-source$') || fail "the named window not found on a quiet display"
x_windows --maxdepth 1 '' | grep -qx "$named" || fail "every window at depth 1 listed without the named one"
[[ $(x_windows --maxdepth 0 '') == "$(xdotool search --maxdepth 0 --name '')" ]] || fail "depth 0 is not the root alone"

x_churn "$work/churn.log"
pids+=($churn_pid)
xdotool_missed=0
for try in $(seq 1 100); do
  # Every other try lists the windows and looks at them 2 ms later: some of those listed are gone.
  ((try % 2)) && export GUI_XWIN_LOOK_DELAY_US=2000 || unset GUI_XWIN_LOOK_DELAY_US
  found=$(x_window '^dnd-source$')
  [[ $found == "$named" ]] || fail "try $try: the named window found as '$found', not $named"
  top=$(x_windows --maxdepth 1 'DND-SOURCE')
  rc=$?
  [[ $rc == 0 && $top == "$named" ]] || fail "try $try: among the top-level windows by a pattern in other case: status $rc, '$top'"
  x_mapped --maxdepth 0 '^dnd-source$' && fail "try $try: found below the depth asked"
  none=$(x_window '^no such window$' 2>"$work/none.err")
  rc=$?
  [[ $rc == 1 && -z $none && ! -s $work/none.err ]] ||
    fail "try $try: a window that is not there answered status $rc, '$none' $(head -c 300 "$work/none.err")"
  [[ -n $(xdotool search --onlyvisible --name '^dnd-source$' 2>/dev/null | head -1) ]] || xdotool_missed=$((xdotool_missed + 1))
done
echo "xdotool's search missed the window in $xdotool_missed of 100 tries meanwhile"
# Else the windows did not come and go as they should, and the tries above showed nothing.
((xdotool_missed > 0)) || fail "xdotool's search never missed the window: the churn did not churn"

# A window that exists but is not mapped is not found.
xdotool windowunmap --sync "$named" || fail "the named window not unmapped"
x_mapped '^dnd-source$' && fail "an unmapped window found"
echo "PASS: the window found in 100 of 100 tries with windows coming and going"
