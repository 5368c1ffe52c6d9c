#!/usr/bin/env bash
# Runs a command again and again while stress-ng keeps every core busy, to show a test suite holds on
# a loaded machine. Stops at the first failure unless --keep-going; stress-ng is always stopped.
#
#   scripts/under-load.sh [--runs N] [--load PERCENT] [--keep-going] -- COMMAND [ARG...]
#   e.g. scripts/under-load.sh --runs 10 -- bash ui/scripts/test.sh
set -uo pipefail

runs=1
load=60
keep_going=0
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --load) load="$2"; shift 2 ;;
    --keep-going) keep_going=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: $0 [--runs N] [--load PERCENT] [--keep-going] -- COMMAND [ARG...]" >&2
  exit 2
fi
if ! command -v stress-ng >/dev/null 2>&1; then
  echo "stress-ng is missing (bash scripts/install-deps.sh installs it)" >&2
  exit 2
fi

stress-ng --cpu "$(nproc)" --cpu-load "$load" --timeout 0 --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null; wait "$stress_pid" 2>/dev/null' EXIT INT TERM

passed=0
failed=0
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s)
  "$@"
  status=$?
  took=$(($(date +%s) - start))
  if ((status == 0)); then
    passed=$((passed + 1))
    echo "under-load: run $i of $runs passed in ${took} s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  else
    failed=$((failed + 1))
    echo "under-load: run $i of $runs FAILED (exit $status) after ${took} s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    ((keep_going)) || break
  fi
done
echo "under-load: $passed passed, $failed failed"
((failed == 0))
