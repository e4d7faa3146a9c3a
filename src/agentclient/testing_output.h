// The agent's output lines caught for a test instead of standard output.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentclient/link.h"

namespace vox::agentclient::testing {

struct capturedOutput {
  std::mutex mu;
  std::vector<std::string> lines;
  capturedOutput() {
    SetOutputForTest([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l.substr(0, l.size() - 1));
      return Error();
    });
  }
  ~capturedOutput() { SetOutputForTest(nullptr); }
  // The lines so far, without their line feeds.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::vector<std::string> waitLines(size_t n) {
    for (int i = 0; i < 250; ++i) {
      {
        std::lock_guard lk(mu);
        if (lines.size() >= n) return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lk(mu);
    return lines;
  }
};

}  // namespace vox::agentclient::testing
