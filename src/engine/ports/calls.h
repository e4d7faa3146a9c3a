// Where received call frames go: the call engine, which the facade registers
// as the node's call sink.
#pragma once

#include <string>

#include "base/json.h"

namespace vox::engine {

class CallSink {
 public:
  virtual ~CallSink() = default;
  // Called on the node's call lane, one frame at a time.
  virtual void Handle(const std::string& chat, const json::Value& fields) = 0;
};

}  // namespace vox::engine
