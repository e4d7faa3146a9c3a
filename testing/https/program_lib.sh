# Shared steps of the stand-in program tests, sourced after
# `set -euo pipefail`: a work folder removed on exit, the program started in
# the background, its first output line awaited, and a clean stop on
# SIGTERM checked. Every wait is bounded.
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts the command in the background: its output goes to $work/out, its
# errors to $work/err.
start_program() {
  "$@" >"$work/out" 2>"$work/err" &
  pid=$!
}

# Sets line to the first line the program wrote (5 s at most).
await_first_line() {
  line=""
  for _ in $(seq 100); do
    line="$(head -n 1 "$work/out" 2>/dev/null || true)"
    if [ -n "$line" ]; then return; fi
    kill -0 "$pid" 2>/dev/null || fail "exited early: $(cat "$work/err")"
    sleep 0.05
  done
}

# Sends SIGTERM and wants the program gone within 5 s with exit status 0.
stop_program() {
  kill -TERM "$pid"
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && fail "still running 5 s after SIGTERM"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || fail "exit status $status"
}
