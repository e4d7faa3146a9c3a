/*
 * Replays held quarantine entries through a receive callback, one run per chat at a time, and
 * replays or resets chats at start-up when a stored version differs from the built-in one. A run
 * claims the chat's entries, hands each to the callback, rejects those whose outcome ends the
 * wait, and goes round again while the number held falls. A request that meets a running recheck
 * either returns or flags another cycle and waits on the run's signal; mu_ guards the maps behind
 * this. The version functions hold the new version back when a chat failed.
 */
#include "engine/safety/rechecks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/core/node.h"

namespace vox::engine {

namespace {

// The seventeen outcome words after which an entry leaves for good.
const std::array<const ReceiveEnd*, 17> kWaitEnds = {
    &kEndBrokenFrame, &kEndNamelessFrame, &kEndSyncDropped,  &kEndKnock,
    &kEndChatGone,    &kEndKnown,         &kEndReconcile,    &kEndLeftChat,
    &kEndFileSync,    &kEndStateValue,    &kEndPresence,     &kEndForward,
    &kEndCallFrame,   &kEndEphemeral,     &kEndSyncUnparsed, &kEndLeftChatUnparsed,
    &kEndGivenUpLate,
};

// The timeline projection's types: undelivered ones keep a replayed chat's
// timeline from being declared ready.
const storage::StringList kTimelineTypes = {"M",  "J",  "G",  "L",  "R",  "K",  "FA",
                                            "CM", "AC", "CK", "E",  "D",  "CO", "CN",
                                            "CX", "CE", "RC", "RX", "RR"};

// The rechecks running on this thread, so that a replay that reaches the
// same chat's recheckQuarantineNow asks for a cycle instead of waiting on
// itself.
thread_local std::vector<std::pair<const void*, std::string>> tlsRunning;

// Marks one run on the current thread for as long as the object lives. It must be created and
// destroyed on the same thread, since both ends touch that thread's own tlsRunning.
class runningHere {
 public:
  runningHere(const void* owner, const std::string& chat) : entry_(owner, chat) {
    tlsRunning.push_back(entry_);
  }
  ~runningHere() {
    auto it = std::find(tlsRunning.begin(), tlsRunning.end(), entry_);
    if (it != tlsRunning.end()) tlsRunning.erase(it);
  }
  // A copy would take the mark off in its own destructor while the run still goes on.
  runningHere(const runningHere&) = delete;
  runningHere& operator=(const runningHere&) = delete;

 private:
  // The owner's address is only compared, and keeps runs of two quarantineRechecks objects over
  // the same chat ID apart.
  std::pair<const void*, std::string> entry_;
};

bool runsHere(const void* owner, const std::string& chat) {
  return std::find(tlsRunning.begin(), tlsRunning.end(), std::pair(owner, chat)) !=
         tlsRunning.end();
}

// The decimal value of a stored version; missing or unparsable is 0.
int64_t versionNumber(const std::optional<std::string>& text) {
  if (!text) return 0;
  int64_t v = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, v);
  // The whole text must be the number: "12" gives 12, but "12x" stops at the x and gives 0, as
  // does a value too big for int64_t.
  if (ec != std::errc() || p != end) return 0;
  return v;
}

}  // namespace

bool endsQuarantineWait(const ReceiveEnd& end) {
  return std::any_of(kWaitEnds.begin(), kWaitEnds.end(),
                     [&](const ReceiveEnd* w) { return *w == end; });
}

quarantineRechecks::quarantineRechecks(
    std::shared_ptr<Quarantine> q, std::function<ReceiveEnd(const storage::QuarantineEntry&)> receive)
    : q_(std::move(q)), receive_(std::move(receive)) {}

// A false answer leaves no request behind, unlike beginOrJoinRecheck. The signal is made even with
// nobody waiting, so that a later joiner finds one.
bool quarantineRechecks::beginRecheck(const std::string& chat) {
  std::lock_guard lk(mu_);
  if (rechecking_.count(chat) > 0) return false;
  rechecking_[chat] = true;
  recheckDone_[chat] = std::make_shared<doneSignal>();
  return true;
}

// True means the caller must run the recheck itself, false that it joined a run and may wait on
// the signal. Flag and signal are handled under one lock, so the run cannot end between them.
std::pair<std::shared_ptr<quarantineRechecks::doneSignal>, bool> quarantineRechecks::beginOrJoinRecheck(
    const std::string& chat) {
  std::lock_guard lk(mu_);
  if (rechecking_.count(chat) > 0) {
    recheckAgain_[chat] = true;
    return {recheckDone_[chat], false};
  }
  rechecking_[chat] = true;
  auto done = std::make_shared<doneSignal>();
  recheckDone_[chat] = done;
  return {done, true};
}

// Testing the flag and ending the run share one lock: a request either gets its further cycle or
// finds no run and starts its own.
bool quarantineRechecks::finishRecheck(const std::string& chat) {
  std::lock_guard lk(mu_);
  if (recheckAgain_[chat]) {
    recheckAgain_.erase(chat);
    return false;
  }
  endLocked(chat);
  return true;
}

void quarantineRechecks::endRecheck(const std::string& chat) {
  std::lock_guard lk(mu_);
  endLocked(chat);
}

// Needs mu_ held. Waiters hold their own shared_ptr, so the signal outlives its place in the map,
// and the next run gets a fresh one.
void quarantineRechecks::endLocked(const std::string& chat) {
  rechecking_.erase(chat);
  recheckAgain_.erase(chat);
  auto it = recheckDone_.find(chat);
  if (it == recheckDone_.end()) return;
  std::shared_ptr<doneSignal> done = std::move(it->second);
  recheckDone_.erase(it);
  {
    std::lock_guard dl(done->mu);
    done->closed = true;
  }
  done->cv.notify_all();
}

// While the chat is already being rechecked this returns at once, asking for no further cycle.
void quarantineRechecks::recheckQuarantine(const std::string& chat) {
  if (!q_->HasChat(chat)) return;
  if (!beginRecheck(chat)) return;
  runRecheck(chat);
}

void quarantineRechecks::recheckQuarantineNow(const std::string& chat) {
  if (!q_->HasChat(chat)) return;
  if (runsHere(this, chat)) {
    // Waiting here would wait on this very thread's recheck.
    std::lock_guard lk(mu_);
    if (rechecking_.count(chat) > 0) recheckAgain_[chat] = true;
    return;
  }
  auto [done, started] = beginOrJoinRecheck(chat);
  if (started) {
    runRecheck(chat);
    return;
  }
  std::unique_lock dl(done->mu);
  // The test of closed comes before any sleep, so a run that ended before this point does not
  // leave the caller waiting for a notify already sent.
  done->cv.wait(dl, [&] { return done->closed; });
}

void quarantineRechecks::recheckQuarantineAll() {
  auto chats = q_->Chats();
  if (!chats.ok()) {
    log::Error("карантин: не прочитать список чатов", {{"err", chats.error()}});
    return;
  }
  for (const auto& chat : *chats) recheckQuarantine(chat);
}

// Requests made during a cycle buy one more, up to kMaxRecheckCycles. After that the run ends
// anyway, dropping the pending request and waking the waiters, who would otherwise wait as long as
// requests kept coming.
void quarantineRechecks::runRecheck(const std::string& chat) {
  runningHere mark(this, chat);
  for (int cycle = 1; cycle <= kMaxRecheckCycles; ++cycle) {
    recheckPasses(chat);
    if (finishRecheck(chat)) return;
  }
  log::Warn("карантин: просьбы о перепроверке не кончаются",
            {{"chat", chat}, {"кругов", kMaxRecheckCycles}});
  endRecheck(chat);
}

void quarantineRechecks::recheckPasses(const std::string& chat) {
  for (;;) {
    auto claimed = q_->Claim(chat);
    if (!claimed.ok()) {
      log::Error("карантин: не прочитать ждущих", {{"chat", chat}, {"err", claimed.error()}});
      return;
    }
    if (claimed->empty()) return;
    for (const storage::QuarantineEntry& e : *claimed) {
      // mu_ is not held here, so a replay may itself call recheckQuarantineNow.
      const ReceiveEnd end = receive_(e);
      if (end == kEndIntake) continue;
      // An outcome in neither set is logged and rejects nothing, so an unlisted word does not cost
      // the entry.
      if (!endsQuarantineWait(end)) {
        log::Error("карантин: исход приёма не назван в наборах",
                   {{"chat", chat}, {"id", e.EnvelopeID}, {"исход", end}});
        continue;
      }
      // The replay may have taken the entry out already. Reject logs a refusal even for a row that
      // is gone, so without this test it would report one that never happened.
      if (!q_->Has(e.ChatID, e.EnvelopeID)) continue;
      if (Error err = q_->Reject("no-intake:" + end, e)) {
        log::Error("карантин: не записать отказ",
                   {{"chat", chat}, {"id", e.EnvelopeID}, {"исход", end}, {"err", err}});
      }
    }
    auto count = q_->Count(chat);
    if (!count.ok()) {
      log::Error("карантин: не счесть ждущих", {{"chat", chat}, {"err", count.error()}});
      return;
    }
    // Another pass needs progress: 5 claimed with 3 left goes round again, then 3 claimed with 3
    // left stops. Each pass costs every claimed entry an attempt.
    if (*count >= static_cast<int64_t>(claimed->size())) return;
  }
}

// ---- Start-up version checks

Result<int> Rematerialize(Node& n, const std::string& chat) {
  storage::Store& st = *n.store();
  if (Error err = st.ResetDelivered(chat)) return Errorf("engine: сброс отметок %s: %w", chat, err);
  VOX_RETURN_IF_ERROR(n.forgetTimeline(chat));
  auto applied = n.Sweep(chat);
  if (!applied.ok()) return applied.error();
  auto left = st.ListUndelivered(chat, kTimelineTypes);
  if (!left.ok()) {
    return Errorf("engine: неразобранное после переигровки %s: %w", chat, left.error());
  }
  // Leftovers are not an error: the count is returned as usual, so ensureProfileVersion treats the
  // chat as replayed, though its timeline is not marked ready.
  if (!left->empty()) {
    log::Info("переигровка чата: разобрано не всё, проекция готовой не объявлена",
              {{"chat", chat},
               {"применено", *applied},
               {"осталось", static_cast<int64_t>(left->size())}});
    n.ports().timeline->pushChatState(chat);
    return *applied;
  }
  VOX_RETURN_IF_ERROR(n.markTimelineReady(chat));
  if (*applied > 0) n.notify();
  return *applied;
}

Error ensureProfileVersion(Node& n) {
  storage::Store& st = *n.store();
  auto stored = st.GetConfig(std::string(kProfileVersionKey));
  if (!stored.ok()) return Errorf("engine: чтение версии профиля: %w", stored.error());
  const std::string text = stored->value_or("");
  if (text == kProfileVersion) return {};
  auto chats = st.ListChats();
  if (!chats.ok()) return Errorf("engine: список чатов: %w", chats.error());
  // A new store has neither version nor chats: it skips this message, replays nothing and just
  // gets the version written.
  if (!text.empty() || !chats->empty()) {
    log::Info("профиль материализации обновлён — переигрываю лог",
              {{"было", text},
               {"стало", std::string(kProfileVersion)},
               {"чатов", static_cast<int64_t>(chats->size())}});
  }
  // One chat that cannot be replayed must not keep the node from opening:
  // it is logged, the others go on, and the version stays unstored so that
  // the next start replays again.
  bool whole = true;
  for (const auto& chat : *chats) {
    auto applied = Rematerialize(n, chat.ID);
    if (!applied.ok()) {
      log::Error("переигровка чата не удалась", {{"chat", chat.ID}, {"err", applied.error()}});
      whole = false;
      continue;
    }
    if (*applied > 0) log::Info("переигровка чата", {{"chat", chat.ID}, {"применено", *applied}});
  }
  if (!whole) return {};
  return st.SetConfig(std::string(kProfileVersionKey), std::string(kProfileVersion));
}

// Writes the intake rules version, and only into a store with no such version and no chats. With
// chats present, the missing version is left for RecheckAfterRulesChange, which reads it as 0.
void stampMaterializationProfile(Node& n) {
  storage::Store& st = *n.store();
  auto stored = st.GetConfig(std::string(kIntakeRulesVersionKey));
  if (!stored.ok() || stored->has_value()) return;
  auto chats = st.ListChats();
  if (!chats.ok() || !chats->empty()) return;
  if (Error err = st.SetConfig(std::string(kIntakeRulesVersionKey), std::string(kIntakeRulesVersion))) {
    log::Warn("версия правил приёма не записана", {{"err", err}});
  }
}

Result<int> RecheckAfterRulesChange(Node& n) {
  storage::Store& st = *n.store();
  auto stored = st.GetConfig(std::string(kIntakeRulesVersionKey));
  if (!stored.ok()) return Errorf("node: версия правил приёма: %w", stored.error());
  const int64_t was = versionNumber(*stored);
  // Any difference counts, a higher stored number too.
  if (was == versionNumber(std::string(kIntakeRulesVersion))) return 0;
  auto chats = st.ListChats();
  if (!chats.ok()) return Errorf("node: список чатов: %w", chats.error());
  int reset = 0;
  for (const auto& chat : *chats) {
    if (Error err = st.ResetDelivered(chat.ID)) {
      log::Warn("пересмотр вердиктов: чат не сброшен", {{"chat", chat.ID}, {"err", err}});
      // With three chats and one failing, reset ends at 2, the version is not written, and the
      // next start resets all three.
      continue;
    }
    ++reset;
  }
  // A chat left unreset would keep verdicts of the old rules for good: the
  // version waits for the next start, where a second reset is harmless.
  if (reset == static_cast<int>(chats->size())) {
    if (Error err = st.SetConfig(std::string(kIntakeRulesVersionKey), std::string(kIntakeRulesVersion))) {
      return Errorf("node: запись версии правил: %w", err);
    }
  }
  if (reset > 0) {
    log::Info("правила приёма сменились — вердикты пересматриваются",
              {{"было", was}, {"стало", versionNumber(std::string(kIntakeRulesVersion))}, {"чатов", reset}});
  }
  return reset;
}

}  // namespace vox::engine
