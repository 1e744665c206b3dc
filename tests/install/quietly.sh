# Sourced by the consumer scripts. quietly runs a step with its output kept
# back (a failure shows all of it); libraries_of lists what a program loads.
quietly() {
  local log
  log="$(mktemp)"
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# The libraries the program loads, as ldd lists them; fails as ldd does.
# Read whole before a grep looks at it: under pipefail, a pipe from ldd into
# a grep that leaves at its first match fails when ldd is still writing.
libraries_of() {
  local listed
  listed="$(ldd "$1")" || { echo "ldd $1 failed" >&2; return 1; }
  printf '%s\n' "$listed"
}
