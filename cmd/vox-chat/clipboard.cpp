#include "clipboard.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"

extern char** environ;

namespace vox::chat {

namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Runs the program with the text on its standard input (its output goes
// nowhere: it would land on the screen); an error unless it ended with 0.
Error pipeTo(const std::string& path, std::vector<std::string> args, std::string_view text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return Errorf("%s не запустился: %s", args[0], std::strerror(rc));
  }
  // A program that dies early must not kill us with SIGPIPE.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  Error writeErr;
  while (!text.empty()) {
    const ssize_t n = ::write(fds[1], text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = Errorf("%s не принял текст: %s", args[0], std::strerror(errno));
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fds[1]);
  timespec zero{0, 0};
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that failed is the cause, whether or not it had read the
  // text before it ended (the write then met a closed pipe, or did not).
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("%s завершился с ошибкой", args[0]);
  }
  return writeErr;
}

}  // namespace

std::string osc52(std::string_view text) {
  return "\x1b]52;c;" + Base64StdEncode(text) + "\x07";
}

std::string onPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string full = dir + "/" + std::string(program);
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

Error systemClipboard::write(std::string_view text) {
  if (envSet("WAYLAND_DISPLAY")) {
    if (std::string p = onPath("wl-copy"); !p.empty()) return pipeTo(p, {"wl-copy"}, text);
  }
  if (envSet("DISPLAY")) {
    if (std::string p = onPath("xclip"); !p.empty()) {
      return pipeTo(p, {"xclip", "-selection", "clipboard"}, text);
    }
  }
  return term_(osc52(text));
}

}  // namespace vox::chat
