// The node's HTTP listener. A WebSocket upgrade, whatever its path, goes to
// the facade and becomes a connection when it passes the origin check; any
// other request goes to the plain handler on a task of its own (answered
// 400 when there is none). The network library stays inside listener.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "rerave/http_handler.h"

namespace vox::rerave {

class Server;

class httpListener {
 public:
  // Listens on "HOST:PORT" (port 0 picks a free one) and serves at once.
  // The Server must outlive the listener.
  static Result<std::unique_ptr<httpListener>> Listen(Server& srv, const std::string& addr,
                                                      httpHandler plain = nullptr);
  ~httpListener();
  httpListener(const httpListener&) = delete;
  httpListener& operator=(const httpListener&) = delete;

  // Stops accepting, closes every connection and joins the network
  // threads. Later calls do nothing.
  void Close();
  uint16_t Port() const;
  // Ends, with the failure as its cause, when the listener can no longer
  // take connections; stays open while serving goes on and after Close.
  const Context& Failed() const;

  struct Impl;

 private:
  explicit httpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vox::rerave
