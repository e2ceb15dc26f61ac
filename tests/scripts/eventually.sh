# Sourced by the scripts' tests: `eventually SECONDS COMMAND...` runs COMMAND every tenth of a
# second until it succeeds (status 0) or SECONDS have passed (status 1).
eventually() {
  local bound=$(($1 * 10)) i
  shift
  for ((i = 0; i < bound; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
