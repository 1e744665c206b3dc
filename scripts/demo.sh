#!/usr/bin/env bash
# One command from a fresh clone to a stabilised video:
#   scripts/demo.sh [VIDEO]
# Installs what the build needs, builds the project, makes a shaky sample
# clip when no VIDEO is given, stabilises it into out/, analyses the result
# again and prints the shakiness before and after.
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

# A member of the library's flat JSON documents (numbers, or paths the
# library generated, which need no unescaping).
json_member() {
  sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p"
}

echo "demo: analysing $input"
before_json="$("$cli" analyze "$input")"
before="$(json_member shakiness <<<"$before_json")"
transforms="$(json_member transforms_path <<<"$before_json")"

echo "demo: stabilising into $output"
"$cli" stabilize "$input" "$output" --transforms "$transforms" >"$out/$name-stabilized.json"

echo "demo: analysing the result"
after_json="$("$cli" analyze "$output")"
after="$(json_member shakiness <<<"$after_json")"

echo
echo "shakiness before: $before"
echo "shakiness after:  $after"
echo "stabilised video: $output"
