#!/usr/bin/env bash
# cmake --install of a build into a temporary folder (DESTDIR), then tests/package/consume.sh on
# that moved installation: the layout, the README's C example through pkg-config and
# find_package, run without LD_LIBRARY_PATH, and the installed tessera-tool.
#
#   install_tree.sh <build dir> <source dir>
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tessera-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

prefix=$(sed -nE 's/^CMAKE_INSTALL_PREFIX:PATH=(.*)/\1/p' "$build/CMakeCache.txt")
DESTDIR=$work/root cmake --install "$build" >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
echo "installed $(grep -c Installing "$work/install.log") files under DESTDIR$prefix"
"$source_dir/tests/package/consume.sh" "$source_dir/README.md" "$work/consume" "$work/root$prefix"
