# Sourced by the consumer scripts. Runs a step with its output kept back; a
# failure shows all of it.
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
