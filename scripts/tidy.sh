#!/usr/bin/env bash
# The include direction, clang-format and clang-tidy over the library's own code: the folders
# that src/dozadu/layers.txt lists.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
echo "== include direction =="
scripts/check-includes.sh
mapfile -t dirs < <(grep -vE '^[[:space:]]*(#|$)' src/dozadu/layers.txt | sed 's|^|src/dozadu/|')
dirs+=(src/pkcs11)
files=$(git ls-files "${dirs[@]/%//*.cpp}" "${dirs[@]/%//*.h}" include)
echo "== clang-format =="
clang-format --dry-run --Werror $files
echo "== clang-tidy =="
sources=$(git ls-files "${dirs[@]/%//*.cpp}" | grep -v platform_win32)
status=0
# One clang-tidy per core, one file each, the largest first so that no long file starts last
# while the other cores have finished: the files are independent.
output=$(ls -S $sources | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>&1) ||
  status=$?
echo "$output" | grep -vE "^[0-9]+ warnings? generated" || true
if [ $status -ne 0 ]; then
  echo "clang-tidy: findings above"
  exit $status
fi
echo "clang-format and clang-tidy: clean"
