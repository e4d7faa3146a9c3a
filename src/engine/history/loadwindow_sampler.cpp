/*
 * Feeds the load window from a chain of one-shot timers: wake starts the chain, and each tick
 * notes one sample and sets the next timer until the run ends. running_ keeps it to one chain at a
 * time. mu_ guards only the run state; the callbacks, the window and the executor are called
 * without it.
 */
#include "engine/history/loadwindow_sampler.h"

namespace vox::engine {

void loadSampler::wake() {
  {
    std::lock_guard lk(mu_);
    if (running_) {
      pending_ = true;
      return;
    }
    running_ = true;
    idle_ = 0;
  }
  d_.exec->after(d_.interval, [this] { tick(); });
}

bool loadSampler::running() {
  std::lock_guard lk(mu_);
  return running_;
}

bool loadSampler::receiveBehind() {
  if (!d_.queueDepth) return false;
  const auto depth = d_.queueDepth();
  return depth && *depth > 0;
}

void loadSampler::tick() {
  if (d_.countWake) d_.countWake(std::string(kLoopName), d_.interval, std::string(kWakeReason));
  const bool busy = receiveBehind();
  if (d_.window != nullptr) d_.window->note(busy);
  {
    std::lock_guard lk(mu_);
    idle_ = busy ? 0 : idle_ + 1;
    if (idle_ >= kIdleEndsRun) {
      idle_ = 0;
      // pending_ is read and running_ cleared under one lock, so a concurrent wake is either kept
      // here or starts a new run itself.
      if (!pending_) {
        running_ = false;
        return;
      }
      pending_ = false;  // a frame came during the run: the next run starts now
    }
  }
  d_.exec->after(d_.interval, [this] { tick(); });
}

std::pair<bool, double> receiveLoad(const loadWindow* window) {
  if (window == nullptr) return {false, 0};
  return {window->overloaded(), window->share()};
}

}  // namespace vox::engine
