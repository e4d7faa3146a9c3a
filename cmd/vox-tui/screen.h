// What vox-tui prints of the open chat. Both modes print lines and never
// clear the screen, so what commands printed stays: the plain mode each
// timeline line once, as it first looked; the full mode the chat's header
// once, the call line when it changes, each new row, and a short line when
// a row it printed is edited or deleted. The console keeps the prompt on
// the last line while the reader prints above it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vox::tui {

// Prints one message whole (one write, so the reader's lines never cut
// into it); the text carries its own line ends.
using printer = std::function<void(std::string_view)>;

// Keys of the timeline rows printed, each with a digest of how it looked.
// A chat member can send without end, so the table is bounded: past the
// limit the oldest key goes. A timeline push holds at most 100 messages,
// so a key that old never comes back in one.
inline constexpr size_t kShownLimit = 65536;
class shownLines {
 public:
  enum class seen { kNew, kSame, kChanged };
  explicit shownLines(size_t limit = kShownLimit) : limit_(limit) {}
  // True when the key is new.
  bool add(std::string key) { return note(std::move(key), 0) == seen::kNew; }
  // Whether the key is new, or how its digest compares with the one
  // noted before; the digest given is kept.
  seen note(std::string key, uint64_t digest);
  size_t size() const { return keys_.size(); }

 private:
  size_t limit_;
  std::map<std::string, uint64_t> keys_;
  std::deque<std::map<std::string, uint64_t>::iterator> order_;
};

// A row's key: its "id" (long ones by their digest), else "строка:" and
// the digest of its line.
std::string rowKey(const json::Value& message, std::string_view line);

// The timeline lines of the state's messages not printed before; their
// keys join shown. The plain mode's output. An author whose name another
// member (of the members state, or of the rows) shows too gets the tail of
// its DID beside the name.
std::vector<std::string> newTimelineLines(const json::Value* timeline, shownLines* shown,
                                          const json::Value* members = nullptr);

// What the full mode has printed of the open chat.
class chatLog {
 public:
  // The lines to print for this state of the chat: "=== чат %s · %s ==="
  // with its title and id (the id alone when it has no title) when the
  // chat is another than before or its title became known or changed; the
  // call line when it changed and is not empty; the rows not printed yet;
  // "  (изменено) " and the row when a printed row's line changed (a
  // status alone is no change); and "  (удалено) " with the author when it
  // was deleted. Each line ends with a line end; texts from the node are
  // terminal-safe. Names shown by two members carry their DID tails;
  // marked prints the header and the authors with the client's attribute
  // (names.h).
  std::string update(const std::string& chat, const std::string& title,
                     const std::string& callLine, const json::Value& timeline,
                     const json::Value* members = nullptr, bool marked = false);

 private:
  std::string chat_;
  std::string title_;  // as the header last named it
  bool opened_ = false;
  std::string callLine_;
  shownLines rows_;
};

// The terminal's width in columns now; 0 when unknown (not a terminal).
using widthFn = std::function<int()>;

// Standard output shared by the line loop and the reader: one lock over
// every write, and a record of the prompt line (the prompt and what the
// editor echoed after it), so that lines from the reader go above the
// prompt and the prompt comes back as it stood. What it prints is wrapped
// at the terminal's width with every further piece of a line indented
// (termclient::wrapToWidth), so the terminal never wraps a member's line
// into one that starts like another's. Once closed nothing is written, so
// nothing lands on the shell's screen after the terminal is restored.
class console {
 public:
  // marked (a terminal): a message's first word is the client's own and
  // carries its mark, as the rows' heads do.
  console(printer out, bool prompt, widthFn width = {}, bool marked = false)
      : out_(std::move(out)), prompt_(prompt), width_(std::move(width)), marked_(marked) {}
  // A message of a command or of the link, whole, made terminal-safe.
  void print(std::string_view s);
  // The editor's echo: typed text, "\b \b" per erased character, "\r\n"
  // at the line's end. Nothing in the plain mode.
  void echo(std::string_view s);
  // "> " on a line of its own; nothing in the plain mode.
  void showPrompt();
  // Lines from the reader, above the prompt when it is showing.
  void above(std::string_view lines);
  // The prompt line drawn again as it stood (after the job was continued).
  void restorePrompt();
  void close();

 private:
  int widthNow() const { return width_ ? width_() : 0; }

  std::mutex mu_;
  printer out_;
  const bool prompt_;
  const widthFn width_;
  const bool marked_;
  bool closed_ = false;
  bool showing_ = false;  // the prompt is the screen's last line
  std::string typed_;     // echoed after it
};

}  // namespace vox::tui
