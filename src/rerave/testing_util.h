// Test helpers of the facade: a clock moved by hand, and client key texts.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "crypto/primitives.h"
#include "rerave/clock.h"

namespace vox::rerave::testing {

// Starts at a fixed instant with a fraction, so written times show one.
class ManualClock {
 public:
  ManualClock() : now_(ParseRFC3339("2024-05-01T10:20:30.5Z").value()) {}

  Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = Time::FromUnixNano(now_.unix_nano + d.count());
  }
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

// A fresh client key text: standard base64 of a P-256 SubjectPublicKeyInfo.
inline std::string NewClientKeyText() {
  auto key = crypto::PrivateKey::Generate();
  EXPECT_TRUE(key.ok());
  return Base64StdEncode(key->Public().SPKI());
}

inline bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace vox::rerave::testing
