#!/usr/bin/env bash
# vox-tui's ways out and its secrets, in a tmux pane against real nodes:
# after /quit, Ctrl+C, C-d on an empty line, Ctrl+Z and the node's death
# the pane's terminal has its line editing and echo back, and fg brings the
# client back with its prompt; a sealed node is entered with
# VOX_PASSWORD and no flag, and the process list shows no password; an
# account exported on one node is imported on a fresh one with "/import
# @file password", and the password never shows in the pane.
#
# usage: vox_tui_exits.sh TUI NODE RELAY AGENT
set -u -o pipefail
[[ $# -eq 4 ]] || { echo "usage: $0 TUI NODE RELAY AGENT" >&2; exit 2; }
tui=$1 node_program=$2 agent_program=$4
command -v jq >/dev/null || { echo "vox_tui_exits: jq is needed (scripts/setup.sh installs it)" >&2; exit 1; }
source "$(dirname "$0")/lib/common.sh"
source "$(dirname "$0")/lib/nodes.sh"
source "$(dirname "$0")/lib/tmux.sh"
e2e_init vox_tui_exits 240 30
mkdir -p "$root/home"

lock=e2e-exits-lock
copy_password=копия-пароль-7
start_node "$node_program" a
tmux_start p

prompt_last() { [ "$(pane_last "$1")" == "${2:->}" ]; }
exits=0
# ended <how>: the client ended with status 0, and stty in the same pane
# shows canonical input and echo on again.
ended() {
  exits=$((exits + 1))
  wait_pane p "TUI-EXIT 0"
  check_terminal_sane p "STTY-$exits" "$1"
  send_line p "clear"
}

# ---- /quit
run_tui p "$tui" a -password "$lock"
wait_for "the prompt" prompt_last p
send_line p "/profile Анна"
wait_pane p "профиль: {"
send_line p "/quit"
ended "/quit"

# ---- Ctrl+C, with a line half typed
run_tui p "$tui" a
wait_for "the prompt" prompt_last p
tmx p send-keys -t main -l "начато"
wait_for "the typed part" prompt_last p "> начато"
send_keys p C-c
ended "Ctrl+C"

# ---- C-d: ignored on a typed line, the end on an empty one
run_tui p "$tui" a
wait_for "the prompt" prompt_last p
tmx p send-keys -t main -l "x"
send_keys p C-d
wait_for "x still typed after C-d" prompt_last p "> x"
send_keys p C-u C-d
ended "C-d on an empty line"

# ---- Ctrl+Z: the shell gets its terminal as it was; fg brings raw input
# and the prompt with the half-typed line back. Started alone (not in a list
# with echo, which the shell would run on at the stop).
send_line p "$(printf '%q' "$tui") -facade ${facade[a]} -identity $root/a/tui.json"
wait_for "the prompt" prompt_last p
tmx p send-keys -t main -l "до"
wait_for "the typed part" prompt_last p "> до"
send_keys p C-z
stopped() { pane_text p | grep -q 'Stopped'; }
wait_for "the job stopped" stopped
check_terminal_sane p STTY-STOP "Ctrl+Z"
send_line p "fg"
wait_for "the prompt again after fg" prompt_last p "> до"
tmx p send-keys -t main -l "ма"
wait_for "one echo of what is typed after fg" prompt_last p "> дома"
send_keys p C-u
send_line p "/quit"
wait_for "the shell's prompt" prompt_last p '$'
send_line p "echo TUI-EXIT \$?"
ended "Ctrl+Z and fg"

# ---- the account file, through the agent
bridge_do "$agent_program" a "$lock" '{"do":"profile.get","tag":1}'
did=$(jq -r '.result.self.id' <<<"$OUT")
check "Anna's DID: $OUT" [ "${did#did:vox:}" != "$did" ]
bridge_do "$agent_program" a "$lock" \
  "$(jq -nc --arg p "$copy_password" --arg d "$did" '{do: "account.export", tag: 1, password: $p, avatar: $d}')"
check "the export: $(cut -c1-200 <<<"$OUT")" answered_ok
jq -r '.result.file' <<<"$OUT" >"$root/account.json"

# ---- the node dies under the client
run_tui p "$tui" a
wait_for "the prompt" prompt_last p
stop_pid "${node_pid[a]}"
wait_pane p "[соединение закрыто]"
ended "the node's death"

# ---- a sealed node entered with VOX_PASSWORD and no flag
start_node "$node_program" a
check "the node came back sealed" grep -q 'узел в состоянии sealed' "$logs/a.node.out"
printf '%s' "$lock" >"$root/lock.txt"
send_line p "VOX_PASSWORD=\$(cat $root/lock.txt) $(printf '%q' "$tui") -facade ${facade[a]} -identity $root/a/second.json; echo TUI-EXIT \$?"
wait_for "the prompt" prompt_last p
send_line p "/me"
wait_pane p "  имя: Анна"
shell=$(tmx p display -p -t main '#{pane_pid}')
args=$(ps -o args= --ppid "$shell")
check "the running client is in the process list: $args" grep -q 'vox-tui' <<<"$args"
check "its arguments hold no password: $args" bash -c '! grep -qF -- "$1" <<<"$2"' _ "$lock" "$args"
send_line p "/quit"
ended "the sealed node's session"

# ---- the import on a fresh node: the password never on screen
start_node "$node_program" d
never_shown() { ! pane_text p all | grep -qF -- "$copy_password"; }
run_tui p "$tui" d -password "$lock-d"
wait_for "the prompt" prompt_last p
tmx p send-keys -t main -l "/import @$root/account.json $copy_password"
stars=$(printf '%*s' "${#copy_password}" '' | tr ' ' '*')
wait_for "the password typed as stars" prompt_last p "> /import @$root/account.json $stars"
check "the typed password is not shown" never_shown
send_keys p Enter
imported() { pane_text p all | grep -q '^учётка ввезена: map\['; }
wait_for "the import" imported
check "the password was never shown" never_shown
imported_as() { pane_joined p | grep '^учётка ввезена: ' | grep -qF "$did"; }
check "the import names the account: $(pane_joined p | grep 'учётка ввезена')" imported_as
send_line p "/quit"
ended "the import"
