#!/usr/bin/env bash
# vox-chat's commands as a person meets them, in tmux panes against two
# real nodes that reach one stand-in relay: the profile made from the input
# line, a chat created and written to, the language, hints and an unknown
# command, an invite copied through the terminal's clipboard and joined on
# the second node with vox-tui, the unread badge and the read mark, pinning,
# and the full text.
#
# usage: vox_chat_cmd_two_nodes.sh CHAT TUI NODE RELAY AGENT
set -u -o pipefail
[[ $# -eq 5 ]] || { echo "usage: $0 CHAT TUI NODE RELAY AGENT" >&2; exit 2; }
chat_program=$1 tui=$2 node_program=$3 relay_program=$4 agent_program=$5
source "$(dirname "$0")/lib/common.sh"
source "$(dirname "$0")/lib/nodes.sh"
source "$(dirname "$0")/lib/tmux.sh"
e2e_init vox_chat_cmd_two_nodes 280 30
mkdir -p "$root/home"

declare -A lock=([a]="e2e-anna-lock" [b]="e2e-boris-lock")
start_relay "$relay_program"
start_node "$node_program" a
start_node "$node_program" b

tmux_start a 110 24
tmx a set -g set-clipboard on
send_line a "$(printf '%q' "$chat_program") -facade ${facade[a]} -identity $root/a/chat.json -password ${lock[a]}; echo CHAT-EXIT \$?"
status() { pane_text a | sed -n 24p | sed 's/[[:space:]]*$//'; }
status_is() { [ "$(status)" == "$1" ]; }
wait_status() { wait_for "the status \"$1\" (now \"$(status)\")" status_is "$1"; }

# ---- a node without a profile, then one made from the input line
wait_status "профиля нет — создай командой /profile Имя"
send_line a "/profile Анна"
anna_status() { status | grep -q '^Анна · did:vox:'; }
wait_for "Anna's profile in the status" anna_status
send_line a "/create Тест"
wait_status "открыт чат Тест"
wait_pane a "— чат создан: Тест"
send_line a "привет"
wait_pane a "Анна: привет"
send_line a "/lang ru"
wait_status "язык профиля: ru"
send_line a "/lang"
wait_status "язык не задан: /lang ru (тег BCP 47)"
send_line a "/xyz"
wait_status "неизвестная команда /xyz — /help покажет список"

# ---- the invite: asked to confirm, shown in the window, copied
send_line a "/invite"
invite_shown() { pane_has a "Приглашение" && pane_has a "c — скопировать"; }
for _ in $(seq 100); do
  invite_shown && break
  status_is "ключ чата уедет по ссылке: подтверди командой /invite confirm" && { send_line a "/invite confirm"; sleep 0.2; }
  sleep 0.1
done
wait_for "the invite window" invite_shown
# The link is read off the window: its lines between the title and the hint.
pane_text a | awk '/Приглашение/{on=1; next} /c — скопировать/{on=0} on' |
  sed 's/^ *│ *//; s/ *│ *$//' | tr -d '\n' >"$root/link.txt"
check "a link in the window: $(cat "$root/link.txt")" grep -q '://' "$root/link.txt"
send_keys a c
wait_status "Приглашение скопирован в буфер обмена"
check "the invite window closed" bash -c "! tmux -L ${tmux_sock[a]} -f /dev/null capture-pane -p -t main | grep -q 'c — скопировать'"
check "the terminal's clipboard holds the link" \
  [ "$(tmx a show-buffer 2>/dev/null)" == "$(cat "$root/link.txt")" ]

# ---- Boris joins by the link with vox-tui
vagent "$agent_program" b "${lock[b]}" profile Борис
check "Boris's profile: $OUT" [ "$RC" -eq 0 ]
tmux_start b 120 30
run_tui b "$tui" b -password "${lock[b]}" -join "@$root/link.txt"
wait_pane b "Анна: привет"

# ---- Anna in a second chat; Boris writes into Тест: the badge, then the read mark
send_line a "/create Второй"
wait_status "открыт чат Второй"
send_line b "от Бориса"
wait_pane b "Борис: от Бориса"
badge() { pane_text a | grep -q 'Тест  .*+1'; }
wait_for "the unread badge on Тест" badge
send_keys a Tab
for key in k k k j j j; do
  pane_has a "▸ Тест" && break
  send_keys a "$key"
  sleep 0.2
done
wait_pane a "▸ Тест"
send_keys a Enter
wait_pane a "Борис: от Бориса"
no_badge() { ! pane_text a | grep -q 'Тест.*+1'; }
wait_for "the badge gone after the read mark reached the node" no_badge

# ---- pinning
send_line a "/pin"
pinned() { pane_text a | sed -n 4p | grep -q '● \^ Тест'; }
for _ in $(seq 100); do
  pinned && break
  status | grep -q '^ошибка: ' && break
  sleep 0.1
done
if status | grep -qE '^ошибка: (unsupported|unknown_command)'; then
  echo "vox_chat_cmd_two_nodes: step skipped: the node refuses chat.pin: $(status)" >&2
else
  wait_for "Тест pinned and first" pinned
fi

# ---- the full text: raw from the corner, framed with r, closed with Esc
send_keys a C-f
raw_shown() { pane_text a | sed -n 1p | grep -q '^— чат создан: Тест' && pane_has a "r — вернуть окно · c — скопировать · Esc — закрыть"; }
wait_for "the raw full text from the top left corner" raw_shown
check "the raw text holds the messages" pane_has a "Борис: от Бориса"
send_keys a r
framed() { pane_has a "╭" && pane_has a "выделяй мышью · c — скопировать всё · r — рамка · Esc — закрыть"; }
wait_for "the framed full text" framed
send_keys a Escape
wait_pane a "Чаты"

send_line a "/quit"
wait_pane a "CHAT-EXIT 0"
send_line b "/quit"
wait_pane b "TUI-EXIT 0"
