#!/usr/bin/env bash
# vox-chat's ways out, in a tmux pane: with no node on the address the two
# start-failure lines and status 1 without the alternate screen; the node
# dying under a running client ends it with status 0 and the lost-link line
# left on the shell's screen; a terminal it cannot open is a UI failure with
# status 1; SIGTERM ends it by the signal. After each the
# terminal has its line editing and echo back.
#
# usage: vox_chat_view_exits.sh CHAT NODE
set -u -o pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 CHAT NODE" >&2; exit 2; }
chat_program=$1 node_program=$2
source "$(dirname "$0")/lib/common.sh"
source "$(dirname "$0")/lib/nodes.sh"
source "$(dirname "$0")/lib/tmux.sh"
e2e_init vox_chat_view_exits 180 30
mkdir -p "$root/home"

lock=e2e-chat-lock
tmux_start p 100 20
# run_chat <facade> <identity name> [flags...]: the shell prints
# "CHAT-EXIT <status>".
run_chat() {
  local address=$1 id=$2 args=""
  shift 2
  [[ $# -gt 0 ]] && printf -v args ' %q' "$@"
  send_line p "$(printf '%q' "$chat_program") -facade $address -identity $root/$id.json$args; echo CHAT-EXIT \$?"
}
exits=0
sane() {
  exits=$((exits + 1))
  check_terminal_sane p "STTY-$exits" "$1"
  check "the alternate screen is off after $1" [ "$(tmx p display -p -t main '#{alternate_on}')" == "0" ]
  send_line p "clear"
}

# ---- no node: the address of a node that has ended
start_node "$node_program" gone
stop_pid "${node_pid[gone]}"
address=${facade[gone]}
run_chat "$address" none
# The alternate screen is watched while the client runs, in steps far
# shorter than its start.
alternate_seen=0
for _ in $(seq 300); do
  [ "$(tmx p display -p -t main '#{alternate_on}')" == "1" ] && alternate_seen=1
  pane_has p "CHAT-EXIT" && break
  sleep 0.02
done
wait_pane p "CHAT-EXIT 1"
check "the start failure names the address: $(pane_text p)" pane_has p "нет связи с узлом по $address: "
check "the hint line follows it" bash -c "tmux -L ${tmux_sock[p]} -f /dev/null capture-pane -p -J -t main | grep -A1 '^нет связи с узлом по ' | grep -qx 'подними узел: cd ~/projects/self/vox-client && ./start-node.sh'"
check "the alternate screen was never entered" [ "$alternate_seen" -eq 0 ]
sane "the start failure"

# ---- the node dies under the client
start_node "$node_program" a
run_chat "${facade[a]}" a -password "$lock"
wait_pane p "Чаты"
stop_pid "${node_pid[a]}"
wait_pane p "CHAT-EXIT 0"
check "the lost-link line stays on the shell's screen: $(pane_text p)" \
  pane_has p "связь с узлом потеряна — запусти его и открой клиент заново"
sane "the node's death"

# ---- a terminal the interface cannot open: a UI failure, status 1
start_node "$node_program" b
send_line p "TERM=vox-no-such-term $(printf '%q' "$chat_program") -facade ${facade[b]} -identity $root/b.json -password $lock; echo CHAT-EXIT \$?"
wait_pane p "CHAT-EXIT 1"
check "the UI failure is said: $(pane_text p)" pane_has p "сбой интерфейса: терминал vox-no-such-term не открылся"
sane "a UI failure"

# ---- SIGTERM while the interface runs
run_chat "${facade[b]}" b -password "$lock"
wait_pane p "Чаты"
shell_pid=$(tmx p display -p -t main '#{pane_pid}')
chat_pid=$(ps -o pid= --ppid "$shell_pid" | tr -d ' ' | head -n 1)
check "the client's pid: '$chat_pid'" [ -n "$chat_pid" ]
kill -TERM "$chat_pid"
wait_pane p "CHAT-EXIT 143"
sane "SIGTERM"
