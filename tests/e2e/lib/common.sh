# Shared helpers of the e2e scripts: a scratch directory, processes ended by
# pid when the script ends (with their logs printed on a failure), and waits
# that poll a condition under a deadline and the whole run's budget.
#
#   source "$(dirname "$0")/lib/common.sh"
#   e2e_init <name> [budget seconds] [wait seconds]
#   some_program >"$logs/x.out" 2>&1 & e2e_track $!
#   wait_for "what" <command...>
#
# A script may define on_cleanup (runs first at the end; it may set rc=1)
# and diagnostics (runs on a failure in place of the default log tails).
# VOX_E2E_KEEP=1 keeps the directory after a failure.

e2e_init() {
  e2e_name=$1
  budget=${2:-150}
  wait_limit=${3:-30}
  root=$(mktemp -d "${TMPDIR:-/tmp}/vox-$e2e_name.XXXXXX")
  logs=$root/logs
  mkdir -p "$logs"
  started=$SECONDS
  e2e_pids=()
  trap e2e_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Processes the cleanup ends, newest first.
e2e_track() { e2e_pids+=("$1"); }

alive() {
  local st
  st=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  st=${st##*) }
  [[ ${st:0:1} != Z ]]
}

# Ends a process of ours: TERM, then KILL when it lingers.
stop_pid() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 50); do
    alive "$pid" || break
    sleep 0.1
  done
  alive "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

e2e_default_diagnostics() {
  local f
  echo "---- where it stood: $root" >&2
  while IFS= read -r f; do
    echo "---- $f (tail)" >&2
    tail -n 40 "$f" | cut -c1-600 >&2
  done < <(find "$root" -type f \( -name '*.out' -o -name '*.err' -o -name '*.log' -o -name '*.txt' \) 2>/dev/null | sort)
}

e2e_cleanup() {
  rc=$?
  local i
  set +e
  trap - EXIT INT TERM
  declare -F on_cleanup >/dev/null && on_cleanup
  # Clients in tmux panes end with their servers, before the nodes.
  if [[ $rc -ne 0 ]] && declare -F tmux_dump >/dev/null; then tmux_dump; fi
  declare -F tmux_kill_all >/dev/null && tmux_kill_all
  for ((i = ${#e2e_pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${e2e_pids[i]}"
  done
  if [[ $rc -ne 0 ]]; then
    if declare -F diagnostics >/dev/null; then diagnostics; else e2e_default_diagnostics; fi
  else
    echo "$e2e_name: passed in $((SECONDS - started)) s" >&2
  fi
  [[ ${VOX_E2E_KEEP:-} == 1 && $rc -ne 0 ]] || rm -rf "$root"
  exit "$rc"
}

fail() {
  echo "$e2e_name: FAIL: $*" >&2
  exit 1
}

# Ends the script as skipped (ctest sees the SKIP line) with the reason.
skip() {
  echo "$e2e_name: SKIP: $*" >&2
  exit 0
}

check() { # check <description> <command...>
  local what=$1
  shift
  "$@" || fail "$what"
}

# wait_for <description> <command...>: polls the condition until it holds,
# for at most wait_limit seconds and never past the run's budget.
wait_for() {
  local what=$1 until=$((SECONDS + wait_limit))
  shift
  until "$@"; do
    ((SECONDS < until)) || fail "no $what within ${wait_limit}s"
    ((SECONDS - started < budget)) || fail "run over its ${budget}s budget waiting for $what"
    sleep 0.1
  done
}

# The URL that the relay or the site printed on its first line.
url_line() { # url_line <file> <prefix>
  grep -m1 "^$2 " "$1" 2>/dev/null | cut -d' ' -f2
}
