#!/usr/bin/env bash
# The public headers as applications compile them: each header alone and all together, as C89
# with -pedantic (compilers that predate C99 reject what it adds), as C99 and C11, and as C++,
# with the native gcc and the 32-bit MinGW gcc; warnings are errors.  Then c89_results.c, built
# as C89, runs and checks the result table's lookups.
#
#   check_headers.sh <source dir> <work dir>
# Without i686-w64-mingw32-gcc the MinGW half is left out (exit 77 when nothing else failed),
# unless CI=true, where a missing compiler fails.
set -euo pipefail
source_dir=$1
work=$2
include=$source_dir/include
here=$source_dir/tests/headers
rm -rf "$work"
mkdir -p "$work"

failures=0
headers=(Tessera_Dozadu1.h Tessera_Results.h tessera/callconv.h)
compilers=(gcc)
missing=""
if command -v i686-w64-mingw32-gcc >/dev/null; then
  compilers+=(i686-w64-mingw32-gcc)
else
  missing=i686-w64-mingw32-gcc
fi

# compile <compiler> <language flags> <source>: the header test units compile cleanly.
compile() {
  local cc=$1 flags=$2 source=$3 log
  log=$work/$(basename "$source").$cc.$(echo "$flags" | tr -c 'a-z0-9+' _).log
  # shellcheck disable=SC2086  # the flags are words
  if "$cc" $flags -pedantic -Wall -Wextra -Werror -I "$include" -c "$source" -o /dev/null \
    >"$log" 2>&1; then
    echo "ok   $cc $flags $(basename "$source")"
  else
    echo "FAIL $cc $flags $(basename "$source")"
    cat "$log"
    failures=$((failures + 1))
  fi
}

units=()
for header in "${headers[@]}"; do
  unit=$work/alone_$(echo "$header" | tr / _).c
  printf '#include "%s"\nint tessera_header_unit(void);\nint tessera_header_unit(void) { return 0; }\n' \
    "$header" >"$unit"
  units+=("$unit")
done
units+=("$here/c89_results.c")
for cc in "${compilers[@]}"; do
  cxx=${cc%gcc}g++
  for unit in "${units[@]}"; do
    for flags in "-std=c89" "-std=c99" "-std=c11"; do
      compile "$cc" "$flags" "$unit"
    done
    if command -v "$cxx" >/dev/null; then
      cp "$unit" "$unit.cpp"
      compile "$cxx" "-std=c++98" "$unit.cpp"
      compile "$cxx" "-std=c++20" "$unit.cpp"
    fi
  done
done

if gcc -std=c89 -pedantic -Wall -Wextra -Werror -I "$include" "$here/c89_results.c" \
  -o "$work/c89_results" && output=$("$work/c89_results") && [ "$output" = ok ]; then
  echo "ok   c89_results: the lookups of a C89 program"
else
  echo "FAIL c89_results: ${output:-did not build}"
  failures=$((failures + 1))
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures header checks failed"
  exit 1
fi
if [ -n "$missing" ]; then
  echo "no $missing: the MinGW half was left out"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
echo "all header checks passed"
