// Who may use the facade (grants, device enrolment, revocation), the wipe,
// and the sealed identity file.
#include <algorithm>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/log.h"
#include "rerave/node_key.h"
#include "rerave/server.h"
#include "rerave/wipe_list.h"

namespace vox::rerave {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Accepts three shapes: a name in kNodeEntries, such a name with one ".tmp" after it, and ".tmp-"
// followed by exactly 16 hex digits. So ".tmp-0123456789abcdef" (5 + 16 = 21 characters) matches
// by shape alone, while "seal.json.tmp" is cut to "seal.json" and then looked up. Only one suffix
// is cut. Wipe deletes whatever this accepts, so widening it widens the wipe.
bool isNodeEntry(std::string_view name) {
  constexpr std::string_view kTmpPrefix = ".tmp-";
  if (name.size() == kTmpPrefix.size() + 16 && name.substr(0, kTmpPrefix.size()) == kTmpPrefix) {
    const std::string_view digits = name.substr(kTmpPrefix.size());
    if (std::all_of(digits.begin(), digits.end(), isHex)) return true;
  }
  constexpr std::string_view kTmpSuffix = ".tmp";
  if (name.size() > kTmpSuffix.size() && name.substr(name.size() - kTmpSuffix.size()) == kTmpSuffix) {
    name.remove_suffix(kTmpSuffix.size());
  }
  return std::find(kNodeEntries.begin(), kNodeEntries.end(), name) != kNodeEntries.end();
}

// ---- Clients ----

std::pair<std::string, std::optional<refusal>> Server::GrantClient(std::string_view password,
                                                                   std::string_view clientKey,
                                                                   std::string_view name) {
  // The password goes first, so a caller with a wrong one gets the password refusal even when the
  // key or name is empty.
  passwordCheck chk = access_->checkPassword(lock().get(), password);
  if (chk.refused) return {"", chk.refused};
  if (clientKey.empty() || name.empty()) return {"", refusal{"bad_request"}};
  // Registration takes the device flag as an argument, so the flag of an already known client is
  // carried over; passing false here would turn an enrolled device back into a plain client.
  auto known = clients_->get(clientID(clientKey));
  auto c = clients_->registerClient(name, clientKey, known && known->Device);
  if (!c.ok()) {
    log::Error("rerave: клиент по поручительству не заведён", {{"err", c.error()}});
    return {"", refusal{"internal"}};
  }
  live_.notifyAccess();
  return {c->ID, std::nullopt};
}

std::optional<refusal> Server::EnrollDevice(std::string_view id, std::string_view deviceKey) {
  if (id.empty() || deviceKey.empty()) return refusal{"bad_request"};
  auto c = clients_->get(id);
  if (!c) return refusal{"unknown_client"};
  const seal::Key k = key();
  // Without a key in memory nothing can be wrapped; the state itself becomes the refusal code, for
  // example "sealed".
  if (k.empty()) return refusal{State()};
  // The envelope is built before anything is changed. A device key that cannot be wrapped
  // therefore ends in bad_request with the lock in memory and on disk untouched.
  auto env = seal::WrapForClient(k, c->ID, deviceKey, c->Name);
  if (!env.ok()) {
    log::Warn("rerave: конверт устройства не собрался", {{"client", id}, {"err", env.error()}});
    return refusal{"bad_request"};
  }
  {
    std::lock_guard lk(mu_);
    // The pointer is tested again under the mutex, because Wipe can drop the lock after the key
    // was read above.
    if (sealFile_) sealFile_->Add(std::move(*env));
  }
  if (Error err = saveLock()) {
    log::Error("rerave: замок с конвертом устройства не записан", {{"err", err}});
    return refusal{"internal"};
  }
  // The mark comes after the save, so a failed write returns before the client counts as a device.
  if (Error err = clients_->markDevice(id)) {
    log::Error("rerave: клиент не отмечен как устройство", {{"err", err}});
    return refusal{"internal"};
  }
  live_.notifyAccess();
  return std::nullopt;
}

std::optional<refusal> Server::RevokeClient(std::string_view password, std::string_view id) {
  passwordCheck chk = access_->checkPassword(lock().get(), password);
  if (chk.refused) return chk.refused;
  // A failed revocation returns here, before any envelope is removed or connection dropped.
  if (Error err = clients_->revoke(id)) return refusal{"bad_request"};
  {
    std::lock_guard lk(mu_);
    if (sealFile_) sealFile_->RemoveClient(id);
  }
  if (Error err = saveLock()) {
    log::Error("rerave: замок после отзыва клиента не записан", {{"err", err}});
    return refusal{"internal"};
  }
  const std::string revoked(id);
  live_.dropSessions([&revoked](liveConn& c) { return c.client() == revoked; });
  live_.notifyAccess();
  return std::nullopt;
}

// ---- Wipe ----

std::optional<refusal> Server::Wipe(std::string_view password) {
  namespace fs = std::filesystem;
  auto file = lock();
  // A password is asked only when the lock has one. With no lock, or with an orphan lock, any text
  // passes, the empty one included.
  if (file && file->HasPassword()) {
    passwordCheck chk = access_->checkPassword(file.get(), password);
    if (chk.refused) return chk.refused;
  }
  // Taken after the password check, so a wrong password disturbs nobody. The hold lasts until the
  // method returns and so covers AfterWipe as well; calls and the node are shut down before their
  // files go.
  exclusiveHold op(gate_);
  stopCalls();
  closeNode();

  // Paths are collected first because deleting during a directory walk leaves it unspecified what
  // the iterator still reports. A missing directory counts as an empty one; another read error
  // stops here with nothing deleted.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dataDir_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::Error("rerave: каталог данных не прочитан при сносе", {{"err", ec.message()}});
    return refusal{"data_left"};
  }
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop can finish without
    // reaching its break. This check catches that case.
    if (ec) {
      log::Error("rerave: каталог данных не прочитан при сносе", {{"err", ec.message()}});
      return refusal{"data_left"};
    }
  }
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    const std::string name = p.filename().string();
    if (!isNodeEntry(name)) {
      log::Warn("rerave: чужое в каталоге данных оставлено при сносе", {{"path", name}});
      continue;
    }
    // A link is removed itself, never what it points to.
    const auto st = fs::symlink_status(p, ec);
    if (!ec) {
      if (fs::is_symlink(st) || !fs::is_directory(st)) {
        fs::remove(p, ec);
      } else {
        fs::remove_all(p, ec);
      }
    }
    // Covers both the status query and the removal, which share ec. The first failure stops the
    // pass before the clients, access record and seal key in memory are reset below.
    if (ec) {
      log::Error("rerave: не снесено при сносе", {{"path", name}, {"err", ec.message()}});
      return refusal{"data_left"};
    }
  }

  // Made after the removal pass, which would otherwise be able to take the new key away with the
  // old data.
  auto fresh = newNodeKey(dataDir_);
  if (!fresh.ok()) {
    log::Error("rerave: новый ключ узла не заведён", {{"err", fresh.error()}});
    return refusal{"internal"};
  }
  clients_->reset();
  access_->reset();
  {
    // The lock, seal key, locked flag and node key change under one hold of the mutex, so a thread
    // that takes it never sees a mix of old and new.
    std::lock_guard lk(mu_);
    sealFile_.reset();
    sealKey_ = seal::Key();
    locked_ = false;
    nodeKey_ = std::move(*fresh);
  }
  log::Info("rerave: данные узла снесены — жду нового хозяина");
  // Runs last, so files the hook writes into the data directory are not swept away by this wipe.
  if (AfterWipe) AfterWipe();
  return std::nullopt;
}

// ---- Identity file ----

Result<identity::Identity> Server::loadIdentityWith(const seal::Key& k) const {
  if (k.empty()) return Error::New("rerave: узел не отперт — личность не прочесть");
  // A read error is passed on unchanged, so callers can tell a file that does not exist from one
  // that does not open with this key.
  VOX_ASSIGN_OR_RETURN(std::string text, ReadFile(path(kIdentityFile)));
  auto plain = k.Open(text);
  if (!plain.ok()) return Errorf("rerave: личность не распечаталась: %w", plain.error());
  return identity::Decode(*plain);
}

Error Server::saveIdentityWith(const seal::Key& k, const identity::Identity& id) const {
  if (k.empty()) return Error::New("rerave: узел не отперт — личность не записать");
  // Encoding and sealing finish before the disk is touched; if either fails, the identity file
  // stays as it was.
  VOX_ASSIGN_OR_RETURN(std::string text, id.Encode());
  VOX_ASSIGN_OR_RETURN(std::string sealedText, k.Seal(text));
  if (Error err = MakeDirs(dataDir_, 0700)) return Errorf("rerave: каталог данных: %w", err);
  return WriteFileAtomic(path(kIdentityFile), sealedText, 0600);
}

}  // namespace vox::rerave
