// The account storage chat and the personal pool it lives in.
//
// Choosing the chat runs on the node's opening road with mu_ held, so every
// step here reads the Server's fields directly and never calls a locked
// accessor; the stored pools are changed under poolsMu_, taken after mu_.
#include "base/log.h"
#include "crypto/vault.h"
#include "engine/chats/create.h"
#include "rerave/server.h"
#include "rerave/storage_merge.h"

namespace vox::rerave {

Result<std::string> accountSteps::createStorageChat(engine::Node& node,
                                                    const engine::PoolCreds& pool) {
  // No id word: the engine forms "<pool>:sync:<suffix>" from the title.
  return engine::createChat(node, pool.Slug, "Sync", "", "group", "basic", "open", "");
}

// Looks for the marker left in the id by chats titled Sync, the title createStorageChat uses.
bool isStorageChat(std::string_view chat) { return chat.find(":sync:") != std::string_view::npos; }

// Takes the slug before the first colon: default:sync:ab gives default. The home slug is enough by
// itself; otherwise a stored key pool will do, or a vault pool whose private key is held. A
// leading colon is refused early, so an empty slug cannot match an empty homeSlug.
bool ownsPoolOfStore(storage::ConfigStore& store, const seal::Key& key, const std::string& homeSlug,
                     std::string_view chat) {
  const size_t colon = chat.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view slug = chat.substr(0, colon);
  if (slug == homeSlug) return true;
  for (const engine::PoolCreds& p : loadPools(store, key)) {
    if (p.Slug == slug && (p.VaultPublicKey.empty() || !p.VaultPrivateKey.empty())) return true;
  }
  return false;
}

// A failed read counts as having no keys, so the chat is passed over instead of being chosen
// unreadable.
bool chatKeyedIn(storage::Store& store, const std::string& chat) {
  auto keys = store.ListChatKeys(chat, "meta");
  if (!keys.ok()) {
    log::Warn("хранилище учётки: ключи чата не прочитаны", {{"chat", chat}, {"err", keys.error()}});
    return false;
  }
  return !keys->empty();
}

// Takes mu_ through poolStoreOf, so it is for callers that do not hold it. A failed read and a
// missing record both give an empty id.
std::string Server::storageChatID() {
  const storeLease store = poolStoreOf().store;
  if (!store) return {};
  auto v = store->GetConfig(kStorageChatKey);
  if (!v.ok() || !v->has_value()) return {};
  return **v;
}

// Returns the first pool with both halves of the key pair, without comparing it to the one derived
// from the cold key.
std::optional<engine::PoolCreds> Server::personalPoolLocked() {
  if (!keys_) return std::nullopt;
  for (const engine::PoolCreds& p : loadPools(*keys_, sealKey_)) {
    if (!p.VaultPublicKey.empty() && !p.VaultPrivateKey.empty()) return p;
  }
  return std::nullopt;
}

// Works the pool out without writing anything. Its Key stays empty because a vault pool is proven
// by its key pair.
Result<engine::PoolCreds> Server::derivedPersonalPoolLocked() {
  if (sealKey_.empty()) {
    return Error::New("rerave: узел заперт — пул хранилища выводится из cold-ключа личности");
  }
  auto id = loadIdentityWith(sealKey_);
  if (!id.ok()) return Errorf("rerave: личность не прочитана: %w", id.error());
  if (id->ColdKey.PrivatePKCS8B64.empty()) {
    return Error::New("rerave: у личности нет cold-ключа — пул хранилища выводить нечем");
  }
  auto pair = crypto::DeriveVaultKeyPair(id->ColdKey.PrivatePKCS8B64);
  if (!pair.ok()) return Errorf("rerave: пул хранилища не выведен: %w", pair.error());
  return engine::PoolCreds{crypto::VaultSlug(pair->pub), "", pair->pub, pair->priv};
}

// Matches on the public key alone, so an existing record is left as it is even if it lacks the
// private key.
Error Server::rememberDerivedPoolLocked() {
  VOX_ASSIGN_OR_RETURN(engine::PoolCreds derived, derivedPersonalPoolLocked());
  if (!keys_) return Error::New("rerave: хранилище учётки без узла");
  std::lock_guard pools(poolsMu_);
  for (const engine::PoolCreds& p : loadPools(*keys_, sealKey_)) {
    if (p.VaultPublicKey == derived.VaultPublicKey) return {};
  }
  VOX_RETURN_IF_ERROR(savePools(*keys_, sealKey_, {derived}, now().UnixMilli()));
  log::Info("выведенный пул хранилища записан", {{"pool", derived.Slug}});
  return {};
}

Result<engine::PoolCreds> Server::ensurePersonalPoolLocked() {
  VOX_ASSIGN_OR_RETURN(engine::PoolCreds derived, derivedPersonalPoolLocked());
  if (!keys_) return Error::New("rerave: хранилище учётки без узла");
  std::lock_guard pools(poolsMu_);
  for (const engine::PoolCreds& p : loadPools(*keys_, sealKey_)) {
    // Stricter than rememberDerivedPoolLocked: a record without the private key does not count,
    // and the derived pair is saved.
    if (p.VaultPublicKey == derived.VaultPublicKey && !p.VaultPrivateKey.empty()) return p;
  }
  VOX_RETURN_IF_ERROR(savePools(*keys_, sealKey_, {derived}, now().UnixMilli()));
  log::Info("личный пул учётки выведен из cold-ключа", {{"pool", derived.Slug}});
  return derived;
}

// The first usable chat in the store's listing order wins. This only picks one; recording the
// choice is left to the callers.
std::string Server::adoptStorageChatLocked() {
  if (!keys_) return {};
  auto chats = keys_->ListChats();
  if (!chats.ok()) {
    log::Warn("хранилище учётки: список чатов не прочитан", {{"err", chats.error()}});
    return {};
  }
  // Built from the fields because homePool() would lock mu_, which is already held here.
  const std::string homeSlug = homePoolFrom(PoolName, PoolKey, relayURL_).slug;
  for (const storage::Chat& c : *chats) {
    if (!isStorageChat(c.ID)) continue;
    // The pool is checked before the chat's keys, so a chat failing on both gets a single warning.
    if (!ownsPoolOfStore(*keys_, sealKey_, homeSlug, c.ID)) {
      log::Warn("хранилище учётки лежит в пуле, ключа которого у узла нет — оно не синхронизируется",
                {{"chat", c.ID},
                 {"чинится", "переносом учётки: её пулы узел запоминает вместе с ключами"}});
      continue;
    }
    if (!chatKeyedIn(*keys_, c.ID)) {
      log::Warn("хранилище учётки приехало без ключей — прочесть его нечем", {{"chat", c.ID}});
      continue;
    }
    return c.ID;
  }
  return {};
}

// Tries in order the chat the account names, the recorded one, a usable chat already in the store,
// and last a new one. Each choice that differs from the record is written before it is returned.
Result<std::string> Server::ensureStorageChatLocked(const std::string& named) {
  if (!node_ || !keys_) return Error::New("rerave: хранилище учётки без узла");
  // A failure here is only logged, since a named or recorded chat can still be chosen without the
  // derived pool.
  if (Error err = rememberDerivedPoolLocked()) {
    log::Warn("выведенный пул хранилища не записан", {{"err", err}});
  }
  auto recordedRead = keys_->GetConfig(kStorageChatKey);
  // An unreadable record is not the same as none: going on could create a second storage chat
  // beside the first.
  if (!recordedRead.ok()) {
    return Errorf("rerave: хранилище учётки не прочитано: %w", recordedRead.error());
  }
  const std::string recorded = recordedRead->value_or("");
  if (!named.empty()) {
    if (named == recorded) return named;
    if (!recorded.empty()) {
      log::Warn("учётка назвала своё хранилище — переходим на него",
                {{"было", recorded},
                 {"стало", named},
                 {"цена", "записанное в прежнем чате остаётся там"}});
    } else {
      log::Info("хранилище учётки названо ею самой", {{"chat", named}});
    }
    VOX_RETURN_IF_ERROR(keys_->SetConfig(kStorageChatKey, named));
    return named;
  }
  if (!recorded.empty()) return recorded;
  if (std::string adopted = adoptStorageChatLocked(); !adopted.empty()) {
    log::Warn("хранилище учётки восстановлено закромами — берём его", {{"chat", adopted}});
    VOX_RETURN_IF_ERROR(keys_->SetConfig(kStorageChatKey, adopted));
    return adopted;
  }
  // The pool has to be stored first, because the new chat is created under its slug.
  VOX_ASSIGN_OR_RETURN(engine::PoolCreds pool, ensurePersonalPoolLocked());
  auto made = parts_.account->createStorageChat(*node_, pool);
  if (!made.ok()) {
    return Errorf("rerave: хранилище учётки не заведено: %w", made.error());
  }
  // Recorded only after creation succeeded, so a failed attempt leaves no id of a chat that does
  // not exist.
  if (Error err = keys_->SetConfig(kStorageChatKey, *made)) {
    return Errorf("rerave: хранилище учётки не записано: %w", err);
  }
  log::Info("хранилище учётки заведено", {{"chat", *made}});
  return *made;
}

// Only fills a gap: an existing record is never replaced, and a failed write is logged without
// stopping the caller.
void Server::rememberStorageChatLocked() {
  if (!keys_) return;
  auto recorded = keys_->GetConfig(kStorageChatKey);
  const bool has = recorded.ok() && recorded->has_value() && !(*recorded)->empty();
  // Run even with a record, for its warnings about unusable chats.
  const std::string adopted = adoptStorageChatLocked();
  if (has || adopted.empty()) return;
  if (Error err = keys_->SetConfig(kStorageChatKey, adopted)) {
    log::Warn("хранилище учётки не записано", {{"chat", adopted}, {"err", err}});
    return;
  }
  log::Info("хранилище учётки взято из принятой учётки", {{"chat", adopted}});
}

}  // namespace vox::rerave
