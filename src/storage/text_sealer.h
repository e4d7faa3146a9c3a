// A capability found through Port: sealing one text with the key of a
// layer that keeps nothing readable on disk, for records that layer passes
// through unchanged (configuration values).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::storage {

class TextSealer {
 public:
  virtual ~TextSealer() = default;
  virtual Result<std::string> SealText(std::string_view text) const = 0;
  // A text that is not sealed comes back unchanged.
  virtual Result<std::string> OpenText(std::string_view text) const = 0;
};

}  // namespace vox::storage
