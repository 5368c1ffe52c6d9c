# Sourced by the shell test rigs: a private X server on a display number nobody uses.
# start_xvfb <width>x<height>x<depth> <log folder>: starts Xvfb, logging to <log folder>/xvfb-<n>.log,
# and waits for its socket; sets $display (":<n>") and $xvfb_pid. Returns 1 when no display started.
start_xvfb() {
  local screen=$1 log_dir=$2 n pid
  display=""
  xvfb_pid=""
  for _ in $(seq 1 50); do
    n=$((200 + RANDOM % 700))
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -noreset -nolisten tcp -screen 0 "$screen" >"$log_dir/xvfb-$n.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
      [[ -e /tmp/.X11-unix/X$n ]] && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.05
    done
    if [[ -e /tmp/.X11-unix/X$n ]] && kill -0 $pid 2>/dev/null; then
      display=":$n"
      xvfb_pid=$pid
      return 0
    fi
  done
  return 1
}
