/*
 * Tracks work passed to a shared base executor as pending, then running, so that stop can cancel
 * or await exactly that work. Closures and cancels co-own the state, so they may outlive the view.
 */
#include "engine/core/scoped_executor.h"

#include <vector>

namespace vox::engine {

scopedExecutor::scopedExecutor(std::shared_ptr<historyExecutor> base) : base_(std::move(base)) {}

historyExecutor::Cancel scopedExecutor::after(std::chrono::nanoseconds delay, Work work) {
  uint64_t id = 0;
  {
    std::lock_guard g(st_->mu);
    if (st_->stopped) return [] {};
    id = st_->next++;
    // Entered before the base gets the work, which may start on another thread at once and must
    // find its id to erase.
    st_->pending.emplace(id, nullptr);
  }
  auto st = st_;
  Cancel c = base_->after(delay, [st, id, work = std::move(work)] {
    {
      std::lock_guard g(st->mu);
      if (st->stopped || st->pending.erase(id) == 0) return;
      ++st->running;
    }
    struct done {
      state* s;
      ~done() {
        std::lock_guard g(s->mu);
        if (--s->running == 0) s->cv.notify_all();
      }
    } d{st.get()};
    work();
  });
  {
    std::lock_guard g(st_->mu);
    auto it = st_->pending.find(id);
    if (it != st_->pending.end()) it->second = c;
  }
  return [st, id] {
    Cancel c;
    {
      std::lock_guard g(st->mu);
      auto it = st->pending.find(id);
      if (it == st->pending.end()) return;
      c = std::move(it->second);
      st->pending.erase(it);
    }
    if (c) c();
  };
}

void scopedExecutor::stop() {
  std::map<uint64_t, Cancel> pending;
  {
    std::lock_guard g(st_->mu);
    st_->stopped = true;
    pending.swap(st_->pending);
  }
  for (auto& [id, c] : pending) {
    // Null means after is still scheduling on another thread; that work will see stopped and
    // return.
    if (c) c();
  }
  std::unique_lock g(st_->mu);
  st_->cv.wait(g, [this] { return st_->running == 0; });
}

bool scopedExecutor::stopped() {
  std::lock_guard g(st_->mu);
  return st_->stopped;
}

}  // namespace vox::engine
