/*
 * Answers a message search: takes the query from a frame, runs it on the engine under the run's
 * own context and turns the result into the JSON reply. The run is looked up on the connection
 * first, and once there is one, a reply goes out only after claim() succeeds, which keeps it to
 * one answer when a timeout competes.
 */
#include "rerave/commands/search_commands.h"

#include <algorithm>
#include <climits>

#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

// A whole-number argument in the range the search takes.
int intRangeArg(const json::Value& frame, std::string_view key) {
  // Clamps while still 64-bit, so a limit of 1e300 ends as INT_MAX instead of being cut to
  // unrelated low bits by the cast. Negative values pass through.
  return static_cast<int>(std::clamp<int64_t>(intArg(frame, key), INT_MIN, INT_MAX));
}

json::Value hitValue(const SearchHit& h) {
  json::Value v = json::Value::MakeObject();
  v.Set("chat", h.Chat);
  v.Set("message", h.Message);
  v.Set("ts", h.TS);
  v.Set("snippet", h.Snippet.Text);
  json::Value ranges = json::Value::MakeArray();
  for (const search::Range& r : h.Snippet.Ranges) {
    json::Value pair = json::Value::MakeArray();
    pair.Append(static_cast<int64_t>(r.Start));
    // End is exclusive: {4, 7} goes out as [4, 3].
    pair.Append(static_cast<int64_t>(r.End) - static_cast<int64_t>(r.Start));
    ranges.Append(std::move(pair));
  }
  v.Set("hits", std::move(ranges));
  if (!h.ChatTitle.empty()) v.Set("chatName", h.ChatTitle);
  // The ID decides whether there is an author at all; a name without an ID is dropped.
  if (!h.AuthorID.empty()) {
    json::Value author = json::Value::MakeObject();
    author.Set("id", h.AuthorID);
    if (!h.AuthorName.empty()) author.Set("name", h.AuthorName);
    v.Set("author", std::move(author));
  }
  if (h.Snippet.ClippedStart) v.Set("clippedStart", true);
  if (h.Snippet.ClippedEnd) v.Set("clippedEnd", true);
  return v;
}

}  // namespace

json::Value searchValue(const SearchResult& r) {
  json::Value hits = json::Value::MakeArray();
  for (const SearchHit& h : r.Hits) hits.Append(hitValue(h));
  json::Value perChat = json::Value::MakeObject();
  for (const auto& [chat, n] : r.PerChat) perChat.Set(chat, n);
  json::Value v = json::Value::MakeObject();
  v.Set("hits", std::move(hits));
  v.Set("total", r.Total);
  v.Set("truncated", r.Truncated);
  v.Set("perChat", std::move(perChat));
  return v;
}

void answerSearch(connState& conn, searchRun& run, int64_t tag, const Result<SearchResult>& r) {
  if (!run.claim()) return;
  // Success is tested before the cancel cause, so a result that was finished when a newer query
  // cancelled the run is still sent.
  if (r.ok()) return conn.ok(tag, searchValue(*r));
  const bool superseded = Is(run.ctx.Cause(), errSearchSuperseded);
  conn.err(tag, "internal", superseded ? errSearchSuperseded.text() : r.error().text());
}

void searchMessages(const commandCall& c) {
  const json::Value* id = c.frame.Find(kSearchRunKey);
  std::shared_ptr<searchRun> run = id != nullptr ? c.conn.searchOf(truncInt64(id)) : nullptr;
  // A run leaves the connection when its guard returns; gone before its task
  // looked, it was answered by the guard's "timeout".
  if (id != nullptr && !run) return;
  std::string sort = strArg(c.frame, "sort");
  if (sort.empty()) sort = "date";
  if (sort != "date" && sort != "relevance") {
    // A bad sort is refused even without a run, ahead of the "internal" reply below.
    if (run && !run->claim()) return;
    return c.conn.err(c.tag, "bad_request", "sort: date или relevance");
  }
  if (!run) return c.conn.err(c.tag, "internal", "поиск пришёл мимо разбора кадров");
  const SearchQuery q{.Text = strArg(c.frame, "query"),
                      .Chat = strArg(c.frame, "chat"),
                      .Chats = strListField(c.frame, "chats"),
                      .Sort = sort,
                      .Limit = intRangeArg(c.frame, "limit"),
                      .Offset = intRangeArg(c.frame, "offset"),
                      .PrefixLast = flagArg(c.frame, "prefixLast")};
  // Holding run as a shared_ptr keeps its context alive through this call, even if the connection
  // drops the run meanwhile.
  auto result = c.conn.server().engineCalls().searchMessages(run->ctx, *c.node, q);
  answerSearch(c.conn, *run, c.tag, result);
}

}  // namespace vox::rerave
