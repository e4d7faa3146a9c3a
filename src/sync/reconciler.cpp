/*
 * Takes in sync frames, announces the chat's state and keeps the per-chat memory that decides
 * whether asking or announcing again is worthwhile. Handle filters a frame and passes it on by
 * type; announce builds the state from the grouped log and publishes it. Refusals, pauses and the
 * grouped log are tied to a history mark from the peer, so they lapse once the history changes.
 * The maps shared between calls are guarded by mu_, which is released before the peer is asked
 * anything. Lost envelopes are left to lost_.
 */
#include "sync/reconciler.h"

#include <algorithm>

#include "base/log.h"
#include "base/timefmt.h"
#include "sync/participation.h"
#include "sync/shorten.h"

namespace vox::sync {

// A frame budget of zero or less becomes the default here, while the event budget is stored as
// given and resolved in eventBudget(). An empty clock becomes the system clock, so now_ can be
// called without a check.
Reconciler::Reconciler(const engine::ReconcilerConfig& cfg, Clock now)
    : peer_(cfg.peer),
      maxFrameBytes_(cfg.MaxFrameBytes > 0 ? cfg.MaxFrameBytes : kDefaultFrameBytes),
      horizon_(cfg.Horizon),
      maxEventsPerResponse_(cfg.MaxEventsPerResponse),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

engine::ReconcilerFactory Factory(Clock now) {
  return [now](const engine::ReconcilerConfig& cfg) -> std::unique_ptr<engine::Reconciler> {
    return std::make_unique<Reconciler>(cfg, now);
  };
}

// Returns the chat's log grouped for sync, from the cache if the mark is unchanged and the entry
// is younger than kGroupsFresh. The result is shared and const, so a caller may go on using it
// after the entry has been dropped or replaced.
Result<std::shared_ptr<const ChatHistory>> Reconciler::grouped(const std::string& chat,
                                                               const engine::HistoryMark* mark) {
  std::optional<engine::HistoryMark> m;
  if (mark != nullptr) {
    m = *mark;
  } else if (auto read = peer_->HistoryMark(chat); read.ok()) {
    // If the mark cannot be read, m stays empty, the cache is passed over and the log is read.
    m = *read;
  }
  const TimePoint t = now();
  if (m) {
    std::lock_guard lk(mu_);
    auto it = grouped_.find(chat);
    if (it != grouped_.end() && it->second.mark == *m && t - it->second.at < kGroupsFresh) {
      return it->second.groups;
    }
  }
  // The mark was read before the log. An event that lands in between leaves the entry under the
  // older mark, so the next call reads again instead of trusting it.
  auto read = ReadChatHistory(*peer_, chat);
  if (!read.ok()) return read.error();
  std::shared_ptr<const ChatHistory> groups = *read;
  std::lock_guard lk(mu_);
  // A log read under a mark that cannot be read is not kept: nothing tells
  // when it goes stale.
  if (m) {
    grouped_[chat] = groupsMark{*m, t, groups};
  } else {
    grouped_.erase(chat);
  }
  std::erase_if(grouped_, [&](const auto& kv) { return t - kv.second.at >= kGroupsFresh; });
  keepNewest(grouped_, kGroupsKept);
  return groups;
}

int64_t Reconciler::sinceAsked(const std::string& chat) {
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  auto it = sinceAsked_.find(chat);
  if (it == sinceAsked_.end()) return 0;
  // The request counts for kAnswerWindow, 30 seconds; at exactly 30 it is dropped and 0 is
  // returned, the same as when none was made.
  if (t - it->second.at >= kAnswerWindow) {
    sinceAsked_.erase(it);
    return 0;
  }
  return it->second.sinceMS;
}

int64_t Reconciler::horizonMS(const std::string& chat) const {
  if (!horizon_) return 0;
  return std::max<int64_t>(horizon_(chat), 0);
}

int Reconciler::eventBudget() const {
  return maxEventsPerResponse_ > 0 ? maxEventsPerResponse_ : kDefaultEventBudget;
}

// Both values must match: a frame from another device of the same DID is not our own and is
// handled.
bool Reconciler::isOwnFrame(const json::Value& fields) {
  return std::string(fields.GetString("S")) == peer_->DID() &&
         std::string(fields.GetString("D")) == peer_->Device();
}

// A peer that does not implement pacedPeer sets no limit.
bool Reconciler::mayReconcile() {
  auto* paced = dynamic_cast<engine::pacedPeer*>(peer_);
  return paced == nullptr || paced->ReconcileBudget();
}

// grouped() drops old entries too, but just when it has to read a log; this lets them go when no
// log is being read.
void Reconciler::dropStaleGroups() {
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  std::erase_if(grouped_, [&](const auto& kv) { return t - kv.second.at >= kGroupsFresh; });
}

Error Reconciler::Handle(const std::string& chat, const json::Value& fields) {
  dropStaleGroups();
  const std::string t(fields.GetString("T"));
  if (isOwnFrame(fields)) return {};
  const engine::Participation p = peer_->Participation(chat);
  // "leaving" and "departed" pass this check, so the handlers have to tell them apart from
  // "member" themselves.
  if (p == kGone || p == kUnknown) return {};
  if (t == kTypeCRQ) return handleCRQ(chat, fields);
  if (t == kTypeCRS) return handleCRS(chat, fields);
  if (t == kTypeCSA) return handleCSA(chat, fields);
  return {};
}

// The participation check is made here and not in announce(), so internal callers of announce()
// must have made it already.
Error Reconciler::Announce(const std::string& chat) {
  if (!TakesPart(peer_->Participation(chat))) return {};
  return announce(chat);
}

Error Reconciler::announce(const std::string& chat) {
  if (peer_->QuietUnderGuard(chat)) {
    log::Debug("реконсиляция: под охраной не объявляемся", {{"chat", shortForLog(chat)}});
    return {};
  }
  auto read = grouped(chat);
  if (!read.ok()) return read.error();
  const ChatHistory& groups = **read;

  ChunkStateAnnounce csa;
  csa.T = kTypeCSA;
  csa.S = peer_->DID();
  csa.D = peer_->Device();
  csa.Cs = groups.State();
  // Event times are in microseconds and "lt" in milliseconds: 1700000000123456 becomes
  // 1700000000123.
  csa.Lt = groups.Latest() / 1000;
  csa.Pv = kProtocolVersion;
  // Only the newest days of each stream are drilled down: the groups run
  // in stream and day order, so those are the last of each stream. Their
  // summaries hold what the drill-down shows.
  size_t taken = 0;
  std::string stream;
  // Walking backwards meets the newest day of each stream first. The count starts again at a new
  // stream, so a busy stream does not use up the days of another.
  for (auto it = groups.groups().rbegin(); it != groups.groups().rend(); ++it) {
    auto split = splitGroupKey(it->first);
    if (!split) continue;
    if (split->first != stream) {
      stream = split->first;
      taken = 0;
    }
    if (taken++ < kDrillDownDays) csa.Dd.push_back(DrillDownOf(split->first, split->second, it->second));
  }
  // Groups in byte order, as the drill-down of a whole listing runs.
  std::reverse(csa.Dd.begin(), csa.Dd.end());
  // The collection summary is optional: with a peer that is no StatePeer, Sst stays empty.
  if (auto* state = dynamic_cast<engine::StatePeer*>(peer_); state != nullptr) {
    csa.Sst = state->StateAnnounce(chat);
  }

  // Set before Publish, so the gap between re-announces also runs from an attempt that failed.
  markAnnounced(chat);
  log::Debug("реконсиляция: анонс состояния", {{"chat", shortForLog(chat)},
                                              {"streams", csa.Cs.size()},
                                              {"lt_ms", csa.Lt},
                                              {"dd", csa.Dd.size()}});
  return peer_->Publish(chat, toMap(csa), std::string(kKindCSA));
}

void Reconciler::markAnnounced(const std::string& chat) {
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  lastAnnounce_[chat] = t;
}

// Decides whether to answer an announce with our own, and records the yes under the same lock, so
// that two threads cannot both pass. After a quiet gap the answer is yes. Within the gap a yes
// needs perAnnouncer, no recent answer to this announcer, and fewer than kReannouncesPerGap recent
// ones in the chat.
bool Reconciler::shouldReannounce(const std::string& chat, const std::string& announcer,
                                  bool perAnnouncer) {
  const TimePoint t = now();
  const std::string key = askerKey(chat, announcer, kTypeCSA);
  std::lock_guard lk(mu_);
  auto last = lastAnnounce_.find(chat);
  if (last != lastAnnounce_.end() && t - last->second < kReannounceGap) {
    if (!perAnnouncer) return false;
    auto it = reannouncedTo_.find(key);
    if (it != reannouncedTo_.end() && t - it->second.at < kReannounceGap) return false;
    // DIDs cost nothing to make: each one buys no more than a share of
    // the chat's few re-announces per gap.
    const std::string prefix = chat + '\0';
    size_t recent = 0;
    for (const auto& [k, m] : reannouncedTo_) {
      if (k.starts_with(prefix) && t - m.at < kReannounceGap) ++recent;
    }
    if (recent >= kReannouncesPerGap) return false;
  }
  reannouncedTo_[key] = reannounceMark{t};
  keepNewest(reannouncedTo_, kPeerMarksKept);
  lastAnnounce_[chat] = t;
  return true;
}

// A pause is kept with the mark it was named under. Without a mark nobody could tell when new
// history ends it, so none is kept.
std::optional<engine::HistoryMark> Reconciler::markForPause(const std::string& chat) {
  auto mark = peer_->HistoryMark(chat);
  if (!mark.ok()) {
    log::Info("реконсиляция: пауза не запомнена, метка истории не прочлась",
              {{"chat", shortForLog(chat)}, {"err", mark.error()}});
    return std::nullopt;
  }
  return *mark;
}

std::optional<engine::HistoryMark> Reconciler::markForNothing(const std::string& chat) {
  auto mark = peer_->HistoryMark(chat);
  if (!mark.ok()) {
    log::Warn("реконсиляция: отпечаток истории не прочитан — отказ не запомнен",
              {{"chat", shortForLog(chat)}, {"err", mark.error()}});
    return std::nullopt;
  }
  return *mark;
}

// The mark is fetched first because that calls the peer, which must not happen under mu_.
void Reconciler::noteCooldown(const std::string& chat, std::chrono::milliseconds span) {
  auto mark = markForPause(chat);
  if (!mark) return;
  const TimePoint until = now() + span;
  std::lock_guard lk(mu_);
  coolUntil_[chat] = coolMark{until, *mark};
}

// Turns refusals held on single requests into chat-wide marks. A refusal waits until the request's
// 30-second window has closed, because another device may still serve it; once one has, the
// refusal is passed over.
void Reconciler::settleRefusals(const std::string& chat) {
  struct settled {
    std::string rid;
    bool cool;
    bool nothing;
  };
  std::vector<settled> done;
  const TimePoint t = now();
  {
    std::lock_guard lk(mu_);
    std::vector<std::pair<const std::string*, historyRequest*>> due;
    for (auto& [rid, r] : historyRequests_) {
      if (r.chat != chat || r.served || (!r.cool && !r.nothing)) continue;
      if (t - r.at < kAnswerWindow) continue;
      due.emplace_back(&rid, &r);
    }
    // Oldest first, so that when several requests were refused, the newest one's marks are written
    // last and stand.
    std::sort(due.begin(), due.end(),
              [](const auto& a, const auto& b) { return a.second->at < b.second->at; });
    for (auto& [rid, r] : due) {
      if (r->cool) coolUntil_[chat] = *r->cool;
      if (r->nothing) nothingMark_[chat] = *r->nothing;
      done.push_back({*rid, r->cool.has_value(), r->nothing.has_value()});
      // Cleared so that a later call does not apply the same refusal again, which could bring back
      // a mark dropped since.
      r->cool.reset();
      r->nothing.reset();
    }
  }
  for (const auto& s : done) {
    log::Info("реконсиляция: отказ в силе — никто не отдал",
              {{"chat", shortForLog(chat)},
               {"rid", s.rid},
               {"пауза", s.cool},
               {"нечего", s.nothing}});
  }
}

// Returns the time left and whether the chat is paused. A pause ends when its time is up, or
// earlier if the history mark has changed or cannot be read.
std::pair<std::chrono::nanoseconds, bool> Reconciler::coolingOff(const std::string& chat) {
  settleRefusals(chat);
  coolMark seen;
  {
    std::lock_guard lk(mu_);
    auto it = coolUntil_.find(chat);
    if (it == coolUntil_.end()) return {std::chrono::nanoseconds(0), false};
    // Copied so that the peer can be asked without the lock; forgetCooldown then compares against
    // this copy.
    seen = it->second;
  }
  const TimePoint t = now();
  if (t < seen.until) {
    auto mark = peer_->HistoryMark(chat);
    if (mark.ok() && *mark == seen.mark) return {seen.until - t, true};
  }
  forgetCooldown(chat, seen);
  return {std::chrono::nanoseconds(0), false};
}

void Reconciler::forgetCooldown(const std::string& chat, const coolMark& seen) {
  std::lock_guard lk(mu_);
  auto it = coolUntil_.find(chat);
  // A pause named meanwhile stands.
  if (it != coolUntil_.end() && it->second.until == seen.until && it->second.mark == seen.mark) {
    coolUntil_.erase(it);
  }
}

void Reconciler::noteCaughtUp(const std::string& chat, const std::vector<SyncRawEvent>& events) {
  int64_t newest = 0;
  for (const auto& e : events) newest = std::max(newest, e.TS);
  if (newest <= 0) return;
  // "ts" is the responder's word, not the signed time: a value from the
  // future would turn every later "since" request into "nothing".
  newest = std::min(newest, ToUnixMicro(now()));
  std::lock_guard lk(mu_);
  int64_t& stored = caughtUp_[chat];
  stored = std::max(stored, newest);
}

// Unix microseconds; 0 when nothing has been noted.
int64_t Reconciler::caughtUpTo(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = caughtUp_.find(chat);
  return it == caughtUp_.end() ? 0 : it->second;
}

void Reconciler::noteInSync(const std::string& chat) {
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  inSyncAt_[chat] = t;
}

// The zero time point means that the chat has not been noted as in sync.
TimePoint Reconciler::InSyncSince(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = inSyncAt_.find(chat);
  return it == inSyncAt_.end() ? TimePoint{} : it->second;
}

void Reconciler::noteServedNothing(const std::string& chat) {
  auto mark = markForNothing(chat);
  if (!mark) return;
  std::lock_guard lk(mu_);
  nothingMark_[chat] = *mark;
}

// True just when a "nothing" is on record and the history has not changed since. Doubt counts as
// false: an unreadable mark, a waiting tombstone or a cut answer all mean that asking is still
// worthwhile.
bool Reconciler::NothingToFetch(const std::string& chat) {
  // The chase asks this of every chat it wakes for, so a grouped log that
  // grew old is let go even when no peer asks anything any more.
  dropStaleGroups();
  if (lost_.waiting(chat)) return false;
  // Must come before nothingMark_ is read, as it may be what sets the mark.
  settleRefusals(chat);
  engine::HistoryMark stored;
  {
    std::lock_guard lk(mu_);
    // A "nothing" to a since-request says nothing about the rest of a cut
    // answer, which a since-request never asks for.
    if (cutPending_.contains(chat)) return false;
    auto it = nothingMark_.find(chat);
    if (it == nothingMark_.end()) return false;
    stored = it->second;
  }
  auto mark = peer_->HistoryMark(chat);
  return mark.ok() && *mark == stored;
}

void Reconciler::ForgetServedNothing(const std::string& chat) {
  std::lock_guard lk(mu_);
  nothingMark_.erase(chat);
  // A "nothing" still held would set the mark again once its window closes.
  for (auto& [rid, r] : historyRequests_) {
    if (r.chat == chat) r.nothing.reset();
  }
}

void Reconciler::NoteLost(const std::string& chat, const std::vector<engine::Lost>& lost,
                          int64_t foldedTS) {
  lost_.NoteLost(chat, lost, foldedTS);
}

void Reconciler::CloseLost(const std::string& chat, const std::vector<std::string>& ids,
                           const std::string& road) {
  lost_.CloseLost(chat, ids, road);
}

void Reconciler::noteLostAnswer(const std::string& chat, const std::string& rid,
                                const std::string& why, const std::set<std::string>& carried) {
  lost_.noteAnswer(chat, rid, why, carried);
}

}  // namespace vox::sync
