/*
 * Takes the wall clock and corrects it under a process-wide lock.
 */
#include "protocol/clock.h"

#include <chrono>
#include <mutex>

namespace vox::protocol {

int64_t NextMicros() {
  static std::mutex mu;
  static int64_t last = 0;
  int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::lock_guard<std::mutex> lock(mu);
  // With last at 100, a reading of 100 or 95 gives 101.
  last = last < now ? now : last + 1;
  return last;
}

}  // namespace vox::protocol
