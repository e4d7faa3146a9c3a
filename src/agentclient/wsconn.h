// One client WebSocket to a facade, behind a plain interface so that only
// one unit compiles the network library.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::agentclient {

class wsConn {
 public:
  virtual ~wsConn() = default;
  // The next text message; an error once the connection failed or closed.
  virtual Result<std::string> read() = 0;
  // Sends one text message and waits until it went out.
  virtual Error write(std::string text) = 0;
  // Closes the socket at once, without a close frame; read() then fails.
  virtual void close() = 0;
};

// Dials "ws://host:port/path"; the opening handshake has the time limit.
Result<std::unique_ptr<wsConn>> dialWebSocket(std::string_view url,
                                              std::chrono::milliseconds handshakeLimit);

}  // namespace vox::agentclient
