#include "engine/participation/participation.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chatkeys/withdrawn.h"
#include "engine/core/node.h"
#include "engine/membership/chatclass.h"
#include "engine/membership/late_given_up.h"
#include "engine/membership/membership.h"
#include "engine/participation/erased.h"

namespace vox::engine {

namespace {

// The seat's roles as the removal rule reads them: none without an active
// seat, "member" for an active seat that lists none.
std::vector<std::string> rolesOf(const std::optional<storage::Introduction>& seat) {
  if (!seat || !seat->IsActive) return {};
  if (seat->Roles.empty()) return {"member"};
  return seat->Roles;
}

RightVerdict removeRight(Node& n, const std::optional<storage::Introduction>& own,
                         const std::string& person,
                         const std::optional<storage::Introduction>& target) {
  return ResolveRemoveRight(n.DID(), rolesOf(own), own && own->IsActive, person, rolesOf(target),
                            target && target->IsActive, target ? target->InviterDID : "");
}

// What the membership projection keeps of a deleted chat's seats outside
// the chat's tables goes with it. The chat is gone either way: a failure
// here leaves only entries nothing reads.
void forgetDeletedSeats(Node& n, const std::string& chat) {
  auto* prefixed = storage::Port<storage::ConfigPrefixStore>(n.store());
  if (prefixed == nullptr) return;
  if (Error err = ForgetChatSeatEntries(*n.store(), *prefixed, chat, true); !err.ok()) {
    log::Warn("узел: записи мест стёртого чата остались", {{"chat", chat}, {"err", err}});
  }
}

// The "CK"s of a chat about to be deleted: what each brought is noted by
// its envelope id alone, so the ids are read while the log still holds
// them.
std::vector<std::string> chatKeyEnvelopes(Node& n, const std::string& chat) {
  std::vector<std::string> ids;
  auto cks = n.store()->ListRawEnvelopesOfTypes(chat, {"CK"});
  if (!cks.ok()) {
    log::Warn("узел: CK стираемого чата не прочитаны", {{"chat", chat}, {"err", cks.error()}});
    return ids;
  }
  for (const auto& raw : *cks) ids.push_back(raw.EnvelopeID);
  return ids;
}

// Everything else kept of a deleted chat outside its tables: its seats'
// entries, the envelopes refused for arriving late under a given-up key,
// the arrivals of those logged unread, the epochs its refused "CK"s had
// withdrawn, the epochs it held only to read, the versions its "CK"s
// named and the epochs they alone vouched for (the epochs themselves went
// with the chat) and what each of its "CK"s brought.
void forgetDeletedChat(Node& n, const std::string& chat, const std::vector<std::string>& cks) {
  forgetDeletedSeats(n, chat);
  storage::Store& st = *n.store();
  std::vector<std::string> keys = {lateRefusedKey(chat), unreadArrivalsKey(chat),
                                   withdrawnEpochsKey(chat), unprovenEpochsKey(chat),
                                   namedVersionsKey(chat), versionVouchedKey(chat)};
  for (const auto& id : cks) keys.push_back(ckEpochsKey(id));
  for (const auto& key : keys) {
    if (Error err = st.SetConfig(key, ""); !err.ok()) {
      log::Warn("узел: запись стёртого чата осталась", {{"chat", chat}, {"key", key}, {"err", err}});
    }
  }
}

}  // namespace

bool isMembershipStream(std::string_view type) {
  static const std::set<std::string_view> k{"G", "I", "J", "K", "L", "R", "CM", "SC", "AC", "CK"};
  return k.count(type) > 0;
}

std::optional<storage::ChatParticipation> participationRecord(Node& n, const std::string& chat) {
  auto p = n.store()->GetParticipation(chat);
  if (!p.ok()) {
    log::Warn("узел: запись участия не прочитана", {{"chat", chat}, {"err", p.error()}});
    return std::nullopt;
  }
  return *p;
}

std::optional<sync::OwnSeat> ownSeatFromLog(Node& n, const std::string& chat) {
  // Only the node's own joins and leaves matter, and the store answers
  // their newest times from an index: a reader of a large channel would
  // otherwise read every join of every member on each received envelope.
  auto times = n.store()->NewestTimesOfTypesBy(chat, n.DID(), {"J", "L"});
  if (!times.ok()) {
    log::Warn("узел: свои события членства из журнала не прочитаны",
              {{"chat", chat}, {"err", times.error()}});
    return std::nullopt;
  }
  auto at = [&](const char* type) {
    auto it = times->find(type);
    return it == times->end() ? int64_t{0} : it->second / 1000;
  };
  const int64_t joined = at("J"), left = at("L");
  if (joined == 0 && left == 0) return std::nullopt;
  return sync::OwnSeat{left != 0 && left >= joined, left, joined};
}

namespace {

// withJoin false leaves JoinedAt 0 when the seat did not end by an own
// leave: a member's next step then does not depend on it, and the
// membership journal is not read on every received envelope.
std::optional<sync::OwnSeat> ownSeatOf(Node& n, const std::string& chat, bool withJoin) {
  auto seat = n.store()->GetIntroduction(chat, n.DID());
  if (!seat.ok()) return std::nullopt;
  if (!seat->has_value()) return ownSeatFromLog(n, chat);
  const storage::Introduction& s = **seat;
  sync::OwnSeat out;
  out.LeftByOwnLeave = !s.IsActive && s.LeftReason == "left";
  out.LeftAt = storage::IsZero(s.LeftAt) ? 0 : storage::UnixMilli(s.LeftAt);
  if (!withJoin && !out.LeftByOwnLeave) return out;
  auto events = n.store()->ListMembershipEvents(chat);
  if (!events.ok()) {
    log::Warn("узел: события членства не прочитаны", {{"chat", chat}, {"err", events.error()}});
    return out;
  }
  for (const auto& e : *events) {
    if (e.Type == "J" && e.Sender == n.DID()) out.JoinedAt = std::max(out.JoinedAt, e.TS / 1000);
  }
  return out;
}

}  // namespace

std::optional<sync::OwnSeat> ownSeat(Node& n, const std::string& chat) {
  return ownSeatOf(n, chat, true);
}

std::string evaluateParticipation(Node& n, const std::string& chat) {
  using sync::ParticipationAction;
  storage::Store& st = *n.store();
  const int64_t now = n.nowMS();
  const auto record = participationRecord(n, chat);
  // "gone" never moves; a member's move needs the join time only after
  // an own leave.
  const bool gone = record && record->State == sync::kGone;
  const bool member = !record || record->State.empty() || record->State == sync::kMember;
  std::optional<sync::OwnSeat> seat;
  if (!gone) seat = ownSeatOf(n, chat, !member);
  sync::NextStep next = sync::NextParticipation(record, seat, now);
  if (next.Action == ParticipationAction::kNone) return next.Record->State;

  switch (next.Action) {
    case ParticipationAction::kPurge: {
      const std::vector<std::string> cks = chatKeyEnvelopes(n, chat);
      if (Error err = st.DeleteChat(chat); !err.ok()) {
        n.noteWipeFailed(err, storage::FromUnixMilli(now));
        log::Error("узел: стирание чата по сроку", {{"chat", chat}, {"err", err}});
        return n.Participation(chat);
      }
      forgetDeletedChat(n, chat, cks);
      NoteChatErased(n, chat);
      n.unsubscribe(chat).Ignore();
      n.notify();
      log::Info("узел: срок отдачи журнала членства вышел — чат стёрт", {{"chat", chat}});
      return std::string(sync::kGone);
    }
    case ParticipationAction::kRetire:
      if (Error err =
              st.RetireChat(chat, [](const std::string& t) { return isMembershipStream(t); });
          !err.ok()) {
        n.noteRetireFailed();
        log::Error("узел: очистка чата при выходе", {{"chat", chat}, {"err", err}});
        return n.Participation(chat);
      }
      // The retire drops the rows but not their search terms, receipts or
      // ready marks; the words of dropped messages must not stay on disk.
      if (Error err = n.forgetTimeline(chat); !err.ok()) {
        log::Warn("узел: лента покинутого чата не забыта", {{"chat", chat}, {"err", err}});
      }
      log::Info("узел: выход подтверждён — держу только журнал членства", {{"chat", chat}});
      break;
    default:
      break;
  }

  if (Error err = st.SetParticipation(chat, *next.Record); !err.ok()) {
    log::Error("узел: запись участия", {{"chat", chat}, {"err", err}});
    return n.Participation(chat);
  }
  n.notify();
  if (next.Action == ParticipationAction::kClear) {
    n.ensureSubscribed(chat);
    n.requestHistoryAsync(chat);
  }
  return next.Record->State;
}

Error PurgeChat(Node& n, const std::string& chat) {
  if (n.evaluateParticipation(chat) == sync::kMember) return Errorf("%w: %s", ErrChatNotLeft, chat);
  storage::Store& st = *n.store();
  const std::vector<std::string> cks = chatKeyEnvelopes(n, chat);
  if (Error err = st.DeleteChat(chat); !err.ok()) return Errorf("узел: стирание чата: %w", err);
  forgetDeletedChat(n, chat, cks);
  NoteChatErased(n, chat);
  if (Error err = st.SetParticipation(chat, {std::string(sync::kGone), n.nowMS(), 0}); !err.ok()) {
    return Errorf("узел: запись участия после стирания: %w", err);
  }
  n.unsubscribe(chat).Ignore();
  n.notify();
  log::Info("узел: чат стёрт совсем по просьбе человека", {{"chat", chat}});
  return {};
}

Error Leave(Node& n, const std::string& chat) {
  auto seat = n.store()->GetIntroduction(chat, n.DID());
  if (!seat.ok()) return Errorf("выход: своё место: %w", seat.error());
  if (seat->has_value() && !(*seat)->IsActive) return {};
  json::Value f = json::Value::MakeObject();
  f.Set("n", n.Name());
  VOX_RETURN_IF_ERROR(n.publishAt(chat, "L", f, 0).error());
  CollectionsPort& account = *n.ports().collections;
  account.unpinLeft(chat);
  account.dropMembership(chat);
  return {};
}

bool CanRemove(Node& n, const std::string& chat, const std::string& person) {
  if (person.empty() || person == n.DID()) return false;
  auto own = n.store()->GetIntroduction(chat, n.DID());
  auto target = n.store()->GetIntroduction(chat, person);
  if (!own.ok() || !target.ok()) return false;
  return removeRight(n, *own, person, *target).Denial.empty();
}

Error RemoveMember(Node& n, const std::string& chat, const std::string& person) {
  if (person.empty()) return Errorf("исключение: не назван участник");
  auto own = n.store()->GetIntroduction(chat, n.DID());
  if (!own.ok()) return Errorf("исключение: своё место: %w", own.error());
  auto target = n.store()->GetIntroduction(chat, person);
  if (!target.ok()) return Errorf("исключение: место участника: %w", target.error());
  RightVerdict v = removeRight(n, *own, person, *target);
  if (!v.Denial.empty()) return NewRemovalRefused(v.Denial);
  json::Value f = json::Value::MakeObject();
  f.Set("p", person);
  // A removal older than the seat's start ends nothing: a seat dated ahead
  // of our clock (as far as the skew window lets it) is removed by an "R"
  // stamped just after that start.
  int64_t ts = 0;
  if (*target) {
    const int64_t start = storage::UnixMicro((*target)->IntroducedAt);
    if (start >= storage::UnixMicro(std::chrono::system_clock::now())) ts = start + 1;
  }
  return n.publishAt(chat, "R", f, ts).error();
}

}  // namespace vox::engine
