# A stand-in relay and vox-dozaz processes on 127.0.0.1:0 with data
# directories under the script's root; sourced after common.sh.
#
#   start_relay RELAY_PROGRAM            -> relay_url
#   start_node NODE_PROGRAM <name> [flags...] -> facade[<name>], node_pid[<name>]
#     (started again, the earlier run's output is kept as <name>.node.<k>.out)
#   vagent AGENT_PROGRAM <name> [args...]  one vox-agent run on that node

declare -A facade=() node_pid=()
readonly e2e_pool=e2e e2e_pool_key=e2e-key

start_relay() {
  "$1" -listen 127.0.0.1:0 -pool "$e2e_pool:$e2e_pool_key" >"$logs/relay.out" 2>&1 &
  relay_pid=$!
  e2e_track "$relay_pid"
  wait_for "RELAY line" grep -qs '^RELAY ws://' "$logs/relay.out"
  relay_url=$(url_line "$logs/relay.out" RELAY)
}

# The node prints a time stamp before its facade line.
facade_of() { grep -o -m1 'VOX-FACADE ws://[^ ]*' "$1" 2>/dev/null | cut -d' ' -f2; }

start_node() {
  local program=$1 name=$2
  shift 2
  local relay_flags=()
  [[ -n ${relay_url:-} ]] && relay_flags=(-relay "$relay_url" -pool "$e2e_pool" -pool-key "$e2e_pool_key")
  local out=$logs/$name.node.out k=1
  mkdir -p "$root/$name"
  # A node started again under its name: the earlier run's output moves
  # aside first. The job's ">" truncates only once the job is scheduled, so
  # on a loaded machine the wait below could take the earlier run's line and
  # read the file as the new run empties it.
  if [[ -e $out ]]; then
    while [[ -e $logs/$name.node.$k.out ]]; do ((k++)); done
    mv "$out" "$logs/$name.node.$k.out"
  fi
  "$program" -data "$root/$name/node" -listen 127.0.0.1:0 "${relay_flags[@]}" "$@" \
    >"$out" 2>&1 &
  node_pid[$name]=$!
  e2e_track "${node_pid[$name]}"
  wait_for "$name's VOX-FACADE line" grep -qs 'VOX-FACADE ws://' "$out"
  facade[$name]=$(facade_of "$out")
  check "$name's facade address: $(grep -m1 'VOX-FACADE' "$out")" [ -n "${facade[$name]}" ]
}

# vagent <agent program> <name> <password> [args...]: one vox-agent run on the
# node of that name with its own data directory; sets RC and OUT.
vagent() {
  local program=$1 name=$2 password=$3
  shift 3
  OUT=$(timeout 60 "$program" -facade "${facade[$name]}" -data "$root/$name/agent" \
    -password "$password" "$@" 2>>"$logs/$name.agent.err")
  RC=$?
  printf '== vox-agent %s %s (exit %d)\n%s\n' "$name" "$*" "$RC" "$OUT" >>"$logs/$name.agent.out"
}

# bridge_do <agent program> <name> <password> <request JSON>: one request on
# the agent's line bridge; OUT becomes its answer line.
bridge_do() {
  local program=$1 name=$2 password=$3 req=$4
  OUT=$(printf '%s\n{"cmd":"quit"}\n' "$req" |
    timeout 60 "$program" -facade "${facade[$name]}" -data "$root/$name/agent" \
      -password "$password" 2>>"$logs/$name.agent.err" |
    jq -c 'select((.ok == 1 or .err == 1) and .result.bye != true)')
  RC=$?
  printf '== bridge %s %s\n%s\n' "$name" "$req" "$OUT" >>"$logs/$name.agent.out"
}

# new_chat_link <agent program> <name> <password> <title>: the node makes a
# chat and an invite to it; chat and link become their id and URL.
new_chat_link() {
  local program=$1 name=$2 password=$3 title=$4
  bridge_do "$program" "$name" "$password" "$(jq -nc --arg t "$title" '{do: "chat.create", tag: 1, title: $t}')"
  chat=$(jq -r '.result.chat.id // empty' <<<"$OUT")
  check "$name's chat: $OUT" [ -n "$chat" ]
  bridge_do "$program" "$name" "$password" "$(jq -nc --arg c "$chat" '{do: "invite.create", tag: 1, chat: $c}')"
  link=$(jq -r '.result.url // empty' <<<"$OUT")
  check "$name's invite: $OUT" [ -n "$link" ]
}

# The bridge's answer in OUT is an "ok".
answered_ok() { jq -e '.ok == 1' <<<"$OUT" >/dev/null 2>&1; }
