#!/usr/bin/env bash
# Runs every test of the build made by scripts/setup.sh (C++ and the add-on's node suites).
set -euo pipefail
cd "$(dirname "$0")/.."
ctest --test-dir "${QV_BUILD_DIR:-build}" --output-on-failure --no-tests=error -j"$(nproc)" "$@"
