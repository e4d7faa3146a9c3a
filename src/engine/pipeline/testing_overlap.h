// For tests: a projection that fails the test whenever two applies of one
// chat overlap. Each apply stays inside for a while, so that applies the
// chat lock fails to keep apart do overlap and are seen, instead of
// slipping past a test that only counts results.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/pipeline/projection.h"

namespace vox::engine::testing {

class overlapProbe final : public BatchProjection {
 public:
  explicit overlapProbe(std::vector<std::string> types,
                        std::chrono::microseconds stay = std::chrono::microseconds(200))
      : types_(std::move(types)), stay_(stay) {}

  Error Apply(const Event& ev) override { return visit(ev); }
  Error ApplyWith(storage::Store&, const Event& ev) override { return visit(ev); }
  std::vector<std::string> Types() override { return types_; }

  int overlaps() {
    std::lock_guard g(mu_);
    return overlaps_;
  }
  int visits() {
    std::lock_guard g(mu_);
    return visits_;
  }

 private:
  Error visit(const Event& ev) {
    {
      std::lock_guard g(mu_);
      ++visits_;
      if (++inside_[ev.ChatID] > 1) {
        ++overlaps_;
        ADD_FAILURE() << "two applies of chat " << ev.ChatID << " overlap at " << ev.ID;
      }
    }
    std::this_thread::sleep_for(stay_);
    std::lock_guard g(mu_);
    --inside_[ev.ChatID];
    return {};
  }

  std::vector<std::string> types_;
  std::chrono::microseconds stay_;
  std::mutex mu_;
  std::map<std::string, int> inside_;
  int overlaps_ = 0;
  int visits_ = 0;
};

}  // namespace vox::engine::testing
