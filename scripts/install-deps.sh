#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12. Idempotent: when every package is
# already present it does nothing, so `make run` and `make test` can call it every time.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev
  libayatana-appindicator3-dev libboost1.81-dev nlohmann-json3-dev libhidapi-dev libudev-dev
  libplist-dev libicns-dev libpng-dev uuid-dev libx11-dev libxtst-dev libxi-dev libxrandr-dev
  libbrotli-dev libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format
  xvfb xauth xdotool imagemagick dbus iproute2 nftables chromium nodejs npm
  fonts-noto-cjk xdg-utils libglib2.0-bin stress-ng valgrind gdb
  barrier
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere than Debian (the machine image ships its own); accept any node/npm on PATH.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q -o DPkg::Lock::Timeout=600
  $SUDO apt-get install -y -q -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

# The interface's tool chain (Angular 21) needs Node.js 20 or later.
if [[ -f ui/package.json ]]; then
  node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if (( node_major < 20 )); then
    echo "Node.js 20 or later is needed to build the interface (found: $(node --version 2>/dev/null || echo none))" >&2
    exit 1
  fi
fi

# The interface's packages, once the interface exists (the same stamp as ui/scripts/build.sh, so
# the two never install twice).
if [[ -f ui/package-lock.json ]]; then
  stamp=ui/node_modules/.package-lock.sha256
  sum=$(sha256sum ui/package-lock.json | cut -d' ' -f1)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$sum" ]]; then
    (cd ui && npm ci --no-audit --no-fund --loglevel=error </dev/null) && echo "$sum" > "$stamp"
  fi
fi
