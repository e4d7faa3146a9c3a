// For tests: waiting for what another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace vox::engine::testing {

// Polls f until it holds or a minute passes; the answer of the last poll.
// The bound is generous because a loaded machine or a sanitizer may keep
// the node's threads off a core for seconds; a condition that holds ends
// the wait at once.
template <class F>
bool eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

}  // namespace vox::engine::testing
