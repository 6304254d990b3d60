#!/usr/bin/env bash
# Builds the hub and runs it in the foreground with logs on standard error until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target tavlo_exe
export TAVLO_LOG=stderr
exec "$BUILD_DIR/tavlo" "$@"
