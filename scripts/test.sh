#!/usr/bin/env bash
# From a fresh clone: installs what is missing, configures, builds and runs
# the whole test suite.  BUILD_DIR and CMAKE_ARGS may be set to vary it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} ${CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure ${CTEST_ARGS:-}
