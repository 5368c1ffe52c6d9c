# Sourced by the shell test rigs: a private X server on a display number nobody uses.
# start_xvfb <width>x<height>x<depth> <log folder>: starts Xvfb, logging to <log folder>/xvfb-<n>.log,
# and waits for its socket; sets $display (":<n>") and $xvfb_pid. Returns 1 when no display started.
# The server picks the number itself (-displayfd), so rigs starting at the same moment never share
# one: a number chosen here and checked as free could be taken by another rig before its server starts.
start_xvfb() {
  local screen=$1 log_dir=$2 pid number_file log n=""
  display=""
  xvfb_pid=""
  number_file=$(mktemp "$log_dir/xvfb-number-XXXXXX")
  log=$(mktemp "$log_dir/xvfb-XXXXXX.log")
  # Auto-repeat off (-r): on a loaded machine a typed key can stay down past the repeat delay between
  # its press and its release, and the server would type it again ("/tmmmp/...").
  Xvfb -displayfd 3 -noreset -nolisten tcp -r -screen 0 "$screen" 3>"$number_file" >"$log" 2>&1 &
  pid=$!
  # Under load a server can take a while to come up: up to 30 s.
  for _ in $(seq 1 600); do
    kill -0 $pid 2>/dev/null || break
    # The number is written with a newline once the server takes connections.
    [[ $(wc -l <"$number_file") -ge 1 ]] && n=$(head -1 "$number_file")
    [[ $n =~ ^[0-9]+$ && -e /tmp/.X11-unix/X$n ]] && break
    n=""
    sleep 0.05
  done
  rm -f "$number_file"
  if [[ -n $n ]] && kill -0 $pid 2>/dev/null; then
    mv "$log" "$log_dir/xvfb-$n.log" 2>/dev/null
    display=":$n"
    xvfb_pid=$pid
    return 0
  fi
  kill $pid 2>/dev/null
  return 1
}
