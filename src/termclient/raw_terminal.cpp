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
std::atomic<bool> gPaste{false};

constexpr char kPasteOn[] = "\x1b[?2004h";
constexpr char kPasteOff[] = "\x1b[?2004l";

// write(2) only: signal paths call it.
void say(const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

struct termios rawOf(const struct termios& saved) {
  struct termios raw = saved;
  // The keys that would signal, stop output or quote the next byte reach
  // the line editor as bytes: a paste holding them is text, never a key
  // the terminal acts on, and the editor acts on those typed outside one.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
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

void enableBracketedPaste() {
  if (!gActive.load() || gPaste.exchange(true)) return;
  say(kPasteOn, sizeof kPasteOn - 1);
}

void restoreTerminal() {
  if (!gActive.exchange(false)) return;
  if (gPaste.exchange(false)) say(kPasteOff, sizeof kPasteOff - 1);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
}

bool rawActive() { return gActive.load(); }

void suspendTerminal() {
  if (!gActive.exchange(false)) return;
  gSuspended.store(true);
  if (gPaste.load()) say(kPasteOff, sizeof kPasteOff - 1);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
}

bool resumeTerminal() {
  if (!gSuspended.exchange(false)) return false;
  const struct termios raw = rawOf(gSaved);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
  gActive.store(true);
  if (gPaste.load()) say(kPasteOn, sizeof kPasteOn - 1);
  return true;
}

}  // namespace vox::termclient
