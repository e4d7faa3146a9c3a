/*
 * Keeps this device's identifier and its two stored settings, the background mode and the sync
 * switch, and counts failed chores. A setter first writes the configuration, then makes the host
 * act on the new value, and last notifies the views; a failed write stops it before the host is
 * touched. The free functions see the node through deviceHost, which lets them run against a fake.
 * Node's methods forward to them through nodePeriphery, which in turn passes each host call to the
 * node, its ports or the transport binding.
 */
#include "engine/chores/device.h"

#include "base/format.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "engine/account/account_state.h"
#include "engine/core/node.h"

namespace vox::engine {

namespace {
// Serialises the first making of an identifier across every node of the
// process, so two callers never make two.
std::mutex& deviceMakeMu() {
  // A function-local static is initialised on first use, and the language makes that safe between
  // threads.
  static std::mutex mu;
  return mu;
}
}  // namespace

// Looks in the cache, then in the store, and makes a new identifier last. The making lock is taken
// before deviceMu_ and never the other way round. deviceMu_ is not held across store calls, so a
// caller finding the cached value does not wait for storage.
std::string deviceBook::Device() {
  {
    std::lock_guard g(deviceMu_);
    if (!device_.empty()) return device_;
  }
  // Held from the read to the write. With two books over one store, the second waits here and then
  // reads what the first has stored.
  std::lock_guard make(deviceMakeMu());
  {
    // Another caller of this same book may have filled the cache while this one waited for the
    // making lock.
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
  // A stored empty string counts as absent, so it is replaced by a new identifier.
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
  // A failed write is logged and the identifier is cached all the same, so this book keeps giving
  // one answer for as long as it lives.
  if (auto err = cfg_->SetConfig(std::string(kDeviceIDKey), device)) {
    log::Warn("узел: идентификатор устройства не записан", {{"err", err}});
  }
  std::lock_guard g(deviceMu_);
  device_ = device;
  return device_;
}

// The match is exact, so "Permanent" or "forever" reads as off. Callers get one of three values
// and need no check of their own.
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

// The empty mode is valid and is stored as an empty value, which reads back as off. Anything
// unknown is refused before the store is touched, so the earlier mode stays.
Error writeBackgroundMode(storage::ConfigStore* cfg, const std::string& mode) {
  if (!mode.empty() && mode != "permanent" && mode != "temporary") {
    return Errorf("фоновая подписка: непонятный срок %q", mode);
  }
  return cfg->SetConfig(std::string(kBackgroundKey), mode);
}

// Defaults the opposite way from the background mode: absent, unreadable or unknown values mean
// on. "OFF" is therefore on, since the match is exact.
bool SyncEnabledOf(storage::ConfigStore* cfg) {
  auto v = cfg->GetConfig(std::string(kSyncSwitchKey));
  if (!v.ok()) {
    log::Warn("выключатель синхронизации не прочитан — считаем включённым", {{"err", v.error()}});
    return true;
  }
  return !(v->has_value() && **v == "off");
}

Error writeSyncEnabled(storage::ConfigStore* cfg, bool on) {
  return cfg->SetConfig(std::string(kSyncSwitchKey), on ? "on" : "off");
}

// Returns the error of the check or the write alone; the host calls that follow report nothing
// back.
Error SetBackgroundMode(deviceHost& host, const std::string& mode) {
  VOX_RETURN_IF_ERROR(writeBackgroundMode(host.config(), mode));
  log::Info("фоновая подписка", {{"срок", mode}});
  // Either stored mode, "permanent" or "temporary", has the same effect here. The empty one goes
  // back to the guard watch.
  if (!mode.empty()) {
    host.startPushNotify();
    host.releaseGuardSilence();
  } else {
    host.startGuardWatch();
  }
  // Comes last, so a view that reads again on the notice finds the new mode, and reaches the
  // connection view alone.
  host.notifyScoped({ViewScope{"connection", "", ""}});
  return {};
}

// Succeeds once the switch is stored. Trouble with the subscription is logged in applySyncSwitch
// and does not undo the setting.
Error SetSyncEnabled(deviceHost& host, bool on) {
  VOX_RETURN_IF_ERROR(writeSyncEnabled(host.config(), on));
  log::Info("синхронизация состояния учётки", {{"включена", on}});
  applySyncSwitch(host, on);
  host.notify();
  return {};
}

// Brings the storage chat's subscription in line with a switch already written. It does not store
// anything itself.
void applySyncSwitch(deviceHost& host, bool on) {
  std::string chat = host.storageChat();
  // With no storage chat known there is nothing to subscribe or drop, and the stored switch is the
  // whole effect.
  if (chat.empty()) return;
  if (on) {
    host.ensureSubscribed(chat);
    host.requestHistoryAsync(chat);
    host.wakeChase(chat);
    return;
  }
  // The local record goes first and unconditionally, so it is cleared even when no network is
  // attached.
  host.forgetSubscription(chat);
  Error err;
  // err carries an answer only when the call returns true; false means there was no network to
  // unsubscribe from.
  if (host.unsubscribeAttached(chat, &err) && err) {
    log::Warn("подписка на хранилище учётки не снята", {{"chat", chat}, {"err", err}});
  }
}

bool syncPullBlocked(deviceHost& host, const std::string& chat) {
  std::string storage = host.storageChat();
  // The empty check matters: with an unknown storage chat, an empty chat would otherwise compare
  // equal and could be blocked. Other chats leave here without a read of the switch.
  if (storage.empty() || chat != storage) return false;
  return !SyncEnabledOf(host.config());
}

// The count and the time move on with each failure, while the text changes only when there is one.
// After "x" at 1000 ms and an empty error at 2000 ms, the book shows 2, "x" and 2000 ms.
void choreBook::noteWipeFailed(const Error& err, storage::Time at) {
  std::lock_guard g(mu_);
  ++s_.WipeFailed;
  if (err) s_.LastWipeErr = err.text();
  s_.LastWipeAt = at;
}

void choreBook::noteRetireFailed() {
  std::lock_guard g(mu_);
  ++s_.RetireFailed;
}

// Copies the whole struct under the lock, so the count, text and time belong together.
choreCounts choreBook::stats() const {
  std::lock_guard g(mu_);
  return s_;
}

}  // namespace vox::engine

// ---- The node's side ----

namespace vox::engine {

std::string Node::Device() { return devices_.Device(); }

std::string Node::BackgroundMode() { return BackgroundModeOf(store_); }

Error Node::SetBackgroundMode(const std::string& mode) {
  // The engine:: prefix is needed: inside the member function the plain name would find the member
  // and hide the free function.
  return engine::SetBackgroundMode(*periphery_, mode);
}

bool Node::SyncEnabled() { return SyncEnabledOf(store_); }

Error Node::SetSyncEnabled(bool on) { return engine::SetSyncEnabled(*periphery_, on); }

bool Node::syncPullBlocked(const std::string& chat) {
  return engine::syncPullBlocked(*periphery_, chat);
}

// Unreadable and absent both give "". Callers then treat the storage chat as unknown, so nothing
// is blocked and the switch touches no subscription.
std::string Node::storageChat() {
  auto v = store_->GetConfig("storage:chat");
  if (!v.ok() || !v->has_value()) return "";
  return **v;
}

// Returns the value and whether it was found. {false, true} is a stored refusal, {false, false} no
// answer, and the activity sender treats the two differently.
std::pair<bool, bool> Node::AccountSettingBool(const std::string& name) {
  if (storageChat().empty()) return {false, false};
  // Unreadable counts as absent here: its readers only tune what is shown.
  auto v = ports_.collections->accountSettingBool(name);
  if (!v.ok() || !v->has_value()) return {false, false};
  return {**v, true};
}

std::pair<std::string, bool> Node::AccountSettingString(const std::string& name) {
  return account_->AccountSettingString(name);
}

void Node::noteWipeFailed(const Error& err, storage::Time at) { chores_.noteWipeFailed(err, at); }

void Node::noteRetireFailed() { chores_.noteRetireFailed(); }

choreCounts Node::ChoreStats() const { return chores_.stats(); }

// ---- nodePeriphery ----

storage::ConfigStore* nodePeriphery::config() { return n_.store(); }
std::string nodePeriphery::storageChat() { return n_.storageChat(); }

void nodePeriphery::startPushNotify() { n_.ports().safety->startPushNotify(); }
void nodePeriphery::releaseGuardSilence() { n_.ports().safety->releaseGuardSilence(); }
void nodePeriphery::startGuardWatch() { n_.ports().safety->startGuardWatch(); }
void nodePeriphery::ensureSubscribed(const std::string& chat) { bind_.ensureSubscribed(chat); }
void nodePeriphery::requestHistoryAsync(const std::string& chat) { n_.requestHistoryAsync(chat); }
void nodePeriphery::wakeChase(const std::string& chat) { n_.history().wakeChase(chat); }
void nodePeriphery::forgetSubscription(const std::string& chat) {
  bind_.forgetSubscription(chat);
}
bool nodePeriphery::unsubscribeAttached(const std::string& chat, Error* err) {
  return bind_.unsubscribeAttached(chat, err);
}
void nodePeriphery::notify() { n_.notify(); }
void nodePeriphery::notifyScoped(const std::vector<ViewScope>& scopes) { n_.notifyScoped(scopes); }

std::pair<bool, bool> nodePeriphery::AccountSettingBool(const std::string& name) {
  return n_.AccountSettingBool(name);
}
// The published event's details are dropped; the caller learns just whether it failed.
Error nodePeriphery::publishActivity(const std::string& chat, const std::string& type,
                                     const json::Value& fields) {
  return n_.publishAt(chat, type, fields, 0).error();
}

std::string nodePeriphery::SessionTag(const std::string& chat) { return n_.SessionTag(chat); }
// Without a reconciler no request can be open, so the answer is no.
bool nodePeriphery::awaitsAnswer(const std::string& chat) {
  Reconciler* r = n_.reconciler();
  return r != nullptr && r->HasOpenRequest(chat);
}
bool nodePeriphery::defersForeignSync() { return n_.defersForeignSync(); }

Result<std::vector<storage::Chat>> nodePeriphery::ListChats() { return n_.store()->ListChats(); }
std::string nodePeriphery::evaluateParticipation(const std::string& chat) {
  return n_.evaluateParticipation(chat);
}
std::string nodePeriphery::chatCreator(const std::string& chat) {
  return chatCreatorFrom(n_.store(), chat);
}
std::string nodePeriphery::assemblyMissing(const std::string& chat, const std::string& creator) {
  return n_.assemblyMissing(chat, creator);
}

storage::Store& nodePeriphery::store() { return *n_.store(); }
// The map belongs to this object and is handed out by reference, so it must not be used after the
// periphery is gone.
heldRelaysMap& nodePeriphery::heldRelays() { return heldRelays_; }
std::string nodePeriphery::Name() { return n_.Name(); }
std::string nodePeriphery::ChatForm(const std::string& chat) { return n_.ChatForm(chat); }
Result<std::vector<forwardItem>> nodePeriphery::timeline(const std::string& chat) {
  return n_.ports().timeline->forwardTimeline(chat);
}
// A publishing error returns early from the macro; on success the caller gets the event's ID
// alone.
Result<std::string> nodePeriphery::publishEvent(const std::string& chat, const std::string& type,
                                                const json::Value& fields) {
  VOX_ASSIGN_OR_RETURN(Published p, n_.publishAt(chat, type, fields, 0));
  return p.ID;
}
std::string nodePeriphery::newFileID() { return n_.ports().transfer->newFileID(); }
Result<fileAnnouncement> nodePeriphery::Reannounce(const std::string& target,
                                                   const storage::FileRecord& rec,
                                                   const reannounceOptions& opts) {
  return n_.ports().transfer->Reannounce(target, rec, opts);
}
Error nodePeriphery::publishAnnouncement(const std::string& chat, const fileAnnouncement& a) {
  return n_.ports().files->publishAnnouncement(chat, a);
}
bool nodePeriphery::fileHasAllChunks(const std::string& fileID) {
  return n_.ports().files->fileHasAllChunks(fileID);
}
void nodePeriphery::ensureFetching(const std::string& chat, const std::string& fileID) {
  n_.ports().files->ensureFetching(chat, fileID);
}
void nodePeriphery::complete(const std::string& chat, const std::string& fileID) {
  n_.ports().transfer->complete(chat, fileID);
}

}  // namespace vox::engine
