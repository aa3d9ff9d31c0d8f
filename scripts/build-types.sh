#!/usr/bin/env bash
# Builds the whole tree (libraries, tools, tests) in every build type with g++ and with clang,
# warnings fatal as always, each in build-types/<compiler>-<type>/, and prints a table of
# results and times.  Slow (eight full builds): not part of the ctest run.
#
#   scripts/build-types.sh [--compilers "gcc clang"] [--types "Debug RelWithDebInfo Release MinSizeRel"]
#                          [--test REGEX]   also run the ctest entries matching REGEX in each
#
# Uses ccache when it is installed.  Exit status 0 only when every build (and test) passed.
set -euo pipefail
cd "$(dirname "$0")/.."
compilers="gcc clang"
types="Debug RelWithDebInfo Release MinSizeRel"
test_regex=""
while [ $# -gt 0 ]; do
  case $1 in
    --compilers) compilers=$2; shift 2 ;;
    --types) types=$2; shift 2 ;;
    --test) test_regex=$2; shift 2 ;;
    *) echo "usage: $0 [--compilers LIST] [--types LIST] [--test REGEX]" >&2; exit 2 ;;
  esac
done

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
jobs=${JOBS:-2}
summary=()
status=0
all_started=$SECONDS
for compiler in $compilers; do
  case $compiler in
    gcc) cc=gcc cxx=g++ ;;
    clang) cc=clang cxx=clang++ ;;
    *) echo "unknown compiler $compiler" >&2; exit 2 ;;
  esac
  for type in $types; do
    dir=build-types/$compiler-$type
    log=$dir.log
    mkdir -p build-types
    started=$SECONDS
    result=ok
    echo "== $compiler $type -> $dir"
    if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_C_COMPILER=$cc \
        -DCMAKE_CXX_COMPILER=$cxx "${launcher[@]}" && cmake --build "$dir" -j"$jobs" -- -k 0; } \
        >"$log" 2>&1; then
      result="FAILED (see $log)"
      grep -E '^FAILED:|error:' "$log" | head -20 || true
    elif [ -n "$test_regex" ] && ! ctest --test-dir "$dir" -R "$test_regex" --output-on-failure \
        >>"$log" 2>&1; then
      result="tests FAILED (see $log)"
    fi
    [ "$result" = ok ] || status=1
    summary+=("$(printf '%-6s %-15s %-28s %5d s' "$compiler" "$type" "$result" $((SECONDS - started)))")
  done
done
echo
printf '%s\n' "${summary[@]}"
echo "all: $((SECONDS - all_started)) s"
exit $status
