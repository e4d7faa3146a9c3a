// A bare WebSocket client for the relay baseline: connect, send a text,
// read a text. Blocking; one reader and one writer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace vox::bench {

class bareSocket {
 public:
  static Result<std::unique_ptr<bareSocket>> Dial(uint16_t port, const std::string& path);
  ~bareSocket();
  bareSocket(const bareSocket&) = delete;
  bareSocket& operator=(const bareSocket&) = delete;

  Error Write(const std::string& text);
  // The next text message; an error when the socket closed.
  Result<std::string> Read();
  // Ends a Read blocked on another thread.
  void Close();

 private:
  struct Impl;
  explicit bareSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vox::bench
