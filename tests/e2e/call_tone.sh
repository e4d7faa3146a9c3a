#!/usr/bin/env bash
# A call between two nodes carrying a tone. The stand-in relay, both nodes
# and their stand-in audio programs run inside a private network namespace
# of the script's own: lo and one veth pair with two private addresses, so
# the nodes' ICE agents gather only there and no packet reaches another
# interface of the machine. Anna's node captures a 440 Hz tone, Boris's a
# 660 Hz one; both play into WAV files. Anna calls, Boris answers, three
# seconds of sound reach each side, Anna hangs up; each file must hold the
# other side's pitch for its length, the call views and both timelines are
# checked. While the first call is up, both mute and the relay is stopped
# for 20 s: the call must stay connected on both and carry sound again
# once they unmute. Vera joins the chat as a third person; after the
# sound files and the timelines are checked, a three-way call: Vera mutes,
# the relay stops for 20 s, and within 30 s of its return every view must
# show both others connected and sound flow between every pair. Then a
# second call: once it is connected, Boris's node is
# killed, and Anna's call must end by itself (her view back to idle, the
# end record in her timeline) within the peer silence bound and a little.
# Every process is gone at the end.
#
# With HOSTILE (the hostile member program) a third member joins the chat
# and, while the call is up, offers Anna a description of 300 audio lines,
# one of lines led by blanks and one carrying sixty candidates, and floods
# the call with 40 made-up spots of its own; the call must go on
# carrying sound both ways, no made-up spot may connect, Anna's node must
# stay within its thread and memory bounds, and once Anna hangs up Boris's
# call must end by itself although the made-up spots never leave. It then
# sends Anna twice 3,000 offers with an empty description (one log line at
# most, no GLib critical, her resident size grows under 3 MiB over the
# second batch), and while Anna's
# next call rings at Boris it names that call in a presence of its own and
# ends it each second: Boris's ringing must never stop, and he answers.
#
# usage: call_tone.sh AGENT NODE RELAY MEDIA [HOSTILE]
# Exits 77 (skipped) when the namespace cannot be made.
set -u -o pipefail
readonly skip_code=77

if [[ ${1:-} != --in-netns ]]; then
  [[ $# -eq 4 || $# -eq 5 ]] || { echo "usage: $0 AGENT NODE RELAY MEDIA [HOSTILE]" >&2; exit 2; }
  if [[ $(id -u) -eq 0 ]]; then ns=(unshare --net); else ns=(unshare -rn); fi
  if ! command -v unshare >/dev/null || ! "${ns[@]}" true 2>/dev/null; then
    echo "call_tone: SKIP: no private network namespace here (${ns[*]} failed)" >&2
    exit "$skip_code"
  fi
  exec "${ns[@]}" bash "$0" --in-netns "$@"
fi
shift
agent_program=$1 node_program=$2 relay_program=$3 media_program=$4 hostile_program=${5:-}
# Anna's node with the hostile member in the call: threads at any time and
# peak resident memory (a quiet two-way call takes about 40 threads).
readonly max_threads=120 max_peak_rss_kib=$((256 * 1024))
# Seconds from the death of Boris's node to Anna's idle view: the peer
# silence bound (15 s) after his last presence (up to 5 s before), a sweep
# (2 s), and the time the agent takes to ask.
readonly max_death_seconds=30
# How long the relay is stopped while both sides are muted: longer than
# the peer silence bound (15 s).
readonly relay_stall_seconds=20
# The hostile member's offers with an empty description, the growth of
# Anna's resident size they may leave, and the seconds its presence and
# end record of a ringing call go on. A leak of the class shows as many
# MiB (16 MB for 3,000 offers once); on a loaded machine the allocator's
# per-thread arenas alone have grown 1.5 MiB over a batch.
readonly empty_offers=3000 max_empty_growth_kib=3072 bystander_seconds=10
for tool in jq sox ip; do
  command -v "$tool" >/dev/null ||
    { echo "call_tone: $tool is needed (scripts/setup.sh installs it)" >&2; exit 1; }
done

# ---- the namespace's network: lo and a veth pair
if ! ip_err=$({ ip link set lo up && ip link add vxa type veth peer name vxb &&
  ip addr add 10.77.0.1/24 dev vxa && ip addr add 10.77.0.2/24 dev vxb &&
  ip link set vxa up && ip link set vxb up; } 2>&1); then
  echo "call_tone: SKIP: the namespace's veth pair cannot be made: $ip_err" >&2
  exit "$skip_code"
fi

source "$(dirname "$0")/lib/common.sh"
source "$(dirname "$0")/lib/nodes.sh"
if [[ -n $hostile_program ]]; then e2e_init call_tone_hostile 290 30; else e2e_init call_tone 280 30; fi
declare -A lock=([a]="e2e-anna-lock" [b]="e2e-boris-lock" [c]="e2e-vera-lock")
a_dir=$root/a-wav b_dir=$root/b-wav
mkdir -p "$a_dir" "$b_dir"

# The nodes find the stand-in audio program on PATH.
PATH=$(dirname "$(readlink -f "$media_program")"):$PATH
export PATH

# ---- the call path sees the veth addresses
"$node_program" -ifaces >"$logs/ifaces.out" 2>&1
check "ifaces shows the call path: $(cat "$logs/ifaces.out")" \
  bash -c "sed -n '/^путь звонка/,\$p' '$logs/ifaces.out' | grep -q '10.77.0.1' &&
    sed -n '/^путь звонка/,\$p' '$logs/ifaces.out' | grep -q '10.77.0.2'"

# ---- relay and nodes
start_relay "$relay_program"
VOX_MEDIA_TRANSCRIPT=$root/a.media.jsonl \
  start_node "$node_program" a -media-capture tone:440 -media-playback "wav:$a_dir"
VOX_MEDIA_TRANSCRIPT=$root/b.media.jsonl \
  start_node "$node_program" b -media-capture tone:660 -media-playback "wav:$b_dir"

vagent "$agent_program" a "${lock[a]}" profile Анна
check "Anna's profile: $OUT" [ "$RC" -eq 0 ]
vagent "$agent_program" b "${lock[b]}" profile Борис
check "Boris's profile: $OUT" [ "$RC" -eq 0 ]

new_chat_link "$agent_program" a "${lock[a]}" Звонок
vagent "$agent_program" b "${lock[b]}" join "$link"
check "Boris joined: $OUT" [ "$RC" -eq 0 ]

# Anna's node must know Boris as a member before it rings.
boris_member() {
  vagent "$agent_program" a "${lock[a]}" get members "chat=$chat"
  jq -e '[.state.members[] | select(.name == "Борис" and .status == "active")] | length == 1' \
    <<<"$OUT" >/dev/null 2>&1
}
wait_for "Boris among Anna's members" boris_member

# ---- Vera, the third person of the three-way call (not with HOSTILE)
if [[ -z $hostile_program ]]; then
  VOX_MEDIA_TRANSCRIPT=$root/c.media.jsonl \
    start_node "$node_program" c -media-capture tone:550 -media-playback "wav:$root/c-wav"
  mkdir -p "$root/c-wav"
  vagent "$agent_program" c "${lock[c]}" profile Вера
  check "Vera's profile: $OUT" [ "$RC" -eq 0 ]
  bridge_do "$agent_program" a "${lock[a]}" "$(jq -nc --arg c "$chat" '{do: "invite.create", tag: 1, chat: $c}')"
  vera_link=$(jq -r '.result.url // empty' <<<"$OUT")
  check "an invite for Vera: $OUT" [ -n "$vera_link" ]
  vagent "$agent_program" c "${lock[c]}" join "$vera_link"
  check "Vera joined: $OUT" [ "$RC" -eq 0 ]
  vera_member() {
    vagent "$agent_program" a "${lock[a]}" get members "chat=$chat"
    jq -e '[.state.members[] | select(.name == "Вера" and .status == "active")] | length == 1' \
      <<<"$OUT" >/dev/null 2>&1
  }
  wait_for "Vera among Anna's members" vera_member
fi

# ---- the hostile member, fed verbs through a FIFO
if [[ -n $hostile_program ]]; then
  mkfifo "$root/hostile.in"
  "$hostile_program" -data "$root/hostile" -relay "$relay_url" -pool "$e2e_pool" \
    -pool-key "$e2e_pool_key" -join "$link" <"$root/hostile.in" >"$logs/hostile.out" 2>&1 &
  hostile_pid=$!
  e2e_track "$hostile_pid"
  exec 7>"$root/hostile.in"
  wait_for "the hostile member joined" grep -qs '^MEMBER ' "$logs/hostile.out"
  hostile_member() {
    vagent "$agent_program" a "${lock[a]}" get members "chat=$chat"
    jq -e '[.state.members[] | select(.name == "Злодей" and .status == "active")] | length == 1' \
      <<<"$OUT" >/dev/null 2>&1
  }
  wait_for "the hostile member among Anna's members" hostile_member
fi

call_view() { # call_view <name> <jq test>
  vagent "$agent_program" "$1" "${lock[$1]}" get call "chat=$chat"
  jq -e ".state | $2" <<<"$OUT" >/dev/null 2>&1
}

# ---- the call
bridge_do "$agent_program" a "${lock[a]}" "$(jq -nc --arg c "$chat" '{do: "call.start", tag: 1, chat: $c}')"
check "call.start: $OUT" answered_ok
wait_for "ringing_in at Boris" call_view b '.phase == "ringing_in" and .caller != null'
bridge_do "$agent_program" b "${lock[b]}" "$(jq -nc --arg c "$chat" '{do: "call.accept", tag: 1, chat: $c}')"
check "call.accept: $OUT" answered_ok
connected='.phase == "active" and ([.participants[] | select(.self != true and .state == "connected")] | length == 1)'
wait_for "an active call at Anna" call_view a "$connected"
wait_for "an active call at Boris" call_view b "$connected"

# Three seconds of sound at each side's playback stream.
frames_of() { # frames_of <a|b>
  jq -s '[.[] | .frames? // empty | to_entries[] | .value] | add // 0' "$root/$1.media.jsonl" 2>/dev/null
}
from_a=0 from_b=0
enough_sound() { (($(frames_of b) >= from_b + 150 && $(frames_of a) >= from_a + 150)); }
wait_for "150 frames at each side's playback" enough_sound

# ---- both muted, the relay stalled for 20 s (a relay restart, a phone's
# handover): neither sends sound and no presence crosses, yet each hears
# the other on the media path, so the call stays connected on both, and
# sound flows again once both unmute.
mute() { # mute <name> <true|false>
  bridge_do "$agent_program" "$1" "${lock[$1]}" \
    "$(jq -nc --arg c "$chat" --argjson on "$2" '{do: "call.mute", tag: 1, chat: $c, on: $on}')"
  check "call.mute $2 at $1: $OUT" answered_ok
}
if [[ -z $hostile_program ]]; then
  mute a true
  mute b true
  kill -STOP "$relay_pid"
  sleep "$relay_stall_seconds"
  check "the call still connected at Anna after the relay stalled" call_view a "$connected"
  check "the call still connected at Boris after the relay stalled" call_view b "$connected"
  kill -CONT "$relay_pid"
  for who in a b; do
    check "nobody dropped at $who while muted" \
      bash -c "! grep -q 'собеседника не слышно' '$logs/$who.node.out'"
  done
  mute a false
  mute b false
  from_a=$(frames_of a) from_b=$(frames_of b)
  wait_for "150 frames at each side after both unmuted" enough_sound
fi

if [[ -n $hostile_program ]]; then
  status_of() { sed -n "s/^$2:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$1/status" 2>/dev/null; }
  peak_threads=0
  sample_threads() {
    local t
    t=$(status_of "${node_pid[a]}" Threads)
    ((${t:-0} > peak_threads)) && peak_threads=$t
    return 0
  }
  sample_threads
  echo "calls 40 300" >&7
  flooded() { sample_threads; grep -qs '^DONE calls' "$logs/hostile.out"; }
  wait_for "the hostile member's flood sent" flooded
  check "the hostile member's flood: $(cat "$logs/hostile.out")" \
    bash -c "! grep -q '^FAILED' '$logs/hostile.out'"
  # The call goes on: three more seconds of sound each way, Boris the one
  # connected participant at Anna, and the offer refused before the stack.
  from_a=$(frames_of a) from_b=$(frames_of b)
  sound_after() { sample_threads; enough_sound; }
  wait_for "150 more frames at each side after the flood" sound_after
  wait_for "the description of 300 lines refused at Anna" \
    grep -qs 'описание собеседника отвергнуто' "$logs/a.node.out"
  check "only Boris connected at Anna after the flood" call_view a "$connected"
  peak_rss=$(status_of "${node_pid[a]}" VmHWM)
  echo "call_tone: Anna's node under the flood: peak threads $peak_threads, peak resident $((peak_rss / 1024)) MiB"
  check "Anna's threads within $max_threads: $peak_threads" [ "$peak_threads" -le "$max_threads" ]
  check "Anna's peak memory within $max_peak_rss_kib KiB: $peak_rss" [ "$peak_rss" -le "$max_peak_rss_kib" ]

  # 3,000 offers with an empty description: refused before any parser,
  # said once in Anna's log, and nothing of them stays behind. A first
  # batch fills what any 3,000 frames fill (the node's bounded caches of
  # what it received, the allocator's arenas); the second is measured.
  empties() { # empties <batch>
    echo "empties $empty_offers" >&7
    wait_for "the empty offers sent ($1)" bash -c "[ \$(grep -c '^DONE empties' '$logs/hostile.out') -ge $1 ]"
    # All handled once 150 more frames of sound have gone each way.
    from_a=$(frames_of a) from_b=$(frames_of b)
    wait_for "sound going on after the empty offers ($1)" enough_sound
  }
  empties 1
  rss_before=$(status_of "${node_pid[a]}" VmRSS)
  empties 2
  rss_after=$(status_of "${node_pid[a]}" VmRSS)
  empty_lines=$(grep -c 'пустое описание' "$logs/a.node.out")
  critical_lines=$(grep -c 'CRITICAL' "$logs/a.node.out")
  echo "call_tone: twice $empty_offers empty offers: Anna's resident size grew $((rss_after - rss_before)) KiB over the second batch, $empty_lines log lines of them, $critical_lines GLib criticals"
  check "the empty offers logged at most once: $empty_lines" [ "$empty_lines" -le 1 ]
  check "no GLib critical at Anna: $critical_lines" [ "$critical_lines" -eq 0 ]
  check "Anna's resident size grew under $max_empty_growth_kib KiB: $((rss_after - rss_before))" \
    [ $((rss_after - rss_before)) -lt "$max_empty_growth_kib" ]
fi

bridge_do "$agent_program" a "${lock[a]}" "$(jq -nc --arg c "$chat" '{do: "call.leave", tag: 1, chat: $c}')"
check "call.leave: $OUT" answered_ok
# The made-up spots at Boris never leave and never connect: they keep his
# call at most until their 30-s connect deadline runs out.
saved_wait_limit=$wait_limit
[[ -n $hostile_program ]] && wait_limit=60
wait_for "Boris's view back to idle" call_view b '.phase == "idle"'
wait_limit=$saved_wait_limit
wait_for "Anna's view back to idle" call_view a '.phase == "idle"'

# ---- the sound files: Anna's tone at Boris, Boris's at Anna
wav_closed() { # the audio programs have closed their streams
  jq -se 'any(.[]; .op? == "playback.close")' "$root/a.media.jsonl" >/dev/null 2>&1 &&
    jq -se 'any(.[]; .op? == "playback.close")' "$root/b.media.jsonl" >/dev/null 2>&1
}
# The audio programs close their streams once each node has torn the call
# down, which on a loaded machine can lag the views going idle.
saved_wait_limit=$wait_limit
wait_limit=60
wait_for "both playback streams closed" wav_closed
wait_limit=$saved_wait_limit
stat_of() { sox "$1" -n stat 2>&1 | sed -n "s/^$2:[[:space:]]*//p"; }
b_wavs=("$b_dir"/*.wav) a_wavs=("$a_dir"/*.wav)
if [[ -n $hostile_program ]]; then
  # The member's made-up spots got playback streams too, which never
  # carried a frame: the other honest side's is the largest file.
  largest() { ls -S "$@" | head -1; }
  b_wavs=("$(largest "${b_wavs[@]}")") a_wavs=("$(largest "${a_wavs[@]}")")
fi
check "one WAV at Boris: ${b_wavs[*]}" [ "${#b_wavs[@]}" -eq 1 -a -f "${b_wavs[0]}" ]
check "one WAV at Anna: ${a_wavs[*]}" [ "${#a_wavs[@]}" -eq 1 -a -f "${a_wavs[0]}" ]
check "Boris's WAV is named after Anna's spot: ${b_wavs[0]}" \
  grep -qE '/did-vox-[A-Za-z0-9_-]+\.wav$' <<<"${b_wavs[0]}"
heard() { # heard <who> <wav> <Hz>: 3 s or more, within 5 % of the pitch
  local length freq
  length=$(stat_of "$2" 'Length (seconds)')
  freq=$(stat_of "$2" 'Rough[[:space:]]*frequency')
  check "$1's WAV lasts 3 s or more: $length" awk -v l="$length" 'BEGIN { exit !(l >= 3) }'
  check "$1's WAV is near $3 Hz: $freq" \
    awk -v f="$freq" -v w="$3" 'BEGIN { exit !(f >= w * 0.95 && f <= w * 1.05) }'
}
heard Boris "${b_wavs[0]}" 440
heard Anna "${a_wavs[0]}" 660

# ---- both timelines hold the call's lines
call_lines() { # call_lines <name>: offered, entered, exited and ended
  vagent "$agent_program" "$1" "${lock[$1]}" get timeline "chat=$chat" limit=100
  jq -e '[.state.messages[] | select(.kind == "call") | .call.event] as $e
    | all(("offered", "entered", "exited", "ended"); . as $w | $e | index($w))' \
    <<<"$OUT" >/dev/null 2>&1
}
wait_for "the call lines in Anna's timeline" call_lines a
wait_for "the call lines in Boris's timeline" call_lines b

# ---- three people, Vera muted, the relay stalled for 20 s: afterwards
# every view shows both others connected and, Vera unmuted, sound flows
# between every pair within 30 s
streams_of() { # streams_of <a|b|c>: frames per playback stream so far
  jq -sc '[.[] | .frames? // empty | to_entries[]] | group_by(.key)
    | map({key: .[0].key, value: (map(.value) | add)}) | from_entries' "$root/$1.media.jsonl" 2>/dev/null
}
if [[ -z $hostile_program ]]; then
  three='.phase == "active" and (.participants | length) == 3 and
    ([.participants[] | select(.self != true and .state == "connected")] | length == 2)'
  bridge_do "$agent_program" a "${lock[a]}" "$(jq -nc --arg c "$chat" '{do: "call.start", tag: 1, chat: $c}')"
  check "the three-way call.start: $OUT" answered_ok
  for who in b c; do
    wait_for "the three-way call ringing at $who" call_view "$who" '.phase == "ringing_in"'
    bridge_do "$agent_program" "$who" "${lock[$who]}" "$(jq -nc --arg c "$chat" '{do: "call.accept", tag: 1, chat: $c}')"
    check "the three-way call.accept at $who: $OUT" answered_ok
  done
  for who in a b c; do wait_for "all three connected at $who" call_view "$who" "$three"; done
  mute c true
  kill -STOP "$relay_pid"
  sleep "$relay_stall_seconds"
  kill -CONT "$relay_pid"
  mute c false
  declare -A streams_before=()
  for who in a b c; do streams_before[$who]=$(streams_of "$who"); done
  every_pair() { # each node plays two streams that grew by 100 frames, and agrees
    local who was now grown
    for who in a b c; do
      call_view "$who" "$three" || return 1
      was=${streams_before[$who]} now=$(streams_of "$who")
      grown=$(jq -n --argjson was "${was:-null}" --argjson now "${now:-null}" \
        '[($now // {}) | to_entries[] | select(.value - (($was // {})[.key] // 0) >= 100)] | length')
      ((grown >= 2)) || return 1
    done
  }
  saved_wait_limit=$wait_limit
  wait_limit=30
  wait_for "sound between every pair and every view agreeing within 30 s of the stall" every_pair
  wait_limit=$saved_wait_limit
  for who in a b c; do
    bridge_do "$agent_program" "$who" "${lock[$who]}" "$(jq -nc --arg c "$chat" '{do: "call.leave", tag: 1, chat: $c}')"
  done
  for who in a b c; do wait_for "the three-way call over at $who" call_view "$who" '.phase == "idle"'; done
fi

# ---- a member who never answered names the ringing call in a presence of
# its own and ends it, each second: Boris's phone goes on ringing in every
# sample, and he answers
if [[ -n $hostile_program ]]; then
  bridge_do "$agent_program" a "${lock[a]}" "$(jq -nc --arg c "$chat" '{do: "call.start", tag: 1, chat: $c}')"
  check "the ringing call.start: $OUT" answered_ok
  wait_for "the ringing call at Boris" call_view b '.phase == "ringing_in"'
  echo "bystander $bystander_seconds" >&7
  samples=0 silenced=0
  bystander_done() { grep -qs '^DONE bystander' "$logs/hostile.out"; }
  until bystander_done; do
    ((SECONDS - started < budget)) || fail "the bystander's frames never ended"
    call_view b '.phase == "ringing_in"' || ((silenced++))
    ((samples++))
    sleep 0.5
  done
  check "the bystander's frames: $(cat "$logs/hostile.out")" grep -qs '^DONE bystander' "$logs/hostile.out"
  echo "call_tone: the ringing call at Boris silenced in $silenced of $samples samples"
  check "the ringing call never silenced by the bystander: $silenced of $samples" [ "$silenced" -eq 0 ]
  bridge_do "$agent_program" b "${lock[b]}" "$(jq -nc --arg c "$chat" '{do: "call.accept", tag: 1, chat: $c}')"
  check "Boris answers the call the bystander named: $OUT" answered_ok
  wait_for "the answered call connected at Boris" call_view b "$connected"
  bridge_do "$agent_program" a "${lock[a]}" "$(jq -nc --arg c "$chat" '{do: "call.leave", tag: 1, chat: $c}')"
  for who in a b; do wait_for "the answered call over at $who" call_view "$who" '.phase == "idle"'; done
  exec 7>&-
fi

# ---- Boris's node dies during a connected call: Anna's ends by itself
ended_count() { # ended_count <name>: the "ended" call lines in the timeline
  vagent "$agent_program" "$1" "${lock[$1]}" get timeline "chat=$chat" limit=200
  jq '[.state.messages[] | select(.kind == "call" and .call.event == "ended")] | length' <<<"$OUT"
}
ended_before=$(ended_count a)
one_more_ended() { (($(ended_count a) == ended_before + 1)); }
bridge_do "$agent_program" a "${lock[a]}" "$(jq -nc --arg c "$chat" '{do: "call.start", tag: 1, chat: $c}')"
check "the second call.start: $OUT" answered_ok
wait_for "the second call ringing at Boris" call_view b '.phase == "ringing_in" and .caller != null'
bridge_do "$agent_program" b "${lock[b]}" "$(jq -nc --arg c "$chat" '{do: "call.accept", tag: 1, chat: $c}')"
check "the second call.accept: $OUT" answered_ok
wait_for "the second call connected at Anna" call_view a "$connected"
wait_for "the second call connected at Boris" call_view b "$connected"
kill -KILL "${node_pid[b]}"
died=$SECONDS
{ wait "${node_pid[b]}"; } 2>/dev/null
saved_wait_limit=$wait_limit
wait_limit=$max_death_seconds
wait_for "Anna's view back to idle within ${max_death_seconds}s of Boris's node dying" call_view a '.phase == "idle"'
wait_limit=$saved_wait_limit
echo "call_tone: Anna's call ended $((SECONDS - died)) s after Boris's node died"
wait_for "the second call's end in Anna's timeline" one_more_ended

# ---- every process goes: the nodes, then their audio programs
media_pids=$(jq -r 'select(.pid? != null) | .pid' "$root"/?.media.jsonl | sort -u)
stop_pid "${node_pid[a]}"
stop_pid "${node_pid[b]}"
[[ -n ${node_pid[c]:-} ]] && stop_pid "${node_pid[c]}"
media_gone() {
  local p
  for p in $media_pids; do alive "$p" && return 1; done
  return 0
}
wait_for "the audio programs gone" media_gone
exit 0
