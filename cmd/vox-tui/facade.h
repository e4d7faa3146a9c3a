// What vox-tui's commands need of the link to the node: one command with
// its answer, a watch, the newest state of a watched view, and the open
// chat. The client implements it; the commands' tests fake it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vox::tui {

class facade {
 public:
  virtual ~facade() = default;
  // Sends {"do": command, "tag", "origin": "user", …fields}; the result
  // object (null when the answer has none), or the refusal as "code:
  // message", or the time limit.
  virtual Result<json::Value> Do(std::string_view command, json::Value fields) = 0;
  // Watches a view under a new tag, which becomes the view's newest.
  virtual void Watch(std::string_view view, json::Value fields) = 0;
  // The state of the view's newest watch, when an object arrived for it.
  virtual std::optional<json::Value> StateOf(std::string_view view) = 0;
  // StateOf, polled until it gives a state or a few seconds passed.
  virtual std::optional<json::Value> AwaitView(std::string_view view) = 0;
  // Makes the chat the open one and watches its timeline, members and call.
  virtual void OpenChatID(const std::string& id) = 0;
  virtual std::string OpenChat() = 0;
  virtual void SetSelf(const json::Value& self) = 0;
};

// Prints one message whole (one write, so the reader's redraw never cuts
// into it); the text carries its own line ends.
using printer = std::function<void(std::string_view)>;

}  // namespace vox::tui
