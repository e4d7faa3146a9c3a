// The link's byte ends over descriptors: a pipe end or a connected Unix
// socket. The descriptor stays the caller's; these never close it.
#pragma once

#include <chrono>

#include "wire/wire.h"

namespace vox::wire {

class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // Retries on EINTR; a failure reads "read: <system text>".
  Result<size_t> ReadSome(char* buf, size_t n) override;

 private:
  int fd_;
};

class FdSink : public Sink {
 public:
  // With a timeout above zero a write that cannot go on for that long fails
  // ("write: timed out"), so a peer that stops reading cannot hold the
  // writer for good; a pipe must then be in non-blocking mode (a socket
  // need not be: each send is non-blocking by itself).
  explicit FdSink(int fd, std::chrono::milliseconds timeout = {}) : fd_(fd), timeout_(timeout) {}
  // Writes all of bytes. On a socket it sends without raising SIGPIPE; on a
  // pipe the process must ignore SIGPIPE (IgnoreBrokenPipe), so that a peer
  // that went away is an error ("write: Broken pipe"), not the process's end.
  Error Write(std::string_view bytes) override;
  // The system error of the last failed write (EPIPE: the reader is gone).
  int LastErrno() const { return lastErrno_; }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
  bool notSocket_ = false;
  int lastErrno_ = 0;
};

// Ignores SIGPIPE for the whole process, once.
void IgnoreBrokenPipe();

}  // namespace vox::wire
