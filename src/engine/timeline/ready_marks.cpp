/*
 * Answers whether a chat's timeline and search index are complete, from memory where it can and
 * otherwise from the stored mark. A reader notes the clear counter, asks the store with no lock
 * held, and caches the answer only if the counter has not moved; otherwise it starts over. Writers
 * go to the store first and to memory second, so a failed mark write leaves the cached answer
 * alone. After a transaction that cleared marks, settleClears has to run before the cached answers
 * can be relied on again.
 */
#include "engine/timeline/ready_marks.h"

#include <mutex>

#include "base/log.h"

namespace vox::engine {

std::string timelineReadyKey(const std::string& chat) { return "timeline.ready." + chat; }

std::string searchTermsReadyKey(const std::string& chat) { return "search.terms.ready." + chat; }

// ---- Timeline projection ----

bool readyMarks::timelineReady(const std::string& chat) {
  for (;;) {
    {
      std::shared_lock lk(tlReadyMu_);
      if (tlReady_.count(chat) > 0) return true;
    }
    auto [ready, counter] = readTimelineReady(chat);
    if (!ready) return false;
    // If the counter was read as 4 and a clear has since raised it to 5, the commit refuses and
    // the loop asks the store again. The counter is shared by the chats, so clearing another chat
    // also costs this one an extra read.
    if (commitTimelineReady(chat, counter)) return true;
    // A mark was cleared while the store was read: ask again.
  }
}

std::pair<bool, uint64_t> readyMarks::readTimelineReady(const std::string& chat) {
  uint64_t counter;
  {
    std::shared_lock lk(tlReadyMu_);
    // Taken before the store is asked: a counter read afterwards could already include a clear
    // that the value just read does not show.
    counter = tlCleared_;
  }
  auto v = store_->GetConfig(timelineReadyKey(chat));
  return {v.ok() && v->has_value() && **v == "1", counter};
}

bool readyMarks::commitTimelineReady(const std::string& chat, uint64_t counter) {
  std::unique_lock lk(tlReadyMu_);
  if (tlCleared_ != counter) return false;
  tlReady_.insert(chat);
  return true;
}

Error readyMarks::markTimelineReady(const std::string& chat) {
  VOX_RETURN_IF_ERROR(store_->SetConfig(timelineReadyKey(chat), "1"));
  rememberTimelineReady(chat);
  return {};
}

void readyMarks::rememberTimelineReady(const std::string& chat) {
  std::unique_lock lk(tlReadyMu_);
  tlReady_.insert(chat);
}

Error readyMarks::clearTimelineReady(const std::string& chat) {
  VOX_RETURN_IF_ERROR(store_->SetConfig(timelineReadyKey(chat), ""));
  // Counted after the write. Were the count raised first, a reader starting in between would pair
  // the new counter with the old "1" and cache it.
  std::unique_lock lk(tlReadyMu_);
  tlReady_.erase(chat);
  ++tlCleared_;
  return {};
}

void readyMarks::settleClears(const std::string& chat) {
  {
    std::unique_lock lk(tlReadyMu_);
    tlReady_.erase(chat);
    ++tlCleared_;
  }
  std::unique_lock lk(termsReadyMu_);
  // Erased rather than set to false: after a rollback the stored mark can still be "1", and a
  // cached false would hide it.
  termsReady_.erase(chat);
  ++termsCleared_;
}

// ---- Search term index ----

storage::TimelineTermStore* readyMarks::termStore() const {
  return storage::Port<storage::TimelineTermStore>(store_);
}

bool readyMarks::searchIndexUsable(storage::ConfigStore& st, const std::string& chat) {
  {
    std::shared_lock lk(termsReadyMu_);
    auto it = termsReady_.find(chat);
    if (it != termsReady_.end()) return it->second;
  }
  // Asked of the node's own store, not of st. Without a term index the stored mark is not
  // consulted, so even a stored "1" gives false.
  if (termStore() == nullptr) {
    rememberSearchIndex(chat, false);
    return false;
  }
  for (;;) {
    uint64_t counter;
    {
      std::shared_lock lk(termsReadyMu_);
      counter = termsCleared_;
    }
    auto v = st.GetConfig(searchTermsReadyKey(chat));
    // Left uncached, so the next question tries the store again.
    if (!v.ok()) return false;
    const bool ready = v->has_value() && **v == "1";
    std::unique_lock lk(termsReadyMu_);
    // An index forgotten while the mark was read: the read may be of the
    // mark before the clear, and caching it would undo the clear.
    if (termsCleared_ != counter) continue;
    termsReady_[chat] = ready;
    return ready;
  }
}

bool readyMarks::searchIndexMissing(const std::string& chat) {
  return termStore() != nullptr && !searchIndexUsable(*store_, chat);
}

bool readyMarks::searchIndexWritable(storage::ConfigStore& st, const std::string& chat) {
  {
    std::shared_lock lk(termsReadyMu_);
    // Looked up before the mark, which need not be "1" while a build runs; events arriving
    // meanwhile would otherwise be left out of the index being built.
    if (termsBuilding_.count(chat) > 0) return true;
  }
  return searchIndexUsable(st, chat);
}

void readyMarks::rememberSearchIndex(const std::string& chat, bool ready) {
  std::unique_lock lk(termsReadyMu_);
  termsReady_[chat] = ready;
}

Error readyMarks::markSearchIndexReady(const std::string& chat) {
  VOX_RETURN_IF_ERROR(store_->SetConfig(searchTermsReadyKey(chat), "1"));
  rememberSearchIndex(chat, true);
  return {};
}

Error readyMarks::forgetSearchIndex(const std::string& chat) {
  // The mark goes first. If removing the terms fails further down, the error is returned with the
  // index already counted as incomplete, so leftover entries are not taken for a whole index.
  VOX_RETURN_IF_ERROR(store_->SetConfig(searchTermsReadyKey(chat), ""));
  {
    std::unique_lock lk(termsReadyMu_);
    termsReady_[chat] = false;
    ++termsCleared_;
  }
  dropTermBuild(chat);
  if (auto* terms = termStore(); terms != nullptr) {
    VOX_RETURN_IF_ERROR(terms->ForgetTimelineTerms(chat));
  }
  return {};
}

termBuild* readyMarks::termBuildOf(const std::string& chat) {
  std::unique_lock lk(termsReadyMu_);
  // A second call finds the existing record and keeps its progress and start time. Adding or
  // erasing other chats does not move a std::map element, which is what keeps the returned pointer
  // usable after the lock is released.
  auto [it, made] = termsBuilding_.try_emplace(chat);
  if (made) it->second.began = std::chrono::steady_clock::now();
  return &it->second;
}

void readyMarks::dropTermBuild(const std::string& chat) {
  std::unique_lock lk(termsReadyMu_);
  termsBuilding_.erase(chat);
}

bool chatHasEvents(storage::EventLog& journal, const std::string& chat) {
  auto n = journal.CountRawEnvelopes(chat);
  if (!n.ok()) {
    log::Warn("лента: счёт журнала чата не прочитан", {{"chat", chat}, {"err", n.error()}});
    return true;
  }
  return *n > 0;
}

}  // namespace vox::engine
