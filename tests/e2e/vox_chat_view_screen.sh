#!/usr/bin/env bash
# vox-chat as a person meets it, in a tmux pane against a real node that
# reaches a stand-in relay, prepared through vox-agent with a profile, two
# chats and their messages: the profile window at start, the chat list, the
# focus colour moving with Tab, opening a chat, a paste of tabbed lines
# that stays text in the open chat, scrolling a long one, a
# typed line surviving resizes, a window too small, a message full of
# control sequences that must not break the frames, and Ctrl+C.
#
# usage: vox_chat_view_screen.sh CHAT NODE RELAY AGENT
set -u -o pipefail
[[ $# -eq 4 ]] || { echo "usage: $0 CHAT NODE RELAY AGENT" >&2; exit 2; }
chat_program=$1 node_program=$2 relay_program=$3 agent_program=$4
command -v jq >/dev/null || { echo "vox_chat_view_screen: jq is needed (scripts/setup.sh installs it)" >&2; exit 1; }
source "$(dirname "$0")/lib/common.sh"
source "$(dirname "$0")/lib/nodes.sh"
source "$(dirname "$0")/lib/tmux.sh"
e2e_init vox_chat_view_screen 240 30
mkdir -p "$root/home"

lock=e2e-chat-lock
start_relay "$relay_program"
start_node "$node_program" a
vagent "$agent_program" a "$lock" profile Анна
check "Anna's profile: $OUT" [ "$RC" -eq 0 ]

# many_requests <request JSON lines>: one bridge run for all of them.
many_requests() {
  { cat; echo '{"cmd":"quit"}'; } |
    timeout 60 "$agent_program" -facade "${facade[a]}" -data "$root/a/agent" -password "$lock" \
      2>>"$logs/a.agent.err" >>"$logs/a.agent.out"
}
create_chat() {
  bridge_do "$agent_program" a "$lock" "$(jq -nc --arg t "$1" '{do: "chat.create", tag: 1, title: $t}')"
  jq -r '.result.chat.id' <<<"$OUT"
}
test_chat=$(create_chat Тест)
long_chat=$(create_chat Лента)
check "two chats: $test_chat $long_chat" [ -n "$test_chat" ] && [ -n "$long_chat" ]
bridge_do "$agent_program" a "$lock" "$(jq -nc --arg c "$test_chat" '{do: "send", tag: 1, chat: $c, text: "привет"}')"
check "a message in Тест: $OUT" answered_ok
for i in $(seq 40); do
  jq -nc --arg c "$long_chat" --arg t "сообщение $i" --argjson n "$i" '{do: "send", tag: $n, chat: $c, text: $t}'
done | many_requests
count_long() {
  timeout 30 "$agent_program" -facade "${facade[a]}" -data "$root/a/agent" -password "$lock" \
    get timeline chat="$long_chat" limit=200 2>>"$logs/a.agent.err" |
    jq -e '[.. | objects | select(.text? and (.text | startswith("сообщение ")))] | length >= 40' >/dev/null
}
wait_for "40 messages in Лента" count_long

# ---- start: the profile window, then the chat list
tmux_start p 100 20
tmx p set -g set-clipboard on
send_line p "$(printf '%q' "$chat_program") -facade ${facade[a]} -identity $root/a/chat.json -password $lock; echo CHAT-EXIT \$?"
wait_pane p "Профиль"
wait_pane p "did:vox:"
check "the overlay hides the panes: $(pane_text p)" bash -c "! tmux -L ${tmux_sock[p]} -f /dev/null capture-pane -p -t main | grep -q 'Чаты'"
send_keys p Escape
wait_pane p "Чаты"
wait_pane p "Лента"
check "both chats listed: $(pane_text p)" pane_has p "Тест"
check "the account's storage chat is not listed" bash -c "! tmux -L ${tmux_sock[p]} -f /dev/null capture-pane -p -t main | grep -q 'Sync'"

# ---- the focused frame's colour moves with Tab and Shift+Tab
first_line_colour() { tmx p capture-pane -p -e -t main | head -n 1 | grep -o -m1 $'\e\\[[0-9;]*m' | head -n 1; }
unfocused=$(first_line_colour)
send_keys p Tab
list_focused() { [ "$(first_line_colour)" != "$unfocused" ]; }
wait_for "the list's frame in the focus colour" list_focused
focused=$(first_line_colour)
send_keys p BTab
list_unfocused() { [ "$(first_line_colour)" == "$unfocused" ]; }
wait_for "the list's frame back in the plain colour" list_unfocused
check "two colours: '$unfocused' and '$focused'" [ "$unfocused" != "$focused" ]

# open_chat <title>: Tab to the list, the cursor onto the row (up to the
# top, then down), Enter. The open chat's row shows its own mark, not the
# cursor's.
open_chat() {
  send_keys p Tab
  wait_for "the list's frame in the focus colour" list_focused
  for key in k k k j j j; do
    pane_has p "▸ $1" && break
    send_keys p "$key"
    sleep 0.2
  done
  wait_pane p "▸ $1"
  send_keys p Enter
  wait_pane p "● $1"
}

# ---- Enter opens a chat
open_chat Тест
wait_pane p "Анна: привет"
wait_pane p "— чат создан: Тест"
heading() {
  local l
  l=$(pane_text p | sed -n 2p)
  echo "${l:28}"
}
check "the title heads the timeline: $(heading)" bash -c "[[ '$(heading)' == │Тест* ]]"

# ---- a paste of tabbed lines is text: the open chat stays, nothing goes
# until Enter
printf 'first row col1\tjj\nsecond row' | tmx p load-buffer -
tmx p paste-buffer -p -t main
wait_pane p "› first row col1 jj second row"
check "the open chat is still Тест after the paste: $(pane_text p)" pane_has p "● Тест"
check "nothing was sent by the paste: $(pane_text p)" \
  bash -c "! tmux -L ${tmux_sock[p]} -f /dev/null capture-pane -p -t main | grep -q 'Анна: first row'"
# A key right after a paste still counts as pasted: a person's Enter comes
# later than that.
sleep 0.5
send_keys p Enter
wait_pane p "Анна: first row col1 jj second row"
check "the pasted line went to Тест: $(pane_text p)" pane_has p "● Тест"

# ---- a paste that holds the end mark itself: what follows the mark (a tab,
# j, j, Enter, a command) is text too, to the paste's end
printf 'вставка\033[201~\tjj\r/quit\r' | tmx p load-buffer -
tmx p paste-buffer -p -t main
wait_pane p "› вставка jj /quit"
check "the open chat is still Тест after the paste: $(pane_text p)" pane_has p "● Тест"
check "nothing was sent by the paste: $(pane_text p)" \
  bash -c "! tmux -L ${tmux_sock[p]} -f /dev/null capture-pane -p -t main | grep -q 'Анна: вставка'"
sleep 0.5
send_keys p Enter
wait_pane p "Анна: вставка jj /quit"

# ---- a long chat: PgUp, Home, j, PgDn, End
open_chat Лента
wait_pane p "Анна: сообщение 40"
send_keys p BTab
page=13 # 20 lines - 7
send_keys p PPage
wait_pane p "Лента  ↑ $page"
send_keys p Home
wait_pane p "— чат создан: Лента"
note() { heading | grep -o '↑ [0-9]*' | cut -d' ' -f2; }
top=$(note)
check "Home scrolls to the top: $(heading)" [ -n "$top" ]
check "the first row is at the top of the pane: $(pane_text p | sed -n 3p)" \
  bash -c "tmux -L ${tmux_sock[p]} -f /dev/null capture-pane -p -t main | sed -n 3p | grep -q '│— чат создан: Лента'"
send_keys p j
wait_pane p "Лента  ↑ $((top - 1))"
send_keys p NPage
wait_pane p "Лента  ↑ $((top - 1 - page))"
send_keys p End
newest_at_bottom() { pane_text p | sed -n 15p | grep -q 'Анна: сообщение 40'; }
wait_for "the newest row at the bottom after End" newest_at_bottom
check "no scroll note after End: $(heading)" bash -c "! tmux -L ${tmux_sock[p]} -f /dev/null capture-pane -p -t main | sed -n 2p | grep -q '↑'"

# ---- a typed line survives resizes; a window too small shows only the size
send_keys p Tab
tmx p send-keys -t main -l "набранный текст"
wait_pane p "› набранный текст"
resize_pane p 59
wait_pane p "окно слишком мало: нужно хотя бы 60×12"
check "only the size message: $(pane_text p)" bash -c "[ \"\$(tmux -L ${tmux_sock[p]} -f /dev/null capture-pane -p -t main | sed '/^[[:space:]]*$/d' | wc -l)\" -eq 1 ]"
resize_pane p 100
wait_pane p "Чаты"
wait_pane p "› набранный текст"
resize_pane p 120
wait_pane p "› набранный текст"
resize_pane p 100
wait_pane p "› набранный текст"

# ---- a message that tries to drive the terminal
hostile=$(jq -nc --arg c "$test_chat" \
  '{do: "send", tag: 1, chat: $c, text: "злой\u001b[2J\u001b]0;x\u0007\rконец"}')
bridge_do "$agent_program" a "$lock" "$hostile"
check "the hostile message went: $OUT" answered_ok
title_before=$(tmx p display -p -t main '#{pane_title}')
send_keys p C-u
open_chat Тест
wait_pane p "Анна: злой�[2J�]0;x��конец"
frames_intact() {
  local n=0 l
  while IFS= read -r l; do
    n=$((n + 1))
    [[ $n -le 19 ]] || break
    [[ ${l:27:1} == [│╮╯] && ${l:28:1} == [│╭╰] && ${l:97:1} == [│╮╯] ]] || { echo "line $n: $l" >&2; return 1; }
  done < <(pane_text p)
  [[ $n -ge 19 ]]
}
check "the frames stand where they stood: $(pane_text p)" frames_intact
check "the window title is unchanged" [ "$(tmx p display -p -t main '#{pane_title}')" == "$title_before" ]

# ---- Ctrl+C leaves the alternate screen with a sane terminal
send_keys p C-c
wait_pane p "CHAT-EXIT 0"
check "the alternate screen is off" [ "$(tmx p display -p -t main '#{alternate_on}')" == "0" ]
check_terminal_sane p STTY-DONE "Ctrl+C"
