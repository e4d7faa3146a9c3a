// Reaching the program: an inherited descriptor, a Unix socket, or a child
// with piped standard input and output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "media/media.h"

extern char** environ;

namespace vox::media {

namespace {

std::string sysText(int e) { return std::system_category().message(e); }

bool isExecutableFile(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

Result<int> adopt(int descriptor) {
  const int fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    return MakeUnavailable(kNoBinary,
                           Sprintf("описатель %d не скопировался: %v", descriptor, sysText(errno)));
  }
  // One descriptor carries both directions, and closing must be able to
  // wake the reader: only a stream socket does both.
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    ::close(fd);
    return MakeUnavailable(kNoBinary, Sprintf("описатель %d не потоковый сокет", descriptor));
  }
  return fd;
}

Result<int> dial(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return MakeUnavailable(
        kNoBinary, Sprintf("dial unix %s: путь длиннее %d байт", path, sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeUnavailable(kNoBinary, Sprintf("dial unix %s: %s", path, sysText(errno)));
  // A full backlog makes connect wait; the send time limit bounds that wait.
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return MakeUnavailable(kNoBinary, Sprintf("dial unix %s: %s", path, sysText(e)));
  }
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  // Whoever listens on the path gets the call's sound and may feed its own:
  // only a program of this user (or of root) is taken.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    const int e = errno;
    ::close(fd);
    return MakeUnavailable(kNoBinary, Sprintf("сокет %s: чей он, не узнать: %s", path, sysText(e)));
  }
  if (cred.uid != ::geteuid() && cred.uid != 0) {
    ::close(fd);
    return MakeUnavailable(kNoBinary,
                           Sprintf("сокет %s слушает чужой пользователь (uid %d)", path, cred.uid));
  }
  return fd;
}

struct Spawned {
  int pid = -1;
  int in = -1;
  int out = -1;
};

Result<Spawned> spawn(const std::string& binary) {
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    return MakeUnavailable(kCrashed, Sprintf("pipe: %s", sysText(errno)));
  }
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return MakeUnavailable(kCrashed, Sprintf("pipe: %s", sysText(e)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  // The program holds none of the node's sockets or files, whether or not
  // they were opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return MakeUnavailable(kNoBinary, Sprintf("fork/exec %s: %s", binary, sysText(rc)));
  }
  // Writes to the program are bounded in time (see Host), which needs a
  // non-blocking pipe end; the program's own end is not affected.
  ::fcntl(inPipe[1], F_SETFL, ::fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
  return Spawned{pid, inPipe[1], outPipe[0]};
}

Options withDefaults(Options o) {
  if (o.Handshake <= std::chrono::milliseconds::zero()) o.Handshake = kDefaultHandshake;
  if (o.Deadline <= std::chrono::milliseconds::zero()) o.Deadline = kDefaultDeadline;
  if (o.CapturedQueue == 0) o.CapturedQueue = kDefaultQueue;
  if (o.PlaybackQueue == 0) o.PlaybackQueue = kDefaultQueue;
  return o;
}

}  // namespace

Result<std::string> findBinary(std::string_view path) {
  namespace fs = std::filesystem;
  if (!path.empty()) {
    std::error_code ec;
    if (fs::exists(fs::path(path), ec)) return std::string(path);
    return Errorf("процесса звука нет по пути %q", path);
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const char* name : {"vox-media", "libvox-media.so"}) {
      const fs::path p = self.parent_path() / name;
      if (fs::exists(p, ec)) return p.string();
    }
  }
  // Empty entries are skipped: the working directory is never searched.
  const char* env = std::getenv("PATH");
  std::string_view rest = env ? env : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / "vox-media";
    if (isExecutableFile(p)) return p.string();
  }
  return Error::New("процесса звука (vox-media) нет ни рядом с узлом, ни в PATH");
}

Result<std::unique_ptr<Host>> Start(const Options& options) {
  const Options opts = withDefaults(options);
  // A program that died must show as a failed write, not end the node.
  wire::IgnoreBrokenPipe();

  Host::Link link;
  if (opts.Descriptor > 0) {
    VOX_ASSIGN_OR_RETURN(int fd, adopt(opts.Descriptor));
    link = Host::Link{fd, fd, true, -1, "attach"};
  } else if (!opts.Socket.empty()) {
    VOX_ASSIGN_OR_RETURN(int fd, dial(opts.Socket, opts.Handshake));
    link = Host::Link{fd, fd, true, -1, "attach"};
  } else {
    Result<std::string> binary = findBinary(opts.Binary);
    if (!binary.ok()) return MakeUnavailable(kNoBinary, binary.error().text());
    VOX_ASSIGN_OR_RETURN(Spawned s, spawn(*binary));
    link = Host::Link{s.in, s.out, false, s.pid, "spawn"};
  }
  std::unique_ptr<Host> host(new Host(std::move(link), opts));
  VOX_RETURN_IF_ERROR(host->handshake());
  return host;
}

}  // namespace vox::media
