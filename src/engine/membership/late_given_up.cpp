#include "engine/membership/late_given_up.h"

#include <string>
#include <vector>

#include "engine/membership/membership.h"
#include "engine/pipeline/services.h"
#include "invite/token.h"

namespace vox::engine {

namespace {

bool learntLongBefore(const givenUpHotPub& k, int64_t arrivedAt) {
  return arrivedAt - givenUpNotedAt(k) > kGivenUpLateArrival;
}

bool signatureHeld(const Event& ev) {
  const json::Value* v = ev.Meta.Find("verified");
  return v != nullptr && v->AsBool() == true;
}

// The key the event's signature held with: its own for a self-keyed one,
// else the one its sender's seat holds ("K" signed with an earlier key is
// refused before this).
std::string lateSigningKey(KeySource& keys, const Event& ev) {
  if (SelfKeyedEvent(ev)) return std::string(ev.Meta.GetString("pk"));
  auto pub = keys.HotPub(ev.ChatID, ev.Sender);
  return pub ? *pub : std::string();
}

Error refuseSignedLate(KeySource& keys, const Event& ev, int64_t arrivedAt) {
  if (ev.Sender.empty() || !signatureHeld(ev)) return {};
  const std::vector<givenUpHotPub> gone = keys.GivenUpKeys(ev.Sender);
  if (gone.empty()) return {};
  const std::string key = lateSigningKey(keys, ev);
  if (key.empty()) return {};
  for (const auto& k : gone) {
    if (k.Pub != key || !learntLongBefore(k, arrivedAt)) continue;
    if (ev.Type == "K" && !k.Next.empty() && ev.Meta.GetString("npk") == k.Next) return {};
    return PermanentReject(
        "приём: %s от %s подписан ключом, от которого человек отказался, и пришёл позже, чем "
        "через 10 минут после того, как узел узнал об этом",
        ev.Type, ev.Sender);
  }
  return {};
}

Error refuseTokenLate(KeySource& keys, const Event& ev, int64_t arrivedAt,
                      storage::IntroductionStore* intros) {
  if (ev.Type != "J") return {};
  const std::string_view token = ev.Meta.GetString("it");
  if (token.empty()) return {};
  auto tok = invite::ParseTokenUnverified(token);
  if (!tok.ok() || tok->InviterDID.empty()) return {};
  std::optional<int64_t> returning;
  if (intros != nullptr) {
    const std::string seatedBy = tok->InviterDID == ev.Sender ? "" : tok->InviterDID;
    auto first = ReturningSeatFirstJoined(*intros, ev.ChatID, ev.Sender, seatedBy);
    if (first.ok()) returning = *first;
  }
  for (const auto& k : keys.GivenUpKeys(tok->InviterDID)) {
    if (!learntLongBefore(k, arrivedAt)) continue;
    if (returning && *returning < k.At) continue;
    // Judged by its signature alone: an expired token is refused where
    // the join applies.
    if (!invite::VerifyToken(token, ev.ChatID, k.Pub, 0).ok()) continue;
    return PermanentReject(
        "приём: J от %s по токену, подписанному ключом, от которого %s отказался, пришёл позже, "
        "чем через 10 минут после того, как узел узнал об этом",
        ev.Sender, tok->InviterDID);
  }
  return {};
}

}  // namespace

Error RefuseLateGivenUpKey(KeySource& keys, const Event& ev, int64_t arrivedAt,
                           storage::IntroductionStore* intros) {
  VOX_RETURN_IF_ERROR(refuseSignedLate(keys, ev, arrivedAt));
  return refuseTokenLate(keys, ev, arrivedAt, intros);
}

}  // namespace vox::engine
