// The executor that runs the node's history chases, delayed asks and hold
// timers. A sleeping chase is a pending timer, never a blocked thread: the
// threaded form keeps one timer thread and a few workers whatever the number
// of chats; the manual form runs everything on the test's thread when the
// test moves its clock, so tests of minutes of pacing run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vox::engine {

class historyExecutor {
 public:
  using Clock = std::chrono::steady_clock;
  using Work = std::function<void()>;
  // Cancels a pending timer; harmless after it ran or after stop.
  using Cancel = std::function<void()>;

  virtual ~historyExecutor() = default;
  // The monotonic time used for delays and pacing.
  virtual Clock::time_point now() = 0;
  // The wall time, for comparing with times other components report.
  virtual std::chrono::system_clock::time_point wallNow() = 0;
  // The same in Unix microseconds, as stamps are kept.
  int64_t wallNowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(wallNow().time_since_epoch())
        .count();
  }
  // Runs work after delay with no lock of the executor held. Work may block
  // (an ask is a network call) and may schedule more work. After stop
  // nothing runs and the answer cancels nothing.
  virtual Cancel after(std::chrono::nanoseconds delay, Work work) = 0;
  Cancel post(Work work) { return after(std::chrono::nanoseconds(0), std::move(work)); }
  // Drops every pending work and waits for running ones to return. Must not
  // be called from work of this executor.
  virtual void stop() = 0;
  virtual bool stopped() = 0;
};

// One timer thread and a fixed number of workers.
class threadExecutor final : public historyExecutor {
 public:
  explicit threadExecutor(int workers = 4);
  ~threadExecutor() override { stop(); }
  threadExecutor(const threadExecutor&) = delete;
  threadExecutor& operator=(const threadExecutor&) = delete;

  Clock::time_point now() override { return Clock::now(); }
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now();
  }
  Cancel after(std::chrono::nanoseconds delay, Work work) override;
  void stop() override;
  bool stopped() override;

 private:
  void timerLoop();
  void workerLoop();
  void cancel(uint64_t id);

  const int workers_;
  std::mutex mu_;
  std::condition_variable timerCv_;
  std::condition_variable workCv_;
  std::map<std::pair<Clock::time_point, uint64_t>, Work> due_;
  std::map<uint64_t, Clock::time_point> byID_;
  std::deque<Work> ready_;
  uint64_t next_ = 0;
  bool stopped_ = false;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

// Time moves only through advance; due work runs on the caller's thread in
// deadline order (ties in scheduling order), with the clock set to each
// work's deadline while it runs.
class manualExecutor final : public historyExecutor {
 public:
  explicit manualExecutor(std::chrono::system_clock::time_point wallStart =
                              std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

  Clock::time_point now() override;
  std::chrono::system_clock::time_point wallNow() override;
  Cancel after(std::chrono::nanoseconds delay, Work work) override;
  void stop() override;
  bool stopped() override;

  // Runs all work due within d from now, then sets the clock to now + d.
  void advance(std::chrono::nanoseconds d);
  // Runs the work due now (posted work included).
  void runDue() { advance(std::chrono::nanoseconds(0)); }
  // Number of pending works.
  size_t pending();

 private:
  std::mutex mu_;
  Clock::time_point now_;
  std::chrono::system_clock::time_point wallStart_;
  Clock::time_point start_;
  std::map<std::pair<Clock::time_point, uint64_t>, Work> due_;
  uint64_t next_ = 0;
  bool stopped_ = false;
};

}  // namespace vox::engine
