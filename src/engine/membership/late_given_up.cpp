#include "engine/membership/late_given_up.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/membership/membership.h"
#include "engine/pipeline/services.h"
#include "invite/token.h"

namespace vox::engine {

namespace {

constexpr std::string_view kPresentPrefix = "chat:present-since:";

// Whether the rule speaks on k for an event arriving at arrivedAt: the node
// learnt of the rotation long before, and for history, could have taken
// the event live.
struct lateJudge {
  int64_t arrivedAt;
  std::optional<int64_t> presentSince;
  bool history;

  bool judges(const givenUpHotPub& k, const Event& ev) const {
    const int64_t learnt = givenUpNotedAt(k);
    if (arrivedAt - learnt <= kGivenUpLateArrival) return false;
    if (!history) return true;
    if (!presentSince) return false;
    return *presentSince <= ev.TS || learnt - *presentSince > kGivenUpLateArrival;
  }
};

bool signatureHeld(const Event& ev) {
  const json::Value* v = ev.Meta.Find("verified");
  return v != nullptr && v->AsBool() == true;
}

// The key the event's signature held with: its own for a self-keyed one,
// else the one its sender's seat held at the event's time, as the decoder
// read it: in a chat whose seat already moved on, a backdated event under
// the key given up is read under that key, not the seat's new one.
std::string lateSigningKey(KeySource& keys, const Event& ev) {
  if (SelfKeyedEvent(ev)) return std::string(ev.Meta.GetString("pk"));
  auto pub = SeatKeyAt(keys, ev.ChatID, ev.Sender, ev.TS);
  return pub ? *pub : std::string();
}

Error refuseSignedLate(KeySource& keys, const Event& ev, const lateJudge& judge) {
  if (ev.Sender.empty() || !signatureHeld(ev)) return {};
  const std::vector<givenUpHotPub> gone = keys.GivenUpKeys(ev.Sender);
  if (gone.empty()) return {};
  const std::string key = lateSigningKey(keys, ev);
  if (key.empty()) return {};
  for (const auto& k : gone) {
    if (k.Pub != key || !judge.judges(k, ev)) continue;
    if (ev.Type == "K" && !k.Next.empty() && ev.Meta.GetString("npk") == k.Next) return {};
    return PermanentReject(
        "приём: %s от %s подписан ключом, от которого человек отказался, и пришёл позже, чем "
        "через 10 минут после того, как узел узнал об этом",
        ev.Type, ev.Sender);
  }
  return {};
}

// An "I" names its invitee's key ("ppk"): the chat's keys are wrapped to
// it until the invitee's own "J". Named after the invitee gave it up, it
// hands them to the key's thief, whoever signed the invite.
Error refuseNamedLate(KeySource& keys, const Event& ev, const lateJudge& judge) {
  if (ev.Type != "I") return {};
  const std::string target(ev.Meta.GetString("p"));
  const std::string_view ppk = ev.Meta.GetString("ppk");
  if (target.empty() || ppk.empty()) return {};
  for (const auto& k : keys.GivenUpKeys(target)) {
    if (k.Pub != ppk || !judge.judges(k, ev)) continue;
    return PermanentReject(
        "приём: I от %s называет ключ, от которого %s отказался, и пришёл позже, чем через 10 "
        "минут после того, как узел узнал об этом",
        ev.Sender, target);
  }
  return {};
}

Error refuseTokenLate(KeySource& keys, const Event& ev, const lateJudge& judge,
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
    if (!judge.judges(k, ev)) continue;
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

Error refuseLate(KeySource& keys, const Event& ev, const lateJudge& judge,
                 storage::IntroductionStore* intros) {
  VOX_RETURN_IF_ERROR(refuseSignedLate(keys, ev, judge));
  VOX_RETURN_IF_ERROR(refuseNamedLate(keys, ev, judge));
  return refuseTokenLate(keys, ev, judge, intros);
}

}  // namespace

Error RefuseLateGivenUpKey(KeySource& keys, const Event& ev, int64_t arrivedAt,
                           storage::IntroductionStore* intros) {
  return refuseLate(keys, ev, lateJudge{arrivedAt, std::nullopt, false}, intros);
}

Error RefuseLateGivenUpKeyFromHistory(KeySource& keys, const Event& ev, int64_t arrivedAt,
                                      std::optional<int64_t> presentSince,
                                      storage::IntroductionStore* intros) {
  return refuseLate(keys, ev, lateJudge{arrivedAt, presentSince, true}, intros);
}

namespace {

constexpr std::string_view kUnreadArrivedPrefix = "membership:unread-arrived:";
// Notes are read, changed and written back whole: one at a time.
std::mutex unreadArrivalsMu;

std::vector<std::pair<std::string, int64_t>> unreadArrivals(storage::ConfigStore& cfg,
                                                            const std::string& chat) {
  std::vector<std::pair<std::string, int64_t>> out;
  auto v = cfg.GetConfig(unreadArrivalsKey(chat));
  if (!v.ok() || !v->has_value()) return out;
  std::string_view text = **v;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    const size_t sp = line.rfind(' ');
    if (sp != std::string_view::npos && sp > 0) {
      if (auto at = parseMicros(line.substr(sp + 1))) out.emplace_back(line.substr(0, sp), *at);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string unreadArrivalsKey(const std::string& chat) {
  return std::string(kUnreadArrivedPrefix) + chat;
}

Error NoteUnreadArrivals(storage::ConfigStore& cfg, const std::string& chat,
                         const std::vector<std::string>& ids, int64_t at) {
  if (chat.empty() || ids.empty()) return {};
  std::lock_guard lk(unreadArrivalsMu);
  auto lines = unreadArrivals(cfg, chat);
  std::set<std::string> known;
  for (const auto& [id, t] : lines) known.insert(id);
  const size_t had = lines.size();
  for (const auto& id : ids) {
    // An id no line can hold is judged as arriving when it opens.
    if (id.empty() || id.size() > kMaxUnreadArrivalIDBytes ||
        id.find_first_of(" \n") != std::string::npos) {
      continue;
    }
    if (known.insert(id).second) lines.emplace_back(id, at);
  }
  if (lines.size() == had) return {};
  if (lines.size() > kMaxUnreadArrivalsPerChat) {
    lines.erase(lines.begin(), lines.end() - kMaxUnreadArrivalsPerChat);
  }
  std::string text;
  for (const auto& [id, t] : lines) {
    if (!text.empty()) text += '\n';
    text += id + " " + std::to_string(t);
  }
  if (Error err = cfg.SetConfig(unreadArrivalsKey(chat), text)) {
    return Errorf("чат %s: приход непрочитанных: %w", chat, err);
  }
  return {};
}

std::optional<int64_t> UnreadArrival(storage::ConfigStore& cfg, const std::string& chat,
                                     const std::string& id) {
  for (const auto& [noted, at] : unreadArrivals(cfg, chat)) {
    if (noted == id) return at;
  }
  return std::nullopt;
}

Error JudgeLateGivenUpKeyAtFirstRead(KeySource& keys, storage::Store& st,
                                     const storage::RawEnvelope& raw, const Event& ev,
                                     int64_t now) {
  // Only a sender who gave a key up, or a join or an invite, which may
  // name another's, can meet the rule: the common read asks nothing more.
  if (ev.Type != "J" && ev.Type != "I" && (ev.Sender.empty() || keys.GivenUpKeys(ev.Sender).empty())) {
    return {};
  }
  const int64_t arrived = UnreadArrival(st, raw.ChatID, raw.EnvelopeID).value_or(now);
  return RefuseLateGivenUpKeyFromHistory(keys, ev, arrived, ChatPresentSince(st, raw.ChatID), &st);
}

Error RefuseLateGivenUpKeyAtFirstRead(KeySource& keys, storage::Store& st,
                                      const storage::RawEnvelope& raw, const Event& ev,
                                      int64_t now) {
  Error err = JudgeLateGivenUpKeyAtFirstRead(keys, st, raw, ev, now);
  if (err.ok()) return {};
  // What a refused "CK" named is withdrawn, as on the live road.
  if (ev.Type == "CK") keys.NoteRefusedCK(ev);
  // Remembered, so that the same envelope brought again is refused too.
  if (Error nerr = noteRefusedLate(st, raw.ChatID, raw.EnvelopeID, lateRefusalMarkOf(raw.JSON));
      !nerr.ok()) {
    log::Error("приём: отказ по приходу не запомнен", {{"id", raw.EnvelopeID}, {"err", nerr}});
  }
  return err;
}

std::optional<int64_t> ChatPresentSince(storage::Store& st, const std::string& chat) {
  auto row = st.GetChat(chat);
  if (!row.ok() || !row->has_value()) return std::nullopt;
  int64_t since = storage::UnixMicro((*row)->JoinedAt);
  auto mark = st.GetConfig(std::string(kPresentPrefix) + chat);
  if (mark.ok() && mark->has_value()) {
    if (auto at = parseMicros(**mark)) since = std::max(since, *at);
  }
  return since;
}

Error NoteChatPresentFrom(storage::ConfigStore& cfg, const std::string& chat, int64_t now) {
  if (Error err = cfg.SetConfig(std::string(kPresentPrefix) + chat, std::to_string(now))) {
    return Errorf("чат %s: отметка прихода узла: %w", chat, err);
  }
  return {};
}

}  // namespace vox::engine
