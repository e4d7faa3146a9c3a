/*
 * Checks the device identifier, the two stored settings and the failure counts against a
 * configuration kept in memory. The fake host records each call as text in order, so a test
 * compares the whole sequence, including what must not have happened. Injected read and write
 * errors show which failures stop an operation and which are merely logged. Read and write
 * counters show when the store is left alone.
 */
#include "engine/chores/device.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/log.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// Configuration in a map; reads and writes can be made to fail.
class memCfg : public storage::ConfigStore {
 public:
  // Tests reach into this map directly, without the lock, so they may do so only while no other
  // thread uses the store.
  std::map<std::string, std::string> values;
  // An empty Error means success, so assigning {} repairs the store in the middle of a test.
  Error readErr, writeErr;
  // Failed calls are counted as well, since the counter moves before the error is returned.
  int reads = 0, writes = 0;

  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    std::lock_guard g(mu_);
    ++reads;
    if (readErr) return readErr;
    auto it = values.find(key);
    // An absent key is a successful read without a value, distinct both from a failure and from a
    // stored empty string.
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error SetConfig(const std::string& key, const std::string& value) override {
    std::lock_guard g(mu_);
    ++writes;
    if (writeErr) return writeErr;
    values[key] = value;
    return {};
  }

 private:
  std::mutex mu_;
};

// Seven characters of "device-" and 32 lowercase hex digits, 39 in all.
bool isDeviceID(const std::string& s) {
  if (s.size() != 7 + 32 || s.rfind("device-", 0) != 0) return false;
  for (char c : s.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(DeviceTest, MadeOnceStoredAndThenCached) {
  // Runs once with the key absent and once with it stored empty; both must lead to a new
  // identifier.
  for (bool emptyStored : {false, true}) {
    memCfg cfg;
    if (emptyStored) cfg.values["device:id"] = "";
    deviceBook book(&cfg);
    std::string id = book.Device();
    EXPECT_TRUE(isDeviceID(id)) << id;
    EXPECT_EQ(cfg.values["device:id"], id);
    EXPECT_EQ(cfg.writes, 1);
    // The count is taken after the first call, so an unchanged value proves that the second answer
    // came from the cache.
    int reads = cfg.reads;
    EXPECT_EQ(book.Device(), id);
    EXPECT_EQ(cfg.reads, reads);
    EXPECT_EQ(cfg.writes, 1);
  }
}

// A stored value is taken as it stands: "device-abc" would not pass isDeviceID, yet it is returned
// and not rewritten.
TEST(DeviceTest, StoredIdentifierIsKept) {
  memCfg cfg;
  cfg.values["device:id"] = "device-abc";
  deviceBook book(&cfg);
  EXPECT_EQ(book.Device(), "device-abc");
  EXPECT_EQ(cfg.writes, 0);
}

// After a failed read the stored key must survive, and the empty answer must not be cached, or the
// last call could not recover.
TEST(DeviceTest, ReadFailureNeverOverwritesTheStoredIdentifier) {
  memCfg cfg;
  cfg.values["device:id"] = "device-stored";
  cfg.readErr = Error::New("диск отвалился");
  deviceBook book(&cfg);
  log::CaptureSink sink;
  EXPECT_EQ(book.Device(), "");
  EXPECT_EQ(cfg.writes, 0);
  EXPECT_EQ(cfg.values["device:id"], "device-stored");
  // The next call tries again.
  cfg.readErr = {};
  EXPECT_EQ(book.Device(), "device-stored");
}

TEST(DeviceTest, WriteFailureStillUsesTheIdentifier) {
  memCfg cfg;
  cfg.writeErr = Error::New("только чтение");
  deviceBook book(&cfg);
  log::CaptureSink sink;
  std::string id = book.Device();
  EXPECT_TRUE(isDeviceID(id));
  // Nothing reached the store, so the same answer can come only from the book's own cache.
  EXPECT_EQ(book.Device(), id);
}

// Each book has its own cache and lock, so agreement rests on the lock shared by the process.
// Whichever thread gets it first writes; the other then reads the stored value, which leaves one
// write.
TEST(DeviceTest, TwoBooksOverOneStoreMakeOneIdentifier) {
  memCfg cfg;
  deviceBook a(&cfg), b(&cfg);
  std::string ida, idb;
  std::thread t1([&] { ida = a.Device(); });
  std::thread t2([&] { idb = b.Device(); });
  t1.join();
  t2.join();
  EXPECT_EQ(ida, idb);
  EXPECT_EQ(cfg.writes, 1);
}

TEST(DeviceTest, StoredSettingsAsRead) {
  struct Case {
    std::optional<std::string> background, sync;
    std::string wantMode;
    bool wantSync;
  };
  // The two settings are read independently; sharing a row just saves cases. The last three rows
  // hold unknown words, wrong case and empty values: the mode falls to off and the sync switch to
  // on.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "", true},
      {"permanent", "on", "permanent", true},
      {"temporary", "off", "temporary", false},
      {"forever", "no", "", true},
      {"", "OFF", "", true},
      {"Permanent", "", "", true},
  };
  for (const auto& c : cases) {
    memCfg cfg;
    if (c.background) cfg.values["guard:background"] = *c.background;
    if (c.sync) cfg.values["sync:account-state"] = *c.sync;
    EXPECT_EQ(BackgroundModeOf(&cfg), c.wantMode) << c.background.value_or("<absent>");
    EXPECT_EQ(SyncEnabledOf(&cfg), c.wantSync) << c.sync.value_or("<absent>");
  }
  memCfg broken;
  broken.values["guard:background"] = "permanent";
  broken.values["sync:account-state"] = "off";
  // The stored values are the opposite of the defaults, so the checks below show that a read error
  // yields the default and not the stored value.
  broken.readErr = Error::New("сбой");
  log::CaptureSink sink;
  EXPECT_EQ(BackgroundModeOf(&broken), "");
  EXPECT_TRUE(SyncEnabledOf(&broken));
}

// The configuration is a real in-memory store, while the remaining actions are only written down.
class fakeHost : public deviceHost {
 public:
  memCfg cfg;
  std::string storage;
  std::vector<std::string> calls;
  bool attached = true;
  Error unsubErr;

  storage::ConfigStore* config() override { return &cfg; }
  std::string storageChat() override { return storage; }
  void startPushNotify() override { calls.push_back("push"); }
  void releaseGuardSilence() override { calls.push_back("release"); }
  void startGuardWatch() override { calls.push_back("guard"); }
  void ensureSubscribed(const std::string& c) override { calls.push_back("subscribe " + c); }
  void requestHistoryAsync(const std::string& c) override { calls.push_back("ask " + c); }
  void wakeChase(const std::string& c) override { calls.push_back("wake " + c); }
  void forgetSubscription(const std::string& c) override { calls.push_back("forget " + c); }
  bool unsubscribeAttached(const std::string& c, Error* err) override {
    // Without a network the call is not recorded and err is left untouched, so the caller must
    // look at the result first.
    if (!attached) return false;
    calls.push_back("unsubscribe " + c);
    *err = unsubErr;
    return true;
  }
  void notify() override { calls.push_back("notify"); }
  void notifyScoped(const std::vector<ViewScope>& scopes) override {
    // Records the view name of each scope, which is enough to tell a scoped notice from the plain
    // "notify".
    for (const auto& s : scopes) calls.push_back("notify " + s.View);
  }
};

using Calls = std::vector<std::string>;

TEST(DeviceTest, SetBackgroundMode) {
  fakeHost h;
  log::CaptureSink sink;
  EXPECT_TRUE(SetBackgroundMode(h, "permanent").ok());
  EXPECT_EQ(h.cfg.values["guard:background"], "permanent");
  EXPECT_EQ(h.calls, (Calls{"push", "release", "notify connection"}));

  h.calls.clear();
  EXPECT_TRUE(SetBackgroundMode(h, "").ok());
  EXPECT_EQ(h.cfg.values["guard:background"], "");
  EXPECT_EQ(h.calls, (Calls{"guard", "notify connection"}));

  h.calls.clear();
  auto err = SetBackgroundMode(h, "forever");
  EXPECT_EQ(err.text(), "фоновая подписка: непонятный срок \"forever\"");
  EXPECT_EQ(h.cfg.values["guard:background"], "");
  // The two writes are "permanent" and "". The refused mode never reached the store.
  EXPECT_EQ(h.cfg.writes, 2);
  EXPECT_TRUE(h.calls.empty());

  h.cfg.writeErr = Error::New("запись не удалась");
  err = SetBackgroundMode(h, "temporary");
  // The write error comes back recognisable by Is, and the empty call list shows that the host was
  // not touched.
  EXPECT_TRUE(Is(err, h.cfg.writeErr));
  EXPECT_TRUE(h.calls.empty());
}

TEST(DeviceTest, SyncSwitchTouchesOnlyTheStorageChat) {
  fakeHost h;
  h.storage = "store-chat";
  log::CaptureSink sink;

  // The switch has not been stored yet, and absent counts as on.
  EXPECT_FALSE(syncPullBlocked(h, "store-chat"));
  EXPECT_TRUE(SetSyncEnabled(h, false).ok());
  EXPECT_EQ(h.cfg.values["sync:account-state"], "off");
  // Forgetting comes before unsubscribing, and the notice follows both.
  EXPECT_EQ(h.calls, (Calls{"forget store-chat", "unsubscribe store-chat", "notify"}));
  EXPECT_TRUE(syncPullBlocked(h, "store-chat"));
  EXPECT_FALSE(syncPullBlocked(h, "other"));

  h.calls.clear();
  EXPECT_TRUE(SetSyncEnabled(h, true).ok());
  EXPECT_EQ(h.cfg.values["sync:account-state"], "on");
  EXPECT_EQ(h.calls, (Calls{"subscribe store-chat", "ask store-chat", "wake store-chat", "notify"}));
  EXPECT_FALSE(syncPullBlocked(h, "store-chat"));

  // Without a network the switch only forgets; a failing unsubscribe is
  // logged and the switch still succeeds.
  h.calls.clear();
  h.attached = false;
  EXPECT_TRUE(SetSyncEnabled(h, false).ok());
  EXPECT_EQ(h.calls, (Calls{"forget store-chat", "notify"}));
  h.calls.clear();
  h.attached = true;
  h.unsubErr = Error::New("нет связи");
  EXPECT_TRUE(SetSyncEnabled(h, false).ok());
  bool logged = false;
  // The sink gathers lines from the whole test, so the search runs over all of them.
  for (const auto& l : sink.Lines()) logged |= l.find("подписка на хранилище учётки не снята") != std::string::npos;
  EXPECT_TRUE(logged);

  // Without a storage chat nothing is blocked and nothing is touched.
  fakeHost none;
  none.cfg.values["sync:account-state"] = "off";
  // Both the chat and the storage chat are empty here; their being equal must not count as a
  // match, even with the switch off.
  EXPECT_FALSE(syncPullBlocked(none, ""));
  EXPECT_TRUE(SetSyncEnabled(none, false).ok());
  EXPECT_EQ(none.calls, (Calls{"notify"}));
}

// The second failure carries no error: it raises the count to 2 and moves the time to t2, while
// the text of the first one stays.
TEST(DeviceTest, ChoreBook) {
  choreBook b;
  auto t1 = storage::FromUnixMilli(1000), t2 = storage::FromUnixMilli(2000);
  b.noteWipeFailed(Error::New("стирание упало"), t1);
  b.noteWipeFailed({}, t2);
  b.noteRetireFailed();
  auto s = b.stats();
  EXPECT_EQ(s.WipeFailed, 2);
  EXPECT_EQ(s.RetireFailed, 1);
  EXPECT_EQ(s.LastWipeErr, "стирание упало");
  EXPECT_EQ(s.LastWipeAt, t2);
}

}  // namespace
}  // namespace vox::engine
