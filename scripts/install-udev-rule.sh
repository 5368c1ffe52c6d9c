#!/usr/bin/env bash
# Installs the udev rule that lets the logged-in user read the maker's hidraw devices (the one
# system change besides packages). Called by `make run` with the rule the build generated. Never
# fails the caller: where udev is not running (containers, CI) or root is not available, it says so
# and goes on; the application then runs without reading the devices.
set -uo pipefail

rule=${1:?usage: install-udev-rule.sh <generated rule file> [installed path]}
target=${2:-/etc/udev/rules.d/70-orvantis-screen.rules}
rules_dir=$(dirname "$target")

if [[ ! -f "$rule" ]]; then
  echo "udev rule: $rule not found (build first); skipped" >&2
  exit 0
fi
if ! grep -q '^SUBSYSTEM' "$rule"; then
  echo "udev rule: the maker's vendor ids are not set (APP_MAKER_VENDOR_ID_1/2); no rule installed"
  exit 0
fi
if [[ -f "$target" ]] && cmp -s "$rule" "$target"; then
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "udev rule: not root and no sudo; install it yourself: install -m 644 $rule $target" >&2
    exit 0
  fi
  # Ask for a password only when someone can type it.
  if [[ -t 0 ]]; then SUDO=(sudo); else SUDO=(sudo -n); fi
fi

if [[ ! -d "$rules_dir" ]] && ! "${SUDO[@]}" mkdir -p "$rules_dir" 2>/dev/null; then
  echo "udev rule: cannot create $rules_dir; skipped" >&2
  exit 0
fi
if ! "${SUDO[@]}" install -m 644 "$rule" "$target" 2>/dev/null; then
  echo "udev rule: could not write $target; install it yourself: sudo install -m 644 $rule $target" >&2
  exit 0
fi
echo "Installed $target"

# Apply it to devices already plugged in, where udev runs.
if [[ -S /run/udev/control ]] && command -v udevadm >/dev/null 2>&1; then
  "${SUDO[@]}" udevadm control --reload-rules 2>/dev/null || true
  "${SUDO[@]}" udevadm trigger --subsystem-match=hidraw --action=change 2>/dev/null || true
else
  echo "udev rule: udev is not running here; the rule applies once it runs"
fi
exit 0
