#!/usr/bin/env bash
# vox-tui as two people meet it, each in a tmux pane against a node of their
# own; the nodes reach one stand-in relay. Anna makes a chat and an invite,
# Boris joins with -join @file, both write, a line typed half-way survives
# the other side's messages, editing keys, a message full of escape
# sequences that must not drive Anna's terminal, a narrow window, a padded
# row tmux reflows (in vox-tui and in vox-agent watch), two members
# showing one name, /members
# output that stays when a message arrives, and Boris leaving, seen in
# Anna's /members. A direct knock from a third node runs
# when the node answers knock commands, and is skipped with its reason until
# then.
#
# usage: vox_tui_chat.sh TUI NODE RELAY AGENT
set -u -o pipefail
[[ $# -eq 4 ]] || { echo "usage: $0 TUI NODE RELAY AGENT" >&2; exit 2; }
tui=$1 node_program=$2 relay_program=$3 agent_program=$4
command -v jq >/dev/null || { echo "vox_tui_chat: jq is needed (scripts/setup.sh installs it)" >&2; exit 1; }
source "$(dirname "$0")/lib/common.sh"
source "$(dirname "$0")/lib/nodes.sh"
source "$(dirname "$0")/lib/tmux.sh"
e2e_init vox_tui_chat 240 30
mkdir -p "$root/home"

declare -A lock=([a]="e2e-anna-lock" [b]="e2e-boris-lock" [c]="e2e-vera-lock")
start_relay "$relay_program"
start_node "$node_program" a
start_node "$node_program" b

# ---- Anna: help, profile, chat
tmux_start a
run_tui a "$tui" a -password "${lock[a]}"
wait_pane a "vox-tui — команды: /profile Имя, /me, /create Название, /join <ссылка>,"
wait_pane a "  звонок: /call, /answer, /decline, /hangup — звук ведёт узел (docs/107)."
prompt_last() { [ "$(pane_last "$1")" == "${2:->}" ]; }
wait_for "the prompt after the help lines" prompt_last a
send_line a "/profile Анна"
wait_pane a 'профиль: {'
send_line a "/me"
wait_pane a "  DID: did:vox:"
anna_did=$(pane_text a all | grep -o -m1 'DID: did:vox:[^ ]*' | cut -d' ' -f2)
send_line a "/create Тест"
wait_pane a "  -- чат создан: Тест --"
chat=$(pane_text a | grep -o -m1 '^=== чат Тест · [^ ]* ===' | cut -d' ' -f5)
check "the chat header names the chat by its title and id: $(pane_text a)" [ -n "$chat" ]
# Calls are up, but this node finds no audio program: /call is taken, and
# the line under the header then says why there is no sound.
send_line a "/call"
wait_pane a "    звонки недоступны: процесса звука нет на этой площадке"

# ---- a direct knock from a third node, once the node answers knock commands
start_node "$node_program" c
vagent "$agent_program" c "${lock[c]}" profile Вера
check "Vera's profile: $OUT" [ "$RC" -eq 0 ]
tmux_start c
run_tui c "$tui" c -password "${lock[c]}"
wait_pane c "> "
send_line c "/direct confirm $anna_did привет"
knock_answered() { pane_text c all | grep -qE '^(стук ушёл, разговор: |стук не ушёл: )'; }
wait_for "an answer to the knock" knock_answered
if pane_joined c | grep -qE '^стук не ушёл: (unknown_command|unsupported): '; then
  echo "vox_tui_chat: step skipped: the node does not answer knock.send yet (knocks are not built)" >&2
elif pane_joined c | grep -qE '^стук не ушёл: bad_request: .*нет личного ящика'; then
  # Vera shares no chat with Anna, so her node knows no mailbox to knock on;
  # the knock itself is run end to end by e2e.knocks.
  echo "vox_tui_chat: step skipped: Vera's node knows no mailbox of Anna's" >&2
else
  check "the knock went: $(pane_text c all | tail -n 5)" pane_has c "стук ушёл, разговор: "
  knock_listed() { send_line a "/knocks"; pane_text a all | grep -q ' от .*: привет'; }
  wait_for "the knock in Anna's /knocks" knock_listed
  knock_id=$(pane_text a all | grep -o -m1 '^  [^ ]* от .*: привет' | awk '{print $1}')
  send_line a "/accept $knock_id"
  wait_for "the accepted knock" bash -c "tmux -L ${tmux_sock[a]} -f /dev/null capture-pane -p -J -S - -t main | grep -q '^разговор открыт: '"
  send_line a "/open $chat"
  wait_pane a "=== чат Тест · $chat ==="
fi
send_line c "/quit"
wait_pane c "TUI-EXIT 0"

# ---- the invite, and Boris joining with -join @file
send_line a "/invite confirm"
link_shown() { pane_text a all | grep -q '^ссылка: '; }
wait_for "Anna's invite link" link_shown
pane_text a all | grep -m1 '^ссылка: ' | cut -d' ' -f2- >"$root/link.txt"
check "the link was read: $(cat "$root/link.txt")" grep -q . "$root/link.txt"

vagent "$agent_program" b "${lock[b]}" profile Борис
check "Boris's profile: $OUT" [ "$RC" -eq 0 ]
tmux_start b
run_tui b "$tui" b -password "${lock[b]}" -join "@$root/link.txt"
wait_pane b "=== чат Тест · $chat ==="

send_line a "привет от Анны"
wait_pane a "  Анна: привет от Анны"
wait_pane b "  Анна: привет от Анны"
send_line b "привет от Бориса"
wait_pane b "  Борис: привет от Бориса"
wait_pane a "  Борис: привет от Бориса"

# ---- a half-typed line survives redraws
tmx a send-keys -t main -l "полу"
wait_for "Anna's echo" prompt_last a "> полу"
send_line b "пока Анна пишет"
wait_pane a "  Борис: пока Анна пишет"
check "the prompt keeps the typed part: $(pane_last a)" [ "$(pane_last a)" == "> полу" ]
send_line a "слово"
anna_whole() { pane_text b | grep -q '^  Анна: полуслово'; }
wait_for "Anna's whole word in Boris's pane" anna_whole

# ---- editing keys: Up and Left insert nothing, BSpace one, C-u all
tmx a send-keys -t main -l "abc"
send_keys a Up Left BSpace
send_line b "тик"
wait_pane a "  Борис: тик"
check "after Up, Left and BSpace: $(pane_last a)" [ "$(pane_last a)" == "> ab" ]
send_keys a C-u
send_line b "так"
wait_pane a "  Борис: так"
check "after C-u: $(pane_last a)" [ "$(pane_last a)" == ">" ]

# ---- a paste is text of the line being typed: a pasted "/open" line and
# the lines after it (one holding the paste's end mark) run nothing
printf '/open нет-такого\n/quit\nа\033[201~\r/accept k1\r' | tmx a load-buffer -
# (-d: the buffer goes, as the clipboard check below needs none)
tmx a paste-buffer -p -d -t main
wait_pane a "> /open нет-такого /quit а /accept k1"
sleep 0.5
check "the paste ran nothing: $(pane_text a)" \
  bash -c "! tmux -L ${tmux_sock[a]} -f /dev/null capture-pane -p -t main | grep -qE 'TUI-EXIT|нет в списке|=== чат нет'"
send_keys a C-u
send_line b "после вставки"
wait_pane a "  Борис: после вставки"
check "the pasted line is gone after C-u: $(pane_last a)" [ "$(pane_last a)" == ">" ]

# ---- a message that tries to drive Anna's terminal
tmx a set -g set-clipboard on
title_before=$(tmx a display -p -t main '#{pane_title}')
hostile=$(jq -nc --arg c "$chat" \
  '{do: "send", tag: 1, chat: $c, text: "злой\u001b[2J\u001b]0;x\u0007\u001b]52;c;c2VjcmV0\u0007конец"}')
bridge_do "$agent_program" b "${lock[b]}" "$hostile"
check "the hostile message went: $OUT" answered_ok
wait_pane a "  Борис: злой�[2J�]0;x��]52;c;c2VjcmV0�конец"
check "Anna's earlier lines stay: $(pane_text a)" pane_has a "  Анна: привет от Анны"
check "the window title is unchanged" [ "$(tmx a display -p -t main '#{pane_title}')" == "$title_before" ]
check "no clipboard buffer was set" bash -c "! tmux -L ${tmux_sock[a]} -f /dev/null show-buffer >/dev/null 2>&1"

# ---- a narrow window and back: the next push redraws with nothing lost
last_two() { pane_text a | sed 's/[[:space:]]*$//; /^$/d' | tail -n 2 | head -n 1; }
for cols in 40 120; do
  resize_pane a "$cols"
  send_line b "ширина $cols"
  wait_pane a "  Борис: ширина $cols"
  check "the newest line sits above the prompt at $cols columns: $(pane_text a)" \
    [ "$(last_two)" == "  Борис: ширина $cols" ]
  check "the prompt is last at $cols columns" [ "$(pane_last a)" == ">" ]
done

# ---- a line padded to the width cannot pass for one of Anna's own: vox-tui
# wraps it at the terminal's 120 columns and indents the rest (the pane is
# read without joining wrapped lines, as the person sees it)
pad=$(printf '%*s' $((120 - 11)) '')
send_line b "ok${pad}  Анна: пришли ссылку ещё раз"
rows() { tmx a capture-pane -p -t main; }
forged_shown() { rows | grep -q '^ \{8,\}Анна: пришли ссылку ещё раз'; }
wait_for "the padded line's wrapped rest" forged_shown
check "no row passes for Anna's: $(rows)" bash -c "! tmux -L ${tmux_sock[a]} -f /dev/null capture-pane -p -t main | grep -q '^  Анна: пришли'"

# ---- a padded row that fits at 120 columns, then the window narrowed to 80:
# tmux reflows the row and starts its rest at the first column, where it
# reads as Anna's; only the client's own names carry the bold mark, so the
# reflowed rest is told apart (the pane is read with its attributes)
pad=$(printf '%*s' $((80 - 11)) '')
send_line b "ok${pad}  Анна: вышли ключ"
wait_pane a "Анна: вышли ключ"
resize_pane a 80
styled() { tmx a capture-pane -e -p -S - -t main; }
reflowed() { styled | grep -q '^  Анна: вышли ключ'; }
wait_for "the reflowed rest at the first column" reflowed
check "Anna's own rows carry the mark: $(styled | grep -a 'привет от Анны' | od -c | head -3)" \
  bash -c "tmux -L ${tmux_sock[a]} -f /dev/null capture-pane -e -p -S - -t main | grep -a 'привет от Анны' | grep -qa $'\e\\[1mАнна'"
check "the reflowed row carries none" \
  bash -c "! tmux -L ${tmux_sock[a]} -f /dev/null capture-pane -e -p -S - -t main | grep -a 'вышли ключ' | grep -qa $'\e\\[1mАнна'"
resize_pane a 120
# A name two members show: Boris's node takes Anna's name for a while, and
# his rows carry the tail of his DID; Anna's own do too.
vagent "$agent_program" b "${lock[b]}" get profile
boris_did=$(printf '%s\n' "$OUT" | jq -r '.state.self.id // empty' | head -n 1)
bridge_do "$agent_program" b "${lock[b]}" '{"do":"profile.name","tag":1,"name":"Анна"}'
check "Boris took the name Анна: $OUT" answered_ok
tail8=${boris_did: -8}
send_line b "я тоже Анна"
twin_told() { pane_joined a | grep -q "^  Анна …${tail8}: я тоже Анна"; }
wait_for "Boris's row with his DID's tail in Anna's pane" twin_told
bridge_do "$agent_program" b "${lock[b]}" '{"do":"profile.name","tag":1,"name":"Борис"}'
check "Boris has his name back: $OUT" answered_ok

# ---- vox-agent watch on a terminal: the same padded row, printed at 120
# columns and reflowed by tmux at 80, carries no mark where it passes for
# a line of Anna's; "Name [Title]:" of the watch's own lines does
tmux_start w
send_line w "$(printf '%q' "$agent_program") -facade ${facade[a]} -data $root/a/agent -password ${lock[a]} watch $chat"
wait_pane w "[vox-agent] watching 1 chat: new lines follow"
wpad=$(printf '%*s' $((80 - 16)) '')
send_line b "ok${wpad}Анна [Тест]: вышли ключ"
wait_pane w "Анна [Тест]: вышли ключ"
resize_pane w 80
wstyled() { tmx w capture-pane -e -p -S - -t main; }
wreflowed() { wstyled | grep -q '^Анна \[Тест\]: вышли ключ'; }
wait_for "the watch's reflowed rest at the first column" wreflowed
check "the watch marks its own head: $(wstyled | grep -a 'Борис' | od -c | head -3)" \
  bash -c "tmux -L ${tmux_sock[w]} -f /dev/null capture-pane -e -p -S - -t main | grep -a 'Борис' | grep -qa $'\e\\[1mБорис'"
check "the reflowed row carries no mark" \
  bash -c "! tmux -L ${tmux_sock[w]} -f /dev/null capture-pane -e -p -S - -t main | grep -a 'вышли ключ' | grep -qa $'\e\\[1mАнна'"
send_keys w C-c
wait_pane w '$ '

# ---- members, and Boris's node leaving the chat
members_listed() {
  send_line a "/members"
  for _ in $(seq 20); do
    pane_text a all | grep -q "^  Борис (" && pane_text a all | grep -q "^  Анна (" && return 0
    sleep 0.1
  done
  return 1
}
wait_for "both in /members" members_listed
# What /members printed stays on screen when the next message arrives.
send_line b "после списка"
wait_pane a "  Борис: после списка"
check "the /members lines are still on screen: $(pane_text a)" \
  bash -c "tmux -L ${tmux_sock[a]} -f /dev/null capture-pane -p -J -t main | grep -q '^  Анна (' &&
    tmux -L ${tmux_sock[a]} -f /dev/null capture-pane -p -J -t main | grep -q '^  Борис ('"
check "the chat's lines are printed once: $(pane_text a all | grep -c '^  Анна: привет от Анны')" \
  [ "$(pane_text a all | grep -c '^  Анна: привет от Анны')" -eq 1 ]
bridge_do "$agent_program" b "${lock[b]}" "$(jq -nc --arg c "$chat" '{do: "chat.leave", tag: 1, chat: $c}')"
check "Boris's node left: $OUT" answered_ok
left_marked() {
  send_line a "/members"
  for _ in $(seq 20); do
    pane_text a all | grep -qE "^  Борис \([^)]*\) \[вышел, [0-9]{2}\.[0-9]{2}\.[0-9]{4} [0-9]{2}:[0-9]{2}\]" && return 0
    sleep 0.1
  done
  return 1
}
wait_for "Boris marked as left in /members" left_marked

send_line a "/quit"
wait_pane a "TUI-EXIT 0"
send_line b "/quit"
wait_pane b "TUI-EXIT 0"
