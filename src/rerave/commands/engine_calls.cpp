/*
 * Forwards profile, invite and search requests to the engine, one engine call per method, and
 * hands the engine's error back unchanged. Only the search does work of its own: it copies the
 * query into the engine's type and moves the engine's result into the facade's type. Nothing is
 * kept between calls; the caller supplies the node each time.
 */
#include "rerave/commands/engine_calls.h"

#include "engine/account/account_state.h"
#include "engine/chats/invites.h"
#include "engine/profile/own_profile.h"
#include "engine/search/message_search.h"

namespace vox::rerave {

Error nodeCalls::setName(engine::Node& node, const std::string& name) {
  return engine::SetName(node, name);
}

Error nodeCalls::setLanguage(engine::Node& node, const std::string& tag) {
  return engine::SetLanguage(node, tag);
}

Error nodeCalls::setAvatarImage(engine::Node& node, const std::string& image) {
  return node.account().image().SetAvatarImage(image);
}

Result<invite::Description> nodeCalls::describeInvite(engine::Node& node, std::string_view link,
                                                      std::string_view password,
                                                      std::string_view asDID) {
  return engine::DescribeInvite(node, std::string(link), std::string(password),
                                std::string(asDID));
}

Result<SearchResult> nodeCalls::searchMessages(const Context& ctx, engine::Node& node,
                                               const SearchQuery& q) {
  // Copied field by field, so a field added to SearchQuery reaches the engine only once a line for
  // it is added here.
  engine::SearchQuery eq;
  eq.Text = q.Text;
  eq.Chat = q.Chat;
  eq.Chats = q.Chats;
  eq.Sort = q.Sort;
  eq.Limit = q.Limit;
  eq.Offset = q.Offset;
  eq.PrefixLast = q.PrefixLast;
  VOX_ASSIGN_OR_RETURN(engine::SearchResult found, node.SearchMessagesContext(ctx, eq));
  SearchResult out;
  out.Total = found.Total;
  out.Truncated = found.Truncated;
  out.PerChat = std::move(found.PerChat);
  out.Hits.reserve(found.Hits.size());
  // The loop takes non-const references so that the strings can be moved out. found is a local
  // that is not read again, and the hits keep their order.
  for (engine::SearchHit& h : found.Hits) {
    out.Hits.push_back(SearchHit{.Chat = std::move(h.Chat),
                                 .ChatTitle = std::move(h.ChatTitle),
                                 .Message = std::move(h.Message),
                                 .AuthorID = std::move(h.AuthorID),
                                 .AuthorName = std::move(h.AuthorName),
                                 .TS = h.TS,
                                 .Snippet = std::move(h.Snippet)});
  }
  return out;
}

}  // namespace vox::rerave
