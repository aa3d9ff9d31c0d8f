#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build (both editions, all tests), the
# format and lint checks of the library, a clang build of it, the sanitizer builds, and the
# 32-bit Windows build with its export check, its packages (build-mingw/dist) and its tests
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

echo "== Linux build and tests =="
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

echo "== clang-format and clang-tidy of the library =="
scripts/tidy.sh build

echo "== The library built with clang =="
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs" --target Tessera_Dozadu1_issuing Tessera_Dozadu1_token

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

echo "== ThreadSanitizer: threads on their own cards =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target lifecycle_tests Tessera_Dozadu1_issuing \
  Tessera_Dozadu1_token Tessera_Client tessera-card tessera_virtual OrrinUsbToken_virtual
ctest --preset tsan -R '^lifecycle_handles$'

echo "== 32-bit Windows build, packages, and tests under Wine =="
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs" --target windows_test_folders dist
scripts/check-exports.sh build-mingw
scripts/test-windows.sh build-mingw build
