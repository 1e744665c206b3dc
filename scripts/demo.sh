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
  # The sample comes from the ffmpeg command (which setup.sh installs), so
  # the demo needs no test tools: a build with -DMORVANE_BUILD_TESTS=OFF,
  # as the README's install makes, runs it too. A still picture seen by a
  # hand-held camera: the crop window shakes and turns a little each frame.
  input="$out/shaky-sample.mp4"
  if ! command -v ffmpeg >/dev/null; then
    echo "demo: the ffmpeg command is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
  echo "demo: making a shaky sample clip: $input"
  ffmpeg -nostdin -v error -y -f lavfi -i "mandelbrot=size=720x420" -frames:v 1 "$out/still.png"
  ffmpeg -nostdin -v error -y -loop 1 -framerate 30 -i "$out/still.png" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3" -t 3 \
    -filter:v "crop=640:360:40+9*sin(n*1.7)+4*sin(n*0.53):30+7*cos(n*1.3)+3*sin(n*0.71),rotate=0.01*sin(n*0.9),format=yuv420p" \
    -c:v libx264 -preset fast -c:a aac -ac 2 -shortest "$input"
  rm -f "$out/still.png"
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
