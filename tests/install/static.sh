#!/usr/bin/env bash
# The opt-in static library: this tree built with -DBUILD_SHARED_LIBS=OFF
# (the library and the command), then installed and used as consumers.sh
# uses every install.
# Environment: as consumers.sh.
set -euo pipefail

. "$SOURCE_DIR/tests/install/quietly.sh"

build="$(mktemp -d "$BUILD_DIR/static.XXXXXX")"
trap 'rm -rf "$build"' EXIT
quietly "$CMAKE" -S "$SOURCE_DIR" -B "$build" -G "$GENERATOR" -DCMAKE_C_COMPILER="$CC" \
  -DCMAKE_CXX_COMPILER="$CXX" -DBUILD_SHARED_LIBS=OFF -DMORVANE_BUILD_TESTS=OFF \
  -DMORVANE_BUILD_BENCH=OFF -DMORVANE_BUILD_CLI=ON
quietly "$CMAKE" --build "$build"
BUILD_DIR="$build" SANITIZE_FLAGS="" bash "$SOURCE_DIR/tests/install/consumers.sh"
