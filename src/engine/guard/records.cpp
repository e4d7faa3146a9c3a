/*
 * Keeps the guard's facts in memory: when keepers answered, when a question last came, which chats
 * are silenced or held back. Times are passed in, not read from a clock, so a verdict depends on
 * the caller's now. Answers become a displayed state and questions a duty window, while the
 * silenced chats stay until they are dropped, replaced or taken. Locks last for one operation, so
 * two calls in a row are not one atomic step.
 */
#include "engine/guard/records.h"

#include <algorithm>

namespace vox::engine {

// ---- guardWatch ----

bool guardWatch::noteAnswer(const std::string& keeper, guardTime at) {
  MutexLock lk(mu_);
  // An equal time is refused as well, so the same answer delivered twice is recorded once.
  if (auto it = answered_.find(keeper); it != answered_.end() && at <= it->second) return false;
  answered_[keeper] = at;
  // Ages are measured from the answer just noted, not from the clock. With an answer at 1000 s, a
  // keeper last heard at 339 s is 661 s older and goes; one at 340 s stays.
  std::erase_if(answered_, [at](const auto& kv) { return at - kv.second > kGuardPruneAge; });
  return true;
}

std::pair<std::string, guardTime> guardWatch::freshest() {
  MutexLock lk(mu_);
  std::pair<std::string, guardTime> best{"", guardTime{}};
  for (const auto& [did, at] : answered_) {
    // The strict comparison lets the DID that sorts first win a tie.
    if (best.first.empty() || at > best.second) best = {did, at};
  }
  return best;
}

std::vector<std::string> guardWatch::live(guardTime now) {
  MutexLock lk(mu_);
  std::vector<std::string> dids;
  for (const auto& [did, at] : answered_) {
    if (now - at <= kGuardLiveWindow) dids.push_back(did);
  }
  return dids;  // the map keeps them sorted
}

GuardStatus guardWatch::state(bool connected, guardTime now) {
  // The freshest answer is enough to judge by: if it is outside the window, so are the others.
  // Keeper and time are filled in even when the state turns out offline.
  auto [keeper, at] = freshest();
  GuardStatus st;
  st.Keeper = keeper;
  st.Answered = at;
  if (!connected) {
    st.State = "offline";
  } else if (keeper.empty()) {
    st.State = "direct";
    st.Reason = "none";
  } else if (now - at <= kGuardLiveWindow) {
    st.State = "guarded";
  } else {
    st.State = "direct";
    st.Reason = "silent";
  }
  return st;
}

// ---- guardDuty ----

guardTime guardDuty::askedAt() {
  MutexLock lk(mu_);
  return asked_;
}

void guardDuty::noteAsked(guardTime at) {
  MutexLock lk(mu_);
  // This must run before asked_ moves, since the gap is measured from the previous question.
  // Questions at 1000, 1300 and 1700 s: the gap of 300 keeps the start at 1000, the gap of 400
  // starts a new window at 1700.
  if (asked_ == guardTime{} || at - asked_ > kGuardLiveWindow) since_ = at;
  if (at > asked_) asked_ = at;
}

bool guardDuty::onDuty(guardTime now) { return dutySince(now).has_value(); }

std::optional<guardTime> guardDuty::dutySince(guardTime now) {
  MutexLock lk(mu_);
  // Nothing resets since_ when a window runs out, so it means something only after this check.
  if (asked_ == guardTime{} || now - asked_ > kGuardLiveWindow) return std::nullopt;
  return since_;
}

// ---- guardSilence ----

namespace {
std::vector<std::string> sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }
}  // namespace

bool guardSilence::has(const std::string& chat) {
  MutexLock lk(mu_);
  return chats_.contains(chat);
}

bool guardSilence::add(const std::string& chat) {
  MutexLock lk(mu_);
  return chats_.insert(chat).second;
}

bool guardSilence::drop(const std::string& chat) {
  MutexLock lk(mu_);
  return chats_.erase(chat) > 0;
}

std::vector<std::string> guardSilence::set(const std::vector<std::string>& chats,
                                           std::vector<std::string>* left) {
  MutexLock lk(mu_);
  std::set<std::string> next(chats.begin(), chats.end());
  std::vector<std::string> added;
  std::set<std::string> seen;
  // Walking the caller's list keeps its order, and seen drops repeats. With a silenced and b, a,
  // c, b given, the result is b, c.
  for (const std::string& c : chats) {
    if (!chats_.contains(c) && seen.insert(c).second) added.push_back(c);
  }
  if (left != nullptr) {
    left->clear();
    for (const std::string& c : chats_) {
      if (!next.contains(c)) left->push_back(c);
    }
  }
  // Both differences are taken against the old set, so it is replaced last. Held chats and the
  // proof are left as they were.
  chats_ = std::move(next);
  asked_.clear();
  return added;
}

// Held chats survive this; takeHeld empties them separately.
std::vector<std::string> guardSilence::take() {
  MutexLock lk(mu_);
  std::vector<std::string> out = sorted(chats_);
  chats_.clear();
  asked_.clear();
  proven_ = false;
  return out;
}

std::vector<std::string> guardSilence::list() {
  MutexLock lk(mu_);
  return sorted(chats_);
}

size_t guardSilence::size() {
  MutexLock lk(mu_);
  return chats_.size();
}

void guardSilence::markProven() {
  MutexLock lk(mu_);
  proven_ = true;
}

bool guardSilence::confirmed() {
  MutexLock lk(mu_);
  return proven_;
}

bool guardSilence::hold(const std::string& chat) {
  MutexLock lk(mu_);
  return held_.insert(chat).second;
}

bool guardSilence::wasHeld(const std::string& chat) {
  MutexLock lk(mu_);
  return held_.contains(chat);
}

bool guardSilence::release(const std::string& chat) {
  MutexLock lk(mu_);
  return held_.erase(chat) > 0;
}

std::vector<std::string> guardSilence::takeHeld() {
  MutexLock lk(mu_);
  std::vector<std::string> out = sorted(held_);
  held_.clear();
  return out;
}

bool guardSilence::firstAsk(const std::string& chat) {
  MutexLock lk(mu_);
  return asked_.insert(chat).second;
}

int forwardRank(const std::string& t) {
  if (t == "G") return 0;
  if (t == "CM") return 1;
  if (t == "AC" || t == "I" || t == "J" || t == "K" || t == "L" || t == "R") return 2;
  // Any type not listed above, the empty string included, ranks last.
  return 3;
}

}  // namespace vox::engine
