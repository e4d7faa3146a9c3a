// What vox-tui prints of the open chat: the whole screen in the full mode,
// and in the plain mode each timeline line once, as it first looked.
#pragma once

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace vox::tui {

// Keys of the timeline lines printed in the plain mode. A chat member can
// send without end, so the set is bounded: past the limit the oldest key
// goes. A timeline push holds at most 100 messages, so a key that old never
// comes back in one.
inline constexpr size_t kShownLimit = 65536;
class shownLines {
 public:
  explicit shownLines(size_t limit = kShownLimit) : limit_(limit) {}
  // True when the key is new.
  bool add(std::string key);
  size_t size() const { return keys_.size(); }

 private:
  size_t limit_;
  std::set<std::string> keys_;
  std::deque<std::set<std::string>::const_iterator> order_;
};

// The timeline lines of the state's messages not printed before; their
// keys ("id", else "строка:" and the line) join shown.
std::vector<std::string> newTimelineLines(const json::Value* timeline, shownLines* shown);

// The full redraw: clear, home, the header, the call line when not empty,
// every timeline line and the prompt with the line being typed, without a
// line end. Texts from the node are made terminal-safe; the clear and home
// sequences are the program's own.
std::string fullScreen(const std::string& chat, const std::string& callLine,
                       const json::Value& timeline, const std::string& editorText);

}  // namespace vox::tui
