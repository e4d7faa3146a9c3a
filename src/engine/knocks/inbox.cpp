// The receiving side: opening knock frames, the request rules and the
// pending list with its accept and decline.
#include <algorithm>
#include <atomic>
#include <set>

#include "base/log.h"
#include "base/utf8.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/join.h"
#include "engine/core/node.h"
#include "engine/knocks/knocks.h"
#include "engine/knocks/limits.h"
#include "storage/store.h"
#include "storage/text_sealer.h"

namespace vox::engine {

// Marks a record that was read from the store but could not be unsealed or parsed. loadForWrite
// tests for it to tell such a record from a failed store read, which must never end in a fresh
// empty list being saved.
const Error ErrKnocksUnreadable = Error::New("очередь стуков не разбирается");
const Error ErrKnockSenderBlocked =
    Error::New("стук от заблокированного не принимается — сначала снимите блокировку");

namespace {
// Each bound is logged once per process, not per knock of a flood.
std::atomic<bool> boundLogged{false};
std::atomic<bool> refusalBoundLogged{false};

// Drops the oldest entries of one kind (requests or refusals) past its
// bound; entries of the other kind stay.
void keepNewest(std::vector<PendingKnock>& list, bool refusals, size_t bound,
                std::atomic<bool>& logged) {
  size_t n = 0;
  // An entry counts when it is of the asked kind: Refusal is empty for a request and filled for a
  // refusal, so the comparison with the flag picks out one or the other.
  for (const auto& e : list) n += e.Refusal.empty() != refusals;
  if (n <= bound) return;
  size_t drop = n - bound;
  // Visits the list from the front, where the oldest entries are because rememberKnock appends.
  // With a bound of 5 and 7 requests, drop starts at 2, the first two requests go, and refusals
  // between them are passed over. The counter is captured by reference, so it holds even if the
  // predicate is copied.
  std::erase_if(list, [&](const PendingKnock& e) {
    if (drop == 0 || (e.Refusal.empty() == refusals)) return false;
    --drop;
    return true;
  });
  // exchange returns the earlier value, so of several threads only one logs; entries are dropped
  // whether or not the line is written.
  if (!logged.exchange(true)) {
    log::Warn(refusals ? "стук: отказов слишком много, старейшие забыты"
                       : "стук: очередь полна, старейшие стуки забыты",
              {{"предел", bound}});
  }
}
}  // namespace

// ---- PendingKnock

json::Value PendingKnock::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("id", ID);
  v.Set("from", From);
  v.Set("name", Name);
  if (!Text.empty()) v.Set("text", Text);
  v.Set("at", FormatRFC3339Nano(At.UTC()));
  v.Set("invite", Invite.ToJSON());
  if (!Refusal.empty()) v.Set("refusal", Refusal);
  return v;
}

// Any malformed field fails the whole entry, while an empty time or a missing or null invite
// leaves that member at its default.
Result<PendingKnock> PendingKnock::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Error::New("json: стук не объект");
  PendingKnock k;
  std::string at;
  json::RecordReader r(v);
  r.String("id", &k.ID).String("from", &k.From).String("name", &k.Name).String("text", &k.Text);
  r.String("at", &at).String("refusal", &k.Refusal);
  VOX_RETURN_IF_ERROR(r.error());
  if (!at.empty()) {
    VOX_ASSIGN_OR_RETURN(k.At, ParseRFC3339(at));
  }
  if (const json::Value* inv = r.Field("invite"); inv != nullptr && !inv->IsNull()) {
    if (!inv->IsObject()) return Error::New("json: приглашение стука не объект");
    json::RecordReader ir(*inv);
    knock::DirectInvite& i = k.Invite;
    ir.String("chatId", &i.ChatID)
        .String("chatName", &i.ChatName)
        .String("metaKey", &i.MetaKey)
        .String("contentKey", &i.ContentKey)
        .String("inviteToken", &i.InviteToken)
        .String("encryptionMode", &i.EncryptionMode);
    VOX_RETURN_IF_ERROR(ir.error());
  }
  return k;
}

namespace {

// One bad entry fails the whole list. Returning the good ones would let the next save overwrite
// the record without the rest. A JSON null counts as an empty queue.
Result<std::vector<PendingKnock>> parseKnocks(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  std::vector<PendingKnock> out;
  if (v.IsNull()) return out;
  if (!v.IsArray()) return Error::New("json: очередь стуков не массив");
  out.reserve(v.array().size());
  for (const json::Value& e : v.array()) {
    VOX_ASSIGN_OR_RETURN(PendingKnock k, PendingKnock::FromJSON(e));
    out.push_back(std::move(k));
  }
  return out;
}

InviteData joinDataOf(const knock::DirectInvite& inv) {
  InviteData d;
  d.ChatID = inv.ChatID;
  d.MetaKey = inv.MetaKey;
  d.ContentKey = inv.ContentKey;
  d.InviteToken = inv.InviteToken;
  d.ChatName = inv.ChatName;
  d.EncryptionMode = inv.EncryptionMode;
  return d;
}

}  // namespace

// ---- The pending record

Result<std::vector<PendingKnock>> knockDesk::loadKnocks() {
  auto raw = n_.store()->GetConfig(kPendingKnocksKey);
  if (!raw.ok()) return raw.error();
  // A record never written and an empty one both mean no knocks. The store's own error above goes
  // back unwrapped, so it is not taken for an unreadable record.
  if (!raw->has_value() || (*raw)->empty()) return std::vector<PendingKnock>{};
  std::string text = **raw;
  // Without a sealer port the text is parsed as it stands. With one, a record still in clear text
  // also reads, since OpenText gives it back unchanged.
  if (auto* sealer = storage::Port<storage::TextSealer>(n_.store()); sealer != nullptr) {
    auto open = sealer->OpenText(text);
    if (!open.ok()) return Errorf("%w: %w", ErrKnocksUnreadable, open.error());
    text = std::move(*open);
  }
  auto list = parseKnocks(text);
  if (!list.ok()) return Errorf("%w: %w", ErrKnocksUnreadable, list.error());
  return list;
}

// An unreadable record is set aside, never overwritten: the next write
// starts from an empty list and the text stays for a person to look at.
// Each one gets a key of its own ("knocks:pending.unreadable", then ".2"
// and on), up to kMaxUnreadableKnockCopies; past that the last is replaced.
// A sealed node seals the copy as it sealed the record.
Result<std::vector<PendingKnock>> knockDesk::loadForWrite() {
  auto list = loadKnocks();
  // A failed store read goes back to the caller, which then stops before saving; only an
  // unreadable record continues to the copy.
  if (list.ok() || !Is(list.error(), ErrKnocksUnreadable)) return list;
  auto raw = n_.store()->GetConfig(kPendingKnocksKey);
  if (!raw.ok()) return raw.error();
  std::string key = kUnreadableKnocksKey;
  if (raw->has_value()) {
    std::string copy = **raw;
    if (auto* sealer = storage::Port<storage::TextSealer>(n_.store()); sealer != nullptr) {
      // OpenText gives a clear text back unchanged: that one is sealed now.
      if (auto open = sealer->OpenText(copy); open.ok() && *open == copy) {
        VOX_ASSIGN_OR_RETURN(copy, sealer->SealText(copy));
      }
    }
    // Stops at the first free key: with the plain key and ".2" taken, it breaks at i = 3 with
    // ".3", if the bound allows that many. When every key is held, the loop runs out and key still
    // names the last one.
    for (size_t i = 1; i <= kMaxUnreadableKnockCopies; ++i) {
      key = i == 1 ? std::string(kUnreadableKnocksKey)
                   : std::string(kUnreadableKnocksKey) + "." + std::to_string(i);
      auto held = n_.store()->GetConfig(key);
      if (!held.ok()) return held.error();
      if (!held->has_value()) break;
    }
    // The copy must be stored before the empty list is returned, because the caller's save then
    // replaces the original. If this write fails, the caller gets the error and the original stays
    // where it was.
    VOX_RETURN_IF_ERROR(n_.store()->SetConfig(key, copy));
  }
  log::Error("стук: очередь не разобрана, отложена в сторону",
             {{"key", key}, {"err", list.error()}});
  return std::vector<PendingKnock>{};
}

// Replaces the whole record, so the caller must hold knockMu_ from its load to this save;
// otherwise a change made in between would be lost.
Error knockDesk::saveKnocks(const std::vector<PendingKnock>& list) {
  json::Value arr = json::Value::MakeArray();
  for (const auto& k : list) arr.Append(k.ToJSON());
  VOX_ASSIGN_OR_RETURN(std::string text, json::Marshal(arr));
  // A store sealed at rest keeps the invites' keys sealed too.
  if (auto* sealer = storage::Port<storage::TextSealer>(n_.store()); sealer != nullptr) {
    VOX_ASSIGN_OR_RETURN(text, sealer->SealText(text));
  }
  return n_.store()->SetConfig(kPendingKnocksKey, text);
}

// Keeps at most one entry per sender, the latest, whether request or refusal. With X's r1 and Y's
// r2 stored, a new r3 from X gives r2, r3. Appending at the end keeps the list oldest first, which
// keepNewest relies on.
Error knockDesk::rememberKnock(const PendingKnock& k) {
  MutexLock lk(knockMu_);
  VOX_ASSIGN_OR_RETURN(std::vector<PendingKnock> list, loadForWrite());
  std::vector<PendingKnock> kept;
  kept.reserve(list.size() + 1);
  for (auto& e : list) {
    // A frame already in the queue changes nothing: the function returns before saving, so the
    // half-moved local list is simply discarded.
    if (e.ID == k.ID) return {};
    if (e.From != k.From) kept.push_back(std::move(e));
  }
  kept.push_back(k);
  keepNewest(kept, /*refusals=*/false, kMaxPendingKnocks, boundLogged);
  keepNewest(kept, /*refusals=*/true, kMaxPendingRefusals, refusalBoundLogged);
  return saveKnocks(kept);
}

// Drops the sender's requests and refusals alike; a DID with no entries is not an error.
Error knockDesk::forgetKnocksFrom(const std::string& did) {
  MutexLock lk(knockMu_);
  VOX_ASSIGN_OR_RETURN(std::vector<PendingKnock> list, loadForWrite());
  std::erase_if(list, [&](const PendingKnock& e) { return e.From == did; });
  return saveKnocks(list);
}

Error knockDesk::forgetKnock(const std::string& id) {
  MutexLock lk(knockMu_);
  VOX_ASSIGN_OR_RETURN(std::vector<PendingKnock> list, loadForWrite());
  std::erase_if(list, [&](const PendingKnock& e) { return e.ID == id; });
  return saveKnocks(list);
}

// Reads through loadKnocks rather than loadForWrite, so showing the queue never moves an
// unreadable record aside; the caller then sees an empty list.
std::vector<PendingKnock> knockDesk::Knocks() {
  auto list = loadKnocks();
  if (!list.ok()) {
    log::Error("стук: очередь не прочитана", {{"err", list.error()}});
    return {};
  }
  // Newest first, so that the pass below keeps each sender's latest entry. Entries with equal
  // times stay in stored order.
  std::stable_sort(list->begin(), list->end(),
                   [](const PendingKnock& a, const PendingKnock& b) { return a.At > b.At; });
  std::vector<PendingKnock> out;
  std::set<std::string> seen;
  for (auto& k : *list) {
    if (seen.insert(k.From).second) out.push_back(std::move(k));
  }
  return out;
}

Result<std::string> knockDesk::AcceptKnock(const std::string& id) {
  VOX_ASSIGN_OR_RETURN(std::vector<PendingKnock> list, loadKnocks());
  auto it = std::find_if(list.begin(), list.end(), [&](const PendingKnock& k) { return k.ID == id; });
  if (it == list.end()) return Errorf("стук %s не найден", id);
  if (!it->Refusal.empty()) {
    return Errorf("стук %s — отказ (%s), принимать нечего", id, it->Refusal);
  }
  // The block may have come after the knock, or from another device.
  if (n_.ports().safety->isPersonBlocked(it->From)) {
    return Errorf("%w: стук %s от %s", ErrKnockSenderBlocked, id, it->From);
  }
  // Joining comes before forgetting: if it fails, the entry stays in the queue and can be accepted
  // again.
  if (auto err = JoinByInviteData(n_, joinDataOf(it->Invite)); err) {
    return Errorf("стук: вступление не удалось: %w", err);
  }
  VOX_RETURN_IF_ERROR(forgetKnocksFrom(it->From));
  n_.notify();
  // The iterator points into the local list, which forgetKnocksFrom does not touch, so the invite
  // is still valid here.
  return it->Invite.ChatID;
}

Error knockDesk::DeclineKnock(const std::string& id) {
  std::string from;
  if (auto list = loadKnocks(); list.ok()) {
    for (const auto& k : *list) {
      if (k.ID == id) {
        from = k.From;
        break;
      }
    }
  }
  // An empty sender means the id was not found or the queue could not be read. forgetKnock then
  // goes through loadForWrite, which sets an unreadable record aside or returns the store's error.
  VOX_RETURN_IF_ERROR(from.empty() ? forgetKnock(id) : forgetKnocksFrom(from));
  n_.notify();
  return {};
}

// ---- Opening frames

std::shared_ptr<knock::Mailbox> knockDesk::mailbox() {
  const std::string chat = MailboxChatID();
  if (chat.empty()) return nullptr;
  const auto [priv, pub] = n_.hotKey();
  MutexLock lk(boxMu_);
  // The box is reused until the mailbox chat or the hot public key changes. Callers get a shared
  // pointer, so one still opening a frame with the old box keeps it alive after the swap.
  if (box_ && box_->ChatID == chat && box_->HotPublicKey == pub) return box_;
  // Its clock holds a plain pointer to the node's executor, so the box must not be used once the
  // node is gone.
  auto box = std::make_shared<knock::Mailbox>();
  box->ChatID = chat;
  box->HotPublicKey = pub;
  box->HotPrivateKey = priv;
  // The node's wall clock, so that a node on a test clock opens the knocks
  // it is sent.
  box->Now = [exec = &n_.executor()] { return exec->wallNow(); };
  box_ = box;
  return box;
}

void knockDesk::handleKnock(const std::string& frameJSON) {
  auto box = mailbox();
  if (!box) return;
  auto parsed = knock::Transport::Parse(frameJSON);
  if (!parsed.ok()) {
    log::Debug("стук отвергнут", {{"id", ""}, {"err", parsed.error()}});
    return;
  }
  // Only the fields the opener checks; the proof of work is the relay's.
  knock::Transport frame;
  frame.V = parsed->V;
  frame.ID = parsed->ID;
  frame.C = parsed->C;
  frame.TS = parsed->TS;
  frame.Route = parsed->Route;
  frame.E = parsed->E;
  auto env = box->Open(&frame);
  if (!env.ok()) {
    if (Is(env.error(), knock::ErrReplay)) {
      log::Debug("стук: повтор кадра отброшен", {{"id", frame.ID}});
    } else {
      log::Debug("стук отвергнут", {{"id", frame.ID}, {"err", env.error()}});
    }
    return;
  }
  handleOpenedKnock(frame.ID, *env);
}

// Checks run in a fixed order. A given-up key stops a knock of any kind; key asks, gives and
// refusals are then handed on, so the block, keeper and stranger rules below apply to direct
// requests alone.
void knockDesk::handleOpenedKnock(const std::string& frameID, const knock::Envelope& env) {
  const std::string kind = knock::ContentKind(env.M);
  // Whatever it asks, a knock signed with a key its sender gave up comes
  // from whoever holds the stolen key, not from the person.
  if (hotPubGivenUpAt(*n_.store(), env.S, env.Pk)) {
    log::Warn("стук подписан ключом, от которого отправитель отказался — отвергнут",
              {{"id", frameID}, {"from", env.S}, {"kind", kind}});
    return;
  }
  SafetyPort& safety = *n_.ports().safety;
  if (kind == knock::kKindChatKeyAsk) {
    n_.keyExchange().handleChatKeyAsk(env.S, env.M);
    return;
  }
  if (kind == knock::kKindChatKeyGive) {
    n_.keyExchange().handleChatKeyGive(env.S, env.M);
    return;
  }
  if (kind == knock::kKindDirectRefused) {
    hooks_.handleKnockRefused(frameID, env);
    return;
  }
  if (kind != knock::kKindDirectRequest) {
    log::Info("стук не про личный разговор", {{"id", frameID}, {"kind", kind}});
    return;
  }

  auto req = knock::ParseDirectRequest(env.M);
  if (!req.ok()) {
    log::Warn("стук: просьба не разобрана", {{"id", frameID}, {"err", req.error()}});
    return;
  }
  // Tested before the keeper rule, so a blocked sender is never joined automatically, even with a
  // warrant.
  if (safety.isPersonBlocked(env.S)) {
    log::Info("стук от заблокированного не положен в очередь: чёрный список",
              {{"id", frameID}, {"from", env.S}});
    hooks_.refuseBlockedKnock(env.S, hooks_.replyAddressOf(env.M), env.Pk);
    return;
  }
  // Comes before the stranger setting, so a warranted keeper who shares no chat with this node
  // still gets through. If the join fails, the knock is logged and not queued.
  if (warrantedKeeper(env.S, env.M)) {
    if (auto err = JoinByInviteData(n_, joinDataOf(req->Invite)); err) {
      log::Error("стук хранителя: вступление не удалось",
                 {{"id", frameID}, {"from", env.S}, {"err", err}});
      return;
    }
    log::Info("стук хранителя с поручением службы: вступили без вопроса",
              {{"id", frameID}, {"from", env.S}, {"chat", req->Invite.ChatID}});
    n_.notify();
    return;
  }
  // Strangers are turned away only when the setting is present and false; when unset, everyone may
  // knock. knownToUs stands last because it may read the seats of every chat. Unlike a blocked
  // sender, a stranger gets no reply from here.
  if (auto [may, set] = n_.AccountSettingBool("strangersMayKnock"); set && !may && !knownToUs(env.S)) {
    log::Info("стук от незнакомца не положен в очередь: выбор человека",
              {{"id", frameID}, {"from", env.S}});
    return;
  }
  PendingKnock k;
  k.ID = frameID;
  k.From = env.S;
  // Name and note come from the sender, so both are bounded before storing. The cut counts runes,
  // so a multi-byte letter is not split.
  k.Name = std::string(CutRunes(req->Name, kMaxKnockNameRunes));
  k.Text = std::string(CutRunes(req->Note, knock::kMaxNoteRunes));
  // The time of arrival on this node's clock, not the frame's TS, so the sender does not decide
  // where the knock stands in the queue.
  k.At = now();
  k.Invite = req->Invite;
  if (auto err = rememberKnock(k); err) {
    log::Error("стук: не записан", {{"id", frameID}, {"err", err}});
    return;
  }
  log::Info("стук принят в очередь",
            {{"id", frameID}, {"from", env.S}, {"chat", req->Invite.ChatID}});
  n_.notify();
}

bool knockDesk::knownToUs(const std::string& did) {
  if (did.empty()) return false;
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) {
    log::Warn("дверь незнакомца: список чатов не прочитан", {{"err", chats.error()}});
    // If the chats cannot be read the sender counts as a stranger, and with the setting off the
    // knock is dropped.
    return false;
  }
  for (const auto& c : *chats) {
    auto seats = n_.store()->ListIntroductions(c.ID);
    if (!seats.ok()) {
      log::Warn("дверь незнакомца: записи чата не прочитаны", {{"chat", c.ID}, {"err", seats.error()}});
      // One unreadable chat does not decide the answer; a seat in another chat can still make the
      // sender known.
      continue;
    }
    for (const auto& s : *seats) {
      // IsActive is not looked at, so a seat that is no longer active still makes its holder
      // known.
      if (s.DID == did) return true;
    }
  }
  return false;
}

// Uses the same executor clock as the mailbox, so a queued knock's time agrees with the clock its
// frame was opened by.
Time knockDesk::now() { return Time::FromSystem(n_.executor().wallNow()).UTC(); }

}  // namespace vox::engine
