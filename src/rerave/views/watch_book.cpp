/*
 * Keeps the records of what one connection watches and decides which of several competing frames
 * for a tag wins. A watch frame takes a turn in beginWatch, is applied in applyWatch and is closed
 * by endWatch; an unwatch takes a turn of its own and applies it at once. Pushes and drawings are
 * stored afterwards, and only for tags that still have a subscription, so a late build cannot
 * bring a forgotten tag back. Readers get copies, so none of them needs the lock after the call.
 */
#include "rerave/views/watch_book.h"

namespace vox::rerave {

// Turns come from one counter for all tags and start at 1, so an applied turn of 0 means that
// nothing was applied yet. Each call needs one endWatch, or the tag's entry in turns_ stays
// behind.
uint64_t watchBook::beginWatch(int64_t tag) {
  std::lock_guard lk(mu_);
  const uint64_t turn = ++frameTurn_;
  ++turns_[tag].flying;
  return turn;
}

void watchBook::endWatch(int64_t tag) {
  std::lock_guard lk(mu_);
  auto it = turns_.find(tag);
  // The entry goes with the last running task: after that no older turn is left that could still
  // arrive and need comparing.
  if (it != turns_.end() && --it->second.flying <= 0) turns_.erase(it);
}

bool watchBook::superseded(int64_t tag, uint64_t turn) const {
  std::lock_guard lk(mu_);
  auto it = turns_.find(tag);
  return it != turns_.end() && turn < it->second.applied;
}

namespace {

// Whether the client's drawing of the tag goes on under the new watch.
bool keepsDrawn(const std::optional<subscription>& old, const subscription& now, uint64_t seq,
                uint64_t drawnSeq) {
  // A seq of 0 means that the client continues nothing. It has to be ruled out by itself, because
  // drawnSeq is 0 as well when no drawing is remembered.
  return old && seq != 0 && seq == drawnSeq && old->view == now.view && old->chat == now.chat &&
         old->owner == now.owner && old->name == now.name;
}

// A patched timeline that only widens its unanchored window.
bool growsWindow(const subscription& old, const subscription& now) {
  // Going from a limit of 50 to 80 counts, while the same or a smaller limit does not, nor does a
  // window with an anchor on either side.
  return now.view == "timeline" && now.patch && !old.chat.empty() && !old.anchored() &&
         !now.anchored() && old.limit >= 1 && old.limit < now.limit;
}

}  // namespace

bool watchBook::applyWatch(uint64_t turn, const subscription& sub, uint64_t seq) {
  std::lock_guard lk(mu_);
  auto t = turns_.find(sub.tag);
  // Checked before anything is changed. If turns 4 and 5 are in flight and 5 is applied first, 4
  // finds 4 < 5 and leaves the newer subscription alone.
  if (t != turns_.end() && turn < t->second.applied) return false;
  if (t != turns_.end()) t->second.applied = turn;

  std::optional<subscription> old;
  // Copied before the next line overwrites it, since the comparisons below need the previous
  // subscription.
  if (auto it = subs_.find(sub.tag); it != subs_.end()) old = it->second;
  subs_[sub.tag] = sub;

  auto d = drawn_.find(sub.tag);
  const uint64_t drawnSeq = d == drawn_.end() ? 0 : d->second.seq;
  if (!keepsDrawn(old, sub, seq, drawnSeq)) {
    drawn_.erase(sub.tag);
    grow_.erase(sub.tag);
    return true;
  }
  if (growsWindow(*old, sub)) grow_[sub.tag] = true;
  return true;
}

std::optional<subscription> watchBook::unwatch(int64_t tag) {
  std::optional<subscription> removed;
  {
    std::lock_guard lk(mu_);
    const uint64_t turn = ++frameTurn_;
    // The new turn is higher than any handed out so far, so watches still in flight fail the check
    // in applyWatch. Without an entry no such watch exists and nothing has to be noted.
    if (auto t = turns_.find(tag); t != turns_.end()) t->second.applied = turn;
    if (auto it = subs_.find(tag); it != subs_.end()) {
      removed = std::move(it->second);
      subs_.erase(it);
    }
    sent_.erase(tag);
    drawn_.erase(tag);
    grow_.erase(tag);
    failed_.erase(tag);
    // Released under the lock, so that an "access" watch applied next
    // cannot lose its new watcher to this release.
    if (removed && removed->view == "access" && accessOff_) {
      accessOff_();
      accessOff_ = nullptr;
    }
  }
  return removed;
}

// The old watcher goes even when the tag is no longer watched and no new one is made. Both make
// and the release function run under mu_, which is not recursive, so neither may call back into
// this book.
void watchBook::replaceAccessWatch(int64_t tag,
                                   const std::function<std::function<void()>()>& make) {
  std::lock_guard lk(mu_);
  if (accessOff_) accessOff_();
  accessOff_ = nullptr;
  if (subs_.contains(tag)) accessOff_ = make();
}

void watchBook::releaseAccessWatch() {
  std::lock_guard lk(mu_);
  if (accessOff_) accessOff_();
  accessOff_ = nullptr;
}

std::optional<subscription> watchBook::current(int64_t tag) const {
  std::lock_guard lk(mu_);
  auto it = subs_.find(tag);
  if (it == subs_.end()) return std::nullopt;
  return it->second;
}

// Both parts are copied under one lock, so the pushes belong to the same moment as the
// subscriptions.
std::pair<std::vector<subscription>, std::map<int64_t, sentView>> watchBook::subsSnapshot()
    const {
  std::lock_guard lk(mu_);
  std::vector<subscription> subs;
  subs.reserve(subs_.size());
  for (const auto& [tag, s] : subs_) subs.push_back(s);
  return {std::move(subs), sent_};
}

std::vector<subscription> watchBook::ofView(std::string_view view) const {
  std::lock_guard lk(mu_);
  std::vector<subscription> out;
  for (const auto& [tag, s] : subs_) {
    if (s.view == view) out.push_back(s);
  }
  return out;
}

std::vector<std::string> watchBook::watchedChats() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [tag, s] : subs_) {
    if (s.view == "timeline" && !s.chat.empty()) out.push_back(s.chat);
  }
  return out;
}

void watchBook::recordPush(int64_t tag, const sentView& sent) {
  std::lock_guard lk(mu_);
  if (subs_.contains(tag)) sent_[tag] = sent;
}

// Answers true for the first failure and for a changed text, false for a repeat, so a caller can
// tell news from an error that merely goes on.
bool watchBook::noteViewFailure(int64_t tag, const std::string& text) {
  std::lock_guard lk(mu_);
  auto [it, fresh] = failed_.try_emplace(tag, text);
  if (fresh) return true;
  if (it->second == text) return false;
  it->second = text;
  return true;
}

std::optional<std::string> watchBook::clearViewFailure(int64_t tag) {
  std::lock_guard lk(mu_);
  auto it = failed_.find(tag);
  if (it == failed_.end()) return std::nullopt;
  std::string was = std::move(it->second);
  failed_.erase(it);
  return was;
}

drawnView watchBook::drawnOf(int64_t tag) const {
  std::lock_guard lk(mu_);
  auto it = drawn_.find(tag);
  return it == drawn_.end() ? drawnView{} : it->second;
}

void watchBook::rememberDrawn(int64_t tag, drawnView drawn) {
  std::lock_guard lk(mu_);
  if (subs_.contains(tag)) drawn_[tag] = std::move(drawn);
}

// The mark is removed as it is read, so one widening is answered with true once.
bool watchBook::takeGrowth(int64_t tag) {
  std::lock_guard lk(mu_);
  auto it = grow_.find(tag);
  if (it == grow_.end()) return false;
  grow_.erase(it);
  return true;
}

}  // namespace vox::rerave
