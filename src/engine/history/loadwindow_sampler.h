// The sampler of the receive load window: while frames come in it notes,
// every 100 ms, whether frames wait in the network's receive lanes. A run
// starts at a received frame and ends after 100 idle samples in a row, so
// a node that receives nothing runs no timer at all. Ticks are timers on
// the history executor.
#pragma once

#include <string_view>

#include "wakebook/loops.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/history/history_executor.h"
#include "engine/history/loadwindow.h"

namespace vox::engine {

struct loadSamplerDeps {
  loadWindow* window = nullptr;
  historyExecutor* exec = nullptr;
  // Frames waiting in the network's receive lanes; nullopt without a
  // network or without the ability. Called with no lock of the sampler.
  std::function<std::optional<int64_t>()> queueDepth;
  // Counts one wake of the periodic loop kLoopName with the reason given;
  // may be empty.
  std::function<void(const std::string& loop, std::chrono::nanoseconds period,
                     const std::string& reason)>
      countWake;
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
};

class loadSampler {
 public:
  static constexpr std::string_view kLoopName = wakebook::kLoadSamplerLoop;
  static constexpr std::string_view kWakeReason = wakebook::kReasonReceiveBusy;
  static constexpr int kIdleEndsRun = 100;

  explicit loadSampler(loadSamplerDeps deps) : d_(std::move(deps)) {}
  loadSampler(const loadSampler&) = delete;
  loadSampler& operator=(const loadSampler&) = delete;

  // A frame was received: starts a sampling run unless one runs; a wake
  // during a run is kept (one slot) and starts the next run when it ends.
  void wake();
  bool running();
  bool receiveBehind();

 private:
  void tick();

  loadSamplerDeps d_;
  std::mutex mu_;
  bool running_ = false;
  bool pending_ = false;
  int idle_ = 0;
};

// The window's flag and share for diagnostics; (false, 0) without a window.
std::pair<bool, double> receiveLoad(const loadWindow* window);

}  // namespace vox::engine
