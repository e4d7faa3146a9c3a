#include "termclient/raw_terminal.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace vox::termclient {

namespace {

// Written once before raw mode begins, read by restoreTerminal from any
// thread or signal handler.
struct termios gSaved {};
std::atomic<bool> gActive{false};
std::atomic<bool> gSuspended{false};

struct termios rawOf(const struct termios& saved) {
  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

}  // namespace

bool stdinIsTerminal() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

bool enterRaw(const std::function<void(std::string_view)>& warn) {
  if (!stdinIsTerminal()) return false;
  struct termios saved {};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    warn(std::string("[внимание] не удалось прочитать настройки терминала: ") +
         std::strerror(errno) + "\n");
    return false;
  }
  const struct termios raw = rawOf(saved);
  gSaved = saved;
  gActive.store(true);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    const int err = errno;
    gActive.store(false);
    warn(std::string("[внимание] не удалось переключить терминал: ") + std::strerror(err) + "\n");
    return false;
  }
  return true;
}

void restoreTerminal() {
  if (gActive.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
}

bool rawActive() { return gActive.load(); }

void suspendTerminal() {
  if (!gActive.exchange(false)) return;
  gSuspended.store(true);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
}

bool resumeTerminal() {
  if (!gSuspended.exchange(false)) return false;
  const struct termios raw = rawOf(gSaved);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
  gActive.store(true);
  return true;
}

}  // namespace vox::termclient
