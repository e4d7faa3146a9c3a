// Push notices on the node that holds the push duty (its guard vault is the
// account storage chat): a loop over the change stream hands every message
// or reaction somebody else wrote to a notify::Watcher, which asks the
// account's devices and pushes to those that did not answer.
//
// The part reaches the node only through pushHost. Lock order: pushWatchMu_
// and goneMu_ are each taken alone and never across a call to the host or
// the watcher. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "engine/chatlist/chatlist.h"
#include "engine/collections/node_collections.h"
#include "engine/core/notices.h"
#include "engine/history/history_executor.h"
#include "notify/notify.h"

namespace vox::engine {

inline constexpr int kPushPage = 200;
inline constexpr std::chrono::seconds kPushWhole{20};    // one notice, every target
inline constexpr std::chrono::seconds kPushRequest{15};  // one HTTP request

// What an update of the change stream is worth as a push: its time, its
// order key and the notice kind.
struct PushMomentInfo {
  int64_t TS = 0;
  int64_t Key = 0;
  std::string Kind;
  bool operator==(const PushMomentInfo&) const = default;
};

// None for own messages and reactions, removed reactions, calls and
// anything that is not a text or file item; a genesis item has order key 0,
// which no read position is below, so it never pushes.
std::optional<PushMomentInfo> PushMoment(const Update& u, const std::vector<std::string>& ownDIDs);

// The https origin of a relay URL that parses with a host, else "".
std::string subjectFromRelay(const std::string& relayURL);

// The node as push notices use it; every call is made with no lock of the
// part held.
class pushHost {
 public:
  virtual ~pushHost() = default;
  virtual std::string storageChat() = 0;
  // The guard vault ("" without one).
  virtual std::string guardVault() = 0;
  virtual std::string ownDID() = 0;
  virtual std::string ownDevice() = 0;
  // The newest sequence of the event log (0 when empty).
  virtual Result<int64_t> journalHead() = 0;
  virtual Result<std::vector<Update>> updatesSince(int64_t after, int limit) = 0;
  virtual Signal changes() = 0;
  virtual const Context& context() = 0;
  // Starts fn as a counted task; false once the node is closing.
  virtual bool goTask(std::function<void()> fn) = 0;
  virtual historyExecutor& executor() = 0;
  // The account's own collection in the storage chat.
  virtual Result<std::pair<std::optional<json::Value>, bool>> ownValue(const std::string& chat,
                                                                      const std::string& name,
                                                                      const std::string& key) = 0;
  virtual Result<std::vector<CollectionValueRow>> ownValues(const std::string& chat,
                                                            const std::string& name) = 0;
  virtual Error askPresence(const std::string& chat, const std::string& questionID) = 0;
  // The relay URLs in the transport's order.
  virtual std::vector<std::string> relayURLs() = 0;
  // A push service accepted a message: counted where the "connection"
  // view's duty figures read it, and that view's notice raised.
  virtual void pushAccepted() = 0;
  // One Web Push message to one device. Default: notify::SendMessage with a
  // client limited to kPushRequest per request.
  virtual webpush::Outcome sendMessage(const Context& ctx, const notify::Device& device,
                                       const notify::Notice& n, const std::string& subject);
};

class pushNotices {
 public:
  explicit pushNotices(pushHost& host);
  ~pushNotices();
  pushNotices(const pushNotices&) = delete;
  pushNotices& operator=(const pushNotices&) = delete;

  // Starts the push loop once, and only while this node holds the duty.
  void StartPushNotify();
  // A presence answer in the storage chat, for the running watcher.
  void notePushAnswer(const std::string& chat, const std::string& device, bool foreground,
                      const std::string& questionID);

  bool LoopUp() const { return pushLoopUp_.load(); }
  bool subscriptionGone(const std::string& address);
  // Presence questions of the running watcher still waiting for their
  // deadline; 0 when no loop runs.
  size_t pendingQuestions();
  // The https origin of the first relay URL that names a host; the VAPID
  // subject.
  std::string pushSubject();

  // The watcher's port, exposed for tests of the node's side of it.
  notify::Port& port();

 private:
  class notifyPushPort;
  class executorClock;

  bool pushDuty();
  void pushNotifyLoop(std::shared_ptr<notify::Watcher> w);
  void considerPush(notify::Watcher& w, const std::string& storage, const Update& u);
  void noteSubscriptionGone(const std::string& address);

  pushHost& host_;
  std::unique_ptr<notifyPushPort> port_;
  std::unique_ptr<executorClock> clock_;
  std::atomic<bool> pushLoopUp_{false};
  std::mutex pushWatchMu_;
  std::shared_ptr<notify::Watcher> pushWatch_;  // guarded by pushWatchMu_
  std::mutex goneMu_;
  std::set<std::string> goneSubs_;  // guarded by goneMu_
};

}  // namespace vox::engine
