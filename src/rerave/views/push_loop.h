// The push task of one facade connection and the draw of one subscription.
// The task waits on the engine's change signals, asks which watched views
// moved, and redraws them paced by what their last build cost (pacing.h);
// an own action's change is drawn as soon as the short gap allows. Every
// other redraw path (a new watch, lock-state and profile changes, the access
// watcher) draws through snapshot too.
//
// Locks: snapMu_ (one draw of the connection at a time) is taken first; the
// watch book's subscription lock and the connection's writer lock are taken
// inside it, each alone. The task never parks a thread per signal: each of
// its waits is on one engine signal, a deadline and the connection's end at
// once (pushClock::wait).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/node.h"
#include "engine/core/notices.h"
#include "rerave/op_gate.h"
#include "rerave/views/pacing.h"
#include "rerave/views/watch_book.h"

namespace vox::rerave {

// What the push task reads of the engine: the open node in the facade, a
// notices record in tests. Safe from any thread.
class changeFeed {
 public:
  virtual ~changeFeed() = default;
  // (revision, urgent revision) of a view and chat.
  virtual std::pair<uint64_t, uint64_t> Revision(const std::string& view,
                                                 const std::string& chat) = 0;
  virtual engine::Signal Changes() = 0;
  virtual engine::Signal UrgentChanges() = 0;
};

// The feed of an open node; none for none.
std::shared_ptr<changeFeed> feedOf(std::shared_ptr<engine::Node> node);

// The push task's time, replaceable so that pacing tests run on a clock
// moved by hand.
class pushClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~pushClock() = default;
  virtual time_point now() = 0;
  // Returns when sig closes (when given), when d has passed (when given) or
  // when stop ends, whichever comes first.
  virtual void wait(const Context& stop, const engine::Signal* sig,
                    std::optional<nanoseconds> d) = 0;
};

// The steady clock, with waits on a context that the deadline, the stop or
// nothing else ends.
std::shared_ptr<pushClock> steadyPushClock();

// What the pusher needs of its connection.
class pushHost {
 public:
  virtual ~pushHost() = default;
  // The open node's feed, none while no node is open. mayOpen lets the
  // facade open a node it could open (the push task does; a draw only reads
  // the revision of a node already open).
  virtual std::shared_ptr<changeFeed> feed(bool mayOpen) = 0;
  // Builds the view of sub and hands it on for sending: 0 handed on, 1 a
  // read failed (nothing sent), 2 not drawn.
  virtual int pushView(const subscription& sub, opHeld held) = 0;
  // Holds what lets a draw reach the node (the facade's operation gate,
  // shared) until the answer goes; taken before the snapshot lock, so that
  // a draw never waits for the gate while holding it. None: nothing to hold.
  virtual std::shared_ptr<void> holdNode(opHeld /*held*/) { return nullptr; }
};

// The draw result: the build's cost and its status.
struct drawResult {
  nanoseconds cost{0};
  int status = 2;
};

class viewPusher {
 public:
  viewPusher(watchBook& book, pushHost& host, std::shared_ptr<pushClock> clock)
      : book_(book), host_(host), clock_(std::move(clock)) {}

  // The push task; returns when done ends.
  void run(const Context& done);
  // One pass over the subscriptions.
  pushPass pushDue(changeFeed& feed);
  // Draws the tag's current subscription and records the push.
  drawResult snapshot(int64_t tag, opHeld held = opHeld::no);
  // Draws the tag's current subscription unless another draw recorded a
  // push since seen (the tag's last push when the caller looked; none when
  // it had none). Then nothing is drawn and moved holds the newer record:
  // drawing anyway would push without the gap after that draw.
  struct guardedDraw {
    drawResult result;
    std::optional<sentView> moved;
  };
  guardedDraw snapshotUnlessDrawn(int64_t tag, const std::optional<sentView>& seen,
                                  opHeld held = opHeld::no);
  // The tag's last push, none when it has none.
  std::optional<sentView> lastPush(int64_t tag) const;
  // Draws every subscription, in ascending tag order.
  void snapshotAll(opHeld held = opHeld::no);
  // Draws every subscription of one view.
  void snapshotView(std::string_view view, opHeld held = opHeld::no);
  // A builder's read failed: logged once per tag and message; status 1.
  int viewReadFailed(const Error& err, const subscription& sub);

  pushClock& clock() { return *clock_; }
  // The snapshot lock, for the watch that replaces a subscription.
  std::mutex& snapMu() { return snapMu_; }

 private:
  drawResult drawLocked(const subscription& sub, opHeld held);

  watchBook& book_;
  pushHost& host_;
  const std::shared_ptr<pushClock> clock_;
  std::mutex snapMu_;  // one draw of the connection at a time
};

}  // namespace vox::rerave
