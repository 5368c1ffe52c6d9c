#!/usr/bin/env bash
# Registers the application with the desktop for the current user: a .desktop entry that handles
# links of the verandelmervid scheme, and the icon. Called by `make run` with the executable path.
set -euo pipefail

exe=${1:?usage: install-desktop.sh <absolute path of the executable>}
exe=$(readlink -m "$exe")
root=$(cd "$(dirname "$0")/.." && pwd)
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
apps="$data_home/applications"
icons="$data_home/icons/hicolor"
mkdir -p "$apps" "$icons/32x32/apps" "$icons/128x128/apps"

# The Exec key's program: written as it is when it holds no reserved character, else quoted
# (inside double quotes escape " ` $ \\); then the desktop-entry string escape doubles every
# backslash, and a literal % is written %%. Quoting a plain path would break launchers that take
# the program as the first word (the generic xdg-open).
case "$exe" in *$'\n'* | *$'\r'*) echo "install-desktop.sh: the path holds a line break" >&2; exit 1 ;; esac
reserved='[][[:space:]"'"'"'\\><~|&;$*?#()`=]'
if [[ "$exe" =~ $reserved ]]; then
  program="\"$(printf '%s' "$exe" | sed -e 's/[\\"`$]/\\&/g')\""
  echo "Note: $exe needs quoting in the desktop entry; links open under desktops whose launcher reads" \
    "quotes (GNOME, KDE, Xfce), not through the generic xdg-open. A path without blanks avoids this." >&2
else
  program=$exe
fi
program=$(printf '%s' "$program" | sed -e 's/\\/\\\\/g' -e 's/%/%%/g')
entry="$apps/orvantis-screen.desktop"
tmp=$(mktemp "$apps/.orvantis-screen.XXXXXX")
sed -e "s|@EXEC@|$(printf '%s' "$program" | sed -e 's/[|&\\]/\\&/g')|" "$root/config/orvantis-screen.desktop.in" >"$tmp"
chmod 644 "$tmp"
mv -f "$tmp" "$entry"

install -m 644 "$root/config/icons/32x32.png" "$icons/32x32/apps/orvantis-screen.png"
install -m 644 "$root/config/icons/128x128.png" "$icons/128x128/apps/orvantis-screen.png"

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default orvantis-screen.desktop x-scheme-handler/verandelmervid >/dev/null 2>&1 || true
else
  # Without xdg-mime, record the handler in the user's list of default applications.
  list="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
  mkdir -p "$(dirname "$list")"
  touch "$list"
  if ! grep -q '^x-scheme-handler/verandelmervid=' "$list"; then
    if grep -q '^\[Default Applications\]' "$list"; then
      sed -i '/^\[Default Applications\]/a x-scheme-handler/verandelmervid=orvantis-screen.desktop' "$list"
    else
      printf '[Default Applications]\nx-scheme-handler/verandelmervid=orvantis-screen.desktop\n' >>"$list"
    fi
  fi
fi
echo "Installed $entry"
