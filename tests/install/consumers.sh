#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the prefix elsewhere (so
# nothing may depend on where it was installed), then uses it as its users
# do: a C program built with pkg-config, a CMake project with find_package,
# and the installed command.
# Environment: CMAKE, BUILD_DIR, CC, CXX, GENERATOR, SOURCE_DIR, and
# SANITIZE_FLAGS when the build is instrumented.
set -euo pipefail

scratch="$(mktemp -d "$BUILD_DIR/consumers.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
flags=(${SANITIZE_FLAGS:-})
# An instrumented library needs its sanitizer's C++ runtime, which only the
# C++ driver links.
link_driver="$CC"
if [ ${#flags[@]} -gt 0 ]; then link_driver="$CXX"; fi

"$CMAKE" --install "$BUILD_DIR" --prefix "$scratch/staged" >/dev/null
mv "$scratch/staged" "$scratch/prefix"
prefix="$scratch/prefix"

echo "-- pkg-config"
export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name morvane.pc)")"
libdir="$(pkg-config --variable=libdir morvane)"
[ "$(cd "$libdir" && pwd -P)" = "$(cd "$(dirname "$(find "$prefix" -name 'libmorvane.so.1')")" && pwd -P)" ] \
  || { echo "libdir $libdir is not the moved prefix's" >&2; exit 1; }
"$CC" "${flags[@]}" -c "$SOURCE_DIR/tests/install/host.c" -o "$scratch/host.o" \
  $(pkg-config --cflags morvane)
"$link_driver" "${flags[@]}" "$scratch/host.o" -o "$scratch/host" \
  $(pkg-config --libs morvane) -Wl,-rpath,"$libdir"
"$scratch/host"

echo "-- find_package"
"$CMAKE" -S "$SOURCE_DIR/tests/install/cmake_consumer" -B "$scratch/consumer" -G "$GENERATOR" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >/dev/null
"$CMAKE" --build "$scratch/consumer" >/dev/null
"$scratch/consumer/consumer"

echo "-- installed command"
# No LD_LIBRARY_PATH: the command finds the library through its run path.
env -u LD_LIBRARY_PATH "$prefix/bin/morvane" version
