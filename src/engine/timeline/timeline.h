// A chat's timeline as the node keeps and reads it: the projection writes
// one row per event (rows.h); windows are read from those rows once the
// chat is marked ready, and otherwise by folding the chat's envelope log
// from scratch (journalFold), either whole or only as many of the newest
// envelopes as the window needs. A projected read that fails, or finds no
// in-timeline row while the log holds visible events, drops the chat's
// projection and falls back to the log.
//
// Window reads take no chat lock: they read committed rows and log entries.
// forgetTimeline takes the chat's pipeline lock; the lock is not
// re-entrant, so code already holding it calls forgetTimelineLocked.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/keysource.h"
#include "engine/pipeline/projection.h"
#include "engine/ports/ports.h"
#include "engine/timeline/items.h"
#include "engine/timeline/order.h"
#include "engine/timeline/ready_marks.h"
#include "engine/timeline/rows.h"
#include "storage/store.h"

namespace vox::engine {

// What the node hands the timeline. Everything outlives the book.
struct timelineDeps {
  std::string did;  // the node's own DID
  storage::Store* store = nullptr;
  std::shared_ptr<KeySource> keys;  // decodes the log in journal reads
  readyMarks* marks = nullptr;
  // The fill worker's queue and progress, the edge names and the term
  // index: the timeline port's hooks, each doing nothing by default.
  TimelinePort* port = nullptr;
  // Takes the chat's pipeline lock.
  std::function<std::unique_lock<std::mutex>(const std::string& chat)> lockChat;
};

using eventHook = std::function<void(const Event&)>;

// A chat's membership as building items needs it; empty (read false) when
// its journal cannot be read.
struct chatMembership {
  Periods periods;
  int64_t start = 0;  // the earliest "G" time, 0 when none
  std::set<std::string> repeats;  // joins of members already seated
  bool read = false;
};
chatMembership chatMembershipOf(storage::IntroductionStore& st, const std::string& chat);

// What folding rows into items needs of a chat, read once per read however
// many times the read folds: its members' names and languages and its
// membership (an error when the membership journal cannot be read).
struct rowFoldBasis {
  chatFacts facts;
  chatMembership m;
};
Result<rowFoldBasis> foldBasisOf(storage::Store& st, const std::string& chat);

// What a fold of rows keeps.
enum class rowFold {
  whole,   // the rows are all of the chat's: nothing is fetched from outside
  own,     // the rows outside that the items need are fetched; only the
           // given rows' own items are kept
  helped,  // as own, but the items of the fetched rows stay too
};

// One fold of one chat's log: add the envelopes oldest first, then finish.
class journalFold {
 public:
  // Decodes the envelope (one that does not decode is skipped), shows the
  // event to the hook (may be empty), and keeps its item or change.
  void add(const eventHook& hook, const storage::RawEnvelope& raw);
  std::vector<TimelineItem> finish();

 private:
  friend class timelineBook;
  storage::Store* store_ = nullptr;
  std::string self_;
  std::string chatID;
  std::shared_ptr<Decoder> dec;
  chatFacts authors;
  Periods periods;
  int64_t chatStart = 0;
  std::set<std::string> repeats;
  std::vector<TimelineItem> items;
  std::vector<messageChange> changes;
};

// The most rows one read of a window asks the store for.
inline constexpr int kWindowSpanMax = std::numeric_limits<int>::max() / 2;

class timelineBook {
 public:
  explicit timelineBook(timelineDeps d) : d_(std::move(d)) {}
  timelineBook(const timelineBook&) = delete;
  timelineBook& operator=(const timelineBook&) = delete;

  storage::Store& store() const { return *d_.store; }

  // ---- Projection ----
  // The row, then the event's search terms, through st (a batch's store
  // during a batch).
  Error putIndexedRow(storage::Store& st, const Event& ev);
  // Forgets every ready chat when the set of visible types changed.
  Error ensureTimelineSetVersion();
  // The one way from rows to items that every reader of rows takes
  // (windows, recounts, search): the rows outside that the items need,
  // the repeated joins left out, attachments, order and changes folded.
  Result<std::vector<TimelineItem>> itemsOfRows(storage::Store& st, const std::string& chat,
                                                const rowFoldBasis& basis,
                                                const std::vector<storage::TimelineEvent>& rows,
                                                rowFold how);

  // ---- Windows ----
  // limit < 1 is the whole timeline; around (an event ID) or aroundTS (a
  // corrected time, used when around is empty and it is above 0) centre
  // the window; before asks for the items older than that event.
  // Without the held sends, which the node adds.
  Result<TimelinePage> TimelineWindow(const std::string& chat, int limit, const std::string& around,
                                      int64_t aroundTS, const std::string& before);
  Result<TimelinePage> timelineWindowOfLog(const std::string& chat, int limit,
                                           const std::string& around, int64_t aroundTS,
                                           const std::string& before);
  Result<TimelinePage> timelineWindowProjected(const std::string& chat, int limit,
                                               const std::string& around, int64_t aroundTS,
                                               const std::string& before);
  Result<TimelinePage> timelineOlderThan(const std::string& chat, int64_t pos,
                                         const std::string& boundary, int limit,
                                         const rowFoldBasis& basis);
  std::optional<TimelinePage> windowInsideMark(const std::string& chat, int limit,
                                               const std::string& around, int64_t aroundTS,
                                               const std::string& before);
  bool anchorInsideMark(const std::string& chat, const std::string& around, int64_t aroundTS,
                        const storage::TimelineMark& mark);
  Result<TimelinePage> timelineWindowFromJournal(const std::string& chat, int limit,
                                                 const std::string& around, int64_t aroundTS,
                                                 const std::string& before);
  // The newest limit items, and whether older ones exist.
  Result<std::pair<std::vector<TimelineItem>, bool>> timelineTail(const std::string& chat,
                                                                  int limit);

  // ---- Folds of the whole log ----
  // The newest limit items when 0 < limit < the number of items; the hook
  // (may be empty) sees every decoded event.
  Result<std::vector<TimelineItem>> timeline(const std::string& chat, int limit,
                                             const eventHook& hook);
  Result<std::vector<TimelineItem>> timelineAll(const std::string& chat);
  Result<std::optional<TimelineItem>> timelineItemByID(const std::string& chat,
                                                       const std::string& id);
  std::vector<TimelineItem> buildTimeline(const std::string& chat,
                                          const std::vector<storage::RawEnvelope>& raws,
                                          const eventHook& hook);
  journalFold newJournalFold(const std::string& chat, size_t expected);

  // ---- Forgetting ----
  // Under the chat's lock: clear the fill worker's notes, the ready mark,
  // the search index, then the rows and receipts; the first error stops.
  Error forgetTimeline(const std::string& chat);
  Error forgetTimelineLocked(const std::string& chat);

 private:
  // Reads the window's rows with a doubling span and cuts them around the
  // anchor (empty: the newest items read).
  template <class Read>
  Result<TimelinePage> readSpans(const std::string& chat, int limit, const std::string& anchor,
                                 int64_t anchorPos, const rowFoldBasis& basis, Read read);
  // Whether the log holds an envelope of a visible type (one count over
  // the chat's log).
  bool logShowsSomething(const std::string& chat);

  timelineDeps d_;
};

// The rows outside a window that its items need: the edits, deletions and
// announcements aimed at the window's messages and files, then the
// messages that list a file announced inside the window.
Result<std::vector<storage::TimelineEvent>> timelineExtrasFrom(
    storage::TimelineStore& st, const std::string& chat,
    const std::vector<storage::TimelineEvent>& rows);

// The projection of every timeline event: it writes the event's row (and
// receipts and search terms) through the book.
class timelineProjection final : public BatchProjection {
 public:
  explicit timelineProjection(timelineBook* n) : n_(n) {}
  Error Apply(const Event& ev) override;
  Error ApplyWith(storage::Store& tx, const Event& ev) override;
  // The row's payload, marshalled and sealed ahead.
  void Prepare(Event& ev, const storage::TextSealer* sealer) override;
  std::vector<std::string> Types() override;

 private:
  timelineBook* n_;
};

}  // namespace vox::engine
