// The recount queue and its worker: a burst of pushes during a pause or a
// batch costs one more batch, since wake and hurry hold at most one
// pending signal each.
#include <algorithm>

#include "engine/chatlist/chatlist.h"

namespace vox::engine {

chatStates::chatStates(deps d) : d_(std::move(d)), pause_(pauseAfter({})) {}

void chatStates::push(const std::string& chat) {
  {
    std::lock_guard lk(mu_);
    if (!queued_.insert(chat).second) std::erase(order_, chat);
    order_.push_back(chat);
    wake_ = true;
  }
  cv_.notify_all();
}

void chatStates::urge(const std::string& chat) {
  {
    std::lock_guard lk(mu_);
    urgent_.insert(chat);
  }
  push(chat);
  {
    std::lock_guard lk(mu_);
    hurry_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> chatStates::pop() {
  std::lock_guard lk(mu_);
  if (order_.empty()) return std::nullopt;
  std::string c = std::move(order_.back());
  order_.pop_back();
  queued_.erase(c);
  return c;
}

bool chatStates::takeUrgent(const std::string& chat) {
  std::lock_guard lk(mu_);
  return urgent_.erase(chat) > 0;
}

std::vector<std::string> chatStates::queued() {
  std::lock_guard lk(mu_);
  return order_;
}

bool chatStates::TEST_idle() {
  std::lock_guard lk(mu_);
  return idle_ && !wake_;
}

void chatStates::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void chatStates::run(const Context& ctx) {
  CancelRegistration onCancel = ctx.AfterCancel([this] { stop(); });
  for (;;) {
    uint64_t gen;
    {
      std::unique_lock lk(mu_);
      idle_ = true;
      cv_.wait(lk, [this] { return wake_ || stopped_; });
      idle_ = false;
      if (stopped_) return;
      wake_ = false;
      gen = ++timerGen_;
    }
    auto cancelTimer = d_.clock->after(pause_, [this, gen] {
      {
        std::lock_guard lk(mu_);
        firedGen_ = std::max(firedGen_, gen);
      }
      cv_.notify_all();
    });
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this, gen] { return firedGen_ >= gen || hurry_ || stopped_; });
      if (stopped_) {
        lk.unlock();
        cancelTimer();
        return;
      }
      hurry_ = false;
      // Pushes that came during the pause are served by this batch.
      wake_ = false;
    }
    cancelTimer();
    auto start = d_.clock->now();
    if (d_.batchStarts) d_.batchStarts();
    while (auto chat = pop()) {
      bool changed = d_.recount(*chat);
      bool own = takeUrgent(*chat);
      if (changed) d_.changed(*chat, own);
      if (ctx.Done()) return;
    }
    pause_ = pauseAfter(d_.clock->now() - start);
  }
}

namespace {

class chatStatesWorker final : public Worker {
 public:
  explicit chatStatesWorker(chatStates& q) : q_(q) {}
  void Run(const Context& ctx) override { q_.run(ctx); }
  void Stop() override { q_.stop(); }

 private:
  chatStates& q_;
};

}  // namespace

std::unique_ptr<Worker> chatStates::worker() { return std::make_unique<chatStatesWorker>(*this); }

}  // namespace vox::engine
