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
#include "screen.h"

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
  // Watches the chat's timeline, members and call and makes it the open
  // one; when the node refuses the timeline's watch, the error, and the
  // chat open before stays open.
  virtual Error OpenChatID(const std::string& id) = 0;
  virtual std::string OpenChat() = 0;
  virtual void SetSelf(const json::Value& self) = 0;
};

}  // namespace vox::tui
