// This installation's standing among the account's devices: its device
// identifier, the background subscription mode, the account-state sync
// switch, and the counts of chores that failed (chat wipes and retires) for
// the diagnostics view. The persistent values are configuration keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/chores/activity.h"
#include "engine/pipeline/event_types.h"
#include "engine/chores/forward.h"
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

struct choreCounts {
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
  choreCounts stats() const;

 private:
  mutable std::mutex mu_;
  choreCounts s_;
};

class Node;
class transportBinding;

// The node as the periphery's pieces see it.
class nodePeriphery final : public deviceHost,
                            public activityHost,
                            public syncFrameHost,
                            public assemblyHost,
                            public forwardHost {
 public:
  nodePeriphery(Node& n, transportBinding& bind) : n_(n), bind_(bind) {}

  // deviceHost
  storage::ConfigStore* config() override;
  std::string storageChat() override;
  void startPushNotify() override;
  void releaseGuardSilence() override;
  void startGuardWatch() override;
  void ensureSubscribed(const std::string& chat) override;
  void requestHistoryAsync(const std::string& chat) override;
  void wakeChase(const std::string& chat) override;
  void forgetSubscription(const std::string& chat) override;
  bool unsubscribeAttached(const std::string& chat, Error* err) override;
  void notify() override;
  void notifyScoped(const std::vector<ViewScope>& scopes) override;
  // activityHost
  std::pair<bool, bool> AccountSettingBool(const std::string& name) override;
  Error publishActivity(const std::string& chat, const std::string& type,
                        const json::Value& fields) override;
  // syncFrameHost
  std::string SessionTag(const std::string& chat) override;
  bool awaitsAnswer(const std::string& chat) override;
  bool defersForeignSync() override;
  // assemblyHost
  Result<std::vector<storage::Chat>> ListChats() override;
  std::string evaluateParticipation(const std::string& chat) override;
  std::string chatCreator(const std::string& chat) override;
  std::string assemblyMissing(const std::string& chat, const std::string& creator) override;
  // forwardHost
  storage::Store& store() override;
  heldRelaysMap& heldRelays() override;
  std::string Name() override;
  std::string ChatForm(const std::string& chat) override;
  Result<std::vector<forwardItem>> timeline(const std::string& chat) override;
  Result<std::string> publishEvent(const std::string& chat, const std::string& type,
                                   const json::Value& fields) override;
  std::string newFileID() override;
  Result<fileAnnouncement> Reannounce(const std::string& target, const storage::FileRecord& rec,
                                      const reannounceOptions& opts) override;
  Error publishAnnouncement(const std::string& chat, const fileAnnouncement& a) override;
  bool fileHasAllChunks(const std::string& fileID) override;
  void ensureFetching(const std::string& chat, const std::string& fileID) override;
  void complete(const std::string& chat, const std::string& fileID) override;

 private:
  Node& n_;
  transportBinding& bind_;
  heldRelaysMap heldRelays_;
};

}  // namespace vox::engine
