// The chat roster: the own "chats" collection of the storage chat, one
// record per chat the account takes part in, and what another device of the
// account does when such a record arrives.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/log.h"
#include "engine/account/account_state.h"
#include "engine/chatkeys/withdrawn.h"
#include "engine/chats/class_hints.h"
#include "engine/core/node.h"
#include "engine/membership/late_given_up.h"
#include "engine/rotation/key_rotate.h"
#include "invite/link.h"

namespace vox::engine {

namespace c = collections;

// announceMembership recognises this value through SameAs and logs it at debug level instead of as
// a warning, so PublishChatMembership returns it as it is, without wrapping it.
const Error ErrNoAccountStorage = Error::New("закрепление: хранилище учётки не известно");
const Error ErrNoSuchChat = Error::New("узел: такого чата нет");

namespace {

// A missing state, a state that is not an object, an absent field and a value of another type all
// give "". Callers therefore cannot tell an absent field from an empty one and treat both as
// nothing declared.
std::string stringField(const std::optional<json::Value>& state, std::string_view name) {
  if (!state || !state->IsObject()) return "";
  const json::Value* v = state->Find(name);
  return v != nullptr && v->IsString() ? v->str() : std::string();
}

}  // namespace

// The bool tells a stored 0 from no usable value. Integers, doubles and numbers kept as text are
// accepted; anything else gives {0, false}.
std::pair<int64_t, bool> stateTimeOf(const json::Value& state, std::string_view field) {
  if (!state.IsObject()) return {0, false};
  const json::Value* t = state.Find(field);
  if (t == nullptr) return {0, false};
  if (const json::Number* n = t->number()) {
    switch (n->kind) {
      case json::Number::Kind::kInt: return {n->i, true};
      case json::Number::Kind::kUint: return {static_cast<int64_t>(n->u), true};
      case json::Number::Kind::kDouble:
        // The integer members are preferred when they are flagged exact, because a double holds
        // every integer only up to 2^53 and larger times could lose their last digits.
        if (n->exact_int) return {n->i, true};
        if (n->exact_uint) return {static_cast<int64_t>(n->u), true};
        // Outside int64 the truncation has no value to give.
        if (!std::isfinite(n->d) || n->d < -9.2233720368547758e18 || n->d >= 9.2233720368547758e18) {
          return {0, false};
        }
        // Truncation goes toward zero: 1.9 gives 1 and -1.9 gives -1. The range check above has to
        // come first, since casting a double that does not fit int64 is undefined behaviour.
        return {static_cast<int64_t>(std::trunc(n->d)), true};
    }
    return {0, false};
  }
  if (const json::NumberText* text = t->number_text()) {
    int64_t v = 0;
    const char* first = text->text.data();
    const char* last = first + text->text.size();
    auto [end, ec] = std::from_chars(first, last, v, 10);
    // The whole text must be one decimal integer. "12.5" stops at the dot and "1e3" at the letter,
    // so both are refused, and a value beyond int64 is refused through ec.
    if (ec != std::errc() || end != last) return {0, false};
    return {v, true};
  }
  return {0, false};
}

std::pair<int64_t, bool> stateTime(const json::Value& state) { return stateTimeOf(state, "t"); }

json::Value chatPointer(const std::string& chat) {
  json::Value p = json::Value::MakeObject();
  p.Set("y", "chat");
  p.Set("i", chat);
  return p;
}

// The pool is what stands before the first colon: "p1:abc" gives "p1". An id without a colon, or
// one that starts with it, gives "".
std::string chatPoolOf(const std::string& chat) {
  const auto colon = chat.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  return chat.substr(0, colon);
}

accountState::accountState(Node& n) : n_(n) {}

int64_t accountState::nowMicros() const { return n_.executor().wallNowMicros(); }

// The owner is fixed to the node's own DID, so the methods here that go through this helper write
// only into the account's own collection.
Result<std::string> accountState::write(const std::string& chat, const std::string& name,
                                        const std::string& key, const json::Value& pointer,
                                        const json::Value& state) {
  return n_.ports().collections->WriteState(chat, n_.DID(), name, key, pointer, state);
}

// ---- Publishing and dropping

json::Value accountState::chatKeyEpochs(const std::string& chat) {
  // version → element, highest first
  std::map<int64_t, json::Value, std::greater<>> byVersion;
  // The account's other devices would take a withdrawn epoch as one they
  // may seal with: it is not published.
  bool failed = false;
  // Read once, ahead of both streams. If the read fails, both streams are skipped and the result
  // is an empty array, so the record goes out without "ks" rather than with epochs that may be
  // withdrawn.
  const withdrawnEpochs withdrawn = withdrawnEpochs::Read(*n_.store(), chat, &failed);
  for (const auto& [stream, letter] : {std::pair{"meta", "m"}, std::pair{"content", "c"}}) {
    auto keys = n_.store()->ListChatKeys(chat, stream);
    // A stream whose keys cannot be listed is passed over, and the other one is still exported.
    if (!keys.ok() || failed) continue;
    dropWithdrawn(withdrawn, *keys);
    for (const storage::ChatKey& k : *keys) {
      auto text = epochExportFrom(chat, k, stream);
      if (!text.ok()) continue;
      // Keys of one version share an element whichever stream comes first. Meta keys 2 and 3 with
      // content key 3 give [{"v":3,"m":…,"c":…},{"v":2,"m":…}]; the order comes from std::greater
      // in the map.
      auto [it, fresh] = byVersion.try_emplace(k.Version, json::Value::MakeObject());
      if (fresh) it->second.Set("v", k.Version);
      it->second.Set(letter, *text);
    }
  }
  json::Value out = json::Value::MakeArray();
  for (auto& [_, el] : byVersion) out.Append(std::move(el));
  return out;
}

// Returns the id of the first "G" envelope listed. A failed read and a chat whose genesis has not
// arrived both give "", which callers take as unknown.
std::string accountState::genesisIDOf(const std::string& chat) {
  auto raws = n_.store()->ListRawEnvelopesOfTypes(chat, {"G"});
  if (!raws.ok() || raws->empty()) return "";
  return raws->front().EnvelopeID;
}

// Gathers what this device knows of the chat into one state object and writes it to the storage
// chat under the chat's own key. An empty id and the storage chat itself succeed without a write,
// since the storage chat gets no record in its own roster.
Error accountState::PublishChatMembership(const std::string& chat) {
  const std::string storage = n_.storageChat();
  if (storage.empty()) return ErrNoAccountStorage;
  if (chat.empty() || chat == storage) return {};
  auto stored = n_.store()->GetChat(chat);
  // A failed lookup ends here as well as a missing row, so no record is written for a chat the
  // store did not confirm.
  if (!stored.ok() || !stored->has_value()) return Errorf("участие: чата %s нет", chat);
  json::Value state = json::Value::MakeObject();
  state.Set("p", chatPoolOf(chat));
  std::string form = n_.ChatForm(chat), mode = n_.ChatMode(chat), invite = n_.ChatInviteMode(chat);
  // A chat just joined learns its class from its history later; until then
  // the invite's class hint is what this device knows of it.
  if (form.empty() && mode.empty() && invite.empty()) {
    // The hint is read only when form, mode and invite are all empty, so its parts are never mixed
    // with a class the node already knows in part.
    auto hint = n_.store()->GetConfig(classHintKey(chat));
    if (hint.ok() && hint->has_value()) {
      if (auto h = invite::ParseClassHint(**hint)) {
        form = h->Form;
        mode = h->Encryption;
        invite = h->Invite;
      }
    }
  }
  state.Set("f", form);
  state.Set("e", mode);
  state.Set("i", invite);
  // Microseconds since the epoch, the unit applyRosterRecord uses to rebuild JoinedAt from "jt".
  state.Set("jt", std::chrono::duration_cast<std::chrono::microseconds>(
                      (*stored)->JoinedAt.time_since_epoch())
                      .count());
  // "ks" and "g" are left out when there is nothing to put in them. The receiving side reads an
  // absent "ks" as no keys and an absent "g" as nothing to compare.
  if (json::Value ks = chatKeyEpochs(chat); ks.size() > 0) state.Set("ks", std::move(ks));
  if (std::string g = genesisIDOf(chat); !g.empty()) state.Set("g", g);
  auto id = write(storage, "chats", std::string(kChatKeyPrefix) + chat, chatPointer(chat), state);
  if (!id.ok()) return Errorf("участие: %w", id.error());
  return {};
}

// Writes the record with null pointer and null state, which is the tombstone form. An unknown
// storage chat counts as success here, unlike in PublishChatMembership, because there is no place
// a record could be withdrawn from.
Error accountState::DropChatMembership(const std::string& chat) {
  const std::string storage = n_.storageChat();
  if (storage.empty() || chat.empty() || chat == storage) return {};
  auto id = write(storage, "chats", std::string(kChatKeyPrefix) + chat, json::Value(),
                  json::Value());
  if (!id.ok()) return Errorf("участие: снятие: %w", id.error());
  return {};
}

// For callers that must go on whatever happens to the record: the error ends in the log and is not
// returned.
void accountState::announceMembership(const std::string& chat) {
  Error err = PublishChatMembership(chat);
  if (!err) return;
  if (err.SameAs(ErrNoAccountStorage)) {
    log::Debug("участие: хранилища учётки нет — запись не нужна", {{"chat", chat}});
    return;
  }
  log::Warn("участие: запись о чате не легла", {{"chat", chat}, {"err", err}});
}

void accountState::dropMembership(const std::string& chat) {
  if (Error err = DropChatMembership(chat)) {
    log::Warn("участие: запись о покинутом чате не снята", {{"chat", chat}, {"err", err}});
  }
}

// ---- Backfill

void accountState::ScheduleChatMembershipBackfill() {
  // Checked before queueing, so a node that is already closing gets no new task. The task uses
  // this object, and PublishChatMemberships checks the context again between chats.
  if (n_.context().Done()) return;
  n_.goTask([this] {
    if (Error err = PublishChatMemberships()) {
      log::Warn("участие: прежние чаты не объявлены", {{"err", err}});
    }
  });
}

// Announces the chats that have no live record yet, so running it again touches only those still
// missing. A failed listing or a failed read of the projection ends the run, while a failed
// publish is logged and costs only that one chat.
Error accountState::PublishChatMemberships() {
  const std::string storage = n_.storageChat();
  if (storage.empty()) return {};
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) return Errorf("участие: список чатов: %w", chats.error());
  int64_t published = 0;
  for (const storage::Chat& chat : *chats) {
    // Closing the node waits for this task: stop between chats.
    if (n_.context().Done()) break;
    if (chat.ID == storage || n_.Participation(chat.ID) != "member") continue;
    auto value = ownValue(storage, "chats", std::string(kChatKeyPrefix) + chat.ID);
    if (!value.ok()) return Errorf("участие: проекция коллекции: %w", value.error());
    // Only a value that has a state counts as announced. A tombstone has none, so a chat whose
    // record was dropped is announced again if the account is a member of it now.
    if (value->has_value() && (*value)->State) continue;
    if (Error err = PublishChatMembership(chat.ID)) {
      log::Warn("участие: чат не объявлен", {{"chat", chat.ID}, {"err", err}});
      continue;
    }
    ++published;
  }
  if (published > 0) {
    log::Info("участие: прежние чаты объявлены своим устройствам", {{"чатов", published}});
  }
  return {};
}

// ---- Arrival on another device

void accountState::applyChatMembership(const std::string& key,
                                       const std::optional<c::Pointer>& /*pointer*/,
                                       const std::optional<json::Value>& state) {
  if (Error err = applyRosterRecord(key, state)) {
    log::Error("участие: запись не применена", {{"key", key}, {"err", err}});
  }
}

// Works in two ways. For a chat already in the store it adds missing keys and compares the
// genesis, leaving join time and class alone. For an unknown chat it creates the row, stores keys
// and class hint, and then subscribes.
Error accountState::applyRosterRecord(const std::string& key,
                                      const std::optional<json::Value>& state) {
  // A key equal to the bare prefix has no chat id after it and is ignored like a key of another
  // kind.
  if (!key.starts_with(kChatKeyPrefix) || key.size() == kChatKeyPrefix.size()) return {};
  const std::string chat = key.substr(kChatKeyPrefix.size());
  // A tombstone never removes a chat on the other devices.
  if (chat == n_.storageChat() || !state || !state->IsObject()) return {};
  // Stands before the first store write, so a record of a blocked chat brings neither a row nor
  // keys nor a subscription.
  if (n_.ports().safety->IsBlocked(chat)) {
    log::Info("участие: запись заблокированного чата не применяется", {{"chat", chat}});
    return {};
  }
  const json::Value* ks = state->Find("ks");
  auto stored = n_.store()->GetChat(chat);
  if (stored.ok() && stored->has_value()) {
    VOX_RETURN_IF_ERROR(storeChatKeyEpochs(chat, ks));
    checkDeclaredGenesis(chat, stringField(state, "g"));
    return {};
  }

  storage::Chat fresh;
  fresh.ID = chat;
  auto [jt, found] = stateTimeOf(*state, "jt");
  // A "jt" that is absent, unreadable, zero or negative is replaced by this device's present time.
  fresh.JoinedAt = found && jt > 0
                       ? storage::Time(std::chrono::microseconds(jt))
                       : std::chrono::time_point_cast<storage::Time::duration>(
                             n_.executor().wallNow());
  fresh.EncryptionMode = stringField(state, "e");
  if (Error err = n_.store()->UpsertChat(fresh)) {
    return Errorf("участие: завести чат %s: %w", chat, err);
  }
  // The row carries the account's join time; this node takes the chat's
  // events from now.
  VOX_RETURN_IF_ERROR(NoteChatPresentFrom(*n_.store(), chat, n_.nowMS() * 1000));
  VOX_RETURN_IF_ERROR(storeChatKeyEpochs(chat, ks));
  // Rebuilds the dotted text that ParseClassHint reads: "group", "basic" and an empty invite give
  // "group.basic.". If it does not parse, the chat simply stays without a hint.
  const std::string hintText = stringField(state, "f") + "." + stringField(state, "e") + "." +
                               stringField(state, "i");
  if (auto hint = invite::ParseClassHint(hintText)) {
    if (Error err = rememberClassHint(*n_.store(), chat, hint)) {
      return Errorf("участие: подсказка класса %s: %w", chat, err);
    }
  }
  log::Info("участие: чат с другого устройства заведён", {{"chat", chat}});
  // Comes after the row, the keys and the hint are stored, so that events brought by the
  // subscription or the history request find them in place. A failure above returns before this
  // point.
  n_.ensureSubscribed(chat);
  n_.requestHistoryAsync(chat);
  n_.notifyOwn({ViewScope{"chats", "", ""}});
  return {};
}

// Takes from the record only keys whose id the store does not hold in either stream. A "ks" that
// is absent or not an array is no error and adds nothing.
Error accountState::storeChatKeyEpochs(const std::string& chat, const json::Value* ks) {
  if (ks == nullptr || !ks->IsArray()) return {};
  std::set<std::string> known;
  for (const char* stream : {"meta", "content"}) {
    auto keys = n_.store()->ListChatKeys(chat, stream);
    if (!keys.ok()) return Errorf("участие: ключи чата %s: %w", chat, keys.error());
    for (const auto& k : *keys) known.insert(k.ID);
  }
  const auto createdAt =
      std::chrono::time_point_cast<storage::Time::duration>(n_.executor().wallNow());
  for (const json::Value& el : ks->array()) {
    if (!el.IsObject()) continue;
    for (const char* letter : {"m", "c"}) {
      const json::Value* v = el.Find(letter);
      if (v == nullptr || !v->IsString() || v->str().empty()) continue;
      auto parsed = json::Parse(v->str());
      std::string id;
      if (parsed.ok() && parsed->IsObject()) id = std::string(parsed->GetString("id"));
      // Duplicates are found by the id inside the key text, not by version, so a text without a
      // readable id cannot be matched. It is skipped, and the remaining keys are still tried.
      if (id.empty()) {
        log::Warn("участие: ключ в записи не разбирается", {{"chat", chat}, {"поток", letter}});
        continue;
      }
      if (known.contains(id)) continue;
      // Another device of the account may hold it from a "CK" this one
      // refused: until the chat's log vouches for it, it only reads.
      auto entry = saveTakenEpoch(*n_.store(), chat, v->str(), createdAt);
      if (!entry.ok()) return Errorf("участие: ключ чата %s: %w", chat, entry.error());
      // A full quota is no error: the key is skipped and the loop goes on. chatKeyEpochs lists the
      // highest version first, so the newest epochs get the places that are left.
      if (*entry == epochEntry::full) {
        log::Warn("участие: ключ чата не взят — непроверенных эпох чата уже предел",
                  {{"chat", chat}, {"поток", letter}, {"предел", kMaxUnprovenEpochs}});
        continue;
      }
      // Keeps an id that appears twice in the same record from being saved twice.
      known.insert(id);
    }
  }
  return {};
}

// Only reports a mismatch; neither the stored chat nor the record is changed. With either id
// unknown there is nothing to compare.
void accountState::checkDeclaredGenesis(const std::string& chat, const std::string& declared) {
  if (declared.empty()) return;
  const std::string local = genesisIDOf(chat);
  if (local.empty() || local == declared) return;
  log::Warn("участие: запись называет не тот genesis, что лежит у нас",
            {{"chat", chat}, {"в записи", declared}, {"у нас", local}});
}

// ---- Contacts and hot keys of the account

void accountState::rememberContact(const std::string& key, const std::optional<json::Value>& state) {
  // A record without state is ignored, so withdrawing a contact record does not pass a removal on
  // from here.
  if (state) n_.coldKeys().rememberContact(key, *state);
}

void accountState::scheduleHotKeyFollow() { n_.hotRotation().scheduleHotKeyFollow(); }

}  // namespace vox::engine
