#!/usr/bin/env bash
# vox-tui -plain over a pipe, as another program reads it: against a real
# vox-dozaz it prints no help, prompt or echo; a profile and a new chat print
# the profile and the chat's lines, each once; the end of input ends it with
# status 0.
#
# usage: vox_tui_plain.sh TUI NODE
set -u -o pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 TUI NODE" >&2; exit 2; }
tui_program=$1 node_program=$2
source "$(dirname "$0")/lib/common.sh"
source "$(dirname "$0")/lib/nodes.sh"
e2e_init vox_tui_plain 90 30

start_node "$node_program" a

# The client's input stays open on a fifo until the test closes it.
mkfifo "$root/in"
VOX_PASSWORD=e2e-plain-lock "$tui_program" -plain -facade "${facade[a]}" \
  -identity "$root/a/tui.json" <"$root/in" >"$logs/tui.out" 2>"$logs/tui.err" &
tui_pid=$!
e2e_track "$tui_pid"
exec 3>"$root/in"

shows() { grep -qxF -- "$1" "$logs/tui.out"; }
count() { grep -cxF -- "$1" "$logs/tui.out"; }

printf '%s\n' "/profile Анна" >&3
wait_for "the profile line" grep -q '^профиль: {.*"name":"Анна"' "$logs/tui.out"
printf '%s\n' "/create Тест" >&3
wait_for "the chat's creation line" shows "  -- чат создан: Тест --"
printf '%s\n' "первое сообщение" >&3
wait_for "the sent line" grep -q '^  Анна: первое сообщение' "$logs/tui.out"
printf '%s\n' "второе" >&3
wait_for "the second line" grep -q '^  Анна: второе' "$logs/tui.out"

exec 3>&-
for _ in $(seq 100); do alive "$tui_pid" || break; sleep 0.1; done
check "the client ended at the end of its input" bash -c "! kill -0 $tui_pid 2>/dev/null"
wait "$tui_pid"
status=$?
check "status 0 at the end of input (got $status)" [ "$status" -eq 0 ]

out=$(cat "$logs/tui.out")
check "no help, prompt or echo: $out" bash -c '! grep -qE "^(vox-tui — команды|> )|Анна$" "$1"' _ "$logs/tui.out"
check "the creation line once: $out" [ "$(count "  -- чат создан: Тест --")" -eq 1 ]
check "the first message once: $out" [ "$(grep -c '^  Анна: первое сообщение' "$logs/tui.out")" -eq 1 ]
check "nothing on standard error" [ ! -s "$logs/tui.err" ]
