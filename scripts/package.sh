#!/usr/bin/env bash
# Builds the Debian packages (tavlo, libtavlo<major>, libtavlo-dev) with CPack from BUILD_DIR
# (default build; configured here when it is not yet) and prints their paths.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  bash scripts/setup.sh
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVLO_WERROR=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target tavlo_exe tavlo_shared tavlo_package_docs >/dev/null
rm -f "$BUILD_DIR"/*.deb
(cd "$BUILD_DIR" && cpack -G DEB >cpack.log 2>&1) || { cat "$BUILD_DIR/cpack.log"; exit 1; }
ls "$PWD/$BUILD_DIR"/*.deb
