#!/usr/bin/env bash
# Builds every preset and runs every test: natively on the simulated
# machine, then the fuzz targets for a bounded time each (clang, libFuzzer,
# sanitizers), then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset linux
cmake --build --preset linux
ctest --preset linux

cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz

cmake --preset windows
cmake --build --preset windows
ctest --preset windows
