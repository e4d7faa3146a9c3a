// vox-chat's link to its node: the agent's hooked link underneath (one
// WebSocket reader, the Russian entry texts), one tag counter for requests
// and watches, and a bounded queue of events toward the interface.
//
// Tasks: the interface's command tasks call Do and Watch at the same time;
// the reader task (the agent link's) files answers and queues view states.
// mu_ guards the tag counter and the tables; Do never holds it while
// writing or waiting, Watch holds it for its whole run. Every frame is
// sealed and written under writeMu_, so frames reach the node in the order
// of their session counters. Lock order: mu_, then writeMu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "agentclient/answers.h"
#include "agentclient/link.h"
#include "agentclient/wsconn.h"
#include "base/error.h"
#include "base/json.h"

namespace vox::chat {

// A request still waiting when the program closed the link.
extern const Error ErrLinkClosed;  // "связь с узлом закрыта"

// What the interface state needs of the node.
class facade {
 public:
  virtual ~facade() = default;
  // Sends {"do": command, "tag", "origin": "user", …fields} (a field
  // overrides those three); the answer's "result" object, a null value
  // when it has none, the refusal as "code: message", or the time limit.
  virtual Result<json::Value> Do(std::string_view command, json::Value fields) = 0;
  // Watches the view under a new tag, ending the view's earlier watch
  // first; an error only when writing the watch failed.
  virtual Error Watch(std::string_view view, json::Value fields) = 0;
};

// A full state of a watched view; no state when the pushed one is not an
// object.
struct viewMsg {
  std::string view;
  std::optional<json::Value> state;
};
// The link is gone; always the last event.
struct disconnectedMsg {
  Error err;
};
using linkEvent = std::variant<viewMsg, disconnectedMsg>;

// Places in the queue of events toward the interface: the reader waits
// while it is full, so the link is read no faster than views are drawn.
inline constexpr size_t kEventQueue = 64;
// Bytes the queued view states may hold together (by the size of their
// texts and members): a frame may be tens of megabytes, and 64 of them
// waiting for a slow screen would hold gigabytes. One state larger than
// this still passes, alone.
inline constexpr size_t kEventQueueBytes = size_t{64} << 20;

// About how many bytes a view state holds.
size_t stateBytes(const json::Value& v);
// How long a request waits for its answer.
inline constexpr std::chrono::seconds kAnswerLimit{40};
// The time limit of the WebSocket opening handshake.
inline constexpr std::chrono::seconds kDialLimit{45};

// A bounded queue, by count and by bytes: Push waits while full, Pop waits
// while empty; after Close, Push drops and Pop drains what is left, then
// answers nothing.
class eventQueue {
 public:
  explicit eventQueue(size_t cap, size_t capBytes = kEventQueueBytes)
      : cap_(cap), capBytes_(capBytes) {}
  void Push(linkEvent ev);
  std::optional<linkEvent> Pop();
  void Close();
  size_t size();
  size_t bytes();

 private:
  const size_t cap_, capBytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<linkEvent, size_t>> items_;  // with its bytes
  size_t bytes_ = 0;
  bool closed_ = false;
};

struct dialOptions {
  std::string facade;
  std::string identity;
  std::string name;
  std::string password;
  std::string pin;
};

class reraveClient final : public facade {
 public:
  using clockFn = std::function<std::chrono::steady_clock::time_point()>;

  // Dials the address unchanged, reads the clear hello, opens the session
  // and starts the reader. Errors are the dial's, "узел не поздоровался:
  // %w", "первый кадр — не hello: %v" or the entry's.
  static Result<std::unique_ptr<reraveClient>> dial(const dialOptions& opt);
  ~reraveClient() override;

  Result<json::Value> Do(std::string_view command, json::Value fields) override;
  Error Watch(std::string_view view, json::Value fields) override;

  // Closes the connection; the reader ends without a disconnectedMsg and
  // the event queue is closed. Idempotent.
  void close();
  eventQueue& events() { return events_; }

  // Test seam: the time a request's limit is measured on; waits then poll
  // it in short steps.
  void setClockForTest(clockFn clock);
  size_t pendingForTest() {
    std::lock_guard lk(mu_);
    return waiting_.size();
  }

 private:
  reraveClient() : events_(kEventQueue) {}
  void opened(json::Value frame);
  void ended(Error err);
  Error writeJSON(const json::Value& frame);
  // The same write, called while mu_ is held.
  Error writeJSONLocked(const json::Value& frame) { return writeJSON(frame); }

  std::unique_ptr<agentclient::client> link_;
  eventQueue events_;
  std::mutex writeMu_;
  clockFn clock_;

  std::mutex mu_;
  std::condition_variable answered_;
  int64_t nextTag_ = 1;
  std::map<std::string, int64_t, std::less<>> viewTags_;
  std::map<int64_t, std::string> tagViews_;
  agentclient::answerBook waiting_;
  bool closed_ = false;
};

}  // namespace vox::chat
