#!/usr/bin/env bash
# Mutated media through both passes, under AddressSanitizer and
# UndefinedBehaviorSanitizer: the generated test clips are cut short, have
# bits flipped, byte runs overwritten and their containers' size and count
# fields set to extremes, and each goes through an analysis and a
# stabilisation. Every failure must have a message of its own, and every
# output a job calls done must decode with `ffmpeg -map 0` and hold the
# sound its document names. Inputs that break a rule are kept in
# BUILD_DIR/mutated-media/run/problems/.
#   scripts/mutated_media.sh [BUILD_DIR]   (default build-asan; configured
#                                          as .ci/run does when missing)
# MORVANE_MUTATED_FILES sets the number of files (default 240, a couple of
# minutes on two cores), MORVANE_MUTATED_SEED the seed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-asan}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DMORVANE_WERROR=ON \
    -DMORVANE_SANITIZE=address,undefined -DMORVANE_BUILD_BENCH=OFF
fi
cmake --build "$build" --target mutated_media

work="$build/mutated-media"
rm -rf "$work"
mkdir -p "$work/tmp"
threads="$(nproc)"
[ "$threads" -gt 4 ] && threads=4
TMPDIR="$work/tmp" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$root/.ci/lsan.supp" \
  "$build/tests/mutated_media" "$work/run" --files "${MORVANE_MUTATED_FILES:-240}" \
  --seed "${MORVANE_MUTATED_SEED:-1}" --threads "$threads"
