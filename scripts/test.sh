#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs the whole suite.
#   scripts/test.sh          optimised build (preset "default")
#   scripts/test.sh asan     the same suite under AddressSanitizer and UBSan
#   scripts/test.sh debug    a debug build
set -euo pipefail
preset="${1:-default}"
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
