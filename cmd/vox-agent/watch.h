// "watch": follows the timelines of chats and prints each new row once, as
// a short human line or a JSON object, reconnecting with a growing wait and
// queueing read marks for what it showed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentclient/link.h"
#include "base/error.h"
#include "base/json.h"
#include "termclient/names.h"
#include "termclient/terminal_safe.h"

namespace vox::agent {

using timePoint = std::chrono::system_clock::time_point;

// The line of one timeline row; empty when the row has none. For a
// terminal (the human feed) it is terminal-safe: names, the title and the
// marks on one line, and every line of the text after its first indented,
// so a member's line feed cannot start a line that passes for another
// member's; the JSON feed carries the line as the row has it.
// With names, an author whose name another member of the chat (or another
// author of the window) shows too gets the tail of its DID after the name
// ("Anna …a1b2c3d4 [Team]: hi"); the watch follows each chat's members for
// it.
// marked (a human feed on a terminal) prints "Name [Title]:" with the
// client's attribute and the tail faint, which no member text can carry
// and a terminal's reflow keeps (termclient/names.h).
std::string feedLine(const json::Value& row, const std::string& title,
                     const std::vector<json::Value>& push, timePoint now,
                     bool forTerminal = false, const termclient::nameBook* names = nullptr,
                     bool marked = false);
// "1023 B", "1.0 KB", "1.0 MB", "1.0 GB".
std::string sizeWords(int64_t n);
// Empty below a minute, then "%d min ago", "%.1f h ago", "%.1f d ago".
std::string ageWords(std::chrono::microseconds age);
// A peer's text made safe for a terminal (termclient/terminal_safe.h).
using termclient::terminalSafe;

// Ending a running watch from the signal thread: what the watch holds back
// is printed and remembered as seen before it ends.
class watchStop {
 public:
  // Asks the watch to end with the signal's status. False when no link is
  // open, so nothing is held and the process may end at once.
  bool stop(int sig);
  // 128 and the signal once stopped, else 0.
  int status() const;
  // The link the watch reads now (none between links).
  void attach(agentclient::client* link);

 private:
  mutable std::mutex mu_;
  int sig_ = 0;
  agentclient::client* link_ = nullptr;
};

struct watchDeps {
  std::function<Result<std::unique_ptr<agentclient::client>>()> open;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<timePoint()> now;
  std::function<void(const std::string&)> say;    // standard error
  std::function<void(const std::string&)> print;  // a human line on standard output
  // The width human lines are wrapped at, each further piece indented: a
  // terminal's own wrap starts the rest of a padded text at the first
  // column, where it could pass for another member's line. 0 (or none)
  // leaves lines whole, as for a pipe.
  std::function<int()> columns;
  // The human feed goes to a terminal: authors are marked (feedLine).
  bool styled = false;
  std::string seenPath;
  std::string queue;
  // Tests stop after this many connections; 0 runs until the process ends.
  int connections = 0;
  // How long a file announcement waits for the message that carries it
  // before it is shown as a line of its own. The message goes out after
  // the file's chunks are sealed and may reach a node behind them, seconds
  // later; an announcement no message follows (a log sent into a chat) is
  // rare, and only it waits this long.
  std::chrono::milliseconds announceHold = std::chrono::seconds(30);
  // Set by main for Ctrl-C; none in tests that do not stop.
  watchStop* stop = nullptr;
};

// File announcements held at once, over every watched chat. A member can
// send files without end; past this the oldest held one is shown at once.
inline constexpr size_t kMaxHeldAnnouncements = 256;

int runWatch(const watchDeps& deps, const std::vector<std::string>& words);

}  // namespace vox::agent
