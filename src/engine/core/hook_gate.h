// Hooks handed to a transport are called on its threads at any time: while
// their owner closes, and also after it is gone, since the transport may
// outlive it. The owner passes every hook through its gate: a guarded hook
// runs only while the gate is open, and close waits for the calls in flight,
// so that once close returns no hook touches the owner again.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace vox::engine {

class hookGate {
 public:
  // Wraps a hook that returns nothing. The wrapper keeps the gate alive; with
  // no gate the hook runs unguarded.
  template <class F>
  static auto guard(std::shared_ptr<hookGate> gate, F hook) {
    return [gate = std::move(gate), hook = std::move(hook)](auto&&... args) {
      if (!gate) {
        hook(std::forward<decltype(args)>(args)...);
        return;
      }
      if (!gate->enter()) return;
      struct leaver {
        hookGate* g;
        ~leaver() { g->leave(); }
      } l{gate.get()};
      hook(std::forward<decltype(args)>(args)...);
    };
  }

  // Wraps a hook that answers a value; closed, it answers closedValue.
  template <class R, class F>
  static auto guardValue(std::shared_ptr<hookGate> gate, R closedValue, F hook) {
    return [gate = std::move(gate), closedValue = std::move(closedValue),
            hook = std::move(hook)](auto&&... args) -> R {
      if (!gate->enter()) return closedValue;
      struct leaver {
        hookGate* g;
        ~leaver() { g->leave(); }
      } l{gate.get()};
      return hook(std::forward<decltype(args)>(args)...);
    };
  }

  // Refuses further calls and waits for those in flight. Must not be called
  // from a guarded hook.
  void close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    cv_.wait(lk, [this] { return inFlight_ == 0; });
  }

 private:
  bool enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++inFlight_;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    if (--inFlight_ == 0) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0;
  bool closed_ = false;
};

}  // namespace vox::engine
