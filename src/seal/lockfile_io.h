// File access of the lock file, kept apart so the format code stays pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::seal {

// The file's bytes, or nullopt when it does not exist.
Result<std::optional<std::string>> readLockFile(const std::string& path);

// Makes the parent directory (0700) when missing, then replaces path with
// bytes durably (mode 0600): a crash leaves the old file or the new one,
// never an empty or half-written lock.
Error writeLockFile(const std::string& path, std::string_view bytes);

}  // namespace vox::seal
