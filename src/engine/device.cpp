/*
 * Holds the device identifier, the background mode and the sync switch in the configuration store
 * and carries changes of them out through the host. The two setters store the value first, then
 * act on the host and finally notify the views. Read failures fall back to a fixed answer: no
 * identifier, background off, sync on. A separate book counts failed chores under its own lock.
 */
#include "engine/device.h"

#include "base/format.h"
#include "base/log.h"
#include "crypto/crypto.h"

namespace vox::engine {

namespace {
// Serialises the first making of an identifier across every node of the
// process, so two callers never make two.
std::mutex& deviceMakeMu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::string deviceBook::Device() {
  {
    std::lock_guard g(deviceMu_);
    if (!device_.empty()) return device_;
  }
  // Taken before deviceMu_, never inside it, so the store is read and written without blocking
  // callers on deviceMu_. The second look at device_ is needed because another thread may have
  // filled it during the wait.
  std::lock_guard make(deviceMakeMu());
  {
    std::lock_guard g(deviceMu_);
    if (!device_.empty()) return device_;
  }
  auto stored = cfg_->GetConfig(std::string(kDeviceIDKey));
  if (!stored.ok()) {
    // The stored identifier may well exist: making a new one here would
    // overwrite it and rename this device for every peer.
    log::Warn("узел: идентификатор устройства не прочитан", {{"err", stored.error()}});
    return "";
  }
  // A stored but empty value counts as none, and a new identifier is made.
  if (stored->has_value() && !(*stored)->empty()) {
    std::lock_guard g(deviceMu_);
    device_ = **stored;
    return device_;
  }
  auto id = crypto::OpaqueID();
  if (!id.ok()) {
    log::Error("узел: идентификатор устройства не заведён", {{"err", id.error()}});
    return "";
  }
  std::string device = "device-" + *id;
  // A failed write is only logged. The identifier still serves this object for its lifetime, but a
  // later run will not find it in the store.
  if (auto err = cfg_->SetConfig(std::string(kDeviceIDKey), device)) {
    log::Warn("узел: идентификатор устройства не записан", {{"err", err}});
  }
  std::lock_guard g(deviceMu_);
  device_ = device;
  return device_;
}

std::string BackgroundModeOf(storage::ConfigStore* cfg) {
  auto v = cfg->GetConfig(std::string(kBackgroundKey));
  if (!v.ok()) {
    log::Warn("фоновая подписка: настройка не прочитана — считаем выключенной",
              {{"err", v.error()}});
    return "";
  }
  if (v->has_value() && (**v == "permanent" || **v == "temporary")) return **v;
  return "";
}

Error writeBackgroundMode(storage::ConfigStore* cfg, const std::string& mode) {
  if (!mode.empty() && mode != "permanent" && mode != "temporary") {
    return Errorf("фоновая подписка: непонятный срок %q", mode);
  }
  return cfg->SetConfig(std::string(kBackgroundKey), mode);
}

bool SyncEnabledOf(storage::ConfigStore* cfg) {
  auto v = cfg->GetConfig(std::string(kSyncSwitchKey));
  if (!v.ok()) {
    log::Warn("выключатель синхронизации не прочитан — считаем включённым", {{"err", v.error()}});
    return true;
  }
  // A missing key or any text other than "off", even "OFF", reads as on.
  return !(v->has_value() && **v == "off");
}

Error writeSyncEnabled(storage::ConfigStore* cfg, bool on) {
  return cfg->SetConfig(std::string(kSyncSwitchKey), on ? "on" : "off");
}

Error SetBackgroundMode(deviceHost& host, const std::string& mode) {
  // A rejected mode or failed write returns here, before the host is touched, so the running state
  // never gets ahead of the stored one.
  VOX_RETURN_IF_ERROR(writeBackgroundMode(host.config(), mode));
  log::Info("фоновая подписка", {{"срок", mode}});
  if (!mode.empty()) {
    host.startPushNotify();
    host.releaseGuardSilence();
  } else {
    host.startGuardWatch();
  }
  host.notifyScoped({ViewScope{"connection", "", ""}});
  return {};
}

Error SetSyncEnabled(deviceHost& host, bool on) {
  VOX_RETURN_IF_ERROR(writeSyncEnabled(host.config(), on));
  log::Info("синхронизация состояния учётки", {{"включена", on}});
  applySyncSwitch(host, on);
  host.notify();
  return {};
}

void applySyncSwitch(deviceHost& host, bool on) {
  std::string chat = host.storageChat();
  // Without a known storage chat there is nothing to subscribe or drop; SetSyncEnabled has stored
  // the switch by then.
  if (chat.empty()) return;
  if (on) {
    host.ensureSubscribed(chat);
    host.requestHistoryAsync(chat);
    host.wakeChase(chat);
    return;
  }
  host.forgetSubscription(chat);
  Error err;
  // The call fills err before && reads it. With no network attached it answers false, and err is
  // not looked at.
  if (host.unsubscribeAttached(chat, &err) && err) {
    log::Warn("подписка на хранилище учётки не снята", {{"chat", chat}, {"err", err}});
  }
}

bool syncPullBlocked(deviceHost& host, const std::string& chat) {
  std::string storage = host.storageChat();
  // An unknown storage chat blocks nothing, and other chats return here without a read of the
  // store.
  if (storage.empty() || chat != storage) return false;
  return !SyncEnabledOf(host.config());
}

void choreBook::noteWipeFailed(const Error& err, storage::Time at) {
  std::lock_guard g(mu_);
  ++s_.WipeFailed;
  // The count and time move on even when err is empty, so LastWipeErr may belong to an earlier
  // failure than LastWipeAt.
  if (err) s_.LastWipeErr = err.text();
  s_.LastWipeAt = at;
}

void choreBook::noteRetireFailed() {
  std::lock_guard g(mu_);
  ++s_.RetireFailed;
}

ChoreStats choreBook::stats() const {
  std::lock_guard g(mu_);
  return s_;
}

}  // namespace vox::engine
