# Sourced by the shell test rigs: the windows of a test X display ($DISPLAY), found by gui_xwin
# ($GUI_XWIN; ctest sets it for every GUI test). Not `xdotool search`: it dies on any window that
# goes away while it walks the display (a drag's icon, a program that just ended) and then answers
# nothing, which reads as "not mapped", and an empty id handed to `xdotool mousemove --window` moves
# the pointer to the same numbers on the screen instead.
# x_window <pattern>: the first visible window whose name matches (an extended regular expression,
# as xdotool's); status 1 and nothing printed when none does.
# x_windows [--maxdepth <n>] <pattern>: every such window, one a line.
# x_mapped <pattern>: whether one is.
x_window() { "${GUI_XWIN:?GUI_XWIN names the gui_xwin program}" find "$@"; }
x_windows() { "${GUI_XWIN:?GUI_XWIN names the gui_xwin program}" find --all "$@"; }
x_mapped() { x_window "$@" >/dev/null; }
