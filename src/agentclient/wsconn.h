// One client WebSocket to a facade, behind a plain interface so that only
// one unit compiles the network library.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rerave/session/frame_limit.h"

namespace vox::agentclient {

class wsConn {
 public:
  virtual ~wsConn() = default;
  // The next text message; an error once the connection failed or closed.
  virtual Result<std::string> read() = 0;
  // The same, giving up with ErrReadTimedOut once the limit passed; the
  // connection stays usable.
  virtual Result<std::string> readWithin(std::chrono::milliseconds limit) = 0;
  // Sends one text message and waits until it went out.
  virtual Error write(std::string text) = 0;
  // Closes the socket at once, without a close frame; read() then fails.
  virtual void close() = 0;
  // Bytes read from the socket that no read() took yet.
  virtual size_t bufferedBytes() { return 0; }
};

extern const Error ErrReadTimedOut;  // "no message within the time limit"
// The peer sent a message over the size this client reads.
extern const Error ErrMessageTooBig;  // "message over the size this client reads"

// Messages the connection reads ahead of its reader. The reader (the link)
// keeps its own bounded queue, so reading ahead stops here: a peer that
// floods a client that does not read fills the socket, not our memory.
inline constexpr size_t kReadAhead = 1;
// The largest message read: a frame over it ends the connection. Above the
// node's own frame limit, so the row of the largest text a node takes in
// still comes back in a window of one row.
inline constexpr size_t kMaxMessage = kFacadeFrameLimit + (size_t{16} << 20);



// Dials "ws://host:port/path"; the opening handshake has the time limit.
// A message over maxMessage ends the connection with ErrMessageTooBig.
Result<std::unique_ptr<wsConn>> dialWebSocket(std::string_view url,
                                              std::chrono::milliseconds handshakeLimit,
                                              size_t maxMessage = kMaxMessage);

}  // namespace vox::agentclient
