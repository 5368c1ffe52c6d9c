# Sourced by the shell test rigs. wait_for <seconds> <description> <command...>: runs the command
# (its output dropped) every 0.1 s until it succeeds; past the deadline, calls the rig's own
# `fail "timed out waiting for <description>"`.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  fail "timed out waiting for $what"
}
