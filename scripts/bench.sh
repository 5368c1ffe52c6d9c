#!/usr/bin/env bash
# Runs every benchmark executable of a build directory: scripts/bench.sh BUILD_DIR
set -euo pipefail
build_dir="${1:-build}"
bench_dir="$build_dir/bench"
if [ ! -d "$bench_dir" ]; then
  echo "no benchmarks in $bench_dir (configure with -DAPP_BUILD_BENCH=ON)" >&2
  exit 1
fi
status=0
found=0
for exe in "$bench_dir"/bench_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  found=1
  echo "== $(basename "$exe")"
  "$exe" || status=$?
done
[ "$found" = 1 ] || echo "no benchmark executables in $bench_dir" >&2
# File transfer between two namespaced computers against the raw UDP ceiling (needs root).
rig="$build_dir/tests/twohost/twohost_file_test"
agent="$build_dir/tests/agent/session_agent"
if [ -x "$rig" ] && [ -x "$agent" ]; then
  echo "== twohost_file_test --bench 100"
  "$rig" --bench 100 "$agent" || { rc=$?; [ "$rc" = 77 ] || status=$rc; }
fi
exit $status
