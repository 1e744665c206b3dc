#!/usr/bin/env bash
# One command from a fresh clone to a stabilised video:
#   scripts/demo.sh [VIDEO]
# Installs what the build needs, builds the project, makes a shaky sample
# clip when no VIDEO is given, stabilises it into out/ with a report (an SVG
# plot and its numbers) beside it, and prints the shakiness before and after.
# MORVANE_BUILD_DIR picks another build directory (default build/).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MORVANE_BUILD_DIR:-$root/build}"
out="$root/out"

if [ $# -gt 1 ]; then
  echo "usage: scripts/demo.sh [VIDEO]" >&2
  exit 2
fi
if [ $# -eq 1 ] && [ ! -f "$1" ]; then
  echo "demo: no such file: $1" >&2
  exit 1
fi

"$root/scripts/setup.sh"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build"

cli="$build/tools/morvane"
mkdir -p "$out"

if [ $# -eq 1 ]; then
  input="$1"
else
  input="$out/shaky-sample.mp4"
  if [ ! -x "$build/tools/make_test_media" ]; then
    echo "demo: $build/tools/make_test_media is missing (configure with -DMORVANE_BUILD_TESTS=ON)" >&2
    exit 1
  fi
  echo "demo: making a shaky sample clip: $input"
  "$build/tools/make_test_media" "$input" --size 640x360 --frames 90 --fps 30 \
    --shake 6 --shake-angle 0.01 --audio 48000:2
fi

name="$(basename "$input")"
name="${name%.*}"
output="$out/$name-stabilized.mp4"
report="$out/$name-report"

# One run: the analysis, the render, and for the report an analysis of the
# result, whose shakiness before and after the command prints; -y replaces
# what an earlier demo left.
echo "demo: stabilising $input into $output"
"$cli" stabilize -y "$input" "$output" --report "$report.svg" --report "$report.json" \
  >"$out/$name-stabilized.json"
echo
echo "demo: the report is $report.svg (open it in a browser), its numbers $report.json"
