/*
 * Keeps one row per file being sent and tells a listener when rows change. Accept creates the
 * rows, and the phase methods alter them through update, which works under mu_ and calls changed_
 * after releasing it. Once no row of a chat is queued, encrypting or announcing, its rows get
 * removal timers, which a new send into that chat cancels. The private helpers other than update
 * expect mu_ to be held already.
 */
#include "engine/core/tracker.h"

#include <algorithm>

namespace vox::engine {

void SendingTracker::cancelTimer(const std::string& id) {
  auto it = stop_.find(id);
  if (it == stop_.end()) return;
  // Erasing the entry matters as much as the cancel: work that has already fired looks for its
  // token here and gives up when it is gone.
  if (it->second.cancel) it->second.cancel();
  stop_.erase(it);
}

void SendingTracker::holdChat(const std::string& chat) {
  for (const auto& [id, row] : rows_) {
    if (row.ChatID == chat) cancelTimer(id);
  }
}

void SendingTracker::Accept(const std::vector<SendingStart>& starts) {
  if (starts.empty()) return;
  {
    std::lock_guard lk(mu_);
    for (const auto& s : starts) {
      holdChat(s.ChatID);
      // Needed besides holdChat for an id that returns under another chat: its old row, and so its
      // pending removal, belongs to the former chat.
      cancelTimer(s.ID);
      ++seq_;
      rows_[s.ID] = SendingRow{s.ID, s.ChatID, s.Name, s.Size, 0, kPhaseQueued, "", seq_};
    }
  }
  if (changed_) changed_();
}

void SendingTracker::update(const std::string& id, const std::function<bool(SendingRow&)>& change) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    changed = change(it->second);
  }
  // Called without the lock, so the listener may read Rows; mu_ is not recursive.
  if (changed && changed_) changed_();
}

void SendingTracker::Start(const std::string& id) {
  update(id, [](SendingRow& r) {
    if (r.Phase == kPhaseEncrypting) return false;
    r.Phase = kPhaseEncrypting;
    return true;
  });
}

void SendingTracker::Progress(const std::string& id, int64_t bytesSealed) {
  update(id, [bytesSealed](SendingRow& r) {
    // With Size 100, a report of 500 is stored as 100, and a later 50 is ignored, so progress
    // never runs backwards.
    const int64_t n = std::min(bytesSealed, r.Size);
    if (n <= r.BytesSealed) return false;
    r.BytesSealed = n;
    return true;
  });
}

void SendingTracker::Announcing(const std::string& id) {
  update(id, [](SendingRow& r) {
    r.Phase = kPhaseAnnouncing;
    r.BytesSealed = r.Size;
    return true;
  });
}

void SendingTracker::Finish(const std::string& id) {
  update(id, [this](SendingRow& r) {
    r.Phase = kPhaseDone;
    r.BytesSealed = r.Size;
    // The phase must be set first, or the scan would count this very row as still in flight and
    // retire nothing.
    retireChatWhenIdle(r.ChatID);
    return true;
  });
}

void SendingTracker::Fail(const std::string& id, const std::string& message) {
  update(id, [this, &message](SendingRow& r) {
    r.Phase = kPhaseFailed;
    r.Error = message;
    retireChatWhenIdle(r.ChatID);
    return true;
  });
}

void SendingTracker::retireChatWhenIdle(const std::string& chat) {
  std::vector<std::pair<std::string, bool>> due;  // id, failed
  for (const auto& [id, row] : rows_) {
    if (row.ChatID != chat) continue;
    if (row.Phase == kPhaseQueued || row.Phase == kPhaseEncrypting ||
        row.Phase == kPhaseAnnouncing) {
      return;
    }
    if (stop_.count(id) == 0) due.emplace_back(id, row.Phase == kPhaseFailed);
  }
  for (const auto& [id, failed] : due) {
    retire(id, failed ? std::chrono::nanoseconds(kFailedLinger)
                      : std::chrono::nanoseconds(kDoneLinger));
  }
}

void SendingTracker::retire(const std::string& id, std::chrono::nanoseconds delay) {
  cancelTimer(id);
  if (!after_) return;
  // A timer that already fired is not stopped by a later cancel: its work
  // removes the row only while its removal is still the pending one, so a
  // row accepted again, or held by a new send into its chat, survives.
  const uint64_t token = ++timerSeq_;
  // after_ runs with mu_ held and the work takes mu_ itself, so a timer that ran its work inside
  // this call would deadlock.
  CancelTimer cancel = after_(delay, [this, id, token] {
    bool removed = false;
    {
      std::lock_guard lk(mu_);
      auto st = stop_.find(id);
      if (st == stop_.end() || st->second.token != token) return;
      stop_.erase(st);
      removed = rows_.erase(id) > 0;
    }
    if (removed && changed_) changed_();
  });
  stop_[id] = removal{token, std::move(cancel)};
}

std::vector<SendingRow> SendingTracker::Rows(const std::string& chat) const {
  std::vector<SendingRow> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, row] : rows_) {
      if (chat.empty() || row.ChatID == chat) out.push_back(row);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const SendingRow& a, const SendingRow& b) { return a.order < b.order; });
  return out;
}

}  // namespace vox::engine
