#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the prefix elsewhere (so
# nothing may depend on where it was installed), then uses it as its users
# do: a C program built with pkg-config, a C++ and a C project with
# find_package, and the installed command. The install holds the shared
# library or, from a build with -DBUILD_SHARED_LIBS=OFF, the static one,
# which must end up inside each host.
# Environment: CMAKE, BUILD_DIR, CC, CXX, GENERATOR, SOURCE_DIR, and
# SANITIZE_FLAGS when the build is instrumented.
set -euo pipefail

. "$SOURCE_DIR/tests/install/quietly.sh"

scratch="$(mktemp -d "$BUILD_DIR/consumers.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
flags=(${SANITIZE_FLAGS:-})
# An instrumented library needs its sanitizer's C++ runtime, which only the
# C++ driver links.
link_driver="$CC"
if [ ${#flags[@]} -gt 0 ]; then link_driver="$CXX"; fi

quietly "$CMAKE" --install "$BUILD_DIR" --prefix "$scratch/staged"
mv "$scratch/staged" "$scratch/prefix"
prefix="$scratch/prefix"
static=0
if [ -n "$(find "$prefix" -name libmorvane.a)" ]; then static=1; fi
if [ $static -eq 1 ] && [ -n "$(find "$prefix" -name 'libmorvane.so*')" ]; then
  echo "a static install holds a shared library too" >&2
  exit 1
fi

# Whether the host carries the library (static) or loads it (shared).
check_host() {
  local loaded
  loaded="$(libraries_of "$1")" || exit 1
  if [ $static -eq 1 ]; then
    if grep -q libmorvane <<<"$loaded"; then
      echo "$1 loads libmorvane; ldd lists:"$'\n'"$loaded" >&2
      exit 1
    fi
  else
    grep -q 'libmorvane\.so\.1 => /' <<<"$loaded" ||
      { echo "$1 does not load libmorvane; ldd lists:"$'\n'"$loaded" >&2; exit 1; }
  fi
  "$1"
}

echo "-- pkg-config"
export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name morvane.pc)")"
libdir="$(pkg-config --variable=libdir morvane)"
library="$(find "$prefix" -name 'libmorvane.so.1' -o -name libmorvane.a)"
[ "$(cd "$libdir" && pwd -P)" = "$(cd "$(dirname "$library")" && pwd -P)" ] \
  || { echo "libdir $libdir is not the moved prefix's" >&2; exit 1; }
"$CC" "${flags[@]}" -c "$SOURCE_DIR/tests/install/host.c" -o "$scratch/host.o" \
  $(pkg-config --cflags morvane)
"$link_driver" "${flags[@]}" "$scratch/host.o" -o "$scratch/host" \
  $(pkg-config --libs morvane) -Wl,-rpath,"$libdir"
check_host "$scratch/host"

echo "-- find_package"
projects=(cmake_consumer c_consumer)
# The C project links with the C driver, which cannot bring an instrumented
# library's C++ sanitizer runtime.
if [ ${#flags[@]} -gt 0 ]; then projects=(cmake_consumer); fi
for project in "${projects[@]}"; do
  quietly "$CMAKE" -S "$SOURCE_DIR/tests/install/$project" -B "$scratch/$project" \
    -G "$GENERATOR" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_CXX_FLAGS="${flags[*]}" \
    -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" --no-warn-unused-cli
  quietly "$CMAKE" --build "$scratch/$project"
done
check_host "$scratch/cmake_consumer/consumer"
if [ -x "$scratch/c_consumer/c_consumer" ]; then check_host "$scratch/c_consumer/c_consumer"; fi

if [ $static -eq 1 ]; then
  echo "-- static archive symbols"
  "$CMAKE" -DNM="${NM:-nm}" -DLIBRARY="$library" -DSTATIC=ON \
    -P "$SOURCE_DIR/tests/api/check_exports.cmake"
fi

if [ -x "$prefix/bin/morvane" ]; then
  echo "-- installed command"
  # No LD_LIBRARY_PATH: the command finds the library through its run path.
  env -u LD_LIBRARY_PATH "$prefix/bin/morvane" version
fi
