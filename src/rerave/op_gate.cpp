#include "rerave/op_gate.h"

namespace vox::rerave {

void opGate::lockShared(opHeld held) {
  std::unique_lock lk(mu_);
  if (held == opHeld::yes) {
    cv_.wait(lk, [this] { return !exclusive_; });
  } else {
    // Behind every exclusive holder that queued before us.
    cv_.wait(lk, [this] { return !exclusive_ && serving_ == nextTicket_; });
  }
  ++shared_;
}

void opGate::unlockShared() {
  std::lock_guard lk(mu_);
  if (--shared_ == 0) cv_.notify_all();
}

void opGate::lock() {
  std::unique_lock lk(mu_);
  const uint64_t ticket = nextTicket_++;
  cv_.wait(lk, [this, ticket] { return serving_ == ticket && !exclusive_ && shared_ == 0; });
  exclusive_ = true;
}

void opGate::unlock() {
  std::lock_guard lk(mu_);
  exclusive_ = false;
  ++serving_;
  cv_.notify_all();
}

int opGate::TEST_waitingExclusive() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(nextTicket_ - serving_) - (exclusive_ ? 1 : 0);
}

int opGate::TEST_shared() const {
  std::lock_guard lk(mu_);
  return shared_;
}

}  // namespace vox::rerave
