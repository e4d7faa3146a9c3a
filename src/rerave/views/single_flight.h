// Work that many callers ask for and one of them runs at a time: each ask
// marks the work due; the caller that finds nobody running runs it until no
// mark is left, so every ask is followed by a run that started after it, and
// no result of an older run is handed on after a newer one. No lock is held
// while the work runs.
#pragma once

#include <functional>
#include <mutex>

namespace vox::rerave {

class singleFlight {
 public:
  void run(const std::function<void()>& work);

 private:
  std::mutex mu_;  // guards dirty_, running_
  bool dirty_ = false;
  bool running_ = false;
};

}  // namespace vox::rerave
