#!/usr/bin/env bash
# Checks the Windows DLLs of a build (default build-mingw) the way the Windows loader and a
# linker see them:
#   - each DLL exports exactly the names of its .def file, undecorated, and nothing else;
#   - each DLL imports only what it should: the issuing edition Tessera_Client.dll and
#     tessera.dll at load time, the token edition only Tessera_Client.dll (it loads its reader
#     library at run time, by name); no DLL needs the compiler's runtime DLLs;
#   - the import libraries give callers Name@bytes (what a __stdcall declaration asks for) and
#     import the undecorated name.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-mingw}
objdump=i686-w64-mingw32-objdump
nm=i686-w64-mingw32-nm
status=0

fail() {
  echo "FAIL $*"
  status=1
}

def_names() {
  grep -E '^    [A-Za-z_0-9]+$' "$1" | tr -d ' ' | sort
}

exported() {
  $objdump -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    grep -oE '[0-9]\] [^ ]+$' | cut -c4- | sort
}

# "dll function" per imported function, DLL names in lower case.
imported() {
  $objdump -p "$1" | awk '
    /DLL Name:/ { dll = tolower($3); next }
    /^\s*$/ { dll = ""; next }
    dll != "" && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print dll, $3 }'
}

imported_dlls() {
  $objdump -p "$1" | awk '/DLL Name:/ { print tolower($3) }' | sort -u
}

# check_exports <dll> <def>
check_exports() {
  local dll=$1 def=$2 expected actual
  expected=$(def_names "$def")
  actual=$(exported "$dll")
  if [ "$expected" != "$actual" ]; then
    fail "$dll: exports differ from $def"
    diff <(echo "$expected") <(echo "$actual") || true
  elif echo "$actual" | grep -q '@'; then
    fail "$dll: decorated export names"
  else
    echo "ok   $dll: $(echo "$actual" | wc -l) exports, undecorated"
  fi
}

# check_imports <dll> <expected DLL names, lower case, space separated>
check_imports() {
  local dll=$1 expected actual
  expected=$(echo "$2" | tr ' ' '\n' | sort -u)
  actual=$(imported_dlls "$dll")
  if [ "$expected" != "$actual" ]; then
    fail "$dll: imports other DLLs than expected"
    diff <(echo "$expected") <(echo "$actual") || true
  else
    echo "ok   $dll: imports $(echo "$actual" | tr '\n' ' ')"
  fi
}

# check_imported_names <dll> <from dll> <def of the from dll>
check_imported_names() {
  local dll=$1 from=$2 def=$3 names unknown
  names=$(imported "$dll" | awk -v from="$from" '$1 == from { print $2 }' | sort)
  unknown=$(comm -23 <(echo "$names") <(def_names "$def"))
  if [ -z "$names" ]; then
    fail "$dll: imports nothing by name from $from"
  elif [ -n "$unknown" ]; then
    fail "$dll: imports from $from names it does not export: $unknown"
  else
    echo "ok   $dll: imports $(echo "$names" | wc -l) undecorated names from $from"
  fi
}

# check_import_library <import library> <def> [nm]: every name as _Name@bytes.
check_import_library() {
  local library=$1 def=$2 tool=${3:-$nm} name missing=""
  local symbols
  symbols=$($tool "$library" 2>/dev/null | awk '$2 == "T" { print $3 }')
  while read -r name; do
    if ! echo "$symbols" | grep -qE "^_${name}@[0-9]+\$"; then
      missing="$missing $name"
    fi
  done < <(def_names "$def")
  if [ -n "$missing" ]; then
    fail "$library: no __stdcall symbol for:$missing"
  else
    echo "ok   $library: Name@bytes for every export"
  fi
}

system="kernel32.dll msvcrt.dll"
reader_def=src/readers/exports.def
client_def=src/client/Tessera_Client.def
for edition in issuing token; do
  dll="$build/$edition/Tessera_Dozadu1.dll"
  def="src/dozadu/exports/$edition.def"
  check_exports "$dll" "$def"
  if [ "$edition" = issuing ]; then
    check_imports "$dll" "$system tessera_client.dll tessera.dll"
    check_imported_names "$dll" tessera.dll "$reader_def"
  else
    check_imports "$dll" "$system tessera_client.dll"
    if ! grep -qa 'OrrinUsbToken.dll' "$dll" || ! grep -qa 'tessera.dll' "$dll"; then
      fail "$dll: does not name OrrinUsbToken.dll and tessera.dll to load at run time"
    fi
  fi
  check_imported_names "$dll" tessera_client.dll "$client_def"
  check_import_library "$build/$edition/libTessera_Dozadu1.dll.a" "$def"
  if [ -f "$build/$edition/Tessera_Dozadu1.lib" ] && command -v llvm-nm >/dev/null; then
    check_import_library "$build/$edition/Tessera_Dozadu1.lib" "$def" llvm-nm
  fi
done

# The outside libraries, where this build makes them.
if [ -f "$build/client/Tessera_Client.dll" ]; then
  check_exports "$build/client/Tessera_Client.dll" "$client_def"
  check_imports "$build/client/Tessera_Client.dll" "$system libgcrypt-20.dll libksba-8.dll"
  check_import_library "$build/client/libTessera_Client.dll.a" "$client_def"
fi
for reader in tessera OrrinUsbToken; do
  dll="$build/readers/virtual/$reader.dll"
  if [ -f "$dll" ]; then
    check_exports "$dll" "$reader_def"
    check_imports "$dll" "$system advapi32.dll winscard.dll libgcrypt-20.dll"
  fi
done

# The PKCS #11 module: the functions of the function list, and libgcrypt besides the system.
if [ -f "$build/src/pkcs11/tessera-pkcs11.dll" ]; then
  check_exports "$build/src/pkcs11/tessera-pkcs11.dll" src/pkcs11/tessera-pkcs11.def
  check_imports "$build/src/pkcs11/tessera-pkcs11.dll" "$system libgcrypt-20.dll"
fi

# Nothing of the compiler's may be needed beside the DLLs.
for dll in $(find "$build" -maxdepth 3 -name '*.dll' -not -path '*/wintest/*' -not -path '*/dist/*'); do
  if imported_dlls "$dll" | grep -qE '^(libwinpthread|libstdc\+\+|libgcc)'; then
    fail "$dll: needs a compiler runtime DLL: $(imported_dlls "$dll" | grep -E '^lib(winpthread|stdc|gcc)' | tr '\n' ' ')"
  fi
done
exit $status
