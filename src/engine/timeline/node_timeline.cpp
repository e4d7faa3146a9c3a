// The node's side of its timeline: the window with held sends, and the
// node's own timeline port, through which forwarding and message edits
// read items.
#include "engine/core/node.h"
#include "engine/readmodels/past_names.h"

namespace vox::engine {

// Held sends are added after the page is read, so they take no part in choosing the window. A
// failed read is returned before they are looked at.
Result<TimelinePage> Node::TimelineWindow(const std::string& chat, int limit,
                                          const std::string& around, int64_t aroundTS,
                                          const std::string& before) {
  VOX_ASSIGN_OR_RETURN(TimelinePage page,
                       timeline_->TimelineWindow(chat, limit, around, aroundTS, before));
  return withPendingSends(chat, std::move(page));
}

namespace {

// Copies a timeline item into the type forwarding works with, so that side does not depend on
// TimelineItem.
forwardItem forwardItemOf(const TimelineItem& it) {
  forwardItem f;
  f.ID = it.ID;
  f.AuthorID = it.AuthorID;
  f.AuthorName = it.AuthorName;
  f.Text = it.Text;
  f.TS = it.TS;
  f.Format = it.Format;
  // Only the file IDs go along, in the item's order; names, types and sizes stay behind.
  for (const auto& file : it.Files) f.Files.push_back(file.ID);
  f.FileID = it.FileID;
  if (it.Forwarded) {
    const ForwardOrigin& o = *it.Forwarded;
    // Filled by position, so the values must keep the field order of the origin type.
    f.Forwarded = forwardItem::origin{o.MessageID, o.AuthorID, o.AuthorName,
                                      o.ChatID,    o.ChatName, o.TS};
  }
  if (it.Sticker) f.Sticker = forwardItem::sticker{it.Sticker->Pack, it.Sticker->ID, it.Sticker->Format};
  // Deleted items are passed on with their mark and not left out, so the reader of the port has to
  // look at it.
  f.Deleted = it.Deleted;
  return f;
}

// Adapts the node to the port: calls are handed to the node's parts, and the class keeps no state
// beyond the pointer.
class nodeTimelinePort final : public TimelinePort {
 public:
  explicit nodeTimelinePort(Node* n) : n_(n) {}

  // Gives the whole chat in timeline order, with no limit.
  Result<std::vector<forwardItem>> forwardTimeline(const std::string& chat) override {
    VOX_ASSIGN_OR_RETURN(auto items, n_->timelineAll(chat));
    std::vector<forwardItem> out;
    out.reserve(items.size());
    for (const auto& it : items) out.push_back(forwardItemOf(it));
    return out;
  }

  // Keeps two outcomes apart: a failed read is an error, while an ID that is not in the chat is an
  // empty optional.
  Result<std::optional<forwardItem>> timelineItemByID(const std::string& chat,
                                                     const std::string& id) override {
    VOX_ASSIGN_OR_RETURN(auto it, n_->timelineItemByID(chat, id));
    if (!it) return std::optional<forwardItem>();
    return std::optional<forwardItem>(forwardItemOf(*it));
  }

  Error ensureTimelineSetVersion() override { return n_->timelines().ensureTimelineSetVersion(); }
  Error ensureSearchTermsVersion() override { return n_->termIndex().ensureSearchTermsVersion(); }
  // The caller's store is passed through and not replaced by the node's own, so terms written
  // during a transaction belong to that transaction.
  Error indexEventTerms(storage::Store& st, const Event& ev) override {
    return n_->termIndex().indexEventTerms(&st, ev);
  }

  // The fill worker, edges and retention (fill/).
  int64_t horizonMS(const std::string& chat) override { return n_->retention().horizonMS(chat); }
  bool dropsOlderThanHorizon(const storage::RawEnvelope& raw) override {
    return n_->retention().dropsOlderThanHorizon(raw);
  }
  void noteMissingHistory(const std::string& chat, const std::string& date) override {
    n_->edges().noteMissingHistory(chat, date);
  }
  // The priority is reduced to a yes or no: 1 and 5 act alike, and so do 0 and negative values.
  void pushTimelineFill(const std::string& chat, int priority) override {
    n_->filler().record().push(chat, priority > 0);
  }
  // No value means there is no filler at all. A filler without progress for this chat gives the
  // pair 0, 0, so callers can tell the two apart.
  std::optional<std::pair<int64_t, int64_t>> fillProgress(const std::string& chat) override {
    if (!n_->filler().exists()) return std::nullopt;
    return n_->filler().record().progress(chat).value_or(std::pair<int64_t, int64_t>{0, 0});
  }
  std::optional<int64_t> timelineRowsReach(const std::string& chat) override {
    return n_->filler().record().reachOf(chat);
  }
  void clearIncomplete(const std::string& chat) override {
    n_->filler().record().clearIncomplete(chat);
  }
  std::vector<std::string> blindOf(const std::string& chat) override {
    return n_->filler().record().blindOf(chat);
  }
  void forgetBlind(const std::string& chat) override { n_->filler().record().forgetBlind(chat); }
  void nameTimelineEdges(const std::string& chat, TimelinePage& page) override {
    n_->edges().nameTimelineEdges(chat, page);
  }
  // The chat-state recount worker (chatlist/).
  void pushChatState(const std::string& chat) override { n_->chatlist().states().push(chat); }
  void queueAllChatStates() override { n_->chatlist().queueAllChatStates(); }
  // Here and in the functions below, the returned worker belongs to the caller.
  std::unique_ptr<Worker> chatStatesWorker() override { return n_->chatlist().states().worker(); }
  std::unique_ptr<Worker> timelineFillWorker() override { return n_->filler().startTimelineFill(); }
  std::unique_ptr<Worker> fillPastNames() override { return pastNamesBackfill(*n_); }
  std::unique_ptr<Worker> backfillBlindRows() override { return n_->filler().blindRowsTask(); }
  std::unique_ptr<Worker> retentionLoop() override { return n_->retention().retentionLoop(); }

 private:
  // Not owned: the node must outlive the port, although the port itself is handed out as a shared
  // pointer.
  Node* n_;
};

}  // namespace

// Returns the interface type, which keeps the class private to this source.
std::shared_ptr<TimelinePort> newNodeTimelinePort(Node* n) {
  return std::make_shared<nodeTimelinePort>(n);
}

}  // namespace vox::engine
