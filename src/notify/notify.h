// Push notices for the account's sleeping devices. The Watcher keeps one
// open presence question per chat: an event somebody else wrote asks the
// account's devices whether anyone is there; a device answering in the
// foreground settles it, and when the deadline passes without one, the
// notice goes by Web Push to every device with a push address that did not
// answer. After a push the chat stays silent until the owner has read up to
// the pushed event.
//
// The watcher reaches the node only through its Port, and time only through
// its Clock, so it is tested with a fake of each. Its lock guards only its
// maps; every port call is made with it released. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "httpclient/httpclient.h"
#include "webpush/webpush.h"

namespace vox::notify {

struct Question {
  std::string ID;
};

struct WebPushKeys {
  std::string P256dh, Auth, VAPIDPrivate, VAPIDPublic;
};

struct Binding {
  std::string Service;  // "webpush" for Web Push
  std::string Address;  // the push endpoint URL
  std::optional<WebPushKeys> WebPush;
};

struct Device {
  std::string ID;
  std::string Name;
  std::optional<Binding> Push;
};

struct Notice {
  std::string ChatID;
  int64_t TS = 0;    // Unix µs of the newest event of the question
  std::string Kind;  // "msg" or "reaction"
  std::vector<Device> Targets;
};

inline constexpr std::string_view kKindMessage = "msg";
inline constexpr std::string_view kKindReaction = "reaction";
inline constexpr std::string_view kServiceWebPush = "webpush";
inline constexpr std::chrono::seconds kQuestionDeadline{10};
inline constexpr int64_t kPushTTL = 86400;
inline constexpr std::string_view kPushUrgency = "high";

// What the watcher needs of the node. Called with no lock of the watcher
// held, from the thread of the event, the answer or the deadline.
class Port {
 public:
  virtual ~Port() = default;
  virtual Error Ask(const Question& q) = 0;
  virtual std::vector<Device> Devices() = 0;
  virtual Error Push(const Notice& n) = 0;
  // The owner's read position in the chat (order key); false when none.
  virtual std::pair<int64_t, bool> ReadPosition(const std::string& chat) = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // True when this stopped the action before it ran.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Runs action once after d, on a thread of the clock's choosing.
  virtual std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d,
                                           std::function<void()> action) = 0;
};

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  // Port and clock must outlive every deadline the watcher starts (the
  // timers hold the watcher only weakly).
  static std::shared_ptr<Watcher> New(Port* port, Clock* clock, std::chrono::nanoseconds deadline);

  // An event of the change stream that merits a notice: its time, order
  // key and kind ("msg" or "reaction").
  void OnEvent(const std::string& chat, int64_t ts, int64_t key, std::string_view kind);
  // A presence answer to one of the watcher's questions.
  void OnAnswer(const std::string& questionID, const std::string& device, bool foreground);

  // Stops every deadline and forgets the open questions; for the end of
  // the push loop, so that no deadline outlives what it calls.
  void Stop();

  // Open questions.
  size_t Pending() const;

 private:
  struct pending {
    std::string question;
    int64_t ts = 0;
    int64_t key = 0;
    std::string kind;
    std::set<std::string> answered;
    std::unique_ptr<Timer> timer;
  };

  Watcher(Port* port, Clock* clock, std::chrono::nanoseconds deadline)
      : port_(port), clock_(clock), deadline_(deadline) {}
  void expire(const std::string& chat, const std::string& questionID);
  // Joins the event to the chat's open question, or opens one and answers
  // its id ("" when joined).
  std::string openOrJoin(const std::string& chat, int64_t ts, int64_t key, std::string_view kind)
      VOX_REQUIRES(mu_);
  int64_t readPosition(const std::string& chat);

  Port* const port_;
  Clock* const clock_;
  const std::chrono::nanoseconds deadline_;
  mutable Mutex mu_;
  std::map<std::string, pending> pending_ VOX_GUARDED_BY(mu_);
  std::map<std::string, std::string> byID_ VOX_GUARDED_BY(mu_);
  std::map<std::string, int64_t> notified_ VOX_GUARDED_BY(mu_);
};

// A fresh question id: 8 random bytes as 16 lower-case hex digits.
std::string questionID();

// A record of the account's "devices" collection: key "device:<id>", state
// {"n", "push": {"s", "a", "wp": {"p256dh", "auth", "vk", "vp"}}}.
Device DeviceOf(std::string_view key, const json::Value& state);

// {"t": "msg"|"reaction", "c": chat, "ts": time}.
Result<std::string> MessagePayload(const Notice& n);

// Sends the notice to one device by Web Push, with subject as the VAPID
// "sub" claim.
webpush::Outcome SendMessage(const Context& ctx, const httpclient::Options& client,
                             const Device& device, const Notice& n, const std::string& subject);

}  // namespace vox::notify
