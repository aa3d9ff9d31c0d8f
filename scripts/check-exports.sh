#!/usr/bin/env bash
# Checks that each Windows DLL of the product exports exactly the names of its edition's .def
# file, undecorated, and nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-mingw}
status=0
for edition in issuing token; do
  dll="$build/$edition/Tessera_Dozadu1.dll"
  expected=$(grep -E '^    [A-Za-z_0-9]+$' "exports/$edition.def" | tr -d ' ' | sort)
  actual=$(i686-w64-mingw32-objdump -p "$dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -oE '[0-9]\] [^ ]+$' | cut -c4- | sort)
  if [ "$expected" != "$actual" ]; then
    echo "FAIL $dll: exports differ from exports/$edition.def"
    diff <(echo "$expected") <(echo "$actual") || true
    status=1
  elif echo "$actual" | grep -q '@'; then
    echo "FAIL $dll: decorated names"
    status=1
  else
    echo "ok   $dll: $(echo "$actual" | wc -l) exports, undecorated"
  fi
done
exit $status
