#!/usr/bin/env bash
# Installs what is missing, builds tessera-tool with the libraries it loads and tessera-card,
# and runs the demo of tessera-tool:
# a fresh virtual card is issued with a demo CA, then signs, verifies and checks its
# certificate.  Arguments go to the demo ("--keep" keeps its card and CA).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tessera-tool tessera-card
# The tool finds both editions, the reader libraries and the base library of its build itself.
build/tools/tessera-tool/tessera-tool demo "$@"
