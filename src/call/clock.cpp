#include "call/clock.h"

#include <mutex>
#include <thread>

#include "base/context.h"

namespace vox::call {
namespace {

class wallTicker final : public Ticker {
 public:
  wallTicker(std::chrono::nanoseconds period, std::function<void()> tick) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([ctx = ctx, period, tick = std::move(tick)] {
      while (!ctx.WaitFor(period)) tick();
    });
  }
  ~wallTicker() override { Stop(); }
  void Stop() override {
    std::call_once(once_, [this] {
      cancel_();
      thread_.join();
    });
  }

 private:
  std::function<void()> cancel_;
  std::thread thread_;
  std::once_flag once_;
};

class wallClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Ticker> Every(std::chrono::nanoseconds period,
                                std::function<void()> tick) override {
    return std::make_unique<wallTicker>(period, std::move(tick));
  }
};

}  // namespace

std::shared_ptr<Clock> WallClock() { return std::make_shared<wallClock>(); }

}  // namespace vox::call
