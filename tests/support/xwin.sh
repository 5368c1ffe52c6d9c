# Sourced by the shell test rigs: the windows of a test X display ($DISPLAY), found by gui_xwin
# ($GUI_XWIN; ctest sets it for every GUI test). Not `xdotool search`: it dies on any window that
# goes away while it walks the display (a drag's icon, a program that just ended) and then answers
# nothing, which reads as "not mapped", and an empty id handed to `xdotool mousemove --window` moves
# the pointer to the same numbers on the screen instead.
# x_window <pattern>: the first visible window whose name matches (an extended regular expression,
# as xdotool's); status 1 and nothing printed when none does.
# x_windows [--maxdepth <n>] <pattern>: every such window, one a line.
# x_mapped <pattern>: whether one is.
# x_churn <log file>: windows coming and going on the display from now on, as a busy desktop's
# tooltips, menus and other drags' icons do, in its bottom-left corner, away from the windows the
# rigs use; returns once they do (through the rig's wait_for), with the process in $churn_pid.
gui_xwin() { "${GUI_XWIN:?GUI_XWIN names the gui_xwin program}" "$@"; }
x_window() { gui_xwin find "$@"; }
x_windows() { gui_xwin find --all "$@"; }
x_mapped() { x_window "$@" >/dev/null; }
x_churn() {
  gui_xwin churn 0 1070 >"$1" 2>&1 &
  churn_pid=$!
  wait_for 30 "windows coming and going" grep -qx ready "$1"
}
