#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs them on their seed corpora under
# fuzz/corpus/<target>/. FUZZ_SECONDS (default 360) is the budget of the whole run, shared
# equally by the targets (at least 10 s each), so adding a target doesn't lengthen CI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build-fuzz}"
TOTAL_SECONDS="${FUZZ_SECONDS:-360}"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVLO_BUILD_FUZZ=ON \
  -DTAVLO_BUILD_TESTS=OFF -DTAVLO_BUILD_BENCH=OFF -DTAVLO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
shopt -s nullglob
sources=(fuzz/*_fuzz.cc)
[ ${#sources[@]} -gt 0 ] || exit 0
SECONDS_EACH=$(( TOTAL_SECONDS / ${#sources[@]} ))
[ "$SECONDS_EACH" -ge 10 ] || SECONDS_EACH=10
for src in "${sources[@]}"; do
  name="$(basename "$src" .cc)"
  work="$BUILD_DIR/corpus-$name"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${SECONDS_EACH}s"
  # The targets' own output is closed (the association and account readers print every rejected
  # answer, hundreds of MB a run); libFuzzer's progress and any crash report still show.
  "$BUILD_DIR/fuzz/$name" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -close_fd_mask=3 \
    "$work" "${seeds[@]}"
done
