#!/usr/bin/env bash
# Builds the hub's libraries and the example host application with ThreadSanitizer and runs the
# example's test: the host drives the hub from its own thread, so every facade call crosses
# threads. Any data race TSan reports fails the run (the example then exits non-zero).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! python3 -c 'import cryptography' 2>/dev/null && /usr/bin/python3 -c 'import cryptography' 2>/dev/null; then
  export PATH="/usr/bin:$PATH"
fi
BUILD_DIR="${BUILD_DIR:-build-tsan}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVLO_WERROR=ON -DTAVLO_SANITIZE_THREAD=ON \
  -DTAVLO_BUILD_TESTS=OFF -DTAVLO_BUILD_BENCH=OFF -DPython3_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target tavlo_host_example
TAVLO_EXAMPLE="$PWD/$BUILD_DIR/examples/tavlo_host_example" TAVLO_SOURCE_DIR="$PWD" \
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
  python3 tests/examples/example_host_test.py -v
TAVLO_EXAMPLE="$PWD/$BUILD_DIR/examples/tavlo_host_example" TAVLO_SOURCE_DIR="$PWD" \
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
  python3 tests/examples/example_wifi_test.py -v
