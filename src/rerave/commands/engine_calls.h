// The engine calls of the profile setters (name, language, image), the invite description and the
// message search. Each default is the engine's own call. Tests give fakes.
//
// Any thread; the calls take no lock of the facade.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/node.h"
#include "invite/link.h"
#include "search/match.h"

namespace vox::rerave {

// What "search.messages" asks of the node's message search.
struct SearchQuery {
  std::string Text;
  std::string Chat;                // one chat; Chats is ignored when set
  std::vector<std::string> Chats;  // else these chats (none: every chat)
  std::string Sort;                // "date" or "relevance"
  int Limit = 0;
  int Offset = 0;
  bool PrefixLast = false;
};

struct SearchHit {
  std::string Chat;
  std::string ChatTitle;
  std::string Message;
  std::string AuthorID;
  std::string AuthorName;
  int64_t TS = 0;  // Unix µs
  search::Snippet Snippet;
};

struct SearchResult {
  std::vector<SearchHit> Hits;  // one page, in the node's order
  int Total = 0;
  bool Truncated = false;
  std::map<std::string, int> PerChat;
};

class nodeCalls {
 public:
  virtual ~nodeCalls() = default;

  // The running identity's name: set, then announced in the node's chats.
  // A failure of the announcements leaves the name set. No call here may
  // persist the identity: the caller holds the identity lock.
  virtual Error setName(engine::Node& node, const std::string& name);
  virtual Error setLanguage(engine::Node& node, const std::string& tag);
  // An empty image removes it.
  virtual Error setAvatarImage(engine::Node& node, const std::string& image);
  // The link as the DID asDID sees it, or the node's own DID when empty.
  virtual Result<invite::Description> describeInvite(engine::Node& node, std::string_view link,
                                                     std::string_view password,
                                                     std::string_view asDID);
  // Stops with a failure once ctx ends.
  virtual Result<SearchResult> searchMessages(const Context& ctx, engine::Node& node,
                                              const SearchQuery& q);
};

}  // namespace vox::rerave
