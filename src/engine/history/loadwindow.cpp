/*
 * Keeps the samples in a ring with a running count of the busy ones, so the share is read without
 * a scan.
 */
#include "engine/history/loadwindow.h"

namespace vox::engine {

void loadWindow::note(bool busy) {
  std::lock_guard lk(mu_);
  // In a full ring next_ points at the oldest sample, so its busy mark must leave the count before
  // it is overwritten.
  if (filled_ == kSize && slots_[next_]) --busy_;
  slots_[next_] = busy;
  if (busy) ++busy_;
  next_ = (next_ + 1) % kSize;
  if (filled_ < kSize) ++filled_;
  if (filled_ == kSize) {
    const double s = static_cast<double>(busy_) / filled_;
    // Between the two limits the flag keeps its value: 61 busy of 100 set it, 30 do not clear it,
    // 29 do.
    if (!over_ && s > kOverloadOn) {
      over_ = true;
    } else if (over_ && s < kOverloadOff) {
      over_ = false;
    }
  }
}

double loadWindow::share() const {
  std::lock_guard lk(mu_);
  if (filled_ == 0) return 0;
  return static_cast<double>(busy_) / filled_;
}

std::pair<double, bool> loadWindow::shareKnown() const {
  std::lock_guard lk(mu_);
  if (filled_ < kSize) return {0, false};
  return {static_cast<double>(busy_) / filled_, true};
}

bool loadWindow::overloaded() const {
  std::lock_guard lk(mu_);
  return over_;
}

}  // namespace vox::engine
