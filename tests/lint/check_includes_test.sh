#!/usr/bin/env bash
# The include check itself: it passes a tree whose includes point down the layers, and fails one
# whose lowest layer includes a higher one, and one with a folder that layers.txt does not list.
set -euo pipefail
check=$1/scripts/check-includes.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=$work/lib
mkdir -p "$lib/platform" "$lib/session"
printf '# lowest first\nplatform\nsession\n' >"$lib/layers.txt"
echo '#include "platform/p.h"' >"$lib/session/s.cpp"
echo '#include <cstdint>' >"$lib/platform/p.h"
"$check" "$lib" >/dev/null || { echo "a downward include was refused"; exit 1; }
echo '#include "session/s.h"' >"$lib/platform/p.cpp"
if "$check" "$lib" >/dev/null; then
  echo "an upward include was let through"
  exit 1
fi
rm "$lib/platform/p.cpp"
mkdir -p "$lib/stray"
if "$check" "$lib" >/dev/null; then
  echo "a folder missing from layers.txt was let through"
  exit 1
fi
echo "the include check refuses upward includes and unlisted folders"
