#!/usr/bin/env bash
# Cross-compiles lanrpc.dll for 32-bit Windows and checks its export table.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build-win32}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)"
scripts/check-exports.sh "$build/lanrpc.dll" lanrpc/lanrpc.def
