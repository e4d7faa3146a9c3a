// The relay's state and its answers to every frame, apart from the sockets:
// the server feeds it messages and asks it what to write next. One lock
// guards everything; no call waits on a socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "testing/relay/relay.h"

namespace vox::standin {

// The socket side of one connection, as the hub sees it. Both calls only
// post work to the connection's own executor, so they may be made under the
// hub's lock.
class ConnIO {
 public:
  virtual ~ConnIO() = default;
  // There may be something to write: ask TakeNext.
  virtual void Kick() = 0;
  // Drop the connection; the server reports Closed afterwards.
  virtual void Close() = 0;
};

// Runs fn after delay on the server's executor.
using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

class Hub {
 public:
  // options.hosts must be filled (normalised) by now.
  Hub(Options options, Scheduler schedule);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A WebSocket handshake finished: the connection's id.
  uint64_t Open(std::shared_ptr<ConnIO> io);
  void Closed(uint64_t conn);
  // One message from a node, handled in arrival order.
  void OnMessage(uint64_t conn, std::string text, bool binary);
  // The next message to write to conn, or nothing (empty queue, held, gone).
  std::optional<std::string> TakeNext(uint64_t conn);
  // Closes every connection and waits up to timeout until they are gone.
  void CloseAll(std::chrono::milliseconds timeout);
  // Forgets every connection (after the server's threads ended).
  void Clear();

  Admission admission() const;
  void SetAdmission(Admission a);
  void SetFaults(Faults f);
  std::vector<uint64_t> Connections() const;
  void Drop(uint64_t conn);
  void Mute(uint64_t conn, bool on);
  void Hold(uint64_t conn, bool on);
  void SetQueueReport(uint64_t conn, std::optional<int64_t> q);
  void SetSkew(uint64_t conn, std::chrono::microseconds skew);
  void SendControl(uint64_t conn, std::string text);
  // Queues control frames of known types as they are, unparsed.
  void SendControls(uint64_t conn, const std::vector<std::pair<std::string, std::string>>& frames);
  // The chats each open connection (or conn alone) subscribed.
  std::map<uint64_t, std::vector<std::string>> Subscriptions(uint64_t conn);

  std::vector<LogEntry> Log() const;
  bool WaitFrames(std::string_view type, size_t n, std::chrono::milliseconds timeout, Dir dir,
                  uint64_t conn) const;
  Stats Counters() const;
  void ResetCounters();

 private:
  struct OutItem {
    std::string text;
    bool data = false;
    std::string type;  // control type; "data" for data frames
    std::string code;  // of an "error" frame
    std::string chat, id;
    std::optional<int64_t> ts;
  };
  struct LostEntry {
    std::string chat, id;
    int64_t ts = 0;
  };
  // An "evicted" report not yet written; later evictions merge into it.
  struct Report {
    std::map<std::string, int64_t> chats;
    int64_t frames = 0;
    std::map<std::string, std::vector<LostEntry>> lost;
    std::map<std::string, int64_t> folded;
  };
  struct Conn {
    uint64_t id = 0;
    std::shared_ptr<ConnIO> io;
    std::deque<std::map<std::string, std::string>> challengeSets;  // oldest first
    std::map<std::string, std::string> authed;                     // pool id -> slug
    std::set<std::string> subs;
    std::string lastP;  // pool of the latest ping
    std::optional<std::pair<std::string, std::string>> presence;  // (p, h)
    std::optional<std::vector<std::string>> ownWatch;
    std::deque<OutItem> queue;
    int64_t queued = 0;
    std::optional<Report> report;
    bool muted = false, held = false;
    std::optional<int64_t> qReport;
    std::chrono::microseconds skew{0};
    std::deque<int64_t> knockTimes;
  };
  struct Kept {
    std::string text, id;
    std::optional<int64_t> ts;
  };
  using Lock = std::unique_lock<std::mutex>;

  int64_t now() const;
  Conn* find(uint64_t conn);
  void logLocked(uint64_t conn, Dir dir, std::string_view type, std::string_view text, int64_t at,
                 std::string_view cls = {});
  template <class Fn>
  void forEach(uint64_t conn, Fn fn);

  // Frames from the node.
  void onAuthRequest(Conn& c, const json::Value& p);
  void onProof(Conn& c, const json::Value& p);
  void onSubscribe(Conn& c, const json::Value& p);
  void onPing(Conn& c, const json::Value& p, int64_t t2);
  void onKnockProbe(Conn& c, const json::Value& p);
  void onIceRequest(Conn& c);
  void onData(Conn& c, const std::string& text, const json::Value& v, int64_t t2);

  // Pool knowledge.
  std::optional<std::string> slugOfServed(const std::string& poolId);
  std::string poolIdOfSlug(const std::string& slug) const;
  bool proofHolds(const std::string& poolId, const std::string& challenge,
                  const json::Value& proofs, const json::Value& bound) const;
  bool slugAuthorised(const Conn& c, const std::string& slug) const;

  // Outgoing.
  void queueControl(Conn& c, const std::string& type, json::Value payload,
                    std::string code = "");
  void queueControlText(Conn& c, std::string text, std::string type, std::string code);
  void queueData(Conn& c, OutItem item);
  void noteDropped(Conn& c, const OutItem& item);
  void sendError(Conn& c, const std::string& code, const std::string& message,
                 const std::string& chat, const std::string& poolId, const std::string& id);
  void sendAck(Conn& c, const std::string& id, const std::string& chat, int64_t t2);
  json::Value onList(const std::string& pool, const std::vector<std::string>& watch) const;
  std::vector<std::string> watchOf(const Conn& c) const;
  int64_t qOf(const Conn& c) const;
  std::string renderReport(const Report& r) const;

  const Options opt_;
  const Scheduler schedule_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a frame was logged, a connection left
  uint64_t nextId_ = 1;
  std::map<uint64_t, Conn> conns_;
  Admission admission_ = Admission::kAccept;
  Faults faults_;
  // Settings for connection 0: every connection, those to come included.
  bool muteAll_ = false, holdAll_ = false;
  std::optional<int64_t> qAll_;
  std::optional<std::chrono::microseconds> skewAll_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> rememberedWatch_;
  std::map<std::string, std::deque<Kept>> kept_;  // per chat, for -replay
  std::map<std::string, std::string> vaultIdOfSlug_;
  std::map<std::string, std::string> plainSlugOfId_;
  std::vector<LogEntry> log_;
  Stats stats_;
  std::FILE* logFile_ = nullptr;
};

}  // namespace vox::standin
