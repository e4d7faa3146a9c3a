// Message search over one chat, a list of chats or every chat the node is a
// member of. Each chat offers candidate items from its term index when the
// index can answer, and otherwise from its whole log; every candidate is
// checked against the query with the text rules of search, the hits are
// ranked and one page of them is returned with snippets, the total and the
// count per chat. A search only reads, takes no lock of its own and never
// the chat pipeline lock; several may run at once.
//
// The search reaches the node through messageSearchHost: participation,
// titles, the term index, and the timeline's item builders.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/search/search_index.h"
#include "search/match.h"
#include "search/query.h"
#include "storage/store.h"

namespace vox::engine {

// At most this many hits per search, and candidate units per chat.
inline constexpr int kSearchMaxHits = 2000;
inline constexpr int kSearchMaxCandidates = 2000;
// Candidates and log envelopes between two looks at the context.
inline constexpr int kSearchCancelEvery = 64;
inline constexpr int kSearchDefaultPage = 500;
inline constexpr int kSearchDefaultLimit = 30;

// "relevance" ranks by score; any other value by time.
using SearchSort = std::string;
inline constexpr std::string_view kSortRelevance = "relevance";

struct SearchQuery {
  std::string Text;
  std::string Chat;                // one chat; when set, Chats is ignored
  std::vector<std::string> Chats;  // else these chats; else every chat
  SearchSort Sort;
  int Limit = 0;   // below 1: 30
  int Offset = 0;  // below 1: 0
  bool PrefixLast = false;
};

struct SearchHit {
  std::string Chat;
  std::string ChatTitle;
  std::string Message;
  std::string AuthorID;
  std::string AuthorName;
  int64_t TS = 0;
  search::Snippet Snippet;  // only for hits of the returned page
  int Score = 0;            // 0 unless ranking by relevance
  std::string text;         // internal; empty in returned hits
};

struct SearchResult {
  std::vector<SearchHit> Hits;
  int Total = 0;
  bool Truncated = false;
  std::map<std::string, int> PerChat;
};

// A timeline item as search sees it.
struct searchCandidate {
  std::string ID;
  std::string AuthorID;
  std::string AuthorName;
  int64_t TS = 0;
  std::string Text;  // searchText; empty when the item has nothing to search
};

// The fold of a chat's log into timeline items: envelopes are added newest
// first; finish answers the items in timeline order.
class searchFold {
 public:
  virtual ~searchFold() = default;
  virtual void add(const storage::RawEnvelope& raw) = 0;
  virtual Result<std::vector<searchCandidate>> finish() = 0;
};

class messageSearchHost {
 public:
  virtual ~messageSearchHost() = default;
  virtual storage::Store* store() = 0;
  // Ends when the node shuts down.
  virtual const Context& nodeContext() = 0;
  virtual std::string participation(const std::string& chat) = 0;
  virtual std::string displayTitle(const std::string& chat) = 0;
  virtual Result<unitAnswer> searchUnitsByIndex(const std::string& chat, int limit,
                                                const search::Query& query) = 0;
  // The rows (with payloads, in timeline order) built into items as the
  // timeline shows them: their extras and the chat's repeated joins.
  virtual Result<std::vector<searchCandidate>> candidatesOfRows(
      const std::string& chat, const std::vector<storage::TimelineEvent>& rows) = 0;
  virtual std::unique_ptr<searchFold> newJournalFold(const std::string& chat) = 0;
  // The chat's timeline as the projection reads it.
  virtual Result<std::vector<searchCandidate>> timelineAll(const std::string& chat) = 0;
};

class messageSearch {
 public:
  explicit messageSearch(messageSearchHost& host, int searchPage = 0)
      : host_(host), page_(searchPage > 0 ? searchPage : kSearchDefaultPage) {}

  Result<SearchResult> SearchMessagesContext(const Context& ctx, const SearchQuery& q);

  struct scope {
    std::vector<std::string> chats;
    std::map<std::string, std::string> titles;
  };
  Result<scope> searchScope(const std::string& chat, const std::vector<std::string>& chats);
  // ok false: the index cannot answer for the chat.
  Result<std::vector<searchCandidate>> searchCandidates(const Context& ctx, const std::string& chat,
                                                        const search::Query& q, bool& ok);
  Result<std::vector<storage::TimelineEvent>> timelineRowsByIDs(
      const std::string& chat, const std::vector<std::string>& ids);
  Result<std::vector<searchCandidate>> timelineForSearch(const Context& ctx,
                                                         const std::string& chat);

 private:
  messageSearchHost& host_;
  const int page_;
};

void sortHits(std::vector<SearchHit>& hits, const SearchSort& sort);

}  // namespace vox::engine
