#!/usr/bin/env bash
# Builds the web interface into ui/dist/browser (what the shell embeds).
# Installs the dependencies with `npm ci` when node_modules is missing or package-lock.json changed.
# UI_TRANSLATION_SERVER (optional): base address of the translation server; empty by default, in
# which case the interface never downloads translations.
# Nothing is rebuilt when the sources, the build settings and the installed packages are the ones
# of the last build (a stamp beside dist/browser records them). `build.sh --check` only says
# whether a build is due: exit 0 when up to date, 1 otherwise.
set -euo pipefail

UI_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$UI_DIR"

export CI="${CI:-true}"
export NG_CLI_ANALYTICS=false
export NG_FORCE_TTY=false
export npm_config_fund=false
export npm_config_audit=false
export npm_config_update_notifier=false

DEFINE_ARGS=()
if [ -n "${UI_TRANSLATION_SERVER:-}" ]; then
  DEFINE_ARGS=(--define "ORVANTIS_TRANSLATION_SERVER=\"${UI_TRANSLATION_SERVER}\"")
fi
# The configurator's origin: APP_CONFIGURATOR_ORIGIN when set (make passes the same value to CMake),
# else the default of CMakeLists.txt, so the page and the WebSocket Origin check agree.
if [ -z "${APP_CONFIGURATOR_ORIGIN:-}" ]; then
  APP_CONFIGURATOR_ORIGIN="$(sed -n 's/^set(APP_CONFIGURATOR_ORIGIN "\([^"]*\)".*/\1/p' ../CMakeLists.txt 2>/dev/null | head -1)"
fi
if [ -n "${APP_CONFIGURATOR_ORIGIN:-}" ]; then
  if ! [[ "$APP_CONFIGURATOR_ORIGIN" =~ ^https?://[A-Za-z0-9.-]+(:[0-9]+)?$ ]]; then
    echo "ui: APP_CONFIGURATOR_ORIGIN must be scheme://host[:port], got '$APP_CONFIGURATOR_ORIGIN'" >&2
    exit 1
  fi
  DEFINE_ARGS+=(--define "ORVANTIS_CONFIGURATOR_ORIGIN=\"${APP_CONFIGURATOR_ORIGIN}\"")
fi

BUILD_STAMP="dist/.inputs.sha256"
inputs_sum() {
  {
    find src angular.json package.json package-lock.json tsconfig*.json -type f -print0 | LC_ALL=C sort -z |
      xargs -0 sha256sum
    echo "translation-server=${UI_TRANSLATION_SERVER:-}"
    echo "configurator-origin=${APP_CONFIGURATOR_ORIGIN:-}"
  } | sha256sum | cut -d' ' -f1
}
INPUTS_SUM="$(inputs_sum)"
up_to_date() {
  [ -f dist/browser/index.html ] && [ -f "$BUILD_STAMP" ] && [ "$(cat "$BUILD_STAMP")" = "$INPUTS_SUM" ]
}
if [ "${1:-}" = "--check" ]; then
  up_to_date
  exit
fi
if up_to_date; then
  echo "ui: up to date ($UI_DIR/dist/browser)"
  exit 0
fi

STAMP="node_modules/.package-lock.sha256"
LOCK_SUM="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -d node_modules ] || [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$LOCK_SUM" ]; then
  echo "ui: installing dependencies (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error </dev/null
  echo "$LOCK_SUM" > "$STAMP"
fi

rm -rf dist
echo "ui: building (production)"
npx --no-install ng build --configuration production "${DEFINE_ARGS[@]}" </dev/null

if [ ! -f dist/browser/index.html ]; then
  echo "ui: build produced no dist/browser/index.html" >&2
  exit 1
fi
echo "$INPUTS_SUM" > "$BUILD_STAMP"
echo "ui: built into $UI_DIR/dist/browser"
