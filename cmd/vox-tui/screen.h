// What vox-tui prints of the open chat: the whole screen in the full mode,
// and in the plain mode each timeline line once, as it first looked.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace vox::tui {

// The timeline lines of the state's messages not printed before; their
// keys ("id", else "строка:" and the line) join shown, which is never
// pruned.
std::vector<std::string> newTimelineLines(const json::Value* timeline, std::set<std::string>* shown);

// The full redraw: clear, home, the header, the call line when not empty,
// every timeline line and the prompt with the line being typed, without a
// line end. Texts from the node are made terminal-safe; the clear and home
// sequences are the program's own.
std::string fullScreen(const std::string& chat, const std::string& callLine,
                       const json::Value& timeline, const std::string& editorText);

}  // namespace vox::tui
