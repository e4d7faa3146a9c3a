// The node's message search: its term index and the search itself, over
// the node's store stack, ready marks, pipeline lock, key source and
// timeline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/search/message_search.h"
#include "engine/search/search_index.h"
#include "engine/timeline/items.h"

namespace vox::engine {

class Node;
class timelineBook;

// Candidate rows (with payloads) as the timeline shows them: their extras,
// the chat's repeated joins left out, folded by the window builder.
Result<std::vector<TimelineItem>> searchItemsOfRows(
    timelineBook& book, storage::Store& st, const std::string& chat,
    const std::vector<storage::TimelineEvent>& rows);
// An item as search sees it, its files looked up through st.
searchCandidate searchCandidateOf(storage::Store& st, const TimelineItem& it);

class nodeSearch final : public searchIndexHost, public messageSearchHost {
 public:
  explicit nodeSearch(Node& n);
  nodeSearch(const nodeSearch&) = delete;
  nodeSearch& operator=(const nodeSearch&) = delete;

  searchIndex& index() { return *index_; }
  Result<SearchResult> SearchMessagesContext(const Context& ctx, const SearchQuery& q) {
    return search_->SearchMessagesContext(ctx, q);
  }

  // searchIndexHost
  storage::Store* stack() override;
  bool closing() override;
  bool searchIndexUsable(storage::ConfigStore& st, const std::string& chat) override;
  bool searchIndexWritable(storage::ConfigStore& st, const std::string& chat) override;
  Error markSearchIndexReady(const std::string& chat) override;
  Error forgetSearchIndex(const std::string& chat) override;
  termBuild* termBuildOf(const std::string& chat) override;
  void dropTermBuild(const std::string& chat) override;
  bool timelineReady(const std::string& chat) override;
  std::optional<std::vector<std::string>> unreadAfterFill(const std::string& chat) override;
  bool unreadAfterFillPartial(const std::string& chat) override;
  void pushTimelineFill(const std::string& chat) override;
  bool frontIsAwaited(const std::string& chat) override;
  std::unique_lock<std::mutex> lockChat(const std::string& chat) override;
  Result<std::vector<indexItem>> foldRows(storage::Store* store, const std::string& chat,
                                          const std::vector<storage::TimelineEvent>& rows) override;
  std::optional<indexItem> indexItemOf(storage::Store* store, const Event& ev) override;
  Result<Event> eventOfRow(const storage::TimelineEvent& row) override;
  std::optional<indexChange> messageChangeOf(const Event& ev) override;
  std::unique_ptr<Decoder> freshDecoder() override;

  // messageSearchHost
  storage::Store* store() override;
  const Context& nodeContext() override;
  std::string participation(const std::string& chat) override;
  std::string displayTitle(const std::string& chat) override;
  Result<unitAnswer> searchUnitsByIndex(const std::string& chat, int limit,
                                        const search::Query& query) override;
  Result<std::vector<searchCandidate>> candidatesOfRows(
      const std::string& chat, const std::vector<storage::TimelineEvent>& rows) override;
  std::unique_ptr<searchFold> newJournalFold(const std::string& chat) override;
  Result<std::vector<searchCandidate>> timelineAll(const std::string& chat) override;

 private:
  Node& n_;
  std::unique_ptr<searchIndex> index_;
  std::unique_ptr<messageSearch> search_;
};

}  // namespace vox::engine
