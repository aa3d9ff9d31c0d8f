#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
LD_LIBRARY_PATH="build/readers/scripted/both:build/client" build/tools/demo/tessera-session-demo build
