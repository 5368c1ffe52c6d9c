#!/usr/bin/env bash
# Runs every UI test (node unit tests and browser tests in Debian's chromium) against
# ui/dist/browser and ends with the line "N passed, N failed". Exits non-zero on any failure.
set -uo pipefail

UI_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$UI_DIR"

export CI="${CI:-true}"
export NG_CLI_ANALYTICS=false

if [ ! -d node_modules ] || [ ! -f dist/browser/index.html ]; then
  bash scripts/build.sh || { echo "0 passed, 1 failed"; exit 1; }
fi

export UI_DIST_DIR="${UI_DIST_DIR:-$UI_DIR/dist/browser}"
export UI_ARTIFACTS_DIR="${UI_ARTIFACTS_DIR:-$UI_DIR/test-artifacts}"
export CHROMIUM_PATH="${CHROMIUM_PATH:-/usr/bin/chromium}"
mkdir -p "$UI_ARTIFACTS_DIR"

# The framework-free logic is compiled on its own so node's test runner can load it.
rm -rf tests/.build
if ! npx --no-install tsc -p tests/tsconfig.unit.json; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo '{"type":"module"}' > tests/.build/package.json

TAP_FILE="$(mktemp)"
trap 'rm -f "$TAP_FILE"' EXIT

node --test \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$TAP_FILE" \
  tests/unit/*.test.mjs tests/browser/*.test.mjs </dev/null
STATUS=$?

PASSED="$(grep -E '^# pass [0-9]+' "$TAP_FILE" | tail -1 | awk '{print $3}')"
FAILED="$(grep -E '^# fail [0-9]+' "$TAP_FILE" | tail -1 | awk '{print $3}')"
CANCELLED="$(grep -E '^# cancelled [0-9]+' "$TAP_FILE" | tail -1 | awk '{print $3}')"
PASSED="${PASSED:-0}"
FAILED=$(( ${FAILED:-0} + ${CANCELLED:-0} ))
if [ "$STATUS" -ne 0 ] && [ "$FAILED" -eq 0 ]; then
  FAILED=1
fi
if [ "$PASSED" -eq 0 ] && [ "$FAILED" -eq 0 ]; then
  FAILED=1
fi

echo "Screenshots: $UI_ARTIFACTS_DIR"
echo "$PASSED passed, $FAILED failed"
[ "$STATUS" -eq 0 ] && [ "$FAILED" -eq 0 ]
