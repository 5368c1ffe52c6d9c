#!/usr/bin/env bash
# Checks the C++ sources against .clang-format without touching them (exit status 1 and the
# differences on standard error when a file is not formatted); with --fix, formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "format-check: $CLANG_FORMAT is not installed (Debian: apt-get install clang-format)" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp')
if [ "${#files[@]}" -eq 0 ]; then
  echo "format-check: no sources found" >&2
  exit 2
fi

if [ "${1:-}" = "--fix" ]; then
  "$CLANG_FORMAT" -i "${files[@]}"
  exit 0
fi

# One process per batch of files; --Werror turns every difference into an error.
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$CLANG_FORMAT" --dry-run --Werror; then
  echo "format-check: some files differ from .clang-format; run 'make format'" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
