#!/usr/bin/env bash
# Builds the example host applications (examples/: HostApp.cc, MinimalHost.cc) against an
# installed libtavlo, once through pkg-config and once through find_package(tavlo), and runs the
# minimal host's --check of each build (the library loads, its symbols resolve, it answers).
#   scripts/check-host-build.sh [PREFIX] [WORK_DIR]
# PREFIX: where libtavlo is installed (default /usr, the Debian packages). WORK_DIR: scratch
# directory for the two builds (default: a temporary one, removed afterwards).
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX="${1:-/usr}"
WORK="${2:-}"
if [ -z "$WORK" ]; then
  WORK="$(mktemp -d)"
  trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK"
examples="$PWD/examples"

# pkg-config: the .pc file alone names everything a host needs.
pc_dirs=""
for d in "$PREFIX"/lib/pkgconfig "$PREFIX"/lib/*/pkgconfig "$PREFIX"/share/pkgconfig; do
  [ -d "$d" ] && pc_dirs="$pc_dirs${pc_dirs:+:}$d"
done
export PKG_CONFIG_PATH="$pc_dirs${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
libdir="$(pkg-config --variable=libdir tavlo)"
for example in HostApp MinimalHost; do
  # shellcheck disable=SC2046
  c++ -std=c++17 -Wall -Wextra -Werror -o "$WORK/$example-pkgconfig" "$examples/$example.cc" \
    $(pkg-config --cflags --libs tavlo) -pthread
done
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$WORK/MinimalHost-pkgconfig" --check
echo "host build: pkg-config tavlo $(pkg-config --modversion tavlo): OK"

# find_package(tavlo) -> tavlo::tavlo.
cmake -S "$examples" -B "$WORK/host-cmake" -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
  >"$WORK/cmake.log" || { cat "$WORK/cmake.log"; exit 1; }
cmake --build "$WORK/host-cmake" >"$WORK/build.log" || { cat "$WORK/build.log"; exit 1; }
"$WORK/host-cmake/tavlo_minimal_host" --check
echo "host build: find_package(tavlo): OK"
