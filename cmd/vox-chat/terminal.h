// vox-chat's terminal: ncursesw on the alternate screen, owned by one
// thread. The loop waits on standard input and on a wake descriptor that
// other tasks (the link's forwarder, command tasks, the signal thread) use
// to hand in events; it applies keys, sizes and events to the model, starts
// the commands the model answers in a task group, and paints the model's
// screen after every change (ncurses sends only what changed).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model.h"

namespace vox::chat {

// How the styles look on a terminal: a colour index (-1 the terminal's
// own) and attributes.
enum class palette { kNone, k8, k256 };
struct look {
  int fg = -1;
  bool bold = false, italic = false, reverse = false;
  bool operator==(const look&) const = default;
};
look lookOf(style st, palette p, bool light);
// Whether the terminal's background is light, from COLORFGBG ("fg;bg" or
// "fg;x;bg"); dark when unset or unreadable.
bool lightBackground(const char* colorfgbg);
palette paletteFor(int colors);

// Command tasks (requests and watches) in flight at once. A node that
// pushes timeline states faster than it answers read marks would otherwise
// start a thread per state; a command over the limit fails at once and the
// status line says so.
inline constexpr size_t kMaxCommandTasks = 64;
extern const Error ErrTooManyRequests;  // "слишком много запросов к узлу в полёте"

// Key codes ncurses is taught for the bracketed paste's marks (ESC [200~
// and ESC [201~); above every code of its own.
inline constexpr int kPasteBeginCode = 01000 + 1;
inline constexpr int kPasteEndCode = 01000 + 2;

// Keys from ncurses' wide reads (the return code, OK or KEY_CODE_YES, and
// the character or key code). Between the paste marks every character is
// text: tabs and line ends become spaces (a CR LF one space), other control
// characters are dropped, and the text comes out as one paste key, never as
// Tab, Enter or a letter a pane would take for a key. A paste that holds
// the end mark itself cannot end early: whatever comes after an end mark,
// until the input has been quiet for termclient::kPasteQuietMillis, is
// text of the paste as well (a long paste arrives over many reads).
class keyDecoder {
 public:
  // The key a read makes; none for a mark or a character of a paste.
  std::optional<key> feed(int r, uint32_t ch);
  // What a paste gathered so far, at the end of what the terminal had
  // ready (one read); a paste not ended goes on.
  std::optional<key> flush();
  bool pasting() const { return pasting_; }
  // An end mark came and the input has not been quiet since.
  bool settling() const { return afterEnd_ && !pasting_; }
  // The input was quiet long enough after an end mark: keys are keys.
  void quiet() {
    afterEnd_ = false;
    afterCR_ = false;
  }

 private:
  bool pasting_ = false;
  bool afterEnd_ = false;  // an end mark came, and no quiet since
  bool afterCR_ = false;
  std::string text_;
};

// How often the input field's cursor blinks.
inline constexpr int kBlinkMillis = 530;
// How long a lone Esc waits for the rest of a key sequence.
inline constexpr int kEscDelayMillis = 25;

class program {
 public:
  explicit program(model& m) : model_(m) {}
  ~program();

  // Enters the alternate screen, runs until the model quits, leaves it.
  // A signal that asked the program to end comes back in signalled().
  Error run();
  int signalled() const { return signal_.load(); }

  // From the forwarder: hands the event in and waits until the loop took
  // it or ended; false when it had ended.
  bool send(msg m);
  // From command tasks: queues the event without waiting.
  void post(msg m);
  // From a signal thread: ends the loop.
  void stop(int sig);

  // Test seams: start commands as the loop does, and what they posted.
  void startForTest(commands cmds) { start(std::move(cmds)); }
  size_t runningForTest() const { return tasks_.Running(); }
  std::vector<msg> postedForTest();

 private:
  void wake();
  void start(commands cmds);
  // Applies every event handed in so far.
  void drainInbox();

  model& model_;
  TaskGroup tasks_;
  int wakeFd_ = -1;
  std::atomic<int> signal_{0};

  std::mutex mu_;
  std::condition_variable taken_;
  std::deque<std::pair<msg, bool>> inbox_;  // the event, whether forwarded
  uint64_t sent_ = 0, done_ = 0;  // forwarded events handed in and taken
  bool ended_ = false;
};

}  // namespace vox::chat
