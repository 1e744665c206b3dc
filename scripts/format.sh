#!/usr/bin/env bash
# Formats the tracked C and C++ sources with the repository's .clang-format.
#   scripts/format.sh [FILE...]          rewrites the files (all tracked ones by default)
#   scripts/format.sh --check [FILE...]  changes nothing; fails and names each
#                                        place that differs (what CI runs)
# clang-format is pinned to one major version because versions disagree on
# details; CLANG_FORMAT names another binary.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
clang_format="${CLANG_FORMAT:-clang-format-14}"

mode=(-i)
check=0
if [ "${1:-}" = "--check" ]; then
  mode=(--dry-run --Werror)
  check=1
  shift
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
fi
if ! "$clang_format" "${mode[@]}" "${files[@]}"; then
  [ "$check" -eq 1 ] && echo "format: the files above differ from .clang-format; scripts/format.sh rewrites them" >&2
  exit 1
fi
