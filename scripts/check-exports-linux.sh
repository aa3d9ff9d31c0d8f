#!/usr/bin/env bash
# Checks the Linux shared libraries of a build (default build) the way the dynamic linker and
# an application's linker see them:
#   - each edition of libTessera_Dozadu1.so and libTessera_Client.so defines exactly the names
#     of its .def file in its dynamic symbol table, and nothing else (no C++ runtime symbols);
#   - the reader libraries define exactly the entry points of src/readers/exports.map;
#   - each edition carries the SONAME libTessera_Dozadu1.so.<major>, <major> from the project's
#     version, and libTessera_Dozadu1.so, the name applications open, leads to it.
#
#   scripts/check-exports-linux.sh [build dir] [major version]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
major=${2:-$(sed -nE 's/^project\(Tessera_Dozadu1 VERSION ([0-9]+)\..*/\1/p' CMakeLists.txt)}
status=0

fail() {
  echo "FAIL $*"
  status=1
}

def_names() {
  grep -E '^    [A-Za-z_0-9]+$' "$1" | tr -d ' ' | sort
}

map_names() {
  sed -n '/global:/,/local:/p' "$1" | grep -oE '^ +[A-Za-z_0-9]+;' | tr -d ' ;' | sort
}

# Defined dynamic symbols, without the version nodes' own names.
defined() {
  nm -D --defined-only "$1" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u
}

# check_names <library> <expected names> <where the list comes from>
check_names() {
  local lib=$1 expected=$2 from=$3 actual
  if [ ! -f "$lib" ]; then
    fail "$lib: not built"
    return
  fi
  actual=$(defined "$lib")
  if [ "$expected" != "$actual" ]; then
    fail "$lib: dynamic symbols differ from $from"
    diff <(echo "$expected") <(echo "$actual") | head -20 || true
  else
    echo "ok   $lib: $(echo "$actual" | wc -l) symbols, exactly those of $from"
  fi
}

soname() {
  readelf -d "$1" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p'
}

for edition in issuing token; do
  lib=$build/$edition/libTessera_Dozadu1.so
  check_names "$lib" "$(def_names "src/dozadu/exports/$edition.def")" "src/dozadu/exports/$edition.def"
  [ -f "$lib" ] || continue
  name=$(soname "$lib")
  if [ "$name" != "libTessera_Dozadu1.so.$major" ]; then
    fail "$lib: SONAME '$name', not libTessera_Dozadu1.so.$major"
  elif [ "$(readlink -f "$lib")" != "$(readlink -f "$build/$edition/$name")" ]; then
    fail "$lib: is not the file its SONAME $name names"
  else
    echo "ok   $lib: SONAME $name"
  fi
done
check_names "$build/client/libTessera_Client.so" "$(def_names src/client/Tessera_Client.def)" \
  src/client/Tessera_Client.def
for reader in tessera OrrinUsbToken; do
  if [ -d "$build/readers/virtual" ]; then
    check_names "$build/readers/virtual/lib$reader.so" "$(map_names src/readers/exports.map)" \
      src/readers/exports.map
  fi
done
exit $status
