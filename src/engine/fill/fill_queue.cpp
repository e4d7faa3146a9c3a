/*
 * Keeps the queue of chats to fill and the per-chat notes of past fills, and signals both new work
 * and quiet. A push queues the chat and pokes the waker; pop hands out the front chat and claims
 * it until finished is called. The record turns idle only when the scan is marked, the queue is
 * empty and nothing is claimed, so each successful pop needs its finished, or waitIdle runs into
 * its timeout. Getters return copies, which stay valid after the lock is released.
 */
#include "engine/fill/fill_queue.h"

#include <algorithm>

#include "base/format.h"

namespace vox::engine {

void noteFailure(fillCauses& c, const std::string& text) {
  // A text already held is counted even when the tally is full. With ten different texts the first
  // eight get entries and the other two add up to one kOtherCause entry of 2, so the map can hold
  // nine.
  if (c.byText.count(text) > 0 || c.byText.size() < kCausesKept) {
    ++c.byText[text];
    return;
  }
  ++c.byText[std::string(kOtherCause)];
}

std::string failureSummary(const fillCauses& c) {
  std::vector<std::pair<std::string, int64_t>> pairs(c.byText.begin(), c.byText.end());
  // byText is ordered by text already, so a stable sort by count keeps equal
  // counts in byte order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [text, count] : pairs) {
    if (!out.empty()) out += "; ";
    out += Sprintf("%s x%d", text, count);
  }
  return out;
}

// ---- fillWaker ----

void fillWaker::poke() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, so that a waiter between testing its condition and going to sleep cannot
    // miss the signal.
    poked_ = true;
  }
  cv_.notify_all();
}

void fillWaker::endDelay() {
  {
    std::lock_guard lk(mu_);
    delayed_ = false;
  }
  cv_.notify_all();
}

void fillWaker::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool fillWaker::waitDelay() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return stopped_ || !delayed_; });
  return !stopped_;
}

bool fillWaker::waitPoke() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return stopped_ || poked_; });
  // Several pokes collapse into one, so a woken worker has to pop until the queue is empty, not
  // once per poke.
  poked_ = false;
  // A stop wins over a pending poke, which is consumed all the same.
  return !stopped_;
}

// ---- timelineFill ----

void timelineFill::push(const std::string& chat, bool urgent) {
  {
    std::lock_guard lk(mu_);
    // known_ holds exactly the chats in queue_. The find below relies on that: erasing at end()
    // would be undefined behaviour.
    if (known_.count(chat) > 0) {
      if (urgent) {
        wanted_.insert(chat);
        queue_.erase(std::find(queue_.begin(), queue_.end(), chat));
        queue_.push_front(chat);
      }
    } else {
      known_.insert(chat);
      if (urgent) {
        wanted_.insert(chat);
        queue_.push_front(chat);
      } else {
        queue_.push_back(chat);
      }
    }
    // Cleared in the same locked step as the queueing, so a waitIdle that follows cannot see the
    // earlier quiet.
    idle_ = false;
  }
  wake_.poke();
}

std::optional<std::string> timelineFill::pop() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  std::string chat = std::move(queue_.front());
  queue_.pop_front();
  // The chat leaves known_ as soon as it is claimed, so a push during its own fill queues it again
  // and is not lost.
  known_.erase(chat);
  wanted_.erase(chat);
  // Claimed under the same lock that emptied the slot, so nobody can see an empty queue with no
  // work running.
  claimed_ = true;
  idle_ = false;
  return chat;
}

// The caller holds mu_. Waiters are notified only on the change to idle.
void timelineFill::settleLocked() {
  if (scanned_ && queue_.empty() && !claimed_ && !idle_) {
    idle_ = true;
    idleCv_.notify_all();
  }
}

void timelineFill::markScanned() {
  std::lock_guard lk(mu_);
  scanned_ = true;
  settleLocked();
}

void timelineFill::finished() {
  std::lock_guard lk(mu_);
  claimed_ = false;
  settleLocked();
}

// Forces every condition of settleLocked, which releases threads in waitIdle. The notes about past
// fills stay.
void timelineFill::stopped() {
  std::lock_guard lk(mu_);
  scanned_ = true;
  claimed_ = false;
  queue_.clear();
  known_.clear();
  wanted_.clear();
  settleLocked();
}

bool timelineFill::waitIdle(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return idleCv_.wait_for(lk, d, [this] { return idle_; });
}

std::vector<std::string> timelineFill::queued() {
  std::lock_guard lk(mu_);
  return {queue_.begin(), queue_.end()};
}

void timelineFill::setBusy(const std::string& chat) {
  std::lock_guard lk(mu_);
  busy_ = chat;
  // Reset with the name, so the new chat never shows the counts of the one before.
  done_ = total_ = 0;
}

void timelineFill::noteProgress(int64_t done, int64_t total) {
  std::lock_guard lk(mu_);
  done_ = done;
  total_ = total;
}

std::optional<std::pair<int64_t, int64_t>> timelineFill::progress(const std::string& chat) {
  std::lock_guard lk(mu_);
  // busy_ is empty while nothing is being filled, so an empty name would otherwise match it.
  if (chat.empty() || chat != busy_) return std::nullopt;
  return std::make_pair(done_, total_);
}

bool timelineFill::filling(const std::string& chat) {
  std::lock_guard lk(mu_);
  return !chat.empty() && chat == busy_;
}

bool timelineFill::frontIsAwaited(const std::string& chat) {
  std::lock_guard lk(mu_);
  // Urgent pushes go to the front and plain ones to the back, so wanted chats form the head of the
  // queue: if there are any, the front one is wanted.
  return !queue_.empty() && queue_.front() != chat && wanted_.count(queue_.front()) > 0;
}

void timelineFill::noteBlind(const std::string& chat, const std::string& id, int64_t ts) {
  if (chat.empty() || id.empty()) return;
  std::lock_guard lk(mu_);
  auto& list = blind_[chat];
  for (const auto& [t, known] : list) {
    if (known == id) return;
  }
  // Newest first by time, so that a later fill adding to the list of an
  // earlier one still keeps the newest envelopes, whatever the order they
  // were met in.
  auto at = std::find_if(list.begin(), list.end(), [&](const auto& e) {
    // Finds the first entry that sorts after the new one; at equal times the larger id comes
    // first.
    return e.first < ts || (e.first == ts && e.second < id);
  });
  list.insert(at, {ts, id});
  // With e20 to e5 held, e21 goes in first and e5 drops off, while e0 lands last and is cut at
  // once.
  if (list.size() > kBlindKept) list.resize(kBlindKept);
}

std::vector<std::string> timelineFill::blindOf(const std::string& chat) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (auto it = blind_.find(chat); it != blind_.end()) {
    for (const auto& e : it->second) out.push_back(e.second);
  }
  return out;
}

void timelineFill::forgetBlind(const std::string& chat) {
  std::lock_guard lk(mu_);
  blind_.erase(chat);
}

void timelineFill::markIncomplete(const std::string& chat, fillMark mark,
                                  std::vector<std::string> unread, fillFrontier newest) {
  std::lock_guard lk(mu_);
  incomplete_[chat] = mark;
  if (newest.id.empty()) {
    // A frontier left by an earlier fill must not outlive a mark that came without one.
    frontier_.erase(chat);
  } else {
    frontier_[chat] = std::move(newest);
  }
  if (unread.size() > kUnreadKept) {
    // Cutting keeps the head, so callers must pass the ids newest first. Of 1029 ids the first
    // 1024 stay and the list is marked partial.
    unread.resize(kUnreadKept);
    unreadPartial_.insert(chat);
  } else {
    unreadPartial_.erase(chat);
  }
  unread_[chat] = std::move(unread);
}

std::optional<fillFrontier> timelineFill::frontierOf(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = frontier_.find(chat);
  if (it == frontier_.end()) return std::nullopt;
  return it->second;
}

void timelineFill::noteCost(const std::string& chat, fillCost c) {
  if (chat.empty()) return;
  std::lock_guard lk(mu_);
  cost_[chat] = c;
}

std::optional<fillCost> timelineFill::costOf(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = cost_.find(chat);
  if (it == cost_.end()) return std::nullopt;
  return it->second;
}

bool timelineFill::unreadPartial(const std::string& chat) {
  std::lock_guard lk(mu_);
  return unreadPartial_.count(chat) > 0;
}

std::optional<fillMark> timelineFill::incompleteMark(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = incomplete_.find(chat);
  if (it == incomplete_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<std::string>> timelineFill::unreadAfterFill(const std::string& chat) {
  std::lock_guard lk(mu_);
  // The mark decides: no value means no incomplete fill is on record, an empty list means one that
  // left no ids.
  if (incomplete_.count(chat) == 0) return std::nullopt;
  auto it = unread_.find(chat);
  return it == unread_.end() ? std::vector<std::string>{} : it->second;
}

void timelineFill::clearIncomplete(const std::string& chat) {
  std::lock_guard lk(mu_);
  incomplete_.erase(chat);
  unread_.erase(chat);
  unreadPartial_.erase(chat);
  frontier_.erase(chat);
  reach_.erase(chat);
}

void timelineFill::noteReach(const std::string& chat, int64_t ts) {
  if (chat.empty()) return;
  std::lock_guard lk(mu_);
  auto [it, made] = reach_.try_emplace(chat, ts);
  // Times 5000, 3000, 4000 leave 3000; INT64_MIN stays until clearIncomplete.
  if (!made) it->second = std::min(it->second, ts);
}

std::optional<int64_t> timelineFill::reachOf(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = reach_.find(chat);
  if (it == reach_.end()) return std::nullopt;
  return it->second;
}

void timelineFill::noteFilled(const std::string& chat, int64_t n) {
  std::lock_guard lk(mu_);
  filled_[chat] = n;
}

std::optional<int64_t> timelineFill::filledOf(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = filled_.find(chat);
  if (it == filled_.end()) return std::nullopt;
  return it->second;
}

void timelineFill::noteCauses(const std::string& chat, const fillCauses& c) {
  if (chat.empty()) return;
  std::lock_guard lk(mu_);
  if (c.byText.empty()) {
    // An empty tally removes the earlier causes, so causesOf never reports failures from before
    // the latest note.
    causes_.erase(chat);
  } else {
    causes_[chat] = c;
  }
}

std::optional<fillCauses> timelineFill::causesOf(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = causes_.find(chat);
  if (it == causes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vox::engine
