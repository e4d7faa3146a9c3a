// Account import and export: the Server's side of the account file.
//
// An import checks the whole file and the password before it changes
// anything, writes the mark file, and then takes the account on step by
// step (identity, node, chats, vault pool, pools, storage chat); the mark is
// removed only when the last step is done, so a failure in between shows as
// an unfinished import. Imports run one at a time (importMu_); the pool
// writes take poolsMu_ like every other pool change.
//
// Passwords, private keys and chat keys never reach a log line: errors and
// warnings here name chats, pools and key fingerprints only.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "accountexport/accountexport.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "crypto/vault.h"
#include "engine/account/avatar_image.h"
#include "engine/chatkeys/chatkeys.h"
#include "engine/chatkeys/keysource.h"
#include "engine/membership/late_given_up.h"
#include "engine/rotation/key_rotate.h"
#include "rerave/server.h"
#include "transport/pools.h"

namespace vox::rerave {

const Error errAccountFileUnusable = Error::New("rerave: файл учётки не разбирается");
const Error errAccountPassword = Error::New("rerave: пароль файла учётки не подошёл");
const Error errAnotherIdentity = Error::New("rerave: на узле уже живёт другая личность");

namespace {

constexpr char kTitleKeyPrefix[] = "chat:title:";

// The refusal with the cause's text after it, found by both.
Error refusedBy(const Error& refusal, const Error& cause) {
  return Join(refusal.text() + ": " + cause.text(), {refusal, cause});
}

// The mark file as it lay before this import: its content, or none.
struct earlierMark {
  std::optional<std::string> content;
};

class nodeExporter final : public accountexport::ChatKeyExporter {
 public:
  explicit nodeExporter(engine::Node& n) : n_(n) {}
  Result<std::string> ExportChatKeyRecord(const std::string& chat, const std::string& keyType,
                                          const engine::KeySharingGrant& grant) override {
    return n_.ExportChatKeyRecord(chat, keyType, grant);
  }

 private:
  engine::Node& n_;
};

// One key of a chat record, parsed and checked, ready to store.
struct importedKey {
  std::string type;
  int64_t version = 0;
  std::string mark;  // fingerprint of the raw key
  std::string jwk;
};

Result<importedKey> parseImportedKey(const std::string& type, const std::string& text,
                                     int64_t nowMS) {
  auto obj = json::ParseWire(text);
  if (obj.ok() && !obj->IsObject()) obj = Error::New("не объект");
  if (!obj.ok()) return Errorf("ключ %s не разбирается: %w", type, obj.error());
  auto raw = crypto::ExtractAES256Key(*obj);
  if (!raw.ok()) return Errorf("ключ %s: %w", type, raw.error());
  auto jwk = engine::aesJWK(*raw);
  if (!jwk.ok()) return Errorf("ключ %s: %w", type, jwk.error());
  importedKey k{type, crypto::KeyEpoch(*obj), engine::fingerprintRaw(*raw), std::move(*jwk)};
  // A version far ahead of our clock would steer every later rotation.
  if (k.version > nowMS + engine::kFutureEpochToleranceMS) {
    return Errorf("ключ %s: версия %d впереди часов больше чем на сутки (отпечаток %s)", type,
                  k.version, k.mark);
  }
  return k;
}

// Stores the key unless the chat already holds its material under any
// version; other material of the same version gets a record of its own.
Error saveImportedKey(storage::Store& store, const std::string& chat, const importedKey& k,
                      storage::Time now) {
  // A file carries what the exporting node served; still, only the chat's
  // log vouches for an epoch here, and until it does the key serves only
  // while the chat holds no other.
  auto entry = engine::saveTakenMaterial(store, chat, k.type, k.version, k.jwk, now);
  if (!entry.ok()) return entry.error();
  if (*entry == engine::epochEntry::full) {
    return Errorf("ключ %s не взят: непроверенных эпох чата уже %d", k.type,
                  engine::kMaxUnprovenEpochs);
  }
  return {};
}

// The earlier of two times, a zero one counting as unknown.
int64_t earlierKnown(int64_t a, int64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

accountfile::Pool vaultPoolEntry(const accountfile::VaultPoolKeys& k) {
  accountfile::Pool p;
  p.ID = "vlt:" + k.PublicKey;
  p.Slug = crypto::VaultSlug(k.PublicKey);
  p.ServerURL = k.ServerURL;
  p.Type = "vault";
  p.VaultPublicKey = k.PublicKey;
  p.VaultPrivateKey = k.PrivateKey;
  p.CreatedAt = k.CreatedAt;
  return p;
}

// The file's vault pool joins its pool list, or lends its time to the
// entries of the list that already carry it.
void mergeVaultPool(std::vector<accountfile::Pool>& pools, const accountfile::VaultPoolKeys& k) {
  const bool listed = std::any_of(pools.begin(), pools.end(), [&](const accountfile::Pool& p) {
    return p.VaultPublicKey == k.PublicKey && !p.VaultPrivateKey.empty();
  });
  if (!listed) {
    pools.push_back(vaultPoolEntry(k));
    return;
  }
  const int64_t vaultAt = accountexport::ParseISOMs(k.CreatedAt);
  for (accountfile::Pool& p : pools) {
    if (p.VaultPublicKey != k.PublicKey) continue;
    p.CreatedAt = accountexport::ISOMs(earlierKnown(accountexport::ParseISOMs(p.CreatedAt), vaultAt));
  }
}

std::string imageForAdoption(const std::string& image) {
  if (image.empty()) return image;
  if (Error err = engine::ValidateAvatarImage(image)) {
    log::Warn("копия учётки: картинка аватара негодна, принимаю учётку без неё", {{"err", err}});
    return "";
  }
  return image;
}

}  // namespace

// The steps of import and export that reach the Server's own state.
struct accountTransfer {
  static Result<ImportResult> importAccount(Server& s, std::string_view file,
                                            std::string_view password);
  static Result<std::string> exportAccount(Server& s, std::string_view password);

  static Result<earlierMark> markImportPending(Server& s, const std::string& did);
  static Error clearImportPending(Server& s);
  static void restoreMark(Server& s, const earlierMark& before);
  static Error adoptIdentity(Server& s, const accountfile::OpenedAvatar& a);
  static Error adoptChat(Server& s, engine::Node& node, const accountfile::ChatKey& c);
  static int64_t adoptPools(Server& s, const std::vector<accountfile::Pool>& pools);
  static Result<std::string> ensureStorageChat(Server& s, const std::string& named);
  static std::vector<accountfile::Pool> exportPools(Server& s);
  static std::optional<accountfile::VaultPoolKeys> exportVaultPool(Server& s,
                                                                   const std::string& storageChat);
};

Result<ImportResult> Server::ImportAccount(std::string_view file, std::string_view password,
                                           opHeld held) {
  sharedHold op(gate_, held);
  std::lock_guard one(importMu_);
  return accountTransfer::importAccount(*this, file, password);
}

Result<std::string> Server::ExportAccount(std::string_view password, opHeld held) {
  sharedHold op(gate_, held);
  return accountTransfer::exportAccount(*this, password);
}

bool Server::importIncomplete() const {
  std::error_code ec;
  return hasIdentity() && std::filesystem::exists(path(kImportPendingFile), ec);
}

// ---- Import ----

Result<ImportResult> accountTransfer::importAccount(Server& s, std::string_view file,
                                                    std::string_view password) {
  // 1–2: the file and the identity in it.
  auto f = accountfile::Unpack(file);
  if (!f.ok()) return refusedBy(errAccountFileUnusable, f.error());
  size_t chosen = 0;
  if (f->Avatars.size() != 1) {
    auto it = std::find_if(f->Avatars.begin(), f->Avatars.end(),
                           [](const accountfile::Avatar& a) { return a.IsDefault; });
    if (it == f->Avatars.end()) {
      return refusedBy(errAccountFileUnusable,
                       Errorf("rerave: в файле %d учёток и ни одна не основная — выбирать не узлу",
                              f->Avatars.size()));
    }
    chosen = static_cast<size_t>(it - f->Avatars.begin());
  }
  // 3–4.
  auto avatar = f->OpenAvatar(chosen, password);
  if (!avatar.ok()) return refusedBy(errAccountPassword, avatar.error());
  const std::string derived =
      identity::DeriveDIDWithPrefix(identity::kColdDIDPrefix, avatar->ColdPublicSPKI);
  if (avatar->DID != derived) {
    return Errorf("rerave: файл заявляет %s, а его холодный ключ даёт %s", avatar->DID, derived);
  }
  // 5: every part that must open opens before anything changes.
  VOX_ASSIGN_OR_RETURN(std::vector<accountfile::ChatKey> chats, f->OpenChatKeys(password));
  VOX_ASSIGN_OR_RETURN(std::vector<accountfile::Pool> pools, f->OpenPools(password));
  auto vault = f->OpenVaultPool(password);

  // 6–7.
  VOX_ASSIGN_OR_RETURN(earlierMark before, markImportPending(s, avatar->DID));
  if (Error err = adoptIdentity(s, *avatar)) {
    // Nothing was taken on: the mark goes back to what it was, so that it
    // never names an unfinished import of an identity the node does not hold.
    restoreMark(s, before);
    return err;
  }
  // 8.
  std::shared_ptr<engine::Node> node = s.Node(opHeld::yes);
  if (!node) return Error::New("rerave: узел не поднялся на импортированной личности");

  // 9.
  ImportResult out;
  out.DID = avatar->DID;
  out.Name = avatar->Name;
  std::string storageChat;
  for (const accountfile::ChatKey& c : chats) {
    if (c.ChatID.empty()) {
      ++out.SkipChats;
      continue;
    }
    if (storageChat.empty() && c.IsSystem && c.ChatID.find(":sync:") != std::string::npos) {
      storageChat = c.ChatID;
    }
    if (Error err = adoptChat(s, *node, c)) {
      log::Error("импорт: чат не принят", {{"chat", c.ChatID}, {"err", err}});
      ++out.SkipChats;
      continue;
    }
    ++out.Chats;
    out.ChatKeys += 2;
  }
  // 10–11.
  if (!vault.ok()) {
    log::Warn("импорт: ключи личного пула не открылись", {{"err", vault.error()}});
  } else if (vault->has_value()) {
    mergeVaultPool(pools, **vault);
  }
  out.Pools = adoptPools(s, pools);
  // 12–15.
  if (auto chat = ensureStorageChat(s, storageChat); !chat.ok()) return chat.error();
  // The node opened before the account named its storage chat, so the push
  // duty found no vault then; it can start now (at most once).
  s.parts_.people->startPushNotices(*node);
  node->ResumeChats(false);
  VOX_RETURN_IF_ERROR(clearImportPending(s));
  s.touchViews();
  return out;
}

Result<earlierMark> accountTransfer::markImportPending(Server& s, const std::string& did) {
  const std::string at = s.path(kImportPendingFile);
  earlierMark before;
  std::error_code ec;
  if (std::filesystem::exists(at, ec)) {
    auto content = ReadFile(at);
    if (!content.ok()) return Errorf("rerave: метка импорта не записана: %w", content.error());
    before.content = std::move(*content);
  }
  Error err = MakeDirs(s.dataDir_, 0700);
  if (!err) err = WriteFileAtomic(at, did, 0600);
  if (err) return Errorf("rerave: метка импорта не записана: %w", err);
  return before;
}

Error accountTransfer::clearImportPending(Server& s) {
  std::error_code ec;
  std::filesystem::remove(s.path(kImportPendingFile), ec);
  if (ec) return Errorf("rerave: метка импорта не снята: %w", Error::New(ec.message()));
  return {};
}

void accountTransfer::restoreMark(Server& s, const earlierMark& before) {
  Error err = before.content ? WriteFileAtomic(s.path(kImportPendingFile), *before.content, 0600)
                             : clearImportPending(s);
  if (err) log::Warn("rerave: метка импорта не возвращена", {{"err", err}});
}

Error accountTransfer::adoptIdentity(Server& s, const accountfile::OpenedAvatar& a) {
  // Under mu_, so that no profile is created between the look and the
  // write; the identity write is a small file, as on the opening road.
  std::lock_guard lk(s.mu_);
  const seal::Key key = s.sealKey_;
  if (key.empty()) return Error::New("rerave: узел не отперт — личность принять некуда");
  if (!s.hasIdentity()) {
    identity::Identity id;
    id.DID = a.DID;
    id.Name = a.Name;
    id.Lang = a.Language;
    id.Image = imageForAdoption(a.Image);
    id.ColdKey = identity::KeyPair{a.ColdPrivatePK8, a.ColdPublicSPKI};
    id.HotKey = identity::KeyPair{a.HotPrivatePK8, a.HotPublicSPKI};
    id.CreatedAt = s.now();
    std::lock_guard g(s.identityMu_);
    return s.saveIdentityWith(key, id);
  }
  auto held = s.loadIdentityWith(key);
  if (!held.ok()) return Errorf("rerave: прежняя личность не прочиталась: %w", held.error());
  if (held->DID != a.DID) return errAnotherIdentity;
  return {};
}

Error accountTransfer::adoptChat(Server& s, engine::Node& node, const accountfile::ChatKey& c) {
  const Time now = s.now();
  const Server::storeLease store = s.poolStoreOf().store;
  // 2: both keys are read and checked before either is stored.
  std::vector<importedKey> keys;
  for (auto [type, text] : {std::pair<std::string, const std::string*>{"meta", &c.MetaKey},
                            {"content", &c.ContentKey}}) {
    if (type == "content" && text->empty()) continue;
    VOX_ASSIGN_OR_RETURN(importedKey k, parseImportedKey(type, *text, now.UnixMilli()));
    keys.push_back(std::move(k));
  }
  if (store == nullptr) {
    return Errorf("хранилище ключей не поднято: импортировать ключ %s некуда", keys[0].type);
  }
  for (const importedKey& k : keys) {
    VOX_RETURN_IF_ERROR(saveImportedKey(*store, c.ChatID, k, now.ToSystem()));
  }
  // 3–4: a chat the node already holds keeps its row (ownership, read
  // position, invite); a new one joins at its recorded time.
  auto existing = store->GetChat(c.ChatID);
  if (!existing.ok()) return Errorf("запись чата: %w", existing.error());
  if (!existing->has_value()) {
    Time joined = now;
    if (!c.LastActivity.empty()) {
      if (auto t = ParseRFC3339(c.LastActivity); t.ok()) joined = *t;
    }
    storage::Chat row;
    row.ID = c.ChatID;
    row.JoinedAt = joined.ToSystem();
    row.EncryptionMode = c.EncryptionMode;
    if (Error err = store->UpsertChat(row)) return Errorf("запись чата: %w", err);
    // The row carries the chat's recorded time; this node takes the
    // chat's events from now.
    if (Error err = engine::NoteChatPresentFrom(*store, c.ChatID, now.UnixMilli() * 1000)) return err;
  }
  // 5.
  if (!c.ChatName.empty()) {
    if (Error err = store->SetConfig(kTitleKeyPrefix + c.ChatID, c.ChatName)) {
      return Errorf("имя чата: %w", err);
    }
  }
  // 6: into the pipeline as a chat's log that came from elsewhere; what
  // they do is the pipeline's. The file's list carries the chat's events
  // only: no knock, sync or state frame passes on this road.
  for (const accountfile::MembershipEvent& m : c.Membership) {
    node.Receive(m.Env, engine::ReceiveOrigin::HistoryAnswer());
  }
  return {};
}

int64_t accountTransfer::adoptPools(Server& s, const std::vector<accountfile::Pool>& pools) {
  std::vector<engine::PoolCreds> accepted;
  std::vector<std::string> ids;
  std::map<std::string, int64_t> created;
  for (const accountfile::Pool& p : pools) {
    if (p.Slug.empty()) continue;
    engine::PoolCreds creds;
    if (p.Type == "vault") {
      if (p.VaultPublicKey.empty() || p.VaultPrivateKey.empty()) continue;
      creds = engine::PoolCreds{p.Slug, "", p.VaultPublicKey, p.VaultPrivateKey};
    } else {
      if (p.PoolKey.empty()) continue;
      creds = engine::PoolCreds{p.Slug, p.PoolKey, "", ""};
    }
    created[storedKey(creds.Slug, creds.VaultPublicKey)] = accountexport::ParseISOMs(p.CreatedAt);
    ids.push_back(transport::ID(creds));
    accepted.push_back(std::move(creds));
  }
  const Server::poolStore ps = s.poolStoreOf();
  if (accepted.empty() || ps.store == nullptr) return static_cast<int64_t>(accepted.size());
  Error saved;
  {
    std::lock_guard pl(s.poolsMu_);
    if (Error err = unforgetPools(*ps.store, ids)) {
      log::Error("пулы учётки приняты, но память об удалении не снята", {{"err", err}});
    }
    saved = savePoolsCreated(*ps.store, ps.key, accepted, &created, s.now().UnixMilli());
  }
  if (saved) {
    log::Error("пулы учётки приняты, но не записаны: после перезапуска их не будет",
               {{"err", saved}});
  } else {
    s.applyPools();
  }
  return static_cast<int64_t>(accepted.size());
}

Result<std::string> accountTransfer::ensureStorageChat(Server& s, const std::string& named) {
  std::lock_guard lk(s.mu_);
  return s.ensureStorageChatLocked(named);
}

// ---- Export ----

Result<std::string> accountTransfer::exportAccount(Server& s, std::string_view password) {
  // 1–4.
  if (password.empty()) return accountexport::ErrNoPassword;
  const seal::Key key = s.key();
  if (key.empty()) return Error::New("rerave: узел заперт — личность не прочесть");
  if (!s.hasIdentity()) {
    return namedError(accountexport::ErrNoIdentity,
                      "rerave: на узле нет личности — копировать нечего");
  }
  auto id = s.loadIdentityWith(key);
  if (!id.ok()) return Errorf("rerave: личность не прочитана: %w", id.error());
  // 5: the node's store and node, both or neither.
  Server::storeLease store;
  std::shared_ptr<engine::Node> node;
  {
    std::lock_guard lk(s.mu_);
    if (s.keys_ && s.node_ && s.storesHeld_) {
      store = Server::storeLease(s.storesHeld_, s.keys_);
      node = s.node_;
    }
  }
  std::unique_ptr<accountexport::ChatLister> lister;
  std::unique_ptr<nodeExporter> exporter;
  if (store) {
    lister = accountexport::StoreLister(*store);
    exporter = std::make_unique<nodeExporter>(*node);
  }
  const std::string storageChat = s.storageChatID();
  return accountexport::BuildAccount(password, &*id, lister.get(), exporter.get(), storageChat,
                                     exportPools(s), exportVaultPool(s, storageChat));
}

std::vector<accountfile::Pool> accountTransfer::exportPools(Server& s) {
  const Server::poolStore ps = s.poolStoreOf();
  std::string relay, homeSlug, homeKey;
  {
    std::lock_guard lk(s.mu_);
    relay = s.relayURL_;
    homeSlug = s.PoolName;
    homeKey = s.PoolKey;
  }
  std::vector<accountfile::Pool> out;
  if (ps.store == nullptr) return out;
  std::set<std::string> slugs;
  for (const storedPool& p : loadStored(*ps.store, ps.key)) {
    if (p.Slug.empty() || !slugs.insert(p.Slug).second) continue;
    accountfile::Pool e;
    e.ID = p.Slug;
    e.Slug = p.Slug;
    e.ServerURL = relay;
    e.PoolKey = p.Key;
    e.CreatedAt = accountexport::ISOMs(p.Created);
    if (!p.VaultPub.empty()) {
      e.ID = "vlt:" + p.VaultPub;
      e.Type = "vault";
      e.VaultPublicKey = p.VaultPub;
      e.VaultPrivateKey = p.VaultKey;
    }
    out.push_back(std::move(e));
  }
  if (!homeSlug.empty() && !slugs.contains(homeSlug)) {
    accountfile::Pool home;
    home.ID = homeSlug;
    home.Slug = homeSlug;
    home.ServerURL = relay;
    home.PoolKey = homeKey;
    out.push_back(std::move(home));
  }
  return out;
}

std::optional<accountfile::VaultPoolKeys> accountTransfer::exportVaultPool(
    Server& s, const std::string& storageChat) {
  const Server::poolStore ps = s.poolStoreOf();
  if (ps.store == nullptr) return std::nullopt;
  const std::string slug = storageChat.substr(0, storageChat.find(':'));
  std::optional<storedPool> taken;
  for (const storedPool& p : loadStored(*ps.store, ps.key)) {
    if (p.VaultPub.empty() || p.VaultKey.empty()) continue;
    if (!taken) taken = p;
    if (p.Slug == slug) {
      taken = p;
      break;
    }
  }
  if (!taken) return std::nullopt;
  return accountfile::VaultPoolKeys{taken->VaultPub, taken->VaultKey, s.RelayURL(), taken->Slug,
                                    accountexport::ISOMs(taken->Created)};
}

}  // namespace vox::rerave
