#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and
# fuzzing the library and its command needs. Safe to run again: apt-get skips what is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format-14
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  ffmpeg                 # the tests decode outputs with the command-line tool
  rapidjson-dev
  locales                # the locale test builds a decimal-comma locale
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium               # a test renders the command's SVG report in a real browser
  # the Python package: Debian's interpreter, its tests and Dask batches,
  # and pip installs without network (setuptools, wheel, venv)
  python3 python3-pytest python3-dask python3-distributed
  python3-setuptools python3-wheel python3-pip python3-venv
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
