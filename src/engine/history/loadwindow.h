// The receive load window: the last 100 samples of whether frames were
// waiting in the network's receive lanes, and an overload flag with
// hysteresis (on above 60 % busy once the window is full, off below 30 %).
#pragma once

#include <array>
#include <mutex>
#include <utility>

namespace vox::engine {

class loadWindow {
 public:
  static constexpr int kSize = 100;
  static constexpr double kOverloadOn = 0.6;
  static constexpr double kOverloadOff = 0.3;

  void note(bool busy);
  // busy / filled; 0 when empty.
  double share() const;
  // Known only when the window is full.
  std::pair<double, bool> shareKnown() const;
  bool overloaded() const;

 private:
  mutable std::mutex mu_;
  std::array<bool, kSize> slots_{};
  int next_ = 0;
  int filled_ = 0;
  int busy_ = 0;
  bool over_ = false;
};

}  // namespace vox::engine
