// Whether a chat's timeline projection and its search term index may be
// trusted for reading. Both marks live in the configuration table ("1" means
// complete) and are cached in memory for the node's run, so the per-event
// and per-read questions cost no store read once known.
//
// Locks: tlReadyMu_ guards tlReady_ and tlCleared_; termsReadyMu_ guards
// termsReady_, termsCleared_ and termsBuilding_. Each clear counter makes a
// read that saw "1" before a concurrent clear unable to cache it after.
// Neither lock is held across a store call, and no path holds both.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "storage/store.h"

namespace vox::engine {

// "timeline.ready." followed by the chat id.
std::string timelineReadyKey(const std::string& chat);
// "search.terms.ready." followed by the chat id.
std::string searchTermsReadyKey(const std::string& chat);

// Progress of building one chat's term index. Touched by one build task at a
// time, under the chat's pipeline lock.
struct termBuild {
  bool started = false;  // at least one full portion was indexed
  int64_t pos = 0;       // position of the oldest row indexed so far
  std::string id;        // its event id
  int indexed = 0;       // index entries written so far
  std::chrono::steady_clock::time_point began;
};

class readyMarks {
 public:
  // The store is the node's whole stack; it must outlive the marks.
  explicit readyMarks(storage::Store* store) : store_(store) {}
  readyMarks(const readyMarks&) = delete;
  readyMarks& operator=(const readyMarks&) = delete;

  // ---- Timeline projection ----
  // Ready when cached, else when the stored mark is exactly "1" and no mark
  // was cleared while it was read. A failed read counts as not ready.
  bool timelineReady(const std::string& chat);
  // (the stored mark is "1", the clear counter read before it).
  std::pair<bool, uint64_t> readTimelineReady(const std::string& chat);
  // Caches the chat as ready unless a mark was cleared since counter was
  // read; answers whether it did.
  bool commitTimelineReady(const std::string& chat, uint64_t counter);
  // Writes "1", then caches; a write error changes nothing.
  Error markTimelineReady(const std::string& chat);
  void rememberTimelineReady(const std::string& chat);
  // Writes the empty mark, then uncaches and counts the clear.
  Error clearTimelineReady(const std::string& chat);
  // A clear written inside a transaction reaches the store's other
  // connections only at the commit: a read in between saw the old "1"
  // after the clear was counted and may have cached it. Called once the
  // transaction has ended, commit or rollback: drops both marks' cached
  // answers and counts a clear, so the next read asks the store.
  void settleClears(const std::string& chat);

  // ---- Search term index ----
  // Whether the chat's index is complete, asked through st (a batch's
  // store during projection). Cached unless the read failed; always false
  // when the node's store offers no term index.
  bool searchIndexUsable(storage::ConfigStore& st, const std::string& chat);
  // The store offers a term index and the chat's is not usable.
  bool searchIndexMissing(const std::string& chat);
  // Live indexing writes only to indexes that are complete or being built.
  bool searchIndexWritable(storage::ConfigStore& st, const std::string& chat);
  void rememberSearchIndex(const std::string& chat, bool ready);
  Error markSearchIndexReady(const std::string& chat);
  // Clears the mark, drops the build and removes the chat's whole index.
  Error forgetSearchIndex(const std::string& chat);
  // The chat's build record, made (began = now) when absent. The pointer
  // stays valid until dropTermBuild of the chat.
  termBuild* termBuildOf(const std::string& chat);
  void dropTermBuild(const std::string& chat);

 private:
  storage::TimelineTermStore* termStore() const;

  storage::Store* store_;

  std::shared_mutex tlReadyMu_;
  std::set<std::string> tlReady_;
  uint64_t tlCleared_ = 0;

  std::shared_mutex termsReadyMu_;
  std::map<std::string, bool> termsReady_;
  uint64_t termsCleared_ = 0;  // raised by every forgetSearchIndex
  std::map<std::string, termBuild> termsBuilding_;
};

// Whether the chat's log holds any envelope; true when the count cannot be
// read (logged), so that a reader never takes a failing log for an empty one.
bool chatHasEvents(storage::EventLog& journal, const std::string& chat);

}  // namespace vox::engine
