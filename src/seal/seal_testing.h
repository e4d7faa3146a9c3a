// Test hooks of the seal component. Production code never includes this.
#pragma once

#include <cstdint>

namespace vox::seal::testing {

// Lowers the PBKDF2 count written into new password envelopes while it
// lives, so tests do not spend seconds deriving keys.
class ScopedWriteIterations {
 public:
  explicit ScopedWriteIterations(int64_t iterations);
  ~ScopedWriteIterations();
  ScopedWriteIterations(const ScopedWriteIterations&) = delete;
  ScopedWriteIterations& operator=(const ScopedWriteIterations&) = delete;

 private:
  int64_t previous_;
};

}  // namespace vox::seal::testing
