#!/usr/bin/env bash
# Two named agents, alice and bob, bring up their own nodes as user services
# (the stand-in systemctl starts real vox-dozaz processes from the units the
# agent wrote) and chat through the stand-in relay: a chat made over the line
# bridge and joined by link, feeds watched as JSON, replies, read marks and
# receipts, health, and a restart of both nodes unsealed by their device
# envelopes. Only real processes; every wait is on a condition with a
# deadline.
#
# With the last argument "files" it runs the file leg in place of the chat
# steps once the chat is made: alice sends a file, bob sees it in his feed
# and fetches it.
#
# usage: two_agents.sh AGENT NODE RELAY SITE SYSTEMCTL_DIR [files]
set -u -o pipefail

if [[ $# -ne 5 && ! ($# -eq 6 && $6 == files) ]]; then
  echo "usage: $0 AGENT NODE RELAY SITE SYSTEMCTL_DIR [files]" >&2
  exit 2
fi
agent_program=$1 node_program=$2 relay_program=$3 site_program=$4 systemctl_dir=$5
leg=${6:-chat}
command -v jq >/dev/null || { echo "two_agents: jq is needed (scripts/setup.sh installs it)" >&2; exit 1; }

# Throwaway lock passwords: the verbs take them on the command line.
declare -A password=([alice]="e2e-alice-lock" [bob]="e2e-bob-lock")
declare -A profile=([alice]="Alice" [bob]="Bob")

# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"
# The whole run stays under 150 seconds, whatever each wait (30 s) allows.
e2e_init two_agents 150 30
state=$root/run/vox-systemctl
mkdir -p "$root/bin" "$root/home" "$root/run"

relay_pid="" site_pid=""
declare -A watch_pid=()
node_pids=()
calls=0
started=$SECONDS

# The agent finds vox-dozaz in its own directory.
ln "$agent_program" "$root/bin/vox-agent" 2>/dev/null || cp "$agent_program" "$root/bin/vox-agent"
ln -s "$(readlink -f "$node_program")" "$root/bin/vox-dozaz"

export HOME=$root/home
export XDG_RUNTIME_DIR=$root/run
export PATH=$systemctl_dir:$PATH
unset XDG_CONFIG_HOME VOX_SYSTEMCTL_STATE VOX_SYSTEMCTL_BUS VOX_SYSTEMCTL_START_FAILS \
  VOX_SYSTEMCTL_DISABLED

diagnostics() {
  local f
  echo "---- where it stood: $root" >&2
  for f in "$state"/*.out; do
    [[ -f $f ]] && { echo "---- node output $(basename "$f") (tail)" >&2; tail -n 40 "$f" >&2; }
  done
  while IFS= read -r f; do
    echo "---- node log $f (tail)" >&2
    tail -n 40 "$f" >&2
  done < <(find "$HOME" -path '*/node/*' -name '*.log' 2>/dev/null)
  if [[ -f $root/relay.log ]]; then
    echo "---- relay frame log (tail, lines cut)" >&2
    tail -n 30 "$root/relay.log" | cut -c1-240 >&2
  fi
  [[ -f $state/calls.log ]] && { echo "---- systemctl calls" >&2; cat "$state/calls.log" >&2; }
  for f in "$logs"/agents.stderr "$logs"/*.watch.err "$logs"/*.watch.out; do
    [[ -f $f ]] && { echo "---- $(basename "$f") (tail)" >&2; tail -n 40 "$f" | cut -c1-600 >&2; }
  done
}

# Runs first when the script ends; the relay and the site, tracked, stop
# after it.
on_cleanup() {
  local name pid
  for name in alice bob; do
    stop_pid "${watch_pid[$name]:-}"
  done
  for name in alice bob; do
    [[ -f $HOME/.vox-agent-$name/agent.json ]] &&
      timeout 20 "$root/bin/vox-agent" -agent "$name" down >>"$logs/cleanup.out" 2>&1
    [[ -f $state/vox-agent-$name.service.pid ]] && node_pids+=("$(<"$state/vox-agent-$name.service.pid")")
  done
  for pid in "${node_pids[@]}"; do
    if alive "$pid"; then
      echo "two_agents: node process $pid outlived down" >&2
      kill -KILL "$pid" 2>/dev/null
      rc=1
    fi
  done
}

# agent <name> <input> <args...>: one agent run; sets RC, OUT and ERR.
agent() {
  local name=$1 input=$2 n=$((++calls))
  shift 2
  printf '%s' "$input" >"$logs/$n.in"
  timeout 75 "$root/bin/vox-agent" -agent "$name" "$@" <"$logs/$n.in" >"$logs/$n.out" 2>"$logs/$n.err"
  RC=$?
  OUT=$(<"$logs/$n.out")
  ERR=$(<"$logs/$n.err")
  printf '== %s: vox-agent -agent %s %s (exit %d)\n%s%s\n' "$n" "$name" "$*" "$RC" \
    "${OUT:+$OUT$'\n'}" "$ERR" >>"$logs/agents.stderr"
  ((SECONDS - started < budget)) || fail "run over its ${budget}s budget after: $name $*"
}

expect_rc() { # expect_rc <code> <what>
  [[ $RC -eq $1 ]] || fail "$2: exit $RC, wanted $1; stdout: $OUT; stderr: $ERR"
}

# json <filter> [args...]: runs jq over OUT's last line.
json() {
  local filter=$1
  shift
  tail -n 1 <<<"$OUT" | jq -e "$@" "$filter" >/dev/null 2>&1
}

jget() { tail -n 1 <<<"$OUT" | jq -r "$1"; }

# ---- 1. relay and site
"$relay_program" -listen 127.0.0.1:0 -pool default:k -log "$root/relay.log" \
  >"$logs/relay.out" 2>&1 &
relay_pid=$!
e2e_track "$relay_pid"
wait_for "RELAY line" grep -q '^RELAY ws://' "$logs/relay.out"
relay_url=$(url_line "$logs/relay.out" RELAY)
"$site_program" -listen 127.0.0.1:0 -relay "$relay_url" -pool default -pool-key k \
  >"$logs/site.out" 2>&1 &
site_pid=$!
e2e_track "$site_pid"
wait_for "SITE line" grep -q '^SITE http://' "$logs/site.out"
export VOX_AGENT_SITE=$(url_line "$logs/site.out" SITE)

# ---- 2. both agents up: first without a profile, then online
declare -A up_seconds=()
node_pid_of() { cat "$state/vox-agent-$1.service.pid" 2>/dev/null; }

for name in alice bob; do
  agent "$name" "" -password "${password[$name]}" up
  expect_rc 3 "$name: first up"
  check "$name: first up names the missing profile: $ERR" \
    grep -q '^\[vox-agent\] the node is up but has no profile yet, so it does not go to the relay (' \
    <<<"$ERR"
  check "$name: first up installed the node: $OUT" \
    json '.did == "installed" and .node.online == false and .node.profile == false'
  up_seconds[$name]=$(jget .seconds)
  node_pids+=("$(node_pid_of "$name")")
  check "$name: the stand-in started the node program from the unit" \
    [ "$(readlink -f "/proc/${node_pids[-1]}/exe" 2>/dev/null)" == "$(readlink -f "$node_program")" ]

  agent "$name" "" profile "${profile[$name]}"
  expect_rc 0 "$name: profile"
  check "$name: profile answer: $OUT" json '.ok != null and .result.self.id != null'

  agent "$name" "" up
  expect_rc 0 "$name: second up"
  check "$name: second up is online: $OUT" json '.did == "nothing" and .node.online == true'
  up_seconds[$name]+=" $(jget .seconds)"
done

# ---- 3. alice makes the chat over the line bridge, bob joins by its link
# bridge <name> <tag> <request>: one request and a quit on the bridge; OUT
# becomes the answer that carries the tag.
bridge() {
  agent "$1" "$3"$'\n''{"cmd":"quit","tag":99}'$'\n'
  expect_rc 0 "$1: bridge for $3"
  OUT=$(jq -c --argjson t "$2" 'select(.ok == $t or .err == $t)' <<<"$OUT")
}
bridge alice 1 '{"do":"chat.create","tag":1,"title":"Team"}'
check "alice: chat.create answer: $OUT" json '(.result.chat.id | type) == "string"'
chat=$(jget .result.chat.id)
bridge alice 2 "$(jq -nc --arg c "$chat" '{do: "invite.create", tag: 2, chat: $c}')"
check "alice: invite.create answer: $OUT" json '(.result.url | type) == "string"'
link=$(jget .result.url)

agent bob "" join "$link"
expect_rc 0 "bob: join"
check "bob: join answer: $OUT" json '.ok != null and .result.chat.id == $c' --arg c "$chat"

start_watch() { # start_watch <name>
  local name=$1
  "$root/bin/vox-agent" -agent "$name" watch "$chat" -json \
    >>"$logs/$name.watch.out" 2>>"$logs/$name.watch.err" &
  watch_pid[$name]=$!
}
stop_watch() {
  stop_pid "${watch_pid[$1]}"
  watch_pid[$1]=""
}
seen_has_chat() { grep -qxF "chat:$chat" "$HOME/.vox-agent-$1/seen" 2>/dev/null; }

# feed_count <name> <line> [from]: how many JSON feed lines of the watch
# print exactly that line, counting from the given line of its output.
feed_count() {
  tail -n +"${3:-1}" "$logs/$1.watch.out" |
    jq -R --arg l "$2" 'fromjson? | select(type == "object" and .line == $l)' | jq -s length
}
feed_shows() { [[ $(feed_count "$@") -ge 1 ]]; }
# queued <name> <message id>: the agent's read queue holds a receipt for it;
# a watch prints a line before it queues its mark.
queued() {
  jq -R --arg m "$2" 'fromjson? | select((.ids // []) | index($m))' \
    "$HOME/.vox-agent-$1/pending-read" 2>/dev/null | grep -q .
}
# The printed lines of a feed. Rows without one (the chat's genesis and
# joins that history sync brings after the first push) come as JSON with an
# empty line and are left out.
feed_lines() {
  tail -n +"${2:-1}" "$logs/$1.watch.out" |
    jq -R -r 'fromjson? | select(type == "object") | .line // empty | select(. != "")'
}

# ---- the file leg, in its own run
if [[ $leg == files ]]; then
  start_watch bob
  wait_for "chat in bob's seen store" seen_has_chat bob
  # 3 MiB of seeded random bytes: the same file on every run.
  mkdir -p "$root/alice-files" "$root/bob-files"
  openssl enc -aes-128-ctr -nosalt -pass pass:two-agents-report -pbkdf2 </dev/zero 2>/dev/null |
    head -c 3145728 >"$root/alice-files/report.bin"
  check "the report is 3 MiB" [ "$(stat -c %s "$root/alice-files/report.bin")" -eq 3145728 ]
  pushd "$root/alice-files" >/dev/null || fail "no directory for alice's file"
  agent alice "" send-file "$chat" ./report.bin -text "see attached"
  popd >/dev/null || fail "no way back from alice's directory"
  expect_rc 0 "alice: send-file"
  check "alice: send-file answer: $OUT" json '(.result.files | length) == 1 and (.result.message | type) == "string"'
  file_id=$(jget '.result.files[0]')

  file_line() { # the lines of bob's feed that show the file
    feed_lines bob | grep -cxE "Alice \[Team\]: \[file report\.bin, 3\.0 MB, id=[^]]+\] see attached"
  }
  wait_for "the file in bob's feed" file_line
  check "bob's feed shows the file once: $(feed_lines bob)" [ "$(file_line)" -eq 1 ]
  # Its announcement and the message carrying it are one timeline item: one line.
  check "bob's feed names the file on one line: $(feed_lines bob)" \
    [ "$(feed_lines bob | grep -c '\[file report\.bin')" -eq 1 ]

  agent bob "" fetch "$chat" "$file_id" -o "$root/bob-files/got.bin"
  expect_rc 0 "bob: fetch"
  check "bob got alice's bytes" cmp -s "$root/alice-files/report.bin" "$root/bob-files/got.bin"

  agent bob "" fetch "$chat" f_00000000000000aa -o "$root/bob-files/none.bin"
  expect_rc 2 "bob: fetch of a file the chat does not hold"
  check "bob: the unknown file is named: $ERR" grep -q "no file f_00000000000000aa in chat " <<<"$ERR"
  check "bob: nothing was written for it" [ ! -e "$root/bob-files/none.bin" ]
  exit 0
fi

# ---- 4. watches, say and a reply
start_watch bob
start_watch alice
wait_for "chat in bob's seen store" seen_has_chat bob
wait_for "chat in alice's seen store" seen_has_chat alice

agent alice "hello bob"$'\n' say "$chat"
expect_rc 0 "alice: say"
check "alice: say answer: $OUT" json '.ok != null and (.result.message | type) == "string"'
hello=$(jget .result.message)
wait_for "hello in bob's feed" feed_shows bob "Alice [Team]: hello bob"
wait_for "hello in bob's read queue" queued bob "$hello"

agent bob "hi Alice"$'\n' say "$chat" -reply "$hello"
expect_rc 0 "bob: say -reply"
reply_line="Bob [Team]: [в ответ Alice: «hello bob»] hi Alice"
wait_for "bob's reply in alice's feed" feed_shows alice "$reply_line"
check "bob's feed shows hello once" [ "$(feed_count bob "Alice [Team]: hello bob")" -eq 1 ]
check "alice's feed hides her own line: $(feed_lines alice)" \
  [ "$(feed_count alice "Alice [Team]: hello bob")" -eq 0 ]

# ---- 5. receipts, read and health
receipt_for() { # receipt_for <message id>: alice's receipts view holds bob's receipt for it
  agent alice "" get receipts "chat=$chat"
  [[ $RC -eq 0 ]] && json '[.state.receipts[] | select(.message == $m and .author.name == "Bob")]
    | length == 1' --arg m "$1"
}
# Bob's reply already sent the marks his watch queued for the chat.
wait_for "bob's receipt for hello" receipt_for "$hello"

agent alice "second line"$'\n' say "$chat"
expect_rc 0 "alice: second say"
second=$(jget .result.message)
wait_for "second line in bob's feed" feed_shows bob "Alice [Team]: second line"
wait_for "second line in bob's read queue" queued bob "$second"
health_is() { # health_is <name> <jq condition>
  agent "$1" "" health
  [[ $RC -eq 0 ]] && json "$2"
}
wait_for "the second line unread for bob" health_is bob '.unread == 1'
agent bob "" read "$chat"
expect_rc 0 "bob: read"
check "bob: read sends a read mark and a receipt: $OUT" json '. == {"read": 2}'
wait_for "bob's receipt for the second line" receipt_for "$second"

# The count holds the account's storage chat beside Team.
settled='.online == true and .chats == 2 and .unread == 0'
wait_for "bob's unread back at 0" health_is bob "$settled"
wait_for "alice's health with nothing unread" health_is alice "$settled"
check "bob's feed shows the second line once" \
  [ "$(feed_count bob "Alice [Team]: second line")" -eq 1 ]

# ---- 6. restart: down both, up without passwords, watches resume
link_lost() { grep -q '^\[vox-agent\] link lost, back in ' "$logs/bob.watch.err"; }
gone() { ! alive "$1"; }
for name in alice bob; do
  pid=$(node_pid_of "$name")
  agent "$name" "" down
  expect_rc 0 "$name: down"
  check "$name: down answer: $OUT" json '.down == true and .was == "installed"'
  wait_for "end of $name's node" gone "$pid"
done
wait_for "bob's watch losing its link" link_lost
# A running watch holds the identity lock shared; up takes it exclusively.
stop_watch alice
stop_watch bob

for name in alice bob; do
  agent "$name" "" up
  expect_rc 0 "$name: up after the restart"
  check "$name: unsealed by its device and online: $OUT" \
    json '.did == "started" and .node.online == true'
  up_seconds[$name]+=" $(jget .seconds)"
  node_pids+=("$(node_pid_of "$name")")
  check "$name: the node started sealed" grep -q 'узел в состоянии sealed' \
    "$state/vox-agent-$name.service.out"
done

declare -A mark=()
for name in alice bob; do
  mark[$name]=$(($(wc -l <"$logs/$name.watch.out") + 1))
  start_watch "$name"
done
agent alice "after the restart"$'\n' say "$chat"
expect_rc 0 "alice: say after the restart"
wait_for "the new line in bob's feed" feed_shows bob "Alice [Team]: after the restart" "${mark[bob]}"
agent bob "welcome back"$'\n' say "$chat"
expect_rc 0 "bob: say after the restart"
wait_for "bob's new line in alice's feed" feed_shows alice "Bob [Team]: welcome back" "${mark[alice]}"
check "bob's new feed holds only the new line: $(feed_lines bob "${mark[bob]}")" \
  [ "$(feed_lines bob "${mark[bob]}")" == "Alice [Team]: after the restart" ]
check "alice's new feed holds only bob's new line: $(feed_lines alice "${mark[alice]}")" \
  [ "$(feed_lines alice "${mark[alice]}")" == "Bob [Team]: welcome back" ]

# Over the whole run each feed showed every line of the other side once.
check "bob's whole feed: $(feed_lines bob)" [ "$(feed_lines bob)" == \
  "$(printf '%s\n' "Alice [Team]: hello bob" "Alice [Team]: second line" "Alice [Team]: after the restart")" ]
check "alice's whole feed: $(feed_lines alice)" [ "$(feed_lines alice)" == \
  "$(printf '%s\n' "$reply_line" "Bob [Team]: welcome back")" ]

echo "two_agents: seconds of each up (no profile, online, after the restart):" \
  "alice ${up_seconds[alice]}; bob ${up_seconds[bob]}" >&2
