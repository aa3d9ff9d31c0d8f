#!/usr/bin/env bash
# clang-format and clang-tidy over the library's own code (the folders that make the product).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dirs=(exports session pin sign cert issue crypto platform)
files=$(git ls-files "${dirs[@]/%//*.cpp}" "${dirs[@]/%//*.h}" include)
echo "== clang-format =="
clang-format --dry-run --Werror $files
echo "== clang-tidy =="
sources=$(git ls-files "${dirs[@]/%//*.cpp}" | grep -v platform_win32)
clang-tidy -p "$build" --quiet $sources 2>&1 | grep -vE "^[0-9]+ warnings? generated" || true
# clang-tidy's exit status is what counts; run it again for the status without the noise.
clang-tidy -p "$build" --quiet $sources >/dev/null 2>&1
echo "clang-format and clang-tidy: clean"
