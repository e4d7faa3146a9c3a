#!/usr/bin/env bash
# A phone and its keeper as real processes: P is `vox-dozaz -client android`
# (on battery, screen off), K a second device of the same account made from
# P's account export, C another person; all on one stand-in relay, and a
# stand-in Web Push receiver over https whose certificate is signed by a CA
# made for this run. P's device record (a subscription the receiver made and
# a fresh VAPID key pair) is written over P's facade with "collection.write".
# P, started again once K is there, asks at once and is "guarded" by K; C's message shows in P's
# timeline through K's forward; once P stops, C's next message reaches the
# receiver as a push from K that passes every check and decrypts to a
# message notice for the chat. Driven with vox-agent; every wait is on a
# condition with a deadline.
#
# usage: guard_push.sh AGENT NODE RELAY WEBPUSH
set -u -o pipefail
[[ $# -eq 4 ]] || { echo "usage: $0 AGENT NODE RELAY WEBPUSH" >&2; exit 2; }
agent_program=$1 node_program=$2 relay_program=$3 webpush_program=$4
for tool in jq openssl curl; do
  command -v "$tool" >/dev/null ||
    { echo "guard_push: $tool is needed (scripts/setup.sh installs it)" >&2; exit 1; }
done
source "$(dirname "$0")/lib/common.sh"
source "$(dirname "$0")/lib/nodes.sh"
e2e_init guard_push 240 40
mkdir -p "$root/pki"
declare -A lock=([p]="e2e-phone-lock" [k]="e2e-keeper-lock" [c]="e2e-vera-lock")
copy_password=e2e-account-copy

# ---- a CA and the receiver's certificate, made now; the nodes trust the CA
pki=$root/pki
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" -subj "/CN=vox e2e CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  >"$logs/pki.txt" 2>&1 || fail "the CA: $(cat "$logs/pki.txt")"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$pki/server.key" -out "$pki/server.csr" -subj "/CN=localhost" \
  >>"$logs/pki.txt" 2>&1 || fail "the receiver's key: $(cat "$logs/pki.txt")"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 2 -extfile "$pki/server.ext" -out "$pki/server.pem" >>"$logs/pki.txt" 2>&1 ||
  fail "the receiver's certificate: $(cat "$logs/pki.txt")"
export SSL_CERT_FILE=$pki/ca.pem

# ---- the receiver and the relay
"$webpush_program" -listen 127.0.0.1:0 -cert "$pki/server.pem" -key "$pki/server.key" \
  -log "$logs/webpush.log" >"$logs/webpush.out" 2>&1 &
e2e_track $!
wait_for "WEBPUSH line" grep -qs '^WEBPUSH https://' "$logs/webpush.out"
push_url=$(url_line "$logs/webpush.out" WEBPUSH)
start_relay "$relay_program"

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }

# ---- P, the phone, and its account copied onto K
start_node "$node_program" p -client android
vagent "$agent_program" p "${lock[p]}" profile Анна
check "P's profile: $OUT" [ "$RC" -eq 0 ]
bridge_do "$agent_program" p "${lock[p]}" '{"do":"profile.get","tag":1}'
did=$(jq -r '.result.self.id // empty' <<<"$OUT")
check "P's DID: $OUT" [ -n "$did" ]
bridge_do "$agent_program" p "${lock[p]}" \
  "$(jq -nc --arg p "$copy_password" --arg d "$did" '{do: "account.export", tag: 1, password: $p, avatar: $d}')"
check "the export: $(cut -c1-200 <<<"$OUT")" answered_ok
account_file=$(jq -r '.result.file' <<<"$OUT")

start_node "$node_program" k
bridge_do "$agent_program" k "${lock[k]}" \
  "$(jq -nc --arg f "$account_file" --arg p "$copy_password" '{do: "account.import", tag: 1, file: $f, password: $p}')"
check "K's import: $(cut -c1-300 <<<"$OUT")" answered_ok
check "K is a device of P's account: $OUT" [ "$(jq -r '.result.self.id' <<<"$OUT")" == "$did" ]

# view_field <name> <view> <jq filter> [params...]: the field of the view's
# state, "" when absent.
view_field() {
  local name=$1 view=$2 filter=$3
  shift 3
  vagent "$agent_program" "$name" "${lock[$name]}" get "$view" "$@"
  jq -r ".state | $filter // empty" <<<"$OUT" 2>/dev/null | head -n 1
}

storage_known() {
  storage=$(view_field p profile '.storageChat')
  [[ -n $storage ]]
}
wait_for "P's storage chat" storage_known
keeper_on_storage() { [ "$(view_field k connection '.guard.duty.vault')" == "$storage" ]; }
wait_for "K keeping the account's storage chat" keeper_on_storage

# ---- C and a chat of C's that P joins
start_node "$node_program" c
vagent "$agent_program" c "${lock[c]}" profile Вера
check "C's profile: $OUT" [ "$RC" -eq 0 ]
new_chat_link "$agent_program" c "${lock[c]}" Дача
vagent "$agent_program" p "${lock[p]}" join "$link"
check "P joins: $OUT" [ "$RC" -eq 0 ]
lists_chat() { vagent "$agent_program" "$1" "${lock[$1]}" chats && grep -qF -- "$chat" <<<"$OUT"; }
wait_for "the chat on K's list" lists_chat k

# ---- P's device record: the receiver's subscription and a VAPID pair
# The facade tells no client its node's device id; K's log names the device
# of the only other node of the account when the two reconcile the storage
# chat (the DID is cut to 24 characters there).
p_device() {
  phone=$(grep -F "from=${did:0:24}" "$root/k/node/vox-dozaz.log" 2>/dev/null |
    grep -oE 'device=device-[0-9a-f]{32}' | head -n 1 | cut -d= -f2)
  [[ -n $phone ]]
}
wait_for "P's device id in K's log" p_device
curl -fsS --max-time 10 --cacert "$pki/ca.pem" -X POST "${push_url}subscribe" >"$root/sub.json" ||
  fail "no subscription from the receiver"
sub_id=$(jq -r '.endpoint' "$root/sub.json" | sed 's#.*/push/##')
openssl ecparam -name prime256v1 -genkey -noout -outform DER -out "$pki/vapid.der" 2>>"$logs/pki.txt" ||
  fail "the VAPID key: $(cat "$logs/pki.txt")"
# SEC1 DER of a P-256 key: the 32-byte scalar at offset 7, the point last.
vapid_private=$(tail -c +8 "$pki/vapid.der" | head -c 32 | b64url)
vapid_public=$(tail -c 65 "$pki/vapid.der" | b64url)
record=$(jq -nc --arg c "$storage" --arg d "$phone" --arg vk "$vapid_private" --arg vp "$vapid_public" \
  --slurpfile s "$root/sub.json" '{do: "collection.write", tag: 1, chat: $c, name: "devices",
    key: ("device:" + $d), pointer: {y: "device", i: $d}, now: true,
    state: {n: "Телефон", pl: "android", push: {s: "webpush", a: $s[0].endpoint,
      wp: {p256dh: $s[0].p256dh, auth: $s[0].auth, vk: $vk, vp: $vp}}}}')
bridge_do "$agent_program" p "${lock[p]}" "$record"
check "the device record: $OUT" answered_ok

# ---- guarded: P, started again now that its keeper is there, asks at once
# (the agent unseals it) and K answers
stop_pid "${node_pid[p]}"
start_node "$node_program" p -client android
guarded() { [ "$(view_field p connection '.guard.state')" == guarded ]; }
wait_for "P guarded" guarded

# ---- C writes; P shows it, taken from K's forward
bridge_do "$agent_program" c "${lock[c]}" "$(jq -nc --arg c "$chat" '{do: "send", tag: 1, chat: $c, text: "через сторожа"}')"
check "C's first message: $OUT" answered_ok
p_shows() {
  vagent "$agent_program" p "${lock[p]}" get timeline "chat=$chat" limit=100
  grep -qF -- "$1" <<<"$OUT"
}
wait_for "C's message in P's timeline" p_shows "через сторожа"
forwarded() { (($(view_field k connection '.guard.duty.forwarded') >= 1)); }
wait_for "K's forward counted" forwarded
check "P took in K's forward" grep -q 'пересылка принята' "$root/p/node/vox-dozaz.log"
# K asked the account's devices about the message; P answered, so K must not
# push once the question's deadline is past.
k_log=$root/k/node/vox-dozaz.log
settled() { grep -q 'уведомления: пушить некому\|уведомления: владелец у устройства' "$k_log"; }
wait_for "K's question about the first message settled" settled
check "nothing pushed while P answered: $(cat "$logs/webpush.log" 2>/dev/null)" \
  [ ! -s "$logs/webpush.log" ]

# ---- P stops; C writes again; K pushes to P's address
stop_pid "${node_pid[p]}"
bridge_do "$agent_program" c "${lock[c]}" "$(jq -nc --arg c "$chat" '{do: "send", tag: 1, chat: $c, text: "ты спишь?"}')"
check "C's second message: $OUT" answered_ok
pushed() {
  curl -fsS --max-time 5 --cacert "$pki/ca.pem" "${push_url}control/messages?id=$sub_id" >"$root/messages.json" &&
    [ "$(jq 'length' "$root/messages.json")" -ge 1 ]
}
# Within K's 10 s question deadline plus a margin for a loaded machine.
wait_limit=30 wait_for "a push at the receiver" pushed
first=$(jq -c '.[0] | if type == "string" then fromjson else . end' "$root/messages.json")
check "a message notice for the chat: $first" \
  jq -e --arg c "$chat" '.t == "msg" and .c == $c and (.ts | type) == "number" and .ts > 0' <<<"$first" >/dev/null
check "every check passed at the receiver: $(cat "$logs/webpush.log")" \
  jq -se 'length >= 1 and all(.[]; .status == 201)' "$logs/webpush.log" >/dev/null
pushed_count() { (($(view_field k connection '.guard.duty.pushed') >= 1)); }
wait_for "K's push counted" pushed_count
