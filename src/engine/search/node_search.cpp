/*
 * Connects message search to one node. The index and the search each see the node through a host
 * interface, and one object implements both: calls about the store, locks, marks and fill state
 * pass on to the node, while the folding calls turn timeline rows or single events into index
 * items and search candidates. A search enters through the node, goes to the message search, and
 * comes back here for index hits, candidates or a fold of the chat's log.
 */
#include "engine/search/node_search.h"

#include "engine/core/node.h"
#include "engine/fill/filler.h"
#include "engine/search/search_text.h"
#include "engine/timeline/order.h"
#include "engine/timeline/rows.h"

namespace vox::engine {

// Both parts get this object as their host, and the index asks it for the store while being
// constructed, so n_ has to be set first and the node must already be able to hand out its store.
nodeSearch::nodeSearch(Node& n) : n_(n) {
  index_ = std::make_unique<searchIndex>(*this);
  search_ = std::make_unique<messageSearch>(*this);
}

// ---- searchIndexHost ----

storage::Store* nodeSearch::stack() { return n_.store(); }
bool nodeSearch::closing() { return n_.context().Done(); }
bool nodeSearch::searchIndexUsable(storage::ConfigStore& st, const std::string& chat) {
  return n_.searchIndexUsable(st, chat);
}
bool nodeSearch::searchIndexWritable(storage::ConfigStore& st, const std::string& chat) {
  return n_.searchIndexWritable(st, chat);
}
Error nodeSearch::markSearchIndexReady(const std::string& chat) {
  return n_.markSearchIndexReady(chat);
}
Error nodeSearch::forgetSearchIndex(const std::string& chat) { return n_.forgetSearchIndex(chat); }
termBuild* nodeSearch::termBuildOf(const std::string& chat) { return n_.termBuildOf(chat); }
void nodeSearch::dropTermBuild(const std::string& chat) { n_.dropTermBuild(chat); }
bool nodeSearch::timelineReady(const std::string& chat) { return n_.timelineReady(chat); }

// No value and an empty list differ: the index's coverage check refuses an unready chat without a
// value, but looks through a list, even an empty one.
std::optional<std::vector<std::string>> nodeSearch::unreadAfterFill(const std::string& chat) {
  return n_.filler().record().unreadAfterFill(chat);
}
bool nodeSearch::unreadAfterFillPartial(const std::string& chat) {
  return n_.filler().record().unreadPartial(chat);
}
void nodeSearch::pushTimelineFill(const std::string& chat) {
  n_.ports().timeline->pushTimelineFill(chat, 0);
}
bool nodeSearch::frontIsAwaited(const std::string& chat) {
  return n_.filler().record().frontIsAwaited(chat);
}
std::unique_lock<std::mutex> nodeSearch::lockChat(const std::string& chat) {
  return n_.engine().lock(chat);
}

Result<std::vector<TimelineItem>> searchItemsOfRows(
    timelineBook& book, storage::Store& st, const std::string& chat,
    const std::vector<storage::TimelineEvent>& rows) {
  VOX_ASSIGN_OR_RETURN(auto basis, foldBasisOf(st, chat));
  return book.itemsOfRows(st, chat, basis, rows, rowFold::helped);
}

searchCandidate searchCandidateOf(storage::Store& st, const TimelineItem& it) {
  return {it.ID, it.AuthorID, it.AuthorName, it.TS, searchText(fileDescribeFrom(st), it)};
}

// Used by the term build and by edits. An item without words is still returned; the index drops it
// when it writes terms. The position is the timeline's order key, the same one indexItemOf uses,
// so built and live entries agree.
Result<std::vector<indexItem>> nodeSearch::foldRows(
    storage::Store* store, const std::string& chat,
    const std::vector<storage::TimelineEvent>& rows) {
  VOX_ASSIGN_OR_RETURN(auto basis, foldBasisOf(*store, chat));
  VOX_ASSIGN_OR_RETURN(auto items,
                       n_.timelines().itemsOfRows(*store, chat, basis, rows, rowFold::own));
  std::vector<indexItem> out;
  for (const TimelineItem& it : items) {
    indexItem x{it.ID, orderKeyOf(it), searchWordsOfItem(*store, it), it.Announcement, {}};
    for (const auto& f : it.Files) x.Files.push_back(f.ID);
    out.push_back(std::move(x));
  }
  return out;
}

std::optional<indexItem> nodeSearch::indexItemOf(storage::Store* store, const Event& ev) {
  // The sender counts as seated: the index takes the words of every event
  // the timeline may show, and the search checks what it shows. No chat
  // facts: they name authors and decide system lines, and no word comes
  // from either.
  Period seat;
  seat.DID = ev.Sender;
  auto it = timelineItemOf(ev, n_.DID(), chatFacts{}, Periods{std::make_shared<Period>(seat)});
  // An event the timeline has no item for gives nothing to index, and live indexing then returns
  // without an error.
  if (!it) return std::nullopt;
  indexItem x{it->ID, orderKeyOf(*it), searchWordsOfItem(*store, *it), it->Announcement, {}};
  for (const auto& f : it->Files) x.Files.push_back(f.ID);
  return x;
}

Result<Event> nodeSearch::eventOfRow(const storage::TimelineEvent& row) {
  // The qualified name picks the free function; a bare eventOfRow would find this method and call
  // itself.
  return vox::engine::eventOfRow(row);
}

std::optional<indexChange> nodeSearch::messageChangeOf(const Event& ev) {
  auto c = vox::engine::messageChangeOf(ev);
  if (!c) return std::nullopt;
  return indexChange{c->del, c->target, c->text, c->ts, c->offset, c->id};
}

std::unique_ptr<Decoder> nodeSearch::freshDecoder() {
  return std::make_unique<StoreDecoder>(BorrowedKeys(n_.keys()));
}

// ---- messageSearchHost ----

storage::Store* nodeSearch::store() { return n_.store(); }
const Context& nodeSearch::nodeContext() { return n_.context(); }
std::string nodeSearch::participation(const std::string& chat) { return n_.Participation(chat); }

std::string nodeSearch::displayTitle(const std::string& chat) { return n_.displayTitle(chat); }

// The message search reaches the index through its host. An answer with Ok unset means the index
// cannot serve this query, which is different from finding nothing.
Result<unitAnswer> nodeSearch::searchUnitsByIndex(const std::string& chat, int limit,
                                                  const search::Query& query) {
  return index_->searchUnitsByIndex(chat, limit, query);
}

Result<std::vector<searchCandidate>> nodeSearch::candidatesOfRows(
    const std::string& chat, const std::vector<storage::TimelineEvent>& rows) {
  VOX_ASSIGN_OR_RETURN(auto items, searchItemsOfRows(n_.timelines(), *n_.store(), chat, rows));
  std::vector<searchCandidate> out;
  out.reserve(items.size());
  for (const auto& it : items) out.push_back(searchCandidateOf(*n_.store(), it));
  return out;
}

namespace {

// The journal fold as search drives it: envelopes come newest first. The
// fold orders its items itself; the order of adding decides only between
// two announcements of one file id.
class nodeSearchFold final : public searchFold {
 public:
  nodeSearchFold(journalFold f, std::function<searchCandidate(const TimelineItem&)> cand)
      : f_(std::move(f)), cand_(std::move(cand)) {}
  void add(const storage::RawEnvelope& raw) override { f_.add(nullptr, raw); }
  // Call after the last envelope is added. Candidates keep the order of the fold's items, and
  // nothing here produces an error; Result is what the interface asks for.
  Result<std::vector<searchCandidate>> finish() override {
    std::vector<searchCandidate> out;
    for (const auto& it : f_.finish()) out.push_back(cand_(it));
    return out;
  }

 private:
  journalFold f_;
  std::function<searchCandidate(const TimelineItem&)> cand_;
};

}  // namespace

std::unique_ptr<searchFold> nodeSearch::newJournalFold(const std::string& chat) {
  // The lambda keeps this pointer and reads the node's store when finish runs, so the fold must
  // not outlive the nodeSearch that made it.
  return std::make_unique<nodeSearchFold>(
      n_.timelines().newJournalFold(chat, 0),
      [this](const TimelineItem& it) { return searchCandidateOf(*n_.store(), it); });
}

Result<std::vector<searchCandidate>> nodeSearch::timelineAll(const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(auto items, n_.timelineAll(chat));
  std::vector<searchCandidate> out;
  out.reserve(items.size());
  for (const auto& it : items) out.push_back(searchCandidateOf(*n_.store(), it));
  return out;
}

}  // namespace vox::engine

namespace vox::engine {

Result<SearchResult> Node::SearchMessagesContext(const Context& ctx, const SearchQuery& q) {
  return search_->SearchMessagesContext(ctx, q);
}

// The reference points into the object search_ owns, so it is good for as long as that object
// lives.
searchIndex& Node::termIndex() { return search_->index(); }

}  // namespace vox::engine
