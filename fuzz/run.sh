#!/usr/bin/env bash
# Long fuzzing runs (`make fuzz`): every target in the fuzz build folder, FUZZ_RUNS executions each
# (default 10 million), FUZZ_JOBS targets at a time (default 2). FUZZ_TARGETS picks some targets
# (names without the fuzz_ prefix). Each target keeps its corpus in <build>/corpus/<name>/ and
# its crashes in <build>/artifacts/<name>/; the log of the last run is <build>/logs/<name>.log.
# Prints one line per target: executions, speed, corpus size, crashes found.
set -uo pipefail
build=${1:-build-fuzz}
runs=${FUZZ_RUNS:-10000000}
jobs=${FUZZ_JOBS:-2}
here=$(cd "$(dirname "$0")" && pwd)
cd "$build" || exit 1
mkdir -p logs

targets=${FUZZ_TARGETS:-$(ls fuzz_* 2>/dev/null | sed 's/^fuzz_//' | tr '\n' ' ')}
[[ -n "$targets" ]] || { echo "no fuzz targets in $build" >&2; exit 1; }

run_one() {
  local name=$1
  mkdir -p "corpus/$name" "artifacts/$name"
  UBSAN_OPTIONS=print_stacktrace=1 "./fuzz_$name" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
    -dict="$here/protocol.dict" -artifact_prefix="artifacts/$name/" -print_final_stats=1 \
    "corpus/$name" "$here/seeds/$name" >"logs/$name.log" 2>&1
  local rc=$?
  local execs speed crashes corpus
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "logs/$name.log" | grep -o '[0-9]*$')
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "logs/$name.log" | grep -o '[0-9]*$')
  corpus=$(ls "corpus/$name" | wc -l)
  crashes=$(ls "artifacts/$name" | wc -l)
  printf '%-14s exit %d  executions %s  exec/s %s  corpus %s  crashes %s\n' \
    "$name" "$rc" "${execs:-?}" "${speed:-?}" "$corpus" "$crashes"
  return $rc
}
export -f run_one
export runs here

failed=0
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}' || failed=1
exit $failed
