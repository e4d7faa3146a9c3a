/*
 * Answers a text query by choosing chats, gathering candidate items from each, matching them,
 * sorting the hits and cutting one page. SearchMessagesContext drives the steps: searchScope picks
 * the chats, searchCandidates asks the term index, and timelineForSearch folds the log when the
 * index declines. Both sources feed one matching loop, so the index proposes items but the query
 * text decides what is a hit. A cancellation seen along the way gives the context's error instead
 * of a partial result.
 */
#include "engine/search/message_search.h"

#include <algorithm>
#include <utility>

namespace vox::engine {

namespace {

// A context cancelled with the caller's, and with the node's when it shuts
// down.
class searchContext {
 public:
  searchContext(const Context& caller, const Context& node) {
    std::tie(ctx_, cancel_) = WithCancel(caller);
    stopOnNode_ = node.AfterCancel([c = cancel_] { c(); });
  }
  // Unhooks from the node's context first, since that one outlives the search, then cancels the
  // derived context so that it ends on every return path.
  ~searchContext() {
    stopOnNode_.Stop();
    cancel_();
  }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  CancelRegistration stopOnNode_;
};

}  // namespace

Result<SearchResult> messageSearch::SearchMessagesContext(const Context& caller,
                                                          const SearchQuery& q) {
  searchContext live(caller, host_.nodeContext());
  const Context& ctx = live.ctx();
  if (ctx.Done()) return ctx.Err();

  const search::Query query = search::Parse(q.Text, q.PrefixLast);
  SearchResult res;
  if (query.Empty()) return res;
  auto sc = searchScope(q.Chat, q.Chats);
  if (!sc.ok()) return sc.error();
  const bool relevance = q.Sort == kSortRelevance;

  std::vector<SearchHit> hits;
  for (const std::string& chat : sc->chats) {
    if (res.Truncated) break;
    if (ctx.Done()) return ctx.Err();
    bool ok = false;
    auto items = searchCandidates(ctx, chat, query, ok);
    if (!items.ok()) return items.error();
    if (!ok) {
      items = timelineForSearch(ctx, chat);
      // Must precede the next check: a cancelled log read also comes back as an error, and for the
      // last chat the continue would turn it into a partial answer. Other log failures skip this
      // chat, while an index error above fails the whole search.
      if (ctx.Done()) return ctx.Err();
      if (!items.ok()) continue;
    }
    int k = 0;
    for (searchCandidate& it : *items) {
      if (k++ % kSearchCancelEvery == 0 && ctx.Done()) return ctx.Err();
      if (it.Text.empty()) continue;
      const search::TermSet terms = search::Terms(it.Text);
      if (!search::MatchesText(it.Text, terms, query)) continue;
      // Tested after the match, so Truncated means that one more hit existed: 2000 matches leave
      // it false, the 2001st sets it.
      if (static_cast<int>(hits.size()) >= kSearchMaxHits) {
        res.Truncated = true;
        break;
      }
      SearchHit h;
      h.Chat = chat;
      h.ChatTitle = sc->titles[chat];
      h.Message = std::move(it.ID);
      h.AuthorID = std::move(it.AuthorID);
      h.AuthorName = std::move(it.AuthorName);
      h.TS = it.TS;
      // Scoring reads it.Text, so it has to come before the move below.
      if (relevance) h.Score = search::Score(it.Text, query);
      h.text = std::move(it.Text);
      hits.push_back(std::move(h));
      ++res.PerChat[chat];
    }
  }

  sortHits(hits, q.Sort);
  res.Total = static_cast<int>(hits.size());
  // With 35 hits, Offset 30 and Limit 0, limit becomes 30 and end is min(35, 60), giving five
  // hits. An offset past the end leaves Hits empty while Total keeps its count.
  const size_t offset = q.Offset < 1 ? 0 : static_cast<size_t>(q.Offset);
  const size_t limit = static_cast<size_t>(q.Limit < 1 ? kSearchDefaultLimit : q.Limit);
  if (offset < hits.size()) {
    const size_t end = std::min(hits.size(), offset + limit);
    for (size_t i = offset; i < end; ++i) {
      SearchHit& h = hits[i];
      h.Snippet = search::BuildSnippet(h.text, query);
      h.text.clear();
      res.Hits.push_back(std::move(h));
    }
  }
  return res;
}

// One named chat is taken without a participation check, so it can be searched even when the node
// is not a member. Listed chats and the store's chats must have participation "member".
Result<messageSearch::scope> messageSearch::searchScope(const std::string& chat,
                                                        const std::vector<std::string>& chats) {
  scope out;
  if (!chat.empty()) {
    out.chats.push_back(chat);
  } else if (!chats.empty()) {
    for (const std::string& c : chats) {
      if (host_.participation(c) == "member") out.chats.push_back(c);
    }
  } else {
    auto listed = host_.store()->ListChats();
    if (!listed.ok()) return listed.error();
    for (const storage::Chat& c : *listed) {
      if (host_.participation(c.ID) == "member") out.chats.push_back(c.ID);
    }
  }
  for (const std::string& c : out.chats) {
    if (!out.titles.count(c)) out.titles[c] = host_.displayTitle(c);
  }
  return out;
}

Result<std::vector<searchCandidate>> messageSearch::searchCandidates(const Context& ctx,
                                                                     const std::string& chat,
                                                                     const search::Query& q,
                                                                     bool& ok) {
  ok = false;
  auto units = host_.searchUnitsByIndex(chat, kSearchMaxCandidates, q);
  if (!units.ok()) return units.error();
  if (!units->Ok) return std::vector<searchCandidate>{};
  if (ctx.Done()) return ctx.Err();
  // From here an empty answer means that nothing was found, and the caller does not turn to the
  // log.
  ok = true;
  if (units->Units.empty()) return std::vector<searchCandidate>{};
  auto rows = timelineRowsByIDs(chat, units->Units);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::vector<searchCandidate>{};
  return host_.candidatesOfRows(chat, *rows);
}

Result<std::vector<storage::TimelineEvent>> messageSearch::timelineRowsByIDs(
    const std::string& chat, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<storage::TimelineEvent>{};
  // The store's own read of rows with their payloads: under the seal it
  // takes payloads it has opened already from its cache, so that paging
  // through a long answer does not read and open them all again.
  auto rows = host_.store()->TimelineByIDs(chat, ids);
  if (!rows.ok()) return Errorf("node: строки кандидатов %s: %w", chat, rows.error());
  return std::move(rows).value();
}

// Reads the log backwards from an empty anchor, which moves to the last envelope of each page. A
// page shorter than page_ ends the loop: with pages of 500, a log of 1000 takes a third, empty
// read. When the store answers Found false, the fold is dropped and timelineAll answers instead.
Result<std::vector<searchCandidate>> messageSearch::timelineForSearch(const Context& ctx,
                                                                      const std::string& chat) {
  auto fold = host_.newJournalFold(chat);
  std::string anchor;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto page = host_.store()->ListRawEnvelopesBefore(chat, anchor, page_);
    if (!page.ok()) return page.error();
    if (!page->Found) {
      if (ctx.Done()) return ctx.Err();
      return host_.timelineAll(chat);
    }
    int k = 0;
    for (const auto& raw : page->Envelopes) {
      if (k++ % kSearchCancelEvery == 0 && ctx.Done()) return ctx.Err();
      fold->add(raw);
    }
    if (!page->Envelopes.empty()) anchor = page->Envelopes.back().EnvelopeID;
    if (static_cast<int>(page->Envelopes.size()) < page_) break;
  }
  if (ctx.Done()) return ctx.Err();
  return fold->finish();
}

// The message ID breaks ties because std::sort is not stable, and pages cut by separate searches
// must agree on the order. IDs compare as strings, so "a-m10" comes before "a-m2".
void sortHits(std::vector<SearchHit>& hits, const SearchSort& sort) {
  const bool relevance = sort == kSortRelevance;
  std::sort(hits.begin(), hits.end(), [relevance](const SearchHit& a, const SearchHit& b) {
    if (relevance && a.Score != b.Score) return a.Score > b.Score;
    if (a.TS != b.TS) return a.TS > b.TS;
    return a.Message < b.Message;
  });
}

}  // namespace vox::engine
