/*
 * Resolves other people's public keys from storage. A cold key lookup goes from the node's own key
 * to the stored entry and then to a scan of the contacts collection, which writes what it finds
 * back through the store so that later lookups stop there. An atomic flag shared by the scan and
 * the contact handler decides whether another scan is worthwhile. Hot keys are not cached here:
 * they are read from the introductions on each call.
 */
#include "engine/profile/keys.h"

#include "base/log.h"
#include "engine/membership/membership.h"
#include "identity/identity.h"

namespace vox::engine {

namespace {

constexpr std::string_view kContactPrefix = "contact:";

// "contact:abc" gives "abc", while a bare "abc" comes back unchanged.
std::string contactDID(const std::string& key) {
  if (key.starts_with(kContactPrefix)) return key.substr(kContactPrefix.size());
  return key;
}

// A non-object state, a missing "c" and a non-string "c" all give "", which callers treat as no
// key.
std::string coldOfState(const json::Value& state) {
  if (!state.IsObject()) return "";
  const json::Value* c = state.Find("c");
  return c != nullptr && c->IsString() ? c->str() : "";
}

}  // namespace

bool hotKeyPending(storage::IntroductionStore& intros, const std::string& did,
                   const std::string& chat, const std::function<bool(const std::string&)>& knows) {
  auto seat = intros.GetIntroduction(chat, did);
  // The order matters: the seat is dereferenced only after both the read and the presence check
  // pass.
  if (!seat.ok() || !seat->has_value() || (*seat)->HotPub.empty()) return false;
  return !knows((*seat)->HotPub);
}

std::string hotPubOf(storage::Store& store, const std::string& did) {
  if (did.empty()) return "";
  auto chats = store.ListChats();
  if (!chats.ok()) {
    log::Warn("горячий ключ собеседника: список чатов", {{"err", chats.error()}});
    return "";
  }
  std::string best;
  storage::Time bestAt{};
  for (const auto& c : *chats) {
    auto seat = store.GetIntroduction(c.ID, did);
    if (!seat.ok() || !seat->has_value()) continue;
    const storage::Introduction& s = **seat;
    if (!s.IsActive || s.HotPub.empty()) continue;
    // The strict comparison keeps the earlier chat on a tie: times 5, 9, 9 pick the second seat.
    // The empty check admits the first candidate whatever its time.
    if (best.empty() || s.IntroducedAt > bestAt) {
      best = s.HotPub;
      bestAt = s.IntroducedAt;
    }
  }
  return best;
}

coldKeyBook::coldKeyBook(storage::Store* store, std::string ownDID, std::string ownCold,
                         CollectionsPort* account, std::function<std::string()> storageChat)
    : store_(store),
      ownDID_(std::move(ownDID)),
      ownCold_(std::move(ownCold)),
      account_(account),
      storageChat_(std::move(storageChat)) {}

std::string coldKeyBook::ColdPubOf(const std::string& did) {
  if (did.empty()) return "";
  if (did == ownDID_) return ownCold_;
  auto stored = store_->GetConfig(coldPubKey(did));
  // A failed read ends the lookup, whereas a missing or empty entry falls through to the contacts.
  if (!stored.ok()) {
    log::Warn("книжка холодных ключей: чтение", {{"did", did}, {"err", stored.error()}});
    return "";
  }
  if (stored->has_value() && !(*stored)->empty()) return **stored;
  return coldFromContacts(did);
}

std::string coldKeyBook::coldFromContacts(const std::string& did) {
  // After a completed scan a miss costs no further collection read, since ColdPubOf has already
  // checked the store.
  if (contactsAbsorbed_.load()) return "";
  const std::string storage = storageChat_ ? storageChat_() : "";
  // This return and the failed read below leave the flag unset, so a later call tries again.
  if (storage.empty()) return "";
  auto values = account_->CollectionValues(storage, ownDID_, "contacts");
  if (!values.ok()) {
    log::Warn("книга человека: чтение", {{"err", values.error()}});
    return "";
  }
  std::string answer;
  for (const auto& v : *values) {
    auto state = json::ParseWire(v.State);
    if (!state.ok()) continue;
    const std::string cold = coldOfState(*state);
    if (cold.empty()) continue;
    const std::string owner = contactDID(v.Key);
    rememberColdPub(store_, owner, cold);
    // The key is returned only if the requested DID derives from it; a matching contact name alone
    // is not enough.
    if (owner == did && identity::DeriveDIDWithPrefix(identity::kColdDIDPrefix, cold) == did) {
      answer = cold;
    }
  }
  contactsAbsorbed_.store(true);
  return answer;
}

void coldKeyBook::rememberContact(const std::string& key, const json::Value& state) {
  // Cleared even when the record carries no key, so the next miss scans the collection again.
  contactsAbsorbed_.store(false);
  const std::string cold = coldOfState(state);
  if (!cold.empty()) rememberColdPub(store_, contactDID(key), cold);
}

Result<std::string> coldKeyBook::requireAddressable(const std::string& did) {
  std::string cold = ColdPubOf(did);
  if (cold.empty()) {
    return Errorf(
        "личное приглашение: холодный ключ %s узлу не встречался — от него не было события с "
        "доказательством владения",
        did);
  }
  return cold;
}

}  // namespace vox::engine
