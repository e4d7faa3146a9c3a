// Change notices: the one-shot change signals that views and push notices
// wait on, and the revision bumps that tell them which views to rebuild.
// Every operation is safe from any thread; the revision lock and the signal
// lock are never held together, and the bump always completes before the
// wake, so a woken waiter reads a revision that includes the change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "engine/pipeline/event_types.h"
#include "engine/core/revisions.h"

namespace vox::engine {

// A one-shot broadcast: open until closed, then closed for good. Copies share
// one state.
class Signal {
 public:
  Signal();
  // Blocks until the signal is closed or ctx ends; answers whether closed.
  bool Wait(const Context& ctx = Context::Background()) const;
  // Waits at most d; answers whether closed.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool Closed() const;
  bool operator==(const Signal& o) const { return s_ == o.s_; }

 private:
  friend class notices;
  struct state {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool closed = false;
  };
  void close() const;
  std::shared_ptr<state> s_;
};

// The chat-list row cache that notices keep honest.
class chatRowMarks {
 public:
  virtual ~chatRowMarks() = default;
  virtual void dropAll() = 0;
  virtual void markChanged(const std::string& chat) = 0;
};

class notices {
 public:
  // The current change signal; it closes at the next notice.
  Signal Changes() const;
  // The current urgent-change signal; it closes at the next own-action
  // notice.
  Signal UrgentChanges() const;
  std::pair<uint64_t, uint64_t> Revision(const std::string& view, const std::string& chat) const;

  // Set once while the node is built, before any notice.
  void setRowCache(chatRowMarks* rows) { rows_ = rows; }

  void notify();
  void notifyScoped(const std::vector<ViewScope>& scopes);
  void notifyOwn(const std::vector<ViewScope>& scopes);
  void notifyEvent(const std::string& chat, const std::string& type);
  void notifyOwnEvent(const std::string& chat, const std::string& type);
  void notifyEvents(const std::string& chat, const std::vector<std::string>& types);

 private:
  void noteChatRows(const std::vector<ViewScope>& scopes);
  void wake();
  void wakeUrgent();

  mutable std::mutex notifyMu_;
  Signal changed_;
  Signal urgent_;
  revisions revs_;
  chatRowMarks* rows_ = nullptr;
};

}  // namespace vox::engine
