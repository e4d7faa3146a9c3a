/*
 * Keeps the registered clients in memory and writes them to disk as a sealed JSON array.
 * loadClients only tells a missing, a sealed and a plain file apart; what it read waits in sealed_
 * or legacy_ until unsealClients brings the key and moves the entries into clients_. Clients may
 * register before that: save() then just sets dirty_, and unsealClients does the writing. The
 * methods that change or read clients_ lock mu_, and take, ordered and save are called with it
 * held.
 */
#include "rerave/client_store.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "rerave/node_key.h"

namespace vox::rerave {

namespace {

// A client never seen gets no "lastSeenAt", and "device" is written only when true. Times are put
// in UTC, so the text does not depend on the local zone.
json::Value encodeClient(const Client& c) {
  json::Value v = json::Value::MakeObject();
  v.Set("id", c.ID);
  v.Set("name", c.Name);
  v.Set("key", c.Key);
  v.Set("createdAt", FormatRFC3339Nano(c.CreatedAt.UTC()));
  if (c.LastSeenAt) v.Set("lastSeenAt", FormatRFC3339Nano(c.LastSeenAt->UTC()));
  if (c.Device) v.Set("device", true);
  return v;
}

// A missing or null field is no error: it gives a zero time with present false. decodeClient uses
// present to leave LastSeenAt empty, while CreatedAt simply takes the zero time.
Result<Time> readTime(const json::RecordReader& r, std::string_view name, bool* present) {
  *present = false;
  const json::Value* v = r.Field(name);
  if (v == nullptr || v->IsNull()) return Time{};
  if (!v->IsString()) return Errorf("json: %s is not a time text", name);
  *present = true;
  return ParseRFC3339(v->str());
}

Result<Client> decodeClient(const json::Value& v) {
  if (!v.IsObject()) return Error::New("json: a client entry is not an object");
  Client c;
  json::RecordReader r(v);
  r.String("id", &c.ID).String("name", &c.Name).String("key", &c.Key).Bool("device", &c.Device);
  // The chained reads are checked once, here. One bad entry fails the whole list, so no partial
  // list is taken over.
  VOX_RETURN_IF_ERROR(r.error());
  bool present = false;
  VOX_ASSIGN_OR_RETURN(c.CreatedAt, readTime(r, "createdAt", &present));
  VOX_ASSIGN_OR_RETURN(Time seen, readTime(r, "lastSeenAt", &present));
  if (present) c.LastSeenAt = seen;
  return c;
}

// A JSON array of client records; null reads as none.
Result<std::vector<Client>> decodeClients(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(json::Value root, json::Parse(text));
  std::vector<Client> out;
  if (root.IsNull()) return out;
  if (!root.IsArray()) return Error::New("json: the client list is not an array");
  out.reserve(root.size());
  for (const json::Value& e : root.array()) {
    VOX_ASSIGN_OR_RETURN(Client c, decodeClient(e));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<clientStore>> loadClients(const std::string& data_dir, Clock clock) {
  const std::string path = (std::filesystem::path(data_dir) / kClientsFile).string();
  std::unique_ptr<clientStore> store(new clientStore(path, std::move(clock)));
  auto content = ReadFile(path);
  if (!content.ok()) {
    // Only a missing file counts as an empty, opened store. Another read error fails the load;
    // otherwise a list that exists but cannot be read would pass for empty and be overwritten by
    // the next save.
    if (Is(content.error(), kErrNotExist)) {
      store->opened_ = true;
      return store;
    }
    return Errorf("rerave: клиенты: %w", content.error());
  }
  std::string_view text = TrimSpace(*content);
  if (seal::IsSealed(text)) {
    // text is a view into content, which ends with this function, so the store needs its own copy.
    store->sealed_ = std::string(text);
    return store;
  }
  auto legacy = decodeClients(text);
  if (!legacy.ok()) return Errorf("rerave: клиенты не разбираются: %w", legacy.error());
  store->legacy_ = std::move(*legacy);
  return store;
}

Time clientStore::now() const { return clockNow(clock_).UTC(); }

// Entries without an id or a key are skipped. An entry taken here replaces one already held under
// the same id. The id is copied first because the client it belongs to is moved in the same call.
void clientStore::take(std::vector<Client> entries) {
  for (Client& c : entries) {
    if (c.ID.empty() || c.Key.empty()) continue;
    std::string id = c.ID;
    clients_.insert_or_assign(std::move(id), std::move(c));
  }
}

std::vector<Client> clientStore::ordered() const {
  std::vector<Client> out;
  out.reserve(clients_.size());
  for (const auto& [id, c] : clients_) out.push_back(c);
  // The map's id order breaks ties between equal times, so the file does not
  // reshuffle from one write to the next.
  std::stable_sort(out.begin(), out.end(),
                   [](const Client& a, const Client& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

Error clientStore::save() {
  json::Array items;
  for (const Client& c : ordered()) items.push_back(encodeClient(c));
  auto text = json::MarshalIndent(json::Value(std::move(items)));
  if (!text.ok()) return Errorf("rerave: клиенты: %w", text.error());
  // Without a key nothing goes to disk, so the list is not written as plain text. The caller sees
  // success, and dirty_ records that a write is owed.
  if (key_.empty()) {
    dirty_ = true;
    return {};
  }
  auto sealed = key_.Seal(*text);
  if (!sealed.ok()) return Errorf("rerave: печать списка клиентов: %w", sealed.error());
  return WriteFileAtomic(path_, *sealed, 0600);
}

// Returns true only when a plain-text list was taken over and written back sealed. keepSession
// names the session whose early registrations may stay.
Result<bool> clientStore::unsealClients(const seal::Key& key, bool clients_sealed,
                                         uint64_t keepSession) {
  std::lock_guard lock(mu_);
  // The first key stays: a later call does not replace it unless reset() has emptied it.
  if (key_.empty()) key_ = key;
  for (const auto& [id, session] : unproven_) {
    // With keepSession 7, a client registered early in session 7 stays and one from session 8 is
    // erased. This comes before any save below, so a refused client is not written.
    if (session == keepSession) continue;
    log::Warn("rerave: клиент непроверенной сессии не принят", {{"client", id}});
    clients_.erase(id);
  }
  unproven_.clear();
  if (opened_) {
    // A store that had no file was opened at load; what was registered since
    // waited for this key.
    if (!dirty_) return false;
    dirty_ = false;
    VOX_RETURN_IF_ERROR(save());
    return false;
  }
  bool adopted = legacy_.has_value();
  // When the caller says the list is already sealed, a plain one is dropped and not merged.
  // adopted goes back to false, so the refusal alone causes no write.
  if (legacy_ && clients_sealed) {
    log::Error("rerave: открытый список клиентов при запечатанном замке — не принят",
               {{"клиентов в файле", legacy_->size()}});
    legacy_.reset();
    adopted = false;
  }
  if (!sealed_.empty()) {
    auto plain = key_.Open(sealed_);
    if (!plain.ok()) return Errorf("rerave: список клиентов не открылся: %w", plain.error());
    auto entries = decodeClients(*plain);
    if (!entries.ok()) return Errorf("rerave: список клиентов не разбирается: %w", entries.error());
    take(std::move(*entries));
    sealed_.clear();
  } else if (legacy_) {
    log::Warn("rerave: список клиентов достался открытым текстом — переношу под печать",
              {{"клиентов", legacy_->size()}});
    take(std::move(*legacy_));
    legacy_.reset();
  }
  opened_ = true;
  if (adopted || dirty_) {
    dirty_ = false;
    VOX_RETURN_IF_ERROR(save());
    return adopted;
  }
  return false;
}

// The id is derived from the key, so registering the same key again updates one entry: CreatedAt
// stays, while the name, the last visit and the device flag are overwritten.
Result<Client> clientStore::registerClient(std::string_view name, std::string_view key,
                                           bool device, uint64_t session) {
  auto parsed = parseECDSAKey(key);
  if (!parsed.ok()) return Errorf("ключ клиента: %w", parsed.error());
  std::lock_guard lock(mu_);
  const std::string id = clientID(key);
  const Time t = now();
  auto it = clients_.find(id);
  if (it == clients_.end()) {
    Client c;
    c.ID = id;
    c.Key = std::string(key);
    c.CreatedAt = t;
    it = clients_.emplace(id, std::move(c)).first;
  }
  Client& c = it->second;
  c.Name = name.empty() ? std::string(kUnnamedClient) : std::string(name);
  c.LastSeenAt = t;
  c.Device = device;
  if (!opened_ || key_.empty()) {
    // Before the store has both its list and its key, a client is tied to its session until
    // unsealClients decides. Session 0 removes such a tie, and the entry then survives the
    // pruning.
    if (session != 0) {
      unproven_[id] = session;
    } else {
      unproven_.erase(id);
    }
  }
  Client copy = c;
  VOX_RETURN_IF_ERROR(save());
  return copy;
}

Error clientStore::markDevice(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return Errorf("клиента %s узел не знает", id);
  it->second.Device = true;
  return save();
}

Error clientStore::revoke(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return Errorf("клиента %q нет", id);
  clients_.erase(it);
  return save();
}

// An unknown id is ignored. A failed write is only logged, and the new time stays in memory.
void clientStore::touch(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  it->second.LastSeenAt = now();
  if (Error err = save()) {
    log::Warn("rerave: время прихода клиента не записано", {{"client", id}, {"err", err}});
  }
}

// Forgets the key along with the clients but leaves the file alone. The store counts as opened, so
// registrations that follow mark it dirty until unsealClients supplies a new key and writes them.
void clientStore::reset() {
  std::lock_guard lock(mu_);
  clients_.clear();
  opened_ = true;
  sealed_.clear();
  legacy_.reset();
  key_ = seal::Key();
  dirty_ = false;
  unproven_.clear();
}

// Returns a copy, so the caller can use it without the lock and later changes do not reach it.
std::optional<Client> clientStore::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

bool clientStore::isOpen() const {
  std::lock_guard lock(mu_);
  return opened_;
}

size_t clientStore::count() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

// Copies, oldest registration first.
std::vector<Client> clientStore::list() const {
  std::lock_guard lock(mu_);
  return ordered();
}

}  // namespace vox::rerave
