// The facade's operation gate: shared by every command, by "session.open"
// and by node opening, exclusive for the wipe, so that a wipe never runs
// beside any of them.
//
// A shared holder may take the shared side again while a wipe waits (the
// profile-creating command and the lazy reopen open the node from inside a
// command). A reader-writer mutex promises neither that nor a release from
// another thread, so the gate is a counter with a queue of exclusive
// waiters: a new shared holder waits behind a queued wipe, a re-entering one
// says so and only waits while a wipe actually runs (which cannot happen
// while it holds the shared side).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace vox::rerave {

// Whether the caller already holds the shared side of the gate.
enum class opHeld { no, yes };

class opGate {
 public:
  opGate();
  void lockShared(opHeld held);
  void unlockShared();
  // Exclusive holders are served in arrival order.
  void lock();
  void unlock();

  // Ends as soon as an exclusive holder queues; the one handed out after
  // it is served is fresh. A shared holder that may block for long (a
  // command reading a large local file) stops with it and lets go, so a
  // seal or a wipe never waits on it.
  Context exclusiveWanted() const;

  // For tests: exclusive holders waiting, shared holders inside.
  int TEST_waitingExclusive() const;
  int TEST_shared() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int shared_ = 0;
  bool exclusive_ = false;
  uint64_t nextTicket_ = 0;  // given to the next exclusive waiter
  uint64_t serving_ = 0;     // the ticket whose turn it is
  Context wanted_;           // ends when an exclusive holder queues
  CancelFunc cancelWanted_;
};

// Holds the shared side for a scope.
class sharedHold {
 public:
  sharedHold(opGate& g, opHeld held) : g_(g) { g_.lockShared(held); }
  ~sharedHold() { g_.unlockShared(); }
  sharedHold(const sharedHold&) = delete;
  sharedHold& operator=(const sharedHold&) = delete;

 private:
  opGate& g_;
};

// Holds the exclusive side for a scope.
class exclusiveHold {
 public:
  explicit exclusiveHold(opGate& g) : g_(g) { g_.lock(); }
  ~exclusiveHold() { g_.unlock(); }
  exclusiveHold(const exclusiveHold&) = delete;
  exclusiveHold& operator=(const exclusiveHold&) = delete;

 private:
  opGate& g_;
};

}  // namespace vox::rerave
