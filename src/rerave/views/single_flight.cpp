/*
 * Overlapping asks are folded into one caller's loop; the others return at once without waiting
 * for the work.
 */
#include "rerave/views/single_flight.h"

namespace vox::rerave {

void singleFlight::run(const std::function<void()>& work) {
  {
    std::lock_guard lk(mu_);
    dirty_ = true;
    if (running_) return;
    running_ = true;
  }
  // Should the work throw, the next ask runs it again.
  struct release {
    singleFlight* f;
    bool done = false;
    ~release() {
      if (done) return;
      std::lock_guard lk(f->mu_);
      f->running_ = false;
    }
  } guard{this};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Tested and cleared under one lock: an ask is seen here or finds running_ false.
      if (!dirty_) {
        running_ = false;
        guard.done = true;
        return;
      }
      dirty_ = false;
    }
    work();
  }
}

}  // namespace vox::rerave
