#!/usr/bin/env bash
# Runs the walkthrough "Two people chatting on one machine" of README.md as
# written, so the README cannot drift from what works. The only changes:
# HOME is a scratch directory (so "~" lands there), the ports 7700-7702
# become free ones, "build" names the build directory given (the build
# script builds there too) and the scripts are run from the source tree.
#
# Each ```sh block of the section runs in order in this shell. A block whose
# first line is "# terminal N: ready when it prints "X"" (or "# terminal N
# again: …") runs in the background as terminal N, and the script waits for
# X in its output. Inside other blocks, "# terminal N stops" interrupts
# terminal N as Ctrl-C would and waits for it to end, and "# terminal N
# shows: TEXT" waits for TEXT in its output. Every command of a block must
# succeed, and every wait has a deadline (the README's own waits give up
# after a minute each); everything started is stopped at the end.
#
# usage: walkthrough.sh README BUILD_DIR
# VOX_WALKTHROUGH_SHOW=1 prints what every terminal and command printed.
set -u -o pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 README BUILD_DIR" >&2
  exit 2
fi
readme=$(readlink -f "$1") build=$(readlink -f "$2")
src=$(dirname "$readme")
export VOX_BUILD_DIR=$build
command -v jq >/dev/null || { echo "walkthrough: jq is needed (scripts/setup.sh installs it)" >&2; exit 1; }

readonly wait_limit=60
root=$(mktemp -d "${TMPDIR:-/tmp}/vox-walkthrough.XXXXXX")
logs=$root/logs
mkdir -p "$root/home" "$logs"
export HOME=$root/home
unset XDG_DATA_HOME XDG_CONFIG_HOME
# Background blocks get process groups of their own, so a stop reaches the
# program a block started and not only its shell.
set -m

declare -A term_pid=()
failed=0

stop_term() { # stop_term <n> <signal>: ends terminal n's process group
  local n=$1 sig=$2 pid=${term_pid[$1]:-}
  [[ -n $pid ]] || return 0
  kill "-$sig" -- "-$pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    kill -0 -- "-$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  unset "term_pid[$n]"
  return 0
}

cleanup() {
  set +m
  for n in "${!term_pid[@]}"; do stop_term "$n" TERM; done
  if ((failed)) || [[ -n ${VOX_WALKTHROUGH_SHOW:-} ]]; then
    for f in "$logs"/*; do
      [[ -f $f ]] && printf '== %s\n%s\n' "${f##*/}" "$(tail -n 40 "$f")" >&2
    done
  fi
  rm -rf "$root"
}
trap cleanup EXIT

fail() {
  echo "walkthrough: $*" >&2
  failed=1
  exit 1
}

# wait_text <n> <text>: until terminal n's output holds the text.
wait_text() {
  local deadline=$((SECONDS + wait_limit))
  while ((SECONDS < deadline)); do
    grep -qF -- "$2" "$logs/term$1.log" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "terminal $1 did not print \"$2\" within ${wait_limit}s"
}

free_port() {
  local p
  for ((i = 0; i < 200; i++)); do
    # Below the kernel's ephemeral range (32768 and up here), which other
    # tests' outgoing connections take their local ports from.
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      [[ " ${ports[*]:-} " == *" $p "* ]] || { echo "$p"; return; }
    fi
  done
  fail "no free port found"
}
ports=()
for old in 7700 7701 7702; do ports+=("$(free_port)"); done

# The section's blocks, each as one text with the substitutions made.
mapfile -d '' blocks < <(awk '
  /^## / { inside = ($0 == "## Two people chatting on one machine") }
  inside && /^```sh$/ { block = ""; inblock = 1; next }
  inside && inblock && /^```$/ { printf "%s%c", block, 0; inblock = 0; next }
  inside && inblock { block = block $0 "\n" }
' "$readme")
((${#blocks[@]} >= 5)) || fail "README.md has no walkthrough section with its blocks"

substitute() {
  sed -e "s#:7700\\b#:${ports[0]}#g" -e "s#:7701\\b#:${ports[1]}#g" \
    -e "s#:7702\\b#:${ports[2]}#g" -e "s#\\bbuild/#$build/#g" \
    -e "s#--install build #--install $build #g" -e "s#bash scripts/#bash $src/scripts/#g"
}

cd "$root" || exit 1
pending=""
run_pending() {
  [[ -n $pending ]] || return 0
  printf '$ %s' "$pending" >>"$logs/commands.log"
  # Every command of the block counts, not only its last: one that fails
  # (outside a condition) ends the walkthrough, its message in the log.
  # A foreground command that hangs is stopped by ctest's time limit.
  trap 'fail "failed (exit $?): $BASH_COMMAND"' ERR
  eval "$pending" >>"$logs/commands.log" 2>&1
  local rc=$?
  trap - ERR
  ((rc == 0)) || fail "failed (exit $rc): $pending"
  pending=""
}

for raw in "${blocks[@]}"; do
  block=$(substitute <<<"$raw")
  first=${block%%$'\n'*}
  if [[ $first =~ ^#\ terminal\ ([0-9]+)(\ again)?:\ ready\ when\ it\ prints\ \"(.*)\"$ ]]; then
    n=${BASH_REMATCH[1]} ready=${BASH_REMATCH[3]}
    [[ -z ${term_pid[$n]:-} ]] || fail "terminal $n is still running"
    : >"$logs/term$n.log"
    (eval "$block") >>"$logs/term$n.log" 2>&1 </dev/null &
    term_pid[$n]=$!
    wait_text "$n" "$ready"
    continue
  fi
  while IFS= read -r line; do
    if [[ $line =~ ^#\ terminal\ ([0-9]+)\ stops$ ]]; then
      run_pending
      stop_term "${BASH_REMATCH[1]}" INT
    elif [[ $line =~ ^#\ terminal\ ([0-9]+)\ shows:\ (.*)$ ]]; then
      run_pending
      wait_text "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    else
      pending+="$line"$'\n'
    fi
  done <<<"$block"
  run_pending
done

echo "walkthrough: ${#blocks[@]} blocks ran as written"
