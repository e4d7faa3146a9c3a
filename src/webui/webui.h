// The one HTTP handler of the node's listen address besides the facade's
// WebSocket upgrades: the byte endpoints, the generated "/config.js" and an
// optional page directory served as a single-page application.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "rerave/http_handler.h"

namespace vox::webui {

// A read-only directory tree that finds only clean, relative,
// slash-separated names: no empty, "." or ".." element, no leading slash.
class pageTree {
 public:
  explicit pageTree(std::string root) : root_(std::move(root)) {}
  // The full path of a clean name that exists, else nothing.
  std::optional<std::string> locate(std::string_view name) const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

struct Options {
  // The facade: a plain request to "/rerave" (an upgrade never gets here).
  rerave::httpHandler Facade;
  rerave::httpHandler Files;
  rerave::httpHandler Uploads;
  std::shared_ptr<const pageTree> Assets;
  std::string Relay;
  std::string PoolSlug;
  std::string PoolKey;
};

Result<rerave::httpHandler> Handler(Options opts);

// The body of "/config.js" for a facade URL; empty on a failure to encode,
// with the error message.
Result<std::string> configScript(const Options& opts, const std::string& facadeURL);

}  // namespace vox::webui
