// vox-media: the stand-in audio program. With no arguments it speaks the
// audio link on standard input and output, as the node spawns it; with
// -listen PATH it serves the link on a Unix socket, one connection at a
// time, each a fresh session, until SIGINT or SIGTERM. Knobs come from the
// environment (knobs.h, README.md).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/flags.h"
#include "testing/vox-media/session.h"
#include "wire/fd_stream.h"

using namespace vox;

namespace {

int stopPipe[2] = {-1, -1};

void onSignal(int) {
  const char b = 1;
  // Never drained: every later poll sees it, so every wait ends.
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &b, 1);
}

int serve(const std::string& path, const standin_media::Knobs& knobs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "vox-media: socket path longer than %zu bytes\n",
                 sizeof addr.sun_path - 1);
    return 2;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket left by an earlier run is replaced; any other file is not.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  const mode_t old = ::umask(0177);  // the socket is born 0600
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 4) != 0) {
    std::fprintf(stderr, "vox-media: listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("MEDIA unix:%s\n", path.c_str());
  std::fflush(stdout);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    standin_media::RunSession(conn, conn, stopPipe[0], knobs);
    ::close(conn);
  }
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  flags::FlagSet fs("vox-media");
  fs.String("listen", &listen, "",
            "serve the link on this Unix socket path (0600) instead of standard input and output");
  if (auto code = fs.ParseOrExitCode(argc, argv)) return *code;

  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A node that went away is a failed write, not the end of this program.
  wire::IgnoreBrokenPipe();

  const standin_media::Knobs knobs = standin_media::Knobs::FromEnvironment();
  if (!listen.empty()) return serve(listen, knobs);
  standin_media::RunSession(0, 1, stopPipe[0], knobs);
  return 0;
}
