// This installation's standing among the account's devices: its device
// identifier, the background subscription mode, the account-state sync
// switch, and the counts of chores that failed (chat wipes and retires) for
// the diagnostics view. The persistent values are configuration keys.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/event_types.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::engine {

inline constexpr std::string_view kDeviceIDKey = "device:id";
inline constexpr std::string_view kBackgroundKey = "guard:background";
inline constexpr std::string_view kSyncSwitchKey = "sync:account-state";

// The device identifier, made once and stored so that it stays the same
// across runs.
class deviceBook {
 public:
  explicit deviceBook(storage::ConfigStore* cfg) : cfg_(cfg) {}

  // "device-" and an opaque id. Empty when the identifier could not be read
  // or made this time; the next call tries again.
  std::string Device();

 private:
  storage::ConfigStore* cfg_;
  std::mutex deviceMu_;  // guards device_ only
  std::string device_;
};

// "permanent" or "temporary", else "" (off, also on a read error).
std::string BackgroundModeOf(storage::ConfigStore* cfg);
// Checks and stores the mode ("", "permanent" or "temporary").
Error writeBackgroundMode(storage::ConfigStore* cfg, const std::string& mode);

// False only when the switch is stored as exactly "off"; a read error
// counts as on.
bool SyncEnabledOf(storage::ConfigStore* cfg);
Error writeSyncEnabled(storage::ConfigStore* cfg, bool on);

// What the switch and the mode change around the node. Implemented by the
// node; every call is made without any lock of the caller held.
class deviceHost {
 public:
  virtual ~deviceHost() = default;
  virtual storage::ConfigStore* config() = 0;
  // The account storage chat, "" when unknown.
  virtual std::string storageChat() = 0;
  virtual void startPushNotify() = 0;
  virtual void releaseGuardSilence() = 0;
  virtual void startGuardWatch() = 0;
  virtual void ensureSubscribed(const std::string& chat) = 0;
  virtual void requestHistoryAsync(const std::string& chat) = 0;
  virtual void wakeChase(const std::string& chat) = 0;
  // Removes the chat from the subscribed and re-sent sets, under the
  // subscription lock.
  virtual void forgetSubscription(const std::string& chat) = 0;
  // Whether a network is attached, and when it is, Unsubscribe's answer.
  virtual bool unsubscribeAttached(const std::string& chat, Error* err) = 0;
  virtual void notify() = 0;
  virtual void notifyScoped(const std::vector<ViewScope>& scopes) = 0;
};

Error SetBackgroundMode(deviceHost& host, const std::string& mode);
Error SetSyncEnabled(deviceHost& host, bool on);
void applySyncSwitch(deviceHost& host, bool on);
// True only for the known storage chat while the switch is off.
bool syncPullBlocked(deviceHost& host, const std::string& chat);

struct ChoreStats {
  int64_t WipeFailed = 0;
  int64_t RetireFailed = 0;
  std::string LastWipeErr;
  storage::Time LastWipeAt;
};

class choreBook {
 public:
  // A failed wipe; an empty err keeps the previous error text.
  void noteWipeFailed(const Error& err, storage::Time at);
  void noteRetireFailed();
  // One consistent reading.
  ChoreStats stats() const;

 private:
  mutable std::mutex mu_;
  ChoreStats s_;
};

}  // namespace vox::engine
