// The lock states and their transitions: first initialisation, unsealing by
// password, client envelope or an older layout's raw key, locking and
// unlocking, sealing, the password, the PIN and the idle lock.
#include <filesystem>

#include "base/log.h"
#include "base/utf8.h"
#include "rerave/server.h"
#include "rerave/surface.h"
#include "wakebook/loops.h"
#include "wakebook/wakebook.h"

namespace vox::rerave {

namespace {

refusal refuse(std::string code) { return refusal{std::move(code), {}}; }

// Counts bytes and takes ASCII digits alone: "0000" passes, while "12a4" and digits of other
// scripts do not.
bool isPinForm(std::string_view pin) {
  if (pin.size() != 4) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// ---- Accessors ----

bool Server::sealedLocked() const { return sealFile_ != nullptr && sealKey_.empty(); }

// Derived from three fields at each call: no lock file means uninitialized, a file without the key
// means sealed, and locked_ matters only while the key is held. A locked node therefore still has
// its key in memory, unlike a sealed one.
std::string Server::State() const {
  std::lock_guard lk(mu_);
  if (!sealFile_) return "uninitialized";
  if (sealKey_.empty()) return "sealed";
  return locked_ ? "locked" : "unsealed";
}

// The form for callers that do not hold mu_; `sealedLocked` reads the fields bare and needs it
// held. A server that was never initialised is not sealed.
bool Server::sealed() const {
  std::lock_guard lk(mu_);
  return sealedLocked();
}

// Answers a copy, so the caller can work with it outside mu_, and a later `SealNow` does not empty
// it midway. An empty key means sealed or not initialised.
seal::Key Server::key() const {
  std::lock_guard lk(mu_);
  return sealKey_;
}

// Null before initialisation. The shared pointer keeps the file alive for the caller even if a
// failed `Init` drops it meanwhile.
std::shared_ptr<seal::File> Server::lock() const {
  std::lock_guard lk(mu_);
  return sealFile_;
}

crypto::PrivateKey Server::nodeKey() const {
  std::lock_guard lk(mu_);
  return nodeKey_;
}

// Takes mu_ through `lock`, so callers let go of it first; the write itself runs without it.
Error Server::saveLock() {
  auto file = lock();
  if (!file) return Error::New("замка нет");
  return file->Save(path(kSealFile));
}

bool Server::hasIdentity() const {
  std::error_code ec;
  // With the error code nothing is thrown, and a path that cannot be examined counts as no
  // identity.
  return std::filesystem::exists(path(kIdentityFile), ec);
}

// A sealed lock with neither a password nor a registered client. The file and the client list are
// asked after mu_ is released.
bool Server::orphanLock() const {
  std::shared_ptr<seal::File> file;
  {
    std::lock_guard lk(mu_);
    if (!sealedLocked()) return false;
    file = sealFile_;
  }
  return !file->HasPassword() && clients_->count() == 0;
}

// Restarts the idle count that `checkIdle` measures from lastPresence_.
void Server::touchPresence() {
  std::lock_guard lk(mu_);
  lastPresence_ = now();
}

// ---- First initialisation ----

Result<rerave::Client> Server::Init(std::string_view password, std::string_view name,
                                    std::string_view clientKey, std::string_view deviceKey) {
  if (password.empty()) return Error::New("пароль блокировки обязателен");
  if (isWeakPassword(password)) return errWeakPassword;
  // An early answer that saves the work of wrapping a key; the check that decides is repeated
  // under mu_ below.
  if (lock()) return errAlreadyInitialised;

  VOX_ASSIGN_OR_RETURN(seal::Key key, seal::NewKey());
  // The password only wraps a newly made key. That is why `ChangePassword` can later wrap the same
  // key again without touching what is sealed under it.
  VOX_ASSIGN_OR_RETURN(seal::Envelope env, seal::WrapWithPassword(key, password, kPasswordLabel));
  VOX_ASSIGN_OR_RETURN(std::unique_ptr<seal::File> made, seal::NewFile(key, std::move(env)));
  std::shared_ptr<seal::File> file = std::move(made);
  {
    std::lock_guard lk(mu_);
    // Another initialisation may have finished while the envelope was being made, and its key must
    // not be overwritten.
    if (sealFile_) return errAlreadyInitialised;
    // Set before the client is registered, because `registerClient` reads both the key and the
    // file to make a device envelope.
    sealFile_ = file;
    sealKey_ = key;
    locked_ = false;
  }
  // Puts the state in memory back to uninitialized and empties the client list, so that `Init` can
  // be called again after a failure.
  auto rollback = [this](Error err) -> Result<rerave::Client> {
    {
      std::lock_guard lk(mu_);
      sealFile_.reset();
      sealKey_ = seal::Key();
      locked_ = false;
    }
    clients_->reset();
    return err;
  };
  if (auto opened = clients_->unsealClients(key, false); !opened.ok()) {
    return rollback(opened.error());
  }
  if (Error err = file->MarkClientsSealed(key)) return rollback(err);
  auto client = registerClient(name, clientKey, deviceKey);
  if (!client.ok()) return rollback(client.error());
  if (Error err = saveLock()) return rollback(err);
  touchPresence();
  return client;
}

Result<rerave::Client> Server::registerClient(std::string_view name, std::string_view clientKey,
                                              std::string_view deviceKey, uint64_t session) {
  if (clientKey.empty()) return Error::New("клиент не назвал свой ключ");
  // Registration goes first because the device envelope below is bound to the id it gives.
  VOX_ASSIGN_OR_RETURN(rerave::Client c,
                       clients_->registerClient(name, clientKey, !deviceKey.empty(), session));
  if (!deviceKey.empty()) {
    const seal::Key k = key();
    if (k.empty()) return Error::New("конверт устройства заводит только отпертый узел");
    VOX_ASSIGN_OR_RETURN(seal::Envelope env, seal::WrapForClient(k, c.ID, deviceKey, c.Name));
    {
      std::lock_guard lk(mu_);
      if (sealFile_) sealFile_->Add(std::move(env));
    }
    VOX_RETURN_IF_ERROR(saveLock());
  }
  live_.notifyAccess();
  return c;
}

// ---- Unsealing ----

Error Server::unsealWith(const seal::Key& k, uint64_t session) {
  std::shared_ptr<seal::File> file;
  {
    std::lock_guard lk(mu_);
    // Sessions admitted on a bare claim are shut out before the key becomes
    // visible, so that none of them is ever served as unsealed; the session
    // that unseals proved itself by doing so.
    for (const auto& c : live_.liveConns()) {
      // Session 0 names no session, so then every unproven connection is dropped.
      if (c->unproven() && (session == 0 || c->sessionNumber() != session)) c->markDropped();
    }
    sealKey_ = k;
    locked_ = false;
    file = sealFile_;
  }
  // False until the file records that the client list is sealed under this key. The mark is then
  // made and saved below, after the list has opened, so a failure to open it leaves no mark.
  const bool marked = file && file->ClientsSealed(k);
  VOX_RETURN_IF_ERROR(clients_->unsealClients(k, marked, session).error());
  if (!marked && file) {
    VOX_RETURN_IF_ERROR(file->MarkClientsSealed(k));
    VOX_RETURN_IF_ERROR(saveLock());
  }
  touchPresence();
  if (beforeNodeOpens) beforeNodeOpens();
  // Unsealing is reached from commands and admissions, which hold the
  // operation gate already.
  if (hasIdentity() && !Node(opHeld::yes)) {
    return Error::New("личность есть, а узел не поднялся");
  }
  // Without an identity there is no node to open, and unsealing ends here with success.
  return {};
}

std::optional<refusal> Server::UnsealPassword(std::string_view password, uint64_t session) {
  // The password is checked even when the node is already unsealed, so a wrong one is refused in
  // either state. The temporary pointer from `lock` lives until the call returns, which keeps the
  // raw pointer valid.
  passwordCheck chk = access_->checkPassword(lock().get(), password);
  if (chk.refused) return chk.refused;
  // Already unsealed: the password was right, and opening again would drop other sessions and
  // reset locked_.
  if (!key().empty()) return std::nullopt;
  if (Error err = unsealWith(chk.key, session)) {
    log::Error("rerave: узел не поднялся после отпирания", {{"err", err}});
    return refuse("internal");
  }
  return std::nullopt;
}

std::optional<refusal> Server::UnsealClient(std::string_view clientID, std::string_view wrapping,
                                            uint64_t session) {
  auto file = lock();
  if (!file) return refuse("uninitialized");
  auto k = file->UnsealForClient(clientID, wrapping);
  if (!k.ok()) {
    log::Warn("rerave: конверт клиента не открылся", {{"client", clientID}, {"err", k.error()}});
    // The caller learns just the code; the reason stays in the log.
    return refuse("bad_key");
  }
  // As with the password, the envelope had to open first, so a bad wrapping is refused on an
  // unsealed node too.
  if (!key().empty()) return std::nullopt;
  if (Error err = unsealWith(*k, session)) {
    log::Error("rerave: узел не поднялся после отпирания", {{"err", err}});
    return refuse("internal");
  }
  return std::nullopt;
}

std::optional<refusal> Server::UnsealSealKey(std::string_view sealKey, uint64_t session) {
  auto file = lock();
  if (!file) return refuse("uninitialized");
  // A raw key is accepted only while the lock still has a device envelope.
  if (!file->DeviceEnvelope()) return refuse("bad_request");
  seal::Key k{std::string(sealKey)};
  // The key comes straight from the caller with no envelope to open, so it is checked against the
  // file before any use.
  if (k.empty() || !file->Verify(k)) return refuse("bad_key");
  if (!key().empty()) return std::nullopt;
  if (Error err = unsealWith(k, session)) {
    log::Error("rerave: узел не поднялся после отпирания ключом прежней печати", {{"err", err}});
    return refuse("internal");
  }
  log::Info("rerave: узел отперт ключом прежней печати — замку нужен пароль");
  return std::nullopt;
}

// ---- Password ----

std::optional<refusal> Server::SetPassword(std::string_view password) {
  if (password.empty()) return refuse("bad_request");
  auto file = lock();
  if (!file) return refuse("uninitialized");
  // Only a lock without a password gets one here; replacing one goes through `ChangePassword`,
  // which asks for the old.
  if (file->HasPassword()) return refuse("password_required");
  if (isWeakPassword(password)) return refuse("weak_password");
  // The new envelope wraps the key held in memory, so the node has to be unsealed already.
  const seal::Key k = key();
  if (k.empty()) return refuse("sealed");
  auto env = seal::WrapWithPassword(k, password, kPasswordLabel);
  if (!env.ok()) return refuse("internal");
  {
    std::lock_guard lk(mu_);
    file->Add(std::move(*env));
  }
  if (Error err = saveLock()) {
    log::Error("rerave: замок с заведённым паролем не записан", {{"err", err}});
    return refuse("internal");
  }
  return std::nullopt;
}

std::optional<refusal> Server::ChangePassword(std::string_view oldPassword,
                                              std::string_view newPassword) {
  if (newPassword.empty()) return refuse("bad_request");
  auto file = lock();
  passwordCheck chk = access_->checkPassword(file.get(), oldPassword);
  if (chk.refused) return chk.refused;
  if (isWeakPassword(newPassword)) return refuse("weak_password");
  // Wraps the key recovered with the old password, not the one in memory, so this works on a
  // sealed node as well and leaves it sealed.
  auto env = seal::WrapWithPassword(chk.key, newPassword, kPasswordLabel);
  if (!env.ok()) return refuse("internal");
  {
    std::lock_guard lk(mu_);
    file->Add(std::move(*env));
  }
  if (Error err = saveLock()) {
    log::Error("rerave: замок с новым паролем не записан", {{"err", err}});
    return refuse("internal");
  }
  return std::nullopt;
}

// ---- Locking, unlocking, sealing ----

bool Server::LockNow() {
  {
    std::lock_guard lk(mu_);
    // True is answered only for the change from unsealed to locked, so repeated calls broadcast
    // nothing.
    if (!sealFile_ || sealKey_.empty() || locked_) return false;
    // The key stays and the node is not closed, which is what sets locking apart from `SealNow`.
    locked_ = true;
  }
  log::Info("rerave: узел заблокирован");
  live_.broadcastVault();
  return true;
}

std::optional<refusal> Server::Unlock(std::string_view pin, std::string_view password) {
  // A given password decides alone and the PIN is then not looked at; the PIN counts only when the
  // password is empty.
  if (!password.empty()) {
    passwordCheck chk = access_->checkPassword(lock().get(), password);
    if (chk.refused) return chk.refused;
  } else if (auto r = access_->checkPin(key(), pin)) {
    return r;
  }
  bool was;
  {
    std::lock_guard lk(mu_);
    was = locked_;
    locked_ = false;
    // Set in the same hold as locked_, so that an idle check cannot see the node unlocked with the
    // old presence time and lock it again at once.
    lastPresence_ = now();
  }
  // Nothing changed for the clients if the node was not locked.
  if (was) live_.broadcastAll();
  return std::nullopt;
}

std::optional<refusal> Server::SealNow(std::string_view password) {
  passwordCheck chk = access_->checkPassword(lock().get(), password);
  if (chk.refused) return chk.refused;
  // The key goes first, so that no lazy reopen slips in between the close
  // and the forgetting.
  {
    std::lock_guard lk(mu_);
    // From here `State` answers "sealed", even while the node is still closing. The lock file
    // object stays for the next unsealing.
    sealKey_ = seal::Key();
    locked_ = false;
  }
  {
    // Every command and draw that may still hold the node or its stores
    // ends before they go.
    exclusiveHold op(gate_);
    stopCalls();
    closeNode();
  }
  live_.broadcastAll();
  return std::nullopt;
}

// ---- PIN and idle lock ----

std::optional<refusal> Server::SetPin(std::string_view password, std::string_view pin) {
  // An empty PIN skips the form check and is handed to setPin as it is.
  if (!pin.empty() && !isPinForm(pin)) return refuse("bad_request");
  passwordCheck chk = access_->checkPassword(lock().get(), password);
  if (chk.refused) return chk.refused;
  if (Error err = access_->setPin(chk.key, pin)) {
    log::Error("rerave: пин не записан", {{"err", err}});
    return refuse("internal");
  }
  live_.broadcastVault();
  return std::nullopt;
}

std::optional<refusal> Server::SetIdleLock(bool enabled, int64_t minutes,
                                           std::string_view password) {
  if (enabled && !access_->hasPin()) return refuse("no_pin");
  // Replaced before the comparison below, so a zero is weighed as the default number of minutes.
  if (minutes <= 0) minutes = kDefaultIdleMinutes;
  const idleSetting current = access_->idle();
  // Only loosening a lock that is on needs the password. With 5 minutes set, switching off or
  // asking for 10 needs it, while 3 does not; switching on from off does not either.
  const bool needed =
      current.enabled && (!enabled || minutes > current.minutes);
  // A password given without need is still checked, and a wrong one stops the change.
  if (needed || !password.empty()) {
    passwordCheck chk = access_->checkPassword(lock().get(), password);
    if (chk.refused) return chk.refused;
  }
  if (Error err = access_->setIdle(enabled, minutes)) {
    log::Error("rerave: настройка блокировки не записана", {{"err", err}});
    return refuse("internal");
  }
  // The new setting counts from now. Otherwise going from 15 minutes to 5 after 6 idle ones would
  // lock at the next check.
  touchPresence();
  live_.broadcastVault();
  return std::nullopt;
}

void Server::checkIdle(Time at) {
  const idleSetting s = access_->idle();
  if (!s.enabled || !access_->hasPin()) return;
  Time last;
  {
    // Released before `LockNow`, which takes mu_ itself.
    std::lock_guard lk(mu_);
    last = lastPresence_;
  }
  const int64_t idleNanos = at.unix_nano - last.unix_nano;
  // Reaching the limit exactly is enough: 5 minutes is 300000000000 ns. Later checks of a node
  // already locked or sealed do nothing, as `LockNow` then answers false.
  if (idleNanos >= s.minutes * int64_t{60} * 1000000000) LockNow();
}

void Server::watchIdle(const Context& stop) {
  wakebook::Loop* loop =
      wakebook::Register(wakebook::kIdleLockLoop, wakebook::kIdleLockPeriod);
  // Each wait that ends without a stop brings one check, so the lock may come up to about one tick
  // after the limit; a stop ends the loop without a last check.
  while (!stop.WaitFor(idleTick_)) {
    wakebook::Wake(loop, wakebook::kReasonOnTimer);
    checkIdle(now());
  }
}

}  // namespace vox::rerave
