/*
 * Turns the relay's reports into timeline marks and history requests. While the relay still holds
 * a backlog, deferUntilDelivered parks a chat in tailDeferred_, and with an executor also sets a
 * hold timer. The chat leaves the set when the backlog clears, when its timer runs out or when it
 * is opened; the first two ask for its history only if the node still takes part in it. tailMu_
 * guards the parked chats, their timers and the opened set, and is released before history is
 * requested.
 */
#include "engine/history/relay_tail.h"

#include <algorithm>

#include "base/log.h"
#include "sync/participation.h"

namespace vox::engine {

void relayTail::attach(Network* net, std::shared_ptr<hookGate> gate) {
  if (net == nullptr) return;
  if (auto* a = dynamic_cast<relayAcker*>(net); a != nullptr) {
    a->SetAckHook(hookGate::guard(gate, [this](const std::string& chat, const std::string& id,
                                               int64_t at) { noteRelayAck(chat, id, at); }));
  }
  if (auto* e = dynamic_cast<evictedNotifier*>(net); e != nullptr) {
    e->SetEvictedHook(
        hookGate::guard(gate, [this](const Evicted& report) { noteEvicted(report); }));
  }
  if (auto* t = dynamic_cast<tailReporter*>(net); t != nullptr) {
    // The gate is moved only into this last hook; moving it earlier would leave the later hooks
    // with an empty one.
    t->SetBacklogClearHook(hookGate::guard(std::move(gate), [this] { tailDrained(); }));
  }
}

void relayTail::noteRelayAck(const std::string& chat, const std::string& eventID,
                             int64_t atMicros) {
  if (chat.empty() || eventID.empty() || atMicros <= 0) return;
  // The strings are captured by copy because the work may run after the caller's references are
  // gone.
  auto work = [this, chat, eventID, atMicros] { applyRelayAck(chat, eventID, atMicros); };
  // With neither a submitter nor an executor the mark is dropped.
  if (d_.submitEphemeral) {
    d_.submitEphemeral(std::move(work));
  } else if (d_.exec != nullptr) {
    d_.exec->post(std::move(work));
  }
}

void relayTail::applyRelayAck(const std::string& chat, const std::string& eventID,
                              int64_t atMicros) {
  if (d_.timeline == nullptr) return;
  if (Error err = d_.timeline->MarkTimelineRelayed(chat, eventID, atMicros)) {
    log::Warn("[узел] отметка релея не записана",
              {{"чат", chat}, {"событие", eventID}, {"ошибка", err}});
    return;
  }
  if (d_.notifyOwnTimeline) d_.notifyOwnTimeline(chat);
}

namespace {

// The ability of the transport attached now; net keeps it alive while it is
// used.
template <class Ability>
Ability* ability(const relayTailDeps& d, std::shared_ptr<Network>& net) {
  net = d.transport ? d.transport() : nullptr;
  // Without a transport the cast gets null and gives null, so callers handle a missing network and
  // a missing ability alike.
  return dynamic_cast<Ability*>(net.get());
}

}  // namespace

// Gives -1 when the backlog cannot be known. relayTailDue and deferUntilDelivered treat that like
// 0, so an unknown backlog holds nothing back.
int64_t relayTail::relayTailBytes() {
  std::shared_ptr<Network> net;
  tailReporter* t = ability<tailReporter>(d_, net);
  // The backlog is read from the transport, never under tailMu.
  return t == nullptr ? -1 : t->Backlog();
}

bool relayTail::relayTailDue() { return relayTailBytes() > 0; }

std::pair<bool, std::chrono::seconds> relayTail::receivePolicy(
    std::chrono::system_clock::time_point now) {
  std::shared_ptr<Network> net;
  receiveClock* r = ability<receiveClock>(d_, net);
  if (r == nullptr) return {false, kReceiveHoldLimit};
  const auto last = r->LastReceiveAt();
  // The epoch means nothing was received yet and does not hold; otherwise the hold lasts while the
  // last receipt is younger than kReceiveQuiet.
  const bool hold = last != std::chrono::system_clock::time_point{} && now - last < kReceiveQuiet;
  return {hold, kReceiveHoldLimit};
}

bool relayTail::deferUntilDelivered(const std::string& chat) {
  if (relayTailBytes() <= 0) return false;
  std::lock_guard lk(tailMu_);
  // A chat already parked keeps its first timer, so repeated calls do not push the limit out. The
  // timer also covers a backlog that clears between the read above and this insert, when
  // tailDrained would miss the chat.
  if (tailDeferred_.insert(chat).second && d_.exec != nullptr) {
    // The token tells this hold from an earlier one of the same chat. If hold 1 was released and
    // the chat parked again as hold 2, a late timer 1 finds token 2 and leaves the new hold alone.
    const uint64_t token = ++holdSeq_;
    holdTimers_[chat] = holdTimer{
        token, d_.exec->after(kReceiveHoldLimit, [this, chat, token] { tailHoldExpired(chat, token); })};
  }
  return true;
}

bool relayTail::takesPart(const std::string& chat) {
  if (!d_.participation) return false;
  const Participation p = d_.participation(chat);
  return sync::TakesPart(p);
}

void relayTail::tailHoldExpired(const std::string& chat, uint64_t token) {
  {
    std::lock_guard lk(tailMu_);
    auto it = holdTimers_.find(chat);
    if (it == holdTimers_.end() || it->second.token != token) return;
    holdTimers_.erase(it);
    tailDeferred_.erase(chat);
  }
  // Checked when the hold ends, not when it began, as participation may have changed in between.
  if (!takesPart(chat)) return;
  log::Info("хвост на релее не опустел за предел — спрашиваю отложенный чат", {{"chat", chat}});
  if (d_.requestHistoryAsync) d_.requestHistoryAsync(chat);
}

void relayTail::tailDrained() {
  std::set<std::string> chats;
  std::map<std::string, holdTimer> timers;
  {
    std::lock_guard lk(tailMu_);
    // Swapping empties both members under the lock, so the cancels and requests below run without
    // it, and a chat parked meanwhile starts a fresh hold.
    chats.swap(tailDeferred_);
    timers.swap(holdTimers_);
  }
  // Their hold timers have nothing left to do.
  for (auto& [chat, timer] : timers) {
    if (timer.cancel) timer.cancel();
  }
  if (chats.empty()) return;
  log::Info("хвост на релее опустел — спрашиваю отложенные чаты",
            {{"чатов", static_cast<int64_t>(chats.size())}});
  for (const auto& chat : chats) {
    if (takesPart(chat) && d_.requestHistoryAsync) d_.requestHistoryAsync(chat);
  }
}

// chats is the full list of open chats, not just the new ones. With "a" open before, a call with
// "a" and "b" releases only "b", even if both are parked.
void relayTail::releaseOpened(const std::vector<std::string>& chats) {
  std::vector<std::string> released;
  std::vector<historyExecutor::Cancel> timers;
  {
    std::lock_guard lk(tailMu_);
    std::set<std::string> now(chats.begin(), chats.end());
    for (const auto& chat : chats) {
      if (opened_.count(chat) > 0) continue;
      if (tailDeferred_.erase(chat) == 0) continue;
      if (std::find(released.begin(), released.end(), chat) != released.end()) continue;
      released.push_back(chat);
      auto it = holdTimers_.find(chat);
      if (it != holdTimers_.end()) {
        timers.push_back(std::move(it->second.cancel));
        holdTimers_.erase(it);
      }
    }
    // Replaced only after the loop, which compares with the former set. A chat missing from the
    // list drops out, so opening it again can release it again.
    opened_ = std::move(now);
  }
  for (auto& cancel : timers) {
    if (cancel) cancel();
  }
  for (const auto& chat : released) {
    log::Info("чат открыт — отложенное по хвосту спрашиваю сразу", {{"chat", chat}});
    if (d_.requestHistoryAsync) d_.requestHistoryAsync(chat);
  }
}

// Merges the three parts of the report so that a chat named in several is handled once. If Chats
// names "a" while Lost and Folded name "b", "a" is only asked for, while "b" first has its losses
// noted.
void relayTail::noteEvicted(const Evicted& report) {
  std::map<std::string, std::vector<Lost>> lost;
  for (const auto& l : report.Lost) lost[l.Chat].push_back(Lost{l.ID, l.TS});
  std::vector<std::string> affected;
  std::set<std::string> seen;
  auto add = [&](const std::string& chat) {
    if (!chat.empty() && seen.insert(chat).second) affected.push_back(chat);
  };
  for (const auto& c : report.Chats) add(c);
  for (const auto& l : report.Lost) add(l.Chat);
  for (const auto& [c, ts] : report.Folded) add(c);  // std::map: ascending ids

  for (const auto& chat : affected) {
    // A chat the node takes no part in gets neither loss notes nor a request.
    if (!takesPart(chat)) continue;
    auto lit = lost.find(chat);
    const std::vector<Lost> entries = lit == lost.end() ? std::vector<Lost>{} : lit->second;
    auto fit = report.Folded.find(chat);
    const int64_t folded = fit == report.Folded.end() ? 0 : fit->second;
    // The losses are handed on before the request for the same chat is started.
    if ((!entries.empty() || folded > 0) && d_.noteLost) d_.noteLost(chat, entries, folded);
    log::Info("релей не доставил кадры — сверяю чат сразу",
              {{"chat", chat}, {"надгробий", static_cast<int64_t>(entries.size())}});
    if (d_.requestHistoryAsync) d_.requestHistoryAsync(chat);
  }
}

std::vector<std::string> relayTail::deferredChats() {
  std::lock_guard lk(tailMu_);
  return {tailDeferred_.begin(), tailDeferred_.end()};
}

}  // namespace vox::engine
