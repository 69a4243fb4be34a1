#!/usr/bin/env bash
# Builds everything and starts the simulated gateway, so the library (and,
# once it exists, the Quillet program) can be tried without hardware.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target gatewaysim
echo "The Quillet program comes in a later step; starting the simulated gateway."
exec build/gatewaysim "$@"
