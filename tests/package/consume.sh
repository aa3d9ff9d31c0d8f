#!/usr/bin/env bash
# Uses an installed Tessera_Dozadu1 the way a Linux developer does, from nothing but what the
# installation put under its prefix:
#   - the layout: both editions side by side, their SONAME, and a RUNPATH relative to
#     $ORIGIN that finds the base and reader libraries in the private folder;
#   - the README's C example (between its readme-c markers), built against each edition with
#     pkg-config and with find_package(Tessera_Dozadu1 COMPONENTS <edition>), run on a fresh
#     virtual card with an environment that holds HOME and nothing else (no LD_LIBRARY_PATH, no
#     TESSERA_* variable): eight random bytes from the card, in hex;
#   - the installed tessera-tool finds both editions by itself.
#
#   consume.sh <README.md> <work folder> [prefix, default /usr]
#
# With a prefix other than /usr (an installation under DESTDIR, moved), pkg-config and CMake are
# pointed at it; the libraries must still find each other.
set -euo pipefail
readme=$1
work=$2
prefix=${3:-/usr}
cc=${CC:-cc}

fail() {
  echo "FAIL $*" >&2
  exit 1
}

# The README tests' block extractor: beside this script in the Debian root, in the checkout
# otherwise.
here=$(cd "$(dirname "$0")" && pwd)
if [ -f "$here/readme_blocks.sh" ]; then
  source "$here/readme_blocks.sh"
else
  source "$here/../readme/readme_blocks.sh"
fi

mkdir -p "$work"
block readme-c > "$work/app.c"
[ -s "$work/app.c" ] || fail "README: no readme-c block"

# The folders, from the pkg-config files themselves.
pcdir=$(find "$prefix/lib" -path '*/pkgconfig/tessera-dozadu1-issuing.pc' -printf '%h\n' | head -1)
[ -n "$pcdir" ] || fail "no tessera-dozadu1-issuing.pc under $prefix/lib"
libdir=$(dirname "$pcdir")
export PKG_CONFIG_PATH=$pcdir
pkg_config=(pkg-config)
if [ "$prefix" != "$(pkg-config --variable=prefix tessera-dozadu1-issuing)" ]; then
  # A moved installation (DESTDIR): every path of the .pc files derives from prefix.
  pkg_config=(pkg-config "--define-variable=prefix=$prefix")
fi
export CMAKE_PREFIX_PATH=$prefix

echo "== layout under $prefix"
for edition in issuing token; do
  lib=$libdir/tessera/$edition/libTessera_Dozadu1.so
  [ -e "$lib" ] || fail "$lib missing"
  soname=$(readelf -d "$lib" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')
  [[ "$soname" =~ ^libTessera_Dozadu1\.so\.[0-9]+$ ]] || fail "$lib: SONAME '$soname'"
  [ "$(readlink -f "$lib")" = "$(readlink -f "$libdir/tessera/$edition/$soname")" ] ||
    fail "$lib does not lead to $soname"
  runpath=$(readelf -d "$lib" | sed -nE 's/.*\(RUNPATH\).*\[(.*)\]/\1/p')
  [ "$runpath" = '$ORIGIN/..' ] || fail "$lib: RUNPATH '$runpath', not \$ORIGIN/.."
  echo "ok   tessera/$edition/libTessera_Dozadu1.so -> $soname, RUNPATH $runpath"
done
for private in libTessera_Client.so libtessera.so libOrrinUsbToken.so; do
  [ -f "$libdir/tessera/$private" ] || fail "$libdir/tessera/$private missing"
done
[ -f "$prefix/include/tessera-dozadu1/Tessera_Dozadu1.h" ] || fail "header missing"
[ -x "$prefix/bin/tessera-tool" ] && [ -x "$prefix/bin/tessera-card" ] || fail "tools missing"
echo "ok   base and reader libraries in tessera/, header, tools"

# A fresh home with one blank virtual card on COM1, made by the installed tessera-card.
home=$work/home
rm -rf "$home"
mkdir -p "$home"
clean_run() {
  env -i HOME="$home" "$@"
}
clean_run "$prefix/bin/tessera-card" new "$home/.local/share/tessera/cards/COM1.card" >/dev/null

expect_random() {
  local what=$1 output
  shift
  output=$(clean_run "$@") || fail "$what: exit status $? (output: $output)"
  [[ "$output" =~ ^[0-9A-F]{16}$ ]] || fail "$what: '$output' is not 8 random bytes in hex"
  echo "ok   $what: $output"
}

for edition in issuing token; do
  echo "== $edition edition"
  flags=$("${pkg_config[@]}" --cflags --libs "tessera-dozadu1-$edition")
  # shellcheck disable=SC2086
  "$cc" -std=c99 -Wall -Werror "$work/app.c" -o "$work/app-pkgconfig-$edition" $flags
  expect_random "pkg-config build ($flags)" "$work/app-pkgconfig-$edition"

  project=$work/cmake-$edition
  mkdir -p "$project"
  cp "$work/app.c" "$project/app.c"
  cat > "$project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(app C)
find_package(Tessera_Dozadu1 0.1 REQUIRED COMPONENTS $edition)
add_executable(app app.c)
target_link_libraries(app PRIVATE Tessera_Dozadu1::$edition)
CMAKE
  cmake -S "$project" -B "$project/build" >"$project/configure.log" 2>&1 ||
    { cat "$project/configure.log"; fail "find_package: configure failed"; }
  cmake --build "$project/build" >"$project/build.log" 2>&1 ||
    { cat "$project/build.log"; fail "find_package: build failed"; }
  expect_random "find_package build" "$project/build/app"
done

# A component that does not exist is refused.
bad=$work/cmake-bad
mkdir -p "$bad"
cat > "$bad/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(bad C)
find_package(Tessera_Dozadu1 REQUIRED COMPONENTS issueing)
CMAKE
if cmake -S "$bad" -B "$bad/build" >"$bad/configure.log" 2>&1; then
  fail "find_package accepted the component 'issueing'"
fi
grep -q "no component 'issueing'" "$bad/configure.log" || { cat "$bad/configure.log"; fail "unclear message"; }
echo "ok   find_package refuses an unknown component"

echo "== tessera-tool"
# Nothing else here offers the tool a library: it must find the installation's own editions.
for edition in issuing token; do
  output=$(clean_run "$prefix/bin/tessera-tool" --edition "$edition" --json identify) ||
    fail "tessera-tool --edition $edition identify: $output"
  echo "$output" | grep -q "\"edition\": \"$edition\"" ||
    fail "tessera-tool --edition $edition identify: $output"
  expect_random "tessera-tool --edition $edition random 8" \
    "$prefix/bin/tessera-tool" --edition "$edition" random 8
done
echo "== PKCS #11 module"
module=$libdir/pkcs11/libtessera-pkcs11.so
[ -f "$module" ] || fail "$module missing"
[ -f "$prefix/share/p11-kit/modules/tessera.module" ] || fail "p11-kit module file missing"
[ -f "$prefix/share/bash-completion/completions/tessera-tool" ] || fail "completion missing"
if command -v pkcs11-tool >/dev/null; then
  # The module finds the installation's edition from its own folder, with nothing in the
  # environment: a token shows in the slot of the virtual card.
  output=$(clean_run pkcs11-tool --module "$module" -L 2>&1) || fail "pkcs11-tool -L: $output"
  echo "$output" | grep -q "token state:\|token label" || fail "pkcs11-tool -L shows no token: $output"
  echo "ok   pkcs11-tool -L through the installed module"
else
  echo "ok   module and module file installed (no pkcs11-tool here to load it)"
fi
echo "installed Tessera_Dozadu1 under $prefix: all checks passed"
