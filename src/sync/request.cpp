// Asking a chat's history: every event later than what this node already
// has, plus the chat's lost envelopes.
#include <algorithm>

#include "base/log.h"
#include "crypto/crypto.h"
#include "sync/participation.h"
#include "sync/reconciler.h"
#include "sync/shorten.h"

namespace vox::sync {

namespace {

// Unix µs to ms, rounded up, so that "since" does not ask again for the
// newest event already held.
int64_t ceilMillis(int64_t us) {
  if (us <= 0) return 0;
  // Splitting into quotient and remainder avoids the overflow that adding 999 first could cause:
  // 1500 gives 1 + 1 = 2, while 2000 stays 2.
  return us / 1000 + (us % 1000 != 0 ? 1 : 0);
}

}  // namespace

// Success does not prove that a request went out: each early exit below returns an empty error
// too. The announce goes first, and a failure there stops the request.
Error Reconciler::RequestHistory(const std::string& chat) {
  if (!TakesPart(peer_->Participation(chat))) return {};
  if (auto [left, cooling] = coolingOff(chat); cooling) {
    log::Info("реконсиляция: названная пауза, не спрашиваем",
              {{"chat", shortForLog(chat)}, {"ждать", left}});
    return {};
  }
  if (planUnderWay(chat)) {
    log::Debug("реконсиляция: недостающее уже идёт ответами — не спрашиваем",
               {{"chat", shortForLog(chat)}});
    return {};
  }
  VOX_RETURN_IF_ERROR(announce(chat));

  lostLedger::ask lost = lost_.lostAsk(chat, dynamic_cast<engine::knowingPeer*>(peer_));
  int64_t since = sinceHeld(chat);
  // The floor can only move the start back: with since at 5000 and a floor of 3000, events from
  // 3000 on are asked for again. A floor of 0 leaves since alone.
  if (lost.floorMS > 0 && lost.floorMS < since) since = lost.floorMS;

  std::function<void(const std::string&)> onRid;
  if (!lost.requests.empty() || lost.floorMS > 0) {
    // Capturing chat by reference holds only because sendCRQWithRid calls onRid before it returns;
    // a stored callback would dangle.
    onRid = [this, &chat](const std::string& rid) { lost_.noteAsked(chat, rid); };
  }
  // This empties lost.requests, so the check that sets onRid has to come before it.
  VOX_RETURN_IF_ERROR(sendCRQWithRid(chat, {}, std::move(lost.requests), since, onRid));

  bool cut = false;
  {
    // mu_ covers just this lookup and is released before chatLock is taken, so the two are not
    // nested here.
    std::lock_guard lk(mu_);
    cut = cutPending_.contains(chat);
  }
  if (!cut) return {};
  // An answer being taken changes what is missing: wait for it, so the
  // rest is reckoned from the log it leaves.
  std::lock_guard lk(chatLock(chat));
  return askRest(chat, /*repeat=*/true);
}

int64_t Reconciler::sinceHeld(const std::string& chat) {
  const int64_t foreign = peer_->LatestForeignTSMicros(chat);
  // At least 1, because the serving side takes a since of 0 as no such request and collects
  // nothing for it.
  return std::max<int64_t>(ceilMillis(std::max(foreign, caughtUpTo(chat))), 1);
}

Result<ChunkRequest> Reconciler::newRequest() {
  auto rid = crypto::OpaqueID();
  if (!rid.ok()) return Errorf("реконсиляция: идентификатор запроса: %w", rid.error());
  ChunkRequest crq;
  crq.T = kTypeCRQ;
  crq.S = peer_->DID();
  crq.Rid = *rid;
  return crq;
}

// An unasked answer carries an empty rid and never matches. A known rid counts only for its own
// chat and while younger than kAnswerWindow.
bool Reconciler::historyAsked(const std::string& chat, const std::string& rid) {
  if (rid.empty()) return false;
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  auto it = historyRequests_.find(rid);
  return it != historyRequests_.end() && it->second.chat == chat &&
         t - it->second.at < kAnswerWindow;
}

Error Reconciler::sendCRQWithRid(const std::string& chat, std::vector<std::string> chunkIDs,
                                 std::vector<ChunkDrillDownRequest> requests, int64_t sinceMS,
                                 const std::function<void(const std::string& rid)>& onRid) {
  auto made = newRequest();
  if (!made.ok()) return made.error();
  ChunkRequest crq = std::move(*made);
  crq.D = peer_->Device();
  crq.Need = std::move(chunkIDs);
  crq.Dd = std::move(requests);
  // The serving side returns this tag as "rt" and sends no refusal to a request without one.
  if (auto* tagged = dynamic_cast<engine::taggedPeer*>(peer_); tagged != nullptr) {
    crq.Mt = tagged->SessionTag(chat);
  }
  crq.Since = SinceWithHorizon(sinceMS, horizonMS(chat));

  noteOpenRequest(chat);
  {
    std::lock_guard lk(mu_);
    historyRequest& kept = historyRequests_[crq.Rid];
    kept.chat = chat;
    kept.at = now();
    keepNewest(historyRequests_, kHistoryRequestsKept);
    // Stores the value after the horizon is applied, which may differ from sinceMS.
    if (crq.Since > 0) sinceAsked_[chat] = sinceMark{crq.Since, crq.Rid, now()};
  }
  // Runs after mu_ is released and before publishing, so the rid is on record by the time an
  // answer can arrive.
  if (onRid) onRid(crq.Rid);
  log::Info("реконсиляция: запрос", {{"chat", shortForLog(chat)},
                                     {"rid", crq.Rid},
                                     {"need", crq.Need.size()},
                                     {"dd", crq.Dd.size()},
                                     {"since_ms", crq.Since}});
  // If publishing fails, the marks made above stay in place.
  return peer_->Publish(chat, toMap(crq), std::string(kKindCRQ));
}

}  // namespace vox::sync
