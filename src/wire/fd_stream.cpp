/*
 * Reads from and writes to a descriptor, turning system failures into Error values and retrying
 * calls interrupted by signals. The write loop tries socket sends first and falls back to plain
 * writes for other descriptors.
 */
#include "wire/fd_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

namespace vox::wire {

Result<size_t> FdSource::ReadSome(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Errorf("read: %s", std::system_category().message(errno));
  }
}

Error FdSink::Write(std::string_view bytes) {
  const bool bounded = timeout_.count() > 0;
  // One deadline covers the whole call; partial writes do not extend it.
  const auto until = std::chrono::steady_clock::now() + timeout_;
  while (!bytes.empty()) {
    ssize_t n;
    if (!notSocket_) {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
      if (n < 0 && errno == ENOTSOCK) {
        // Remembered in the object, so only the first write to a pipe pays for the failed send.
        notSocket_ = true;
        continue;
      }
    } else {
      n = ::write(fd_, bytes.data(), bytes.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Rounded up, so a remainder under a millisecond still waits instead of becoming a zero
        // timeout.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLOUT, 0};
        // Any event counts, including POLLERR and POLLHUP: the next write then reports the real
        // error rather than a timeout.
        if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) >= 0 &&
            p.revents != 0) {
          continue;
        }
        // An interrupted poll goes back to the loop, where the time left is computed again from
        // the fixed deadline.
        if (left.count() > 0 && errno == EINTR) continue;
        lastErrno_ = ETIMEDOUT;
        return Error::New("write: timed out");
      }
      lastErrno_ = errno;
      return Errorf("write: %s", std::system_category().message(errno));
    }
    // A short write is normal; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void IgnoreBrokenPipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace vox::wire
