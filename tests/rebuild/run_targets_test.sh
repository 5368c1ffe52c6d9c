#!/usr/bin/env bash
# Runs `make app` (what `make run` builds before starting the program) twice in the given build
# folder: the second time nothing may be built. Skipped when the interface was never built by make
# (a bare cmake build embeds the test page instead, and make would change that).
#   run_targets_test.sh <source folder> <build folder>
set -uo pipefail
src=$1
bin=$2

if ! bash "$src/ui/scripts/build.sh" --check; then
  echo "SKIP: the interface is not built (or not up to date) in $src/ui/dist"
  exit 77
fi

if ! first=$(make -C "$src" --no-print-directory app BUILD_DIR="$bin" JOBS=2 2>&1); then
  echo "$first"
  echo "FAIL: make app"
  exit 1
fi
second=$(make -C "$src" --no-print-directory app BUILD_DIR="$bin" JOBS=2 2>&1)
rc=$?
echo "$second"
[[ $rc -eq 0 ]] || { echo "FAIL: second make app ended with $rc"; exit 1; }
grep -q '^ui: up to date' <<<"$second" || { echo "FAIL: the interface was built again"; exit 1; }
grep -q '^ninja: no work to do' <<<"$second" || { echo "FAIL: ninja found work the second time"; exit 1; }
# Only the two lines above: no compiler, linker or npm output.
extra=$(grep -v -e '^ui: up to date' -e '^ninja: no work to do' -e '^\[[0-9]*/[0-9]*\] Re-checking globbed directories' <<<"$second")
[[ -z "$extra" ]] || { echo "FAIL: unexpected output from the second run"; exit 1; }
# The run targets are the application alone: no test or benchmark program is named.
plan=$(make -C "$src" --no-print-directory -n run BUILD_DIR="$bin" 2>&1)
grep -q -- '--target orvantis-screen' <<<"$plan" || { echo "FAIL: make run does not build the application target alone"; exit 1; }
if grep -E 'cmake --build' <<<"$plan" | grep -vq -- '--target'; then
  echo "FAIL: make run builds every target"
  exit 1
fi
echo "PASS"
