#!/usr/bin/env bash
# Builds morvane inside another project from a copy of the tree, as
# add_subdirectory brings it in (here as a static library, linked into the
# host) and as FetchContent does from an archive (the shared library), then
# runs the host. Only the library is built: the embedding project gets no
# tests, benchmarks or command of ours.
# Environment: CMAKE, BUILD_DIR, CC, CXX, GENERATOR, SOURCE_DIR.
set -euo pipefail

. "$SOURCE_DIR/tests/install/quietly.sh"

scratch="$(mktemp -d "$BUILD_DIR/embedded.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# The tree as an archive of it holds it: no build directories, no git.
mkdir "$scratch/morvane-copy"
tar -C "$SOURCE_DIR" --exclude='./build*' --exclude=./.git --exclude='*/__pycache__' -cf - . |
  tar -C "$scratch/morvane-copy" -xf -
tar -C "$scratch" -czf "$scratch/morvane.tar.gz" morvane-copy

configure() {
  quietly "$CMAKE" -S "$SOURCE_DIR/tests/install/embedded" -B "$1" -G "$GENERATOR" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" --no-warn-unused-cli "${@:2}"
}
# No test, benchmark or command targets: the embedding project asked for none.
only_the_library() {
  if "$CMAKE" --build "$1" --target help | grep -E '^(test_|morvane_cli|morvane_bench)'; then
    echo "the embedded build has targets of its own beyond the library" >&2
    exit 1
  fi
}

echo "-- add_subdirectory, static"
configure "$scratch/sub" -DMORVANE_EMBED=subdirectory -DMORVANE_TREE="$scratch/morvane-copy" \
  -DBUILD_SHARED_LIBS=OFF
only_the_library "$scratch/sub"
quietly "$CMAKE" --build "$scratch/sub" --target host
loaded="$(libraries_of "$scratch/sub/host")" || exit 1
if grep -q libmorvane <<<"$loaded"; then
  echo "the host links libmorvane dynamically; ldd lists:"$'\n'"$loaded" >&2
  exit 1
fi
"$scratch/sub/host"

echo "-- FetchContent, shared"
configure "$scratch/fetch" -DMORVANE_EMBED=fetch -DMORVANE_ARCHIVE="$scratch/morvane.tar.gz"
only_the_library "$scratch/fetch"
quietly "$CMAKE" --build "$scratch/fetch" --target host
loaded="$(libraries_of "$scratch/fetch/host")" || exit 1
grep -q 'libmorvane\.so\.1 => ' <<<"$loaded" ||
  { echo "the host does not load libmorvane.so.1; ldd lists:"$'\n'"$loaded" >&2; exit 1; }
"$scratch/fetch/host"
