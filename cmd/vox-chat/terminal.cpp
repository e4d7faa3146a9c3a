/*
 * Runs the chat's event loop: run waits on standard input and an eventfd, turns reads into keys
 * through keyDecoder, gives keys, sizes, blinks and queued events to the model, and paints the
 * result. Other threads enter through send, post and stop; the first two queue under mu_, and all
 * three wake the loop by writing to the eventfd. Commands the model answers go to start, whose
 * tasks post their results into the same inbox. When the loop ends, ended_ releases waiting
 * senders and makes later events drop. The macro below must come before curses.h, which declares
 * the wide calls only then.
 */
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include "terminal.h"

#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "termclient/line_editor.h"
#include "termclient/terminal_safe.h"
#include "termclient/signals.h"

namespace vox::chat {

namespace {

// 256-colour approximations of the light and dark pairs.
struct pair256 {
  int light, dark;
};
constexpr pair256 kGrey{243, 60};    // #6b7280 / #565f89
constexpr pair256 kBlue{27, 111};    // #2563eb / #7aa2f7
constexpr pair256 kViolet{99, 141};  // #7c3aed / #bb9af7

// The answer -1 means the terminal's own colour, and run then makes no colour pair. For kGrey
// under k256, a light background gives 243 and a dark one 60.
int colourOf(pair256 c, int basic, palette p, bool light) {
  switch (p) {
    case palette::kNone: return -1;
    case palette::k8: return basic;
    case palette::k256: return light ? c.light : c.dark;
  }
  return -1;
}

// d.width counts the bytes of one code point, so i walks the UTF-8 text while out gains one
// wchar_t for each code point.
std::wstring wide(std::string_view s) {
  std::wstring out;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    out.push_back(static_cast<wchar_t>(d.rune));
    i += d.width;
  }
  return out;
}

// The return code must be looked at first, as key codes and characters share numbers: 259 is
// KEY_UP with KEY_CODE_YES, but the letter ă (U+0103) without it.
std::optional<key> keyOf(int r, wint_t ch) {
  using K = key::kind;
  if (r == KEY_CODE_YES) {
    switch (ch) {
      case KEY_UP: return key::of(K::kUp);
      case KEY_DOWN: return key::of(K::kDown);
      case KEY_LEFT: return key::of(K::kLeft);
      case KEY_RIGHT: return key::of(K::kRight);
      case KEY_PPAGE: return key::of(K::kPgUp);
      case KEY_NPAGE: return key::of(K::kPgDown);
      case KEY_HOME: return key::of(K::kHome);
      case KEY_END: return key::of(K::kEnd);
      case KEY_BTAB: return key::of(K::kShiftTab);
      case KEY_BACKSPACE: return key::of(K::kBackspace);
      case KEY_DC: return key::of(K::kDelete);
      case KEY_ENTER: return key::of(K::kEnter);
      default: return key::of(K::kOther);
    }
  }
  // These control characters are matched before the general control check below, which would turn
  // them into kOther. Ctrl-C arrives here as 3 because run puts the terminal in raw mode.
  switch (ch) {
    case 1: return key::of(K::kCtrlA);
    case 3: return key::of(K::kCtrlC);
    case 5: return key::of(K::kCtrlE);
    case 6: return key::of(K::kCtrlF);
    case 8:
    case 127: return key::of(K::kBackspace);
    case 9: return key::of(K::kTab);
    case 10:
    case 13: return key::of(K::kEnter);
    case 27: return key::of(K::kEsc);
    default: break;
  }
  // C1 controls, bidirectional controls and separators are no text of a
  // line: the field would hand them to the terminal as they are.
  if (ch < 32 || termclient::terminalControl(static_cast<char32_t>(ch))) return key::of(K::kOther);
  return key::rune(static_cast<char32_t>(ch));
}

// KEY_MAX is 0777 (511) and the marks are 513 and 514, so a mark cannot be mistaken for a key that
// ncurses reports itself.
static_assert(kPasteBeginCode > KEY_MAX && kPasteEndCode > KEY_MAX);

constexpr const char* kPasteOn = "\x1b[?2004h";
constexpr const char* kPasteOff = "\x1b[?2004l";

// Leaves the alternate screen, and the bracketed paste it turned on, on
// every way out of run.
struct screenGuard {
  SCREEN* scr = nullptr;
  ~screenGuard() {
    // A null scr means newterm failed, so there is no screen to leave. Otherwise endwin must come
    // before delscreen, which frees the screen it works on.
    if (scr == nullptr) return;
    endwin();
    delscreen(scr);
    (void)termclient::writeOut(kPasteOff);
  }
};

// Draws from the current cursor position, so the caller moves first. The style's value is the
// index into attrs, and the reset at the end keeps the last span's look off later output.
void drawSpans(const line& l, const attr_t (&attrs)[kStyleCount]) {
  for (const span& s : l) {
    attrset(attrs[static_cast<size_t>(s.st)]);
    const std::wstring w = wide(s.text);
    addnwstr(w.c_str(), static_cast<int>(w.size()));
  }
  attrset(A_NORMAL);
}

// Covers every row of the terminal: block lines past LINES are not drawn, and rows past the block
// have used at 0 and are cleared whole. Nothing reaches the terminal before refresh.
void paint(const block& screen, const attr_t (&attrs)[kStyleCount]) {
  const int rows = LINES;
  for (int y = 0; y < rows; ++y) {
    move(y, 0);
    int used = 0;
    if (y < static_cast<int>(screen.size())) {
      const line& l = screen[static_cast<size_t>(y)];
      drawSpans(l, attrs);
      used = displayWidth(l);
    }
    // Clearing after a full line would wipe its last cell.
    if (used < COLS) {
      move(y, used);
      clrtoeol();
    }
  }
  refresh();
}

}  // namespace

std::optional<key> keyDecoder::feed(int r, uint32_t ch) {
  if (r == KEY_CODE_YES && static_cast<int>(ch) == kPasteBeginCode) {
    pasting_ = true;
    // A CR left from an earlier paste must not swallow an LF that opens this one.
    afterCR_ = false;
    return std::nullopt;
  }
  if (r == KEY_CODE_YES && static_cast<int>(ch) == kPasteEndCode) {
    // The paste may itself hold the end mark: what follows it without a
    // pause was pasted too, never typed, so it stays text.
    pasting_ = false;
    // Stays set until quiet() is called. afterCR_ is kept as well, so a CR, an end mark and an LF
    // still make one space.
    afterEnd_ = true;
    return std::nullopt;
  }
  if (!pasting_ && !afterEnd_) return keyOf(r, static_cast<wint_t>(ch));
  // Inside a paste: a key code (a sequence the terminal passed through)
  // is no text, and is dropped like the other controls.
  const bool cr = r != KEY_CODE_YES && ch == 13;
  const bool lf = r != KEY_CODE_YES && ch == 10;
  if (r == KEY_CODE_YES) {
  } else if (lf && afterCR_) {
    // The LF of a CR LF: its space is there already.
  } else if (cr || lf || ch == 9) {
    text_ += ' ';
  } else if (!termclient::terminalControl(static_cast<char32_t>(ch))) {
    AppendRune(&text_, static_cast<char32_t>(ch));
  }
  // Any read but a CR clears the flag, so CR LF LF gives two spaces: one for the CR, none for the
  // first LF, one for the second.
  afterCR_ = cr;
  return std::nullopt;
}

// Empties the text but leaves the paste state alone, so a CR ending one batch and an LF opening
// the next still give a single space.
std::optional<key> keyDecoder::flush() {
  if (text_.empty()) return std::nullopt;
  return key::paste(std::exchange(text_, std::string()));
}

// With 8 colours grey becomes black on a light background and white on a dark one. With no palette
// all three colours are -1, and bold, italic and reverse alone tell the styles apart.
look lookOf(style st, palette p, bool light) {
  const int grey = colourOf(kGrey, light ? COLOR_BLACK : COLOR_WHITE, p, light);
  const int blue = colourOf(kBlue, COLOR_BLUE, p, light);
  const int violet = colourOf(kViolet, COLOR_MAGENTA, p, light);
  switch (st) {
    case style::kNone: return {};
    case style::kBorder:
    case style::kDim:
    case style::kStatus: return {grey, false, false, false};
    case style::kFocusBorder: return {blue, false, false, false};
    case style::kTitle: return {-1, true, false, false};
    case style::kEvent: return {violet, false, true, false};
    case style::kAuthor:
    case style::kCursor:
    case style::kUnread: return {blue, true, false, false};
    case style::kInputCursor: return {-1, false, false, true};
  }
  return {};
}

// Only the last field counts: "0;default;15" is light and "15;0" dark. Index 8 counts as dark
// although its neighbours are light. A last field that is empty or has trailing characters, as in
// "0;15x", also answers dark.
bool lightBackground(const char* colorfgbg) {
  if (colorfgbg == nullptr) return false;
  const char* last = std::strrchr(colorfgbg, ';');
  if (last == nullptr) return false;
  char* end = nullptr;
  const long bg = std::strtol(last + 1, &end, 10);
  if (end == last + 1 || *end != '\0') return false;
  return bg == 7 || (bg >= 9 && bg <= 15);
}

palette paletteFor(int colors) {
  if (colors >= 256) return palette::k256;
  if (colors >= 8) return palette::k8;
  return palette::kNone;
}

// Tasks hold this and may still call post, so they are waited for before the descriptor closes.
// Leaving the wait to the member's own destructor would be too late: mu_ and inbox_ are declared
// after tasks_ and destroyed before it.
program::~program() {
  tasks_.Close();
  tasks_.Wait();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The eventfd adds up writes, so several wakes may be seen as one; that is why drainInbox empties
// the whole queue. Before run has opened the descriptor this does nothing.
void program::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Each forwarded event takes a number: with sent_ at 4 this one is 5, and the wait ends once done_
// reaches 5. That holds because the inbox is first in, first out. Calling it on the loop's own
// thread would wait forever, as that thread advances done_.
bool program::send(msg m) {
  std::unique_lock lk(mu_);
  if (ended_) return false;
  inbox_.emplace_back(std::move(m), true);
  const uint64_t mine = ++sent_;
  wake();
  taken_.wait(lk, [&] { return ended_ || done_ >= mine; });
  return done_ >= mine;
}

void program::post(msg m) {
  std::lock_guard lk(mu_);
  if (ended_) return;
  // The false keeps this event out of done_, which would otherwise release a sender too early.
  inbox_.emplace_back(std::move(m), false);
  wake();
}

void program::stop(int sig) {
  // Stored before the wake, so the loop finds the signal when it tests its condition again.
  signal_.store(sig);
  wake();
}

const Error ErrTooManyRequests = Error::New("слишком много запросов к узлу в полёте");

std::vector<msg> program::postedForTest() {
  std::lock_guard lk(mu_);
  std::vector<msg> out;
  for (auto& [m, fwd] : inbox_) out.push_back(m);
  return out;
}

void program::start(commands cmds) {
  for (command& c : cmds) {
    // A command over the limit is not run; its error result goes through the inbox like any other.
    // Other threads can only lower the count between this test and Go, since the loop's thread is
    // the one that starts tasks.
    if (tasks_.Running() >= kMaxCommandTasks) {
      post(cmdResultMsg{"", json::Value(), ErrTooManyRequests});
      continue;
    }
    tasks_.Go([this, c = std::move(c)] {
      if (auto m = c()) post(std::move(*m));
    });
  }
}

void program::drainInbox() {
  for (;;) {
    msg m;
    bool forwarded;
    {
      std::lock_guard lk(mu_);
      if (inbox_.empty()) return;
      m = std::move(inbox_.front().first);
      forwarded = inbox_.front().second;
      inbox_.pop_front();
    }
    // Runs with mu_ released: start may call post, which takes the same mutex and would deadlock.
    start(model_.Update(m));
    // Counted after Update, so send returns true only once the model has applied the event.
    if (forwarded) {
      std::lock_guard lk(mu_);
      ++done_;
      taken_.notify_all();
    }
    // Events still queued stay unapplied; run's finish then releases their senders with false.
    if (model_.quitting) return;
  }
}

Error program::run() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return Errorf("eventfd: %s", std::strerror(errno));
  // Run on the ways out below so that a sender blocked in send wakes instead of waiting for a loop
  // that is gone.
  auto finish = [this] {
    std::lock_guard lk(mu_);
    ended_ = true;
    taken_.notify_all();
  };
  screenGuard guard;
  guard.scr = newterm(nullptr, stdout, stdin);
  if (guard.scr == nullptr) {
    finish();
    const char* term = std::getenv("TERM");
    return Errorf("терминал %s не открылся", term != nullptr ? term : "(TERM не задан)");
  }
  set_term(guard.scr);
  raw();
  noecho();
  // Keeps Enter as CR (13) instead of a newline, so the decoder can tell CR LF from a lone LF.
  nonl();
  keypad(stdscr, TRUE);
  // Makes wget_wch answer ERR when no input is left, which ends the read loop; a blocking read
  // would keep wakes and blinks waiting.
  nodelay(stdscr, TRUE);
  set_escdelay(kEscDelayMillis);
  curs_set(0);
  define_key("\x1b[200~", kPasteBeginCode);
  define_key("\x1b[201~", kPasteEndCode);
  // Straight to the terminal: ncurses knows no such mode, and stdio's
  // buffer (putp's) would hold it until the program ends. A terminal that
  // does not know it pastes as typed keys.
  (void)termclient::writeOut(kPasteOn);

  attr_t attrs[kStyleCount] = {};
  palette pal = palette::kNone;
  if (has_colors() && start_color() == OK) {
    // Lets init_pair take -1 below as the terminal's own background.
    use_default_colors();
    pal = paletteFor(COLORS);
  }
  const bool light = lightBackground(std::getenv("COLORFGBG"));
  for (size_t i = 0; i < kStyleCount; ++i) {
    const look l = lookOf(static_cast<style>(i), pal, light);
    attr_t a = A_NORMAL;
    if (l.fg >= 0) {
      // Pair 0 is reserved for the default colours, hence i + 1: kBorder, with value 1, uses pair
      // 2.
      init_pair(static_cast<short>(i + 1), static_cast<short>(l.fg), -1);
      a |= COLOR_PAIR(static_cast<int>(i + 1));
    }
    if (l.bold) a |= A_BOLD;
    if (l.italic) a |= A_ITALIC;
    if (l.reverse) a |= A_REVERSE;
    attrs[i] = a;
  }

  // Resizes arrive as KEY_RESIZE; the signal must interrupt the wait, so
  // it is let through only while the loop waits (it is blocked elsewhere).
  sigset_t waitMask;
  pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
  sigdelset(&waitMask, SIGWINCH);

  // The model learns the size before Init and the first View.
  start(model_.Update(sizeMsg{COLS, LINES}));
  start(model_.Init());
  paint(model_.View(), attrs);
  using clock = std::chrono::steady_clock;
  auto nextBlink = clock::now() + std::chrono::milliseconds(kBlinkMillis);
  keyDecoder keys;
  constexpr auto kPasteQuiet = std::chrono::milliseconds(termclient::kPasteQuietMillis);
  auto lastInput = clock::now();
  Error failed;
  while (!model_.quitting && signal_.load() == 0) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // After a paste's end mark the loop also wakes when the input has
    // been quiet long enough for keys to be keys again.
    auto wakeAt = nextBlink;
    if (keys.settling()) wakeAt = std::min(wakeAt, lastInput + kPasteQuiet);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - clock::now());
    // A deadline already past gives a negative rest, raised to 0 so that ppoll returns at once. A
    // rest of 530 ms becomes 0 s and 530000000 ns.
    const long ms = std::max<long>(left.count(), 0);
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    // Swaps the signal mask and waits in one step, so a resize arriving just before the wait still
    // interrupts it.
    const int n = ::ppoll(fds, 2, &ts, &waitMask);
    if (n < 0 && errno != EINTR) {
      failed = Errorf("ожидание ввода: %s", std::strerror(errno));
      break;
    }
    bool changed = false;
    const bool input = n > 0 && (fds[0].revents & POLLIN) != 0;
    if (input) {
      // Input that is ready wins over elapsed time: if the loop comes round late, characters
      // already waiting still count as part of the paste.
      lastInput = clock::now();
    } else if (keys.settling() && clock::now() - lastInput >= kPasteQuiet) {
      keys.quiet();
    }
    // An interrupted wait reads too, because ncurses reports a resize through wget_wch and not as
    // input on the descriptor.
    if (n < 0 || input) {
      wint_t ch = 0;
      int r;
      while (!model_.quitting && (r = wget_wch(stdscr, &ch)) != ERR) {
        // Handled ahead of the decoder, which would drop it as a key code during a paste.
        if (r == KEY_CODE_YES && ch == KEY_RESIZE) {
          start(model_.Update(sizeMsg{COLS, LINES}));
        } else if (auto k = keys.feed(r, ch)) {
          start(model_.Update(*k));
        }
        changed = true;
      }
      // After all ready input is read, so the text gathered from it reaches the model as one paste
      // key.
      if (auto k = keys.flush(); k && !model_.quitting) start(model_.Update(*k));
    }
    // Tested after the reads, so input that came before the hangup is still applied.
    if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      failed = Error::New("терминал закрыт");
      break;
    }
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      // The counter is reset before the inbox is drained: an event queued meanwhile makes the
      // descriptor readable again. In the other order its wake could be erased and the event left
      // waiting.
      uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
      drainInbox();
      changed = true;
    }
    bool blinked = false;
    if (clock::now() >= nextBlink) {
      start(model_.Update(blinkMsg{}));
      // Counted from now and not from the missed deadline, so a delayed loop blinks once instead
      // of catching up in a burst.
      nextBlink = clock::now() + std::chrono::milliseconds(kBlinkMillis);
      blinked = true;
    }
    if (changed) {
      paint(model_.View(), attrs);
    } else if (blinked) {
      // A blink changes the cursor's cell alone: the rest of the screen is
      // not built again.
      if (auto spot = model_.inputSpot()) {
        move(spot->row, spot->col);
        drawSpans(spot->text, attrs);
        refresh();
      }
    }
  }
  // Senders are released before the guard restores the terminal on return. The error is empty when
  // the model quit or a signal ended the loop; signalled() tells the two apart.
  finish();
  return failed;
}

}  // namespace vox::chat
