// A WebSocket client connection (ws:// or wss://, TLS with peer and host-name
// verification against the default trust store, which SSL_CERT_FILE can
// replace), kept behind a plain interface. All socket work runs on one
// strand per connection: one read and one write outstanding at a time;
// closing is posted to that strand, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vox::transport {

// "ws" or "wss", host, port and request target of a relay URL.
struct WSURL {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string target;  // path and query; "/" when empty
};
Result<WSURL> ParseWSURL(std::string_view url);

// The I/O thread shared by the connections of one client run.
class IOThread {
 public:
  IOThread();
  ~IOThread();  // joins the thread; no connection may be in use any more
  IOThread(const IOThread&) = delete;
  IOThread& operator=(const IOThread&) = delete;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class WSConn {
 public:
  // Gives the writer its next frame, or none after keeping wake to call when
  // one is there.
  using Take = std::function<std::optional<std::string>(std::function<void()> wake)>;
  // Told about a frame whose write failed; the writer then stops for good.
  using Failed = std::function<void(std::string frame, const Error& err)>;

  virtual ~WSConn() = default;
  // Waits for the next message (text or binary); an error once the socket
  // failed or was closed.
  virtual Result<std::string> Read() = 0;
  // Starts the writer; Kick asks it to take again.
  virtual void StartWriter(Take take, Failed failed) = 0;
  virtual void Kick() = 0;
  virtual void Close() = 0;
};

// Largest message read. The largest genuine message is a sealed sync answer:
// its fields are packed to 3 MiB and come to about 4 MiB once sealed; twice
// that leaves room for one envelope larger than any answer frame, which
// goes alone. A longer message fails the read and ends the connection.
inline constexpr size_t kReadLimit = size_t{8} << 20;

// Dials within limit (the whole dial, lookup to handshake), or until ctx
// ends.
Result<std::shared_ptr<WSConn>> DialWS(IOThread& io, const WSURL& url, const Context& ctx,
                                       std::chrono::nanoseconds limit);

}  // namespace vox::transport
