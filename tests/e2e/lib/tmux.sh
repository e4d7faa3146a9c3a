# A private tmux server per test (its own socket, no configuration), a fixed
# window, UTF-8, UTC and a shell in the pane, so a terminal client runs as a
# person meets it and the terminal's state can be read after it ends.
# Sourced after common.sh; the cleanup kills every server started here.
#
#   tmux_start <pane name> [columns] [rows]
#   resize_pane <pane> <columns> resizes and waits for the terminal to have it
#   send_line <pane> <text>     types the text and Enter
#   wait_pane <pane> <text>     polls capture-pane until the text shows
#   check_terminal_sane <pane> <mark> <after what>
#                               stty in the pane shows line editing and echo

declare -A tmux_sock=()
tmux_servers=()

tmx() { # tmx <pane> <tmux args...>
  local pane=$1
  shift
  tmux -L "${tmux_sock[$pane]}" -f /dev/null "$@"
}

tmux_start() {
  local pane=$1 cols=${2:-120} rows=${3:-40}
  command -v tmux >/dev/null || fail "tmux is needed (scripts/setup.sh installs it)"
  tmux_sock[$pane]="vox-e2e-$$-$pane"
  tmux -L "${tmux_sock[$pane]}" -f /dev/null new-session -d -s main -x "$cols" -y "$rows" \
    env -i PATH="$PATH" HOME="$root/home" LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC TERM=screen \
    PS1='$ ' bash --norc --noprofile -i ||
    fail "tmux server for $pane did not start"
  tmux_servers+=("${tmux_sock[$pane]}")
  tmx "$pane" set -g history-limit 5000
  tmx "$pane" set -g window-size manual
  wait_pane "$pane" '$ '
}

tmux_kill_all() {
  local s pid
  for s in "${tmux_servers[@]}"; do
    pid=$(tmux -L "$s" -f /dev/null display -p '#{pid}' 2>/dev/null)
    tmux -L "$s" -f /dev/null kill-server 2>/dev/null
    [[ -n $pid ]] && stop_pid "$pid"
  done
}

# The visible screen; with "all" the whole history too.
pane_text() { # pane_text <pane> [all]
  if [[ ${2:-} == all ]]; then
    tmx "$1" capture-pane -p -J -S - -t main
  else
    tmx "$1" capture-pane -p -J -t main
  fi
}
# The whole history with vox-tui's own wraps undone: a row indented as a
# continuation joins the row before it.
pane_joined() {
  pane_text "$1" all | awk 'NR > 1 && /^      / { buf = buf substr($0, 7); next }
    { if (NR > 1) print buf; buf = $0 } END { print buf }'
}
# tmux holds a resize back while an earlier one settles, so the window's
# size can be new while the pane's terminal (what a program reads on
# SIGWINCH) is still old; a program that wraps at the width it was told
# must not be fed before the terminal has its new size.
pane_columns_are() {
  local tty
  tty=$(tmx "$1" display -p -t main '#{pane_tty}') || return 1
  [[ "$(stty -F "$tty" size 2>/dev/null | cut -d' ' -f2)" == "$2" ]]
}
resize_pane() { # resize_pane <pane> <columns>
  tmx "$1" resize-window -t main -x "$2"
  wait_for "pane $1's terminal at $2 columns" pane_columns_are "$1" "$2"
}
pane_has() { pane_text "$1" | grep -qF -- "$2"; }
wait_pane() { wait_for "\"$2\" in pane $1" pane_has "$1" "$2"; }
send_line() {
  tmx "$1" send-keys -t main -l -- "$2"
  tmx "$1" send-keys -t main Enter
}
send_keys() { # send_keys <pane> <key names...>
  local pane=$1
  shift
  tmx "$pane" send-keys -t main "$@"
}
# The last non-empty line on screen.
pane_last() { pane_text "$1" | sed 's/[[:space:]]*$//; /^$/d' | tail -n 1; }

tmux_dump() {
  local s
  for s in "${!tmux_sock[@]}"; do
    echo "---- pane $s (history)" >&2
    pane_text "$s" all | tail -n 60 >&2
  done
}

# run_tui <pane> <program> <node name> [flags...]: starts the client from
# the pane's shell on that node's facade, with its identity under the node's
# directory; the shell prints "TUI-EXIT <status>" when it ends.
run_tui() {
  local pane=$1 program=$2 name=$3
  shift 3
  local args
  printf -v args ' %q' "$@"
  send_line "$pane" "$(printf '%q' "$program") -facade ${facade[$name]} -identity $root/$name/tui.json$args; echo TUI-EXIT \$?"
}

# stty's answer is awaited as its own line: the typed command carries the mark
# too and shows first, so waiting for the mark alone can read the screen
# before the answer is there.
check_terminal_sane() { # check_terminal_sane <pane> <mark> <after what>
  local pane=$1 mark=$2 what=$3
  send_line "$pane" "stty -a | tr ' ' '\\n' | grep -xE 'icanon|-icanon|echo|-echo' | sort | tr '\\n' ' '; echo $mark"
  wait_for "stty's answer ($mark) in pane $pane" bash -c \
    "tmux -L ${tmux_sock[$pane]} -f /dev/null capture-pane -p -J -t main | grep -qxE '[-a-z ]*$mark'"
  check "terminal restored after $what: $(pane_text "$pane" | grep -xE "[-a-z ]*$mark" | tail -n 1)" \
    bash -c "tmux -L ${tmux_sock[$pane]} -f /dev/null capture-pane -p -J -t main | grep -qx 'echo icanon $mark'"
}
