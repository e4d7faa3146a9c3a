// The term index of message search: for every timeline row a person sees,
// its words and the beginnings of its words as terms, kept per chat in the
// store's term index (storage::TimelineTermStore). Live indexing follows the
// timeline projection event by event; a chat whose index is missing is built
// in the background from its projected rows, newest first, in portions of
// about 40 ms under the chat's pipeline lock; lookups answer the newest units
// that hold every term of a query.
//
// An attachment is a message and a file announcement that the timeline
// shows as one row: both halves' words lie under the message's unit, while
// each event's words can be replaced by their own event id.
//
// The index reaches the node through searchIndexHost: the readiness marks,
// the fill worker, the chat's pipeline lock and the timeline's item
// builders. A store stack without the term index capability turns indexing
// and lookups off silently.
//
// Locks: none of its own. Portions run under the chat's pipeline lock; only
// the fill worker builds, one chat at a time, so one build record is touched
// by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/group.h"
#include "engine/search/terms.h"
#include "engine/timeline/ready_marks.h"
#include "search/query.h"
#include "storage/store.h"

namespace vox::engine {

// A timeline item as the index sees it.
struct indexItem {
  std::string ID;
  int64_t Pos = 0;                 // its order key: 0 for the genesis, else TS - Offset
  std::vector<std::string> Words;  // searchWordsOfItem
  bool Announcement = false;       // built from a file announcement
  std::vector<std::string> Files;  // the ids of its files, in order
};

// An edit or deletion of a message, as live indexing sees it.
struct indexChange {
  bool Delete = false;
  std::string Target;
  std::string Text;
  int64_t TS = 0;
  int64_t Offset = 0;
  std::string ID;
};

// What the index needs of the node. Every call is made without a lock of
// the index held.
class searchIndexHost {
 public:
  virtual ~searchIndexHost() = default;
  // The node's store stack.
  virtual storage::Store* stack() = 0;
  // The node is shutting down.
  virtual bool closing() = 0;

  // Readiness of a chat's index and its build records, kept by the node
  // (readyMarks).
  virtual bool searchIndexUsable(storage::ConfigStore& st, const std::string& chat) = 0;
  virtual bool searchIndexWritable(storage::ConfigStore& st, const std::string& chat) = 0;
  virtual Error markSearchIndexReady(const std::string& chat) = 0;
  virtual Error forgetSearchIndex(const std::string& chat) = 0;
  // Made when absent; valid until dropTermBuild of the chat.
  virtual termBuild* termBuildOf(const std::string& chat) = 0;
  virtual void dropTermBuild(const std::string& chat) = 0;

  // The timeline projection and its fill worker.
  virtual bool timelineReady(const std::string& chat) = 0;
  // The ids the fill left unread, none while the fill is not marked
  // incomplete.
  virtual std::optional<std::vector<std::string>> unreadAfterFill(const std::string& chat) = 0;
  // The fill left more envelopes unread than it keeps ids of.
  virtual bool unreadAfterFillPartial(const std::string& /*chat*/) { return false; }
  // Pushes the chat into the fill queue, not urgent.
  virtual void pushTimelineFill(const std::string& chat) = 0;
  // Another chat that a reader waits for is at the front of the fill queue.
  virtual bool frontIsAwaited(const std::string& chat) = 0;
  virtual std::unique_lock<std::mutex> lockChat(const std::string& chat) = 0;

  // The rows folded into items as the timeline shows them, keeping only the
  // items of the rows themselves, each with its words.
  virtual Result<std::vector<indexItem>> foldRows(
      storage::Store* store, const std::string& chat,
      const std::vector<storage::TimelineEvent>& rows) = 0;
  // The item one event makes, with its words; none when it makes none.
  virtual std::optional<indexItem> indexItemOf(storage::Store* store, const Event& ev) = 0;
  virtual Result<Event> eventOfRow(const storage::TimelineEvent& row) = 0;
  virtual std::optional<indexChange> messageChangeOf(const Event& ev) = 0;
  // A decoder of its own over fresh pass keys around the node's key source.
  virtual std::unique_ptr<Decoder> freshDecoder() = 0;
};

// Candidate units of a chat for a query.
struct unitAnswer {
  std::vector<std::string> Units;  // newest position first
  bool Ok = false;                 // false: the index cannot answer, read the timeline
};

class searchIndex {
 public:
  explicit searchIndex(searchIndexHost& host);
  searchIndex(const searchIndex&) = delete;
  searchIndex& operator=(const searchIndex&) = delete;

  const termFingerprint& fingerprint() const { return fp_; }

  // At start: with another term-rules version stored, every chat's index is
  // emptied and forgotten; then the version is written.
  Error ensureSearchTermsVersion();

  // ---- Background build (run by the fill worker for one chat)
  Error buildSearchIndex(const std::string& chat);
  // One portion under the chat's lock; answers whether the build is done.
  Result<bool> buildSearchIndexPortion(const std::string& chat);

  // ---- Live indexing: called by the timeline projection after it wrote
  // the event's row, with the same store (a batch's store inside a batch).
  Error indexEventTerms(storage::Store* store, const Event& ev);

  // ---- Lookups for message search
  Result<unitAnswer> searchUnitsByIndex(const std::string& chat, int limit,
                                        const search::Query& query);
  // Whether every event of the chat that belongs in the timeline has its
  // row; a chat with a missing row goes back to the fill queue.
  Result<bool> searchProjectionCovers(const std::string& chat);

  // The terms a lookup asks for, in order, without repeats; none when a
  // prefix word of one character makes the index unfit for the query.
  std::optional<std::vector<std::string>> lookupTerms(const search::Query& query) const;

 private:
  Result<std::vector<storage::TimelineTerms>> termsOfRows(
      const std::string& chat, const std::vector<storage::TimelineEvent>& rows);
  storage::TimelineTerms termsOfUnit(const std::string& chat, const indexItem& item) const;
  Error putTermsBatch(const std::vector<storage::TimelineTerms>& entries, size_t rows);

  Error indexMessageChange(storage::Store* store, storage::TimelineTermStore& terms,
                           const std::string& chat, const indexChange& change);
  Error putUnitTerms(storage::TimelineTermStore& terms, const std::string& chat,
                     const std::string& unit, const std::string& eventID, int64_t pos,
                     const std::vector<std::string>& words);
  Result<std::string> messageOfFile(storage::Store* store, const std::string& chat,
                                    const std::string& fileID, const std::string& fallback);
  Error reindexAnnouncements(storage::Store* store, storage::TimelineTermStore& terms,
                             const std::string& chat, const indexItem& message);

  searchIndexHost& host_;
  const termFingerprint fp_;
  batchSizer termBatch_;
};

}  // namespace vox::engine
