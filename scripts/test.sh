#!/usr/bin/env bash
# Builds the hub and runs every test; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The simulators need python3 with the cryptography package; a python3 earlier on PATH (pyenv,
# a virtualenv) may lack it, Debian's has it once setup ran.
if ! python3 -c 'import cryptography' 2>/dev/null && /usr/bin/python3 -c 'import cryptography' 2>/dev/null; then
  export PATH="/usr/bin:$PATH"
fi
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVLO_WERROR=ON \
  -DPython3_EXECUTABLE="$(command -v python3)" ${CMAKE_EXTRA_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 600
