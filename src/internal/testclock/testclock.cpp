/*
 * Reads wall time through one process-wide source that defaults to the system clock and can be
 * swapped at run time. Fake holds a hand-set time behind its own mutex, and ScopedSource installs
 * a source and puts the previous one back.
 */
#include "internal/testclock/testclock.h"

#include <memory>
#include <utility>

namespace vox::testclock {
namespace {

TimePoint SystemNow() { return std::chrono::system_clock::now(); }

// The source is read on every call; a shared_ptr copy under the lock keeps
// the call itself outside it.
struct State {
  std::mutex mu;
  std::shared_ptr<const Source> source;
};

State& state() {
  static auto* s = new State();
  return *s;
}

}  // namespace

TimePoint Now() {
  std::shared_ptr<const Source> src;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    src = s.source;
  }
  return src ? (*src)() : SystemNow();
}

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

Source SetSource(Source source) {
  // An empty source is stored as a null pointer, which Now takes to mean the system clock.
  auto next = source ? std::make_shared<const Source>(std::move(source)) : nullptr;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto prev = std::exchange(s.source, std::move(next));
  return prev ? *prev : Source();
}

Fake::Fake(TimePoint start) : now_(start) {}

TimePoint Fake::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

int64_t Fake::NowMS() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

int64_t Fake::NowMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(Now().time_since_epoch()).count();
}

void Fake::Set(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

void Fake::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  // Any part of d finer than the system clock's tick is cut off.
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

Source Fake::AsSource() {
  return [this] { return Now(); };
}

ScopedSource::ScopedSource(Source source) : prev_(SetSource(std::move(source))) {}

// Scopes must end in reverse order of creation, or an older scope's source comes back after that
// scope has ended.
ScopedSource::~ScopedSource() { SetSource(std::move(prev_)); }

}  // namespace vox::testclock
