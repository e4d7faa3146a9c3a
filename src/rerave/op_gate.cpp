#include "rerave/op_gate.h"

#include <tuple>

namespace vox::rerave {

opGate::opGate() { std::tie(wanted_, cancelWanted_) = WithCancel(Context::Background()); }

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

Context opGate::exclusiveWanted() const {
  std::lock_guard lk(mu_);
  return wanted_;
}

void opGate::lock() {
  uint64_t ticket;
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    ticket = nextTicket_++;
    // Not replaced while this ticket waits: cancelled outside mu_, so no
    // callback of its holders runs under it.
    cancel = cancelWanted_;
  }
  cancel();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this, ticket] { return serving_ == ticket && !exclusive_ && shared_ == 0; });
  exclusive_ = true;
}

void opGate::unlock() {
  std::lock_guard lk(mu_);
  exclusive_ = false;
  ++serving_;
  if (serving_ == nextTicket_) {
    // The old one was cancelled when its first exclusive holder queued.
    std::tie(wanted_, cancelWanted_) = WithCancel(Context::Background());
  }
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
