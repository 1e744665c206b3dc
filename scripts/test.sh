#!/usr/bin/env bash
# Runs the whole test suite from a fresh clone: installs the Debian packages
# the build needs, configures build/ (warnings are errors), builds everything
# and runs every test.
# MORVANE_BUILD_DIR picks another build directory (default build/).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MORVANE_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DMORVANE_WERROR=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
