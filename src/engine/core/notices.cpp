/*
 * Turns a change into row-cache marks, revision bumps and a wake, in that order. The event forms
 * look up the scopes of an event type and end in a scoped, own or general notice, the last when a
 * type has no scopes. A wake puts a fresh open signal in place of the current one and closes the
 * old. A waiter must therefore take its signal before it reads the revision: taken afterwards, the
 * signal could miss a change made between the two.
 */
#include "engine/core/notices.h"

#include <map>

namespace vox::engine {

Signal::Signal() : s_(std::make_shared<state>()) {}

void Signal::close() const {
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }
  s_->cv.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

bool Signal::Wait(const Context& ctx) const {
  // The cancel callback holds its own share of the state, so the state outlives this Signal if the
  // callback still needs it.
  auto st = s_;
  auto reg = ctx.AfterCancel([st] {
    // Without the lock, a cancel landing between the waiter's check of the predicate and its sleep
    // would go unheard, and Wait would hang.
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->closed || ctx.Done(); });
  return st->closed;
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  auto [ctx, cancel] = WithTimeout(Context::Background(), d);
  const bool closed = Wait(ctx);
  cancel();
  return closed;
}

Signal notices::Changes() const {
  std::lock_guard lk(notifyMu_);
  return changed_;
}

Signal notices::UrgentChanges() const {
  std::lock_guard lk(notifyMu_);
  return urgent_;
}

std::pair<uint64_t, uint64_t> notices::Revision(const std::string& view,
                                                const std::string& chat) const {
  return revs_.revision(view, chat);
}

void notices::wake() {
  Signal old;
  {
    std::lock_guard lk(notifyMu_);
    // The move leaves changed_ with a null state, so the fresh Signal goes in under the same lock;
    // the old one is closed only after the lock is released.
    old = std::move(changed_);
    changed_ = Signal();
  }
  old.close();
}

void notices::wakeUrgent() {
  Signal old;
  {
    std::lock_guard lk(notifyMu_);
    old = std::move(urgent_);
    urgent_ = Signal();
  }
  old.close();
}

void notices::noteChatRows(const std::vector<ViewScope>& scopes) {
  if (rows_ == nullptr) return;
  if (scopes.empty()) {
    rows_->dropAll();
    return;
  }
  for (const auto& s : scopes) {
    if (s.View != "chats") continue;
    // A chats scope without a row cannot say which row changed, so the whole cache goes and the
    // remaining scopes need no marks.
    if (s.Row.empty()) {
      rows_->dropAll();
      return;
    }
    rows_->markChanged(s.Row);
  }
}

void notices::notify() {
  if (rows_ != nullptr) rows_->dropAll();
  revs_.bumpAll();
  wake();
}

void notices::notifyScoped(const std::vector<ViewScope>& scopes) {
  noteChatRows(scopes);
  revs_.bumpWith(false, scopes);
  wake();
}

void notices::notifyOwn(const std::vector<ViewScope>& scopes) {
  noteChatRows(scopes);
  revs_.bumpWith(true, scopes);
  wake();
  wakeUrgent();
}

void notices::notifyEvent(const std::string& chat, const std::string& type) {
  auto scopes = eventScopes(chat, type);
  if (scopes.empty()) {
    notify();
    return;
  }
  notifyScoped(scopes);
}

void notices::notifyOwnEvent(const std::string& chat, const std::string& type) {
  auto scopes = eventScopes(chat, type);
  if (!scopes.empty()) {
    notifyOwn(scopes);
    return;
  }
  // The general notice raises every view but leaves the urgent signal open; the second call adds
  // the urgent bump for the chat list and closes it.
  notify();
  notifyOwn({ViewScope{"chats", "", ""}});
}

void notices::notifyEvents(const std::string& chat, const std::vector<std::string>& types) {
  if (types.empty()) {
    notify();
    return;
  }
  std::map<std::string, ViewScope> merged;
  for (const auto& t : types) {
    auto scopes = eventScopes(chat, t);
    // One type without scopes makes the whole batch general. Nothing has been sent yet at this
    // point, so the batch still gives one notice.
    if (scopes.empty()) {
      notify();
      return;
    }
    for (auto& s : scopes) merged[revisionKey(s.View, s.Chat)] = std::move(s);
  }
  std::vector<ViewScope> all;
  all.reserve(merged.size());
  for (auto& [k, s] : merged) all.push_back(std::move(s));
  notifyScoped(all);
}

}  // namespace vox::engine
