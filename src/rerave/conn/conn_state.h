// One facade connection: the clear hello, admission to the sealed session,
// the sorting of incoming frames, the routing of commands into guarded
// tasks, the reply writers and the teardown. The socket itself is behind
// wireConn, so this file knows nothing of the network library; the HTTP
// listener drives it (http/listener.cpp), tests may drive it with a fake.
//
// Locks, per connection: the push part's snapshot lock (one view drawn at a
// time) is taken first; inside it the watch book's subscription lock and
// writeMu_ are each taken alone, never together. writeMu_ is held across
// every frame written (sealing and queueing) and guards keys_, opened_,
// clientID_ and usedKeys_; searchMu_ guards the running searches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "rerave/access_store.h"
#include "rerave/live.h"
#include "rerave/session_cipher.h"
#include "rerave/views/push_loop.h"
#include "rerave/views/watch_book.h"

namespace vox::rerave {

class Server;

// The socket of one connection as the facade sees it. Both calls return at
// once and may be called from any thread.
class wireConn {
 public:
  virtual ~wireConn() = default;
  // Queues one text message; dropped once the socket is closed.
  virtual void send(std::string text) = 0;
  // Closes the socket at once, without a closing handshake; the reader then
  // ends.
  virtual void closeNow() = 0;
  // The session is open: from now on frames up to the large bound are
  // read, the one being read included. Takes effect before any frame queued
  // after it is sent.
  virtual void sessionOpened() {}
  // Reading may go on: the frames read before were handled far enough.
  virtual void resumeReading() {}
};

// A running "search.messages": the search reads its context, and whoever
// answers first claims the answer.
struct searchRun {
  Context ctx;
  CancelFunc cancel;
  std::string surface;
  std::atomic<bool> answered{false};
  // True for the first caller only.
  bool claim() { return !answered.exchange(true); }
};

// The cause a run is cancelled with when a newer search of its surface
// arrives: "поиск остановлен: той же поверхностью задан новый запрос".
extern const Error errSearchSuperseded;

// How much of a client's command name, and of an error message that may
// quote it, goes into the log: a frame may be 64 MiB, the log is shared.
inline constexpr size_t kLoggedNameRunes = 64;
inline constexpr size_t kLoggedMessageRunes = 1024;

// The frame key under which dispatch hands a search its run's number.
inline constexpr std::string_view kSearchRunKey{"\0search", 7};

class connState : public liveConn,
                  private pushHost,
                  public std::enable_shared_from_this<connState> {
 public:
  connState(Server& srv, std::shared_ptr<wireConn> wire);
  ~connState() override;

  // Steps from the upgrade to the read loop: tracks the connection, makes
  // its exchange key, writes the hello and starts its tasks. False when the
  // connection must end at once (it is torn down already).
  bool start();
  // One message read from the socket, handed to the frame pool in the order
  // read. False: the frames waiting there hold as many bytes as they may,
  // and the reader waits for wireConn::resumeReading. A text that is not a
  // JSON object closes the connection.
  bool onMessage(std::string text);
  // After the read loop ended; runs once.
  void teardown();

  // ---- liveConn ----
  std::string client() const override;
  bool sessionOpened() const override;
  bool unproven() const override { return unproven_.load(); }
  uint64_t sessionNumber() const override { return session_; }
  void markDropped() override { dropped_.store(true); }
  bool dropped() const override { return dropped_.load(); }
  // A dropped session, or an unproven one once the node is past "sealed",
  // is served nothing; state is the lock state the caller read once.
  bool shutOut(const std::string& state) const {
    return dropped_.load() || (unproven_.load() && state != "sealed");
  }
  void closeSocket() override { wire_->closeNow(); }
  void vaultChanged() override;
  void profileChanged() override;
  void snapshotAll() override;
  void snapshotCalls() override;
  std::vector<std::string> watchedChats() const override { return book_.watchedChats(); }

  // ---- Frames ----
  // Sorts one frame; the answer is the frame ready for dispatch, if any.
  std::optional<json::Value> incoming(json::Value frame);
  // Routes one admitted frame: watch, unwatch, search or command.
  void dispatch(json::Value frame);
  // Runs run in a task of its own under the operation gate with the reply
  // limit of name, handing it what ends at that limit; silence, when set
  // and true, suppresses the "timeout" and "internal" replies. onDone runs
  // when the task ended.
  void guardFrame(int64_t tag, std::string name, std::function<void(const Context&)> run,
                  std::function<bool()> silence = {}, std::function<void()> onDone = {});

  // ---- Replies ----
  void write(const json::Value& frame);
  void ok(int64_t tag, std::optional<json::Value> result);
  void err(int64_t tag, std::string_view code, std::string_view message);
  void refuse(int64_t tag, const refusal& r, std::string_view message);
  void identityPresent(int64_t tag);
  // The one answer a session shut out of the facade gets.
  void refuseShutOut(int64_t tag);

  // ---- Commands (commands/) ----
  void handleDo(const json::Value& frame, const Context& stop = Context::Background());
  bool handleVault(int64_t tag, std::string_view name, const json::Value& frame,
                   const std::string& state);
  json::Value accessState() const;

  Server& server() { return srv_; }
  uint64_t sessionID() const { return session_; }
  std::shared_ptr<searchRun> searchOf(int64_t id) const;
  void noteDeviceReporter();

  // ---- Views (views/) ----
  // The watch itself, in its task; turn is the frame's turn.
  void handleWatch(const json::Value& frame, uint64_t turn);
  // Draws the tag's current subscription (push_loop.h).
  drawResult snapshot(int64_t tag, opHeld held = opHeld::no) {
    return pusher_.snapshot(tag, held);
  }
  // Writes the state of a view drawn with a node open; 0.
  int writeView(json::Value state, const subscription& sub);
  // The builder of the "timeline" view.
  int timelineView(engine::Node& node, const subscription& sub);
  watchBook& book() { return book_; }
  viewPusher& pusher() { return pusher_; }

 private:
  void handleSessionOpen(const json::Value& frame);
  void admit(int64_t tag, const facadeProof& proof, const std::string& clientKeyBytes);
  void installChannel(std::shared_ptr<sessionKeys> keys);
  void dropChannel();
  void writeHello();
  void writeClear(const json::Value& frame);
  void writeFrame(const json::Value& frame, bool evenDropped);
  void armDeadline();
  void startSessionTasks();
  // Runs fn on the command pool once fewer than the bound of tasks of this
  // connection run; false when it never will (closing, or the queue is full
  // and the connection closed).
  bool runTask(std::function<void()> fn);
  // Runs fn and then, in turn, the tasks that waited behind it; brings a
  // held drain back once the queue has room again.
  void runQueued(std::function<void()> fn);
  // Whether one more frame's task fits in the queue; when not, notes the
  // drain as held.
  bool roomForTask();
  // Handles the frames read, in order, on the frame pool.
  void drainInbox();
  bool endDrainLocked();
  void handleText(const std::string& text);
  // The bytes of frames that may wait for the frame pool.
  size_t inboxLimit() const;

 public:
  // For tests: the bytes, with their charge, of frames read and not yet
  // handled.
  size_t TEST_inboxBytes() {
    std::lock_guard lk(inboxMu_);
    return inboxBytes_;
  }
  // For tests: whether the reader stopped for want of room.
  bool TEST_readerPaused() {
    std::lock_guard lk(inboxMu_);
    return paused_;
  }

 private:
  // Answers a frame refused before admission: logs only the first and ends
  // a connection that keeps sending them.
  void refuseBeforeOpen(int64_t tag, std::string_view message);
  void unwatch(int64_t tag);
  void refreshPriorityInTask();
  void firstDraw(const subscription& sub, const std::optional<sentView>& drawnBefore);
  // pushHost
  std::shared_ptr<changeFeed> feed(bool mayOpen) override;
  int pushView(const subscription& sub, opHeld held) override;
  std::shared_ptr<void> holdNode(opHeld held) override;
  int buildView(const subscription& sub, opHeld held);
  std::shared_ptr<searchRun> beginSearch(const std::string& surface, int64_t* id);
  void endSearch(int64_t id);

  Server& srv_;
  const std::shared_ptr<wireConn> wire_;
  const uint64_t session_;
  std::optional<handshake> kex_;
  std::atomic<bool> unproven_{false};
  std::atomic<bool> dropped_{false};
  // Frames refused before the session opened; the first is logged, and too
  // many end the connection.
  std::atomic<int> refusedBeforeOpen_{0};
  // The push and presence tasks start once, at admission.
  std::atomic<bool> tasksStarted_{false};

  std::mutex inboxMu_;  // guards inbox_, inboxBytes_, draining_, paused_
  std::deque<std::string> inbox_;
  size_t inboxBytes_ = 0;
  bool draining_ = false;  // a drain job is queued or runs
  bool paused_ = false;    // the reader waits for room

  std::mutex runMu_;  // guards running_, waiting_, drainHeld_
  int running_ = 0;
  std::deque<std::function<void()>> waiting_;
  // The drain stopped because the queue was full; runQueued resumes it.
  // The first stop of a connection is logged.
  bool drainHeld_ = false;
  bool heldLogged_ = false;
  bool overflowed_ = false;
  std::atomic<bool> deviceReporter_{false};
  std::atomic<bool> tornDown_{false};
  // Admissions of one connection run one at a time, so the keys of one
  // never seal the reply of another.
  std::mutex admitMu_;

  mutable std::mutex writeMu_;  // across every frame written
  std::shared_ptr<sessionKeys> keys_;
  bool opened_ = false;
  std::string clientID_;
  std::set<std::string> usedKeys_;  // "session.open" keys seen on this connection

  watchBook book_;
  viewPusher pusher_{book_, *this, steadyPushClock()};

  mutable std::mutex searchMu_;  // guards nextSearch_, searches_
  int64_t nextSearch_ = 0;
  std::map<int64_t, std::shared_ptr<searchRun>> searches_;

  Context alive_;
  CancelFunc cancelAlive_;
  Context stop_;
  CancelFunc closeStop_;
  std::optional<CancelRegistration> deadline_;
  CancelFunc cancelDeadline_;
};

}  // namespace vox::rerave
