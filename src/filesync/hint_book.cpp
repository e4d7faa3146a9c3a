/*
 * Keeps a waiting count raised on each held chunk until its deadline. The map finds a chunk's
 * deadline and the ordered set finds the next release, so both change together under one mutex.
 * Callers add entries through hold, and a lazily started thread removes them in run.
 */
#include "filesync/hint_book.h"

#include "base/log.h"

namespace vox::filesync {

hintBook::hintBook(std::shared_ptr<steadyclock::Clock> clock,
                   std::function<void(const std::string&, int64_t)> count)
    : clock_(std::move(clock)), count_(std::move(count)) {}

hintBook::~hintBook() {
  close();
  // Closing comes first, or the join would wait for a loop that never ends. Without any hint there
  // is no thread to join.
  if (task_.joinable()) task_.join();
}

void hintBook::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closing_ = true;
  }
  cv_.notify_all();
}

size_t hintBook::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return until_.size();
}

void hintBook::hold(const std::string& chunkID, steadyclock::TimePoint until) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closing_) return;
    auto it = until_.find(chunkID);
    if (it != until_.end()) {
      if (until <= it->second) return;
      // Set keys cannot change in place, so the pair is replaced. No wake is needed: at the old
      // time the thread finds nothing due for this chunk and sleeps again.
      order_.erase({it->second, chunkID});
      it->second = until;
      order_.insert({until, chunkID});
      return;
    }
    if (until_.size() >= kMaxHintedChunks) {
      if (!fullLogged_) {
        fullLogged_ = true;
        log::Warn("обмен файлами: подсказок слишком много, новые не держатся",
                  {{"limit", static_cast<int64_t>(kMaxHintedChunks)}});
      }
      return;
    }
    // Counting under the mutex puts this +1 before the thread's -1.
    count_(chunkID, 1);
    until_.emplace(chunkID, until);
    // Compared before inserting, since afterwards the new entry could be the front itself.
    const bool first = order_.empty() || until < order_.begin()->first;
    order_.insert({until, chunkID});
    if (first) sooner_ = true;
    if (!task_.joinable()) task_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void hintBook::run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!closing_) {
    if (order_.empty()) {
      // Nothing to release: sleep off the clock, so an idle book is no
      // timer of the clock's.
      cv_.wait(lk, [&] { return closing_ || !order_.empty(); });
      continue;
    }
    sooner_ = false;
    clock_->WaitUntil(lk, cv_, order_.begin()->first, [&] { return closing_ || sooner_; });
    if (closing_) break;
    const steadyclock::TimePoint now = clock_->Now();
    while (!order_.empty() && order_.begin()->first <= now) {
      // Copied because erasing the set entry destroys the string it holds.
      const std::string id = order_.begin()->second;
      order_.erase(order_.begin());
      until_.erase(id);
      count_(id, -1);
    }
  }
}

}  // namespace vox::filesync
