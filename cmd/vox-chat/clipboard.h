// The system clipboard on Linux: wl-copy under Wayland, else xclip under
// X, else an OSC 52 sequence to the terminal (tmux with set-clipboard on
// takes it into its paste buffer). The first two report their failures;
// OSC 52 cannot know whether the terminal took the text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "model.h"

namespace vox::chat {

class systemClipboard final : public clipboardWriter {
 public:
  // Where the OSC 52 sequence goes: the terminal.
  using terminalWriter = std::function<Error(std::string_view)>;
  explicit systemClipboard(terminalWriter term) : term_(std::move(term)) {}
  Error write(std::string_view text) override;

 private:
  terminalWriter term_;
};

// The OSC 52 sequence that puts text on the clipboard.
std::string osc52(std::string_view text);
// The program's path when it is on PATH; empty otherwise.
std::string onPath(std::string_view program);

}  // namespace vox::chat
