// Leaves ("L"), removals ("R"), invites with roles ("I") and the creator's
// switch of the invite mode ("AC").
//
// A refusal that a later seat or role could lift (the actor not seated yet
// as a member, a missing permission, a level too low) is a rejection by
// right: the growth of someone's rights replays it, so that the order in
// which events arrive does not change the result.
#include <algorithm>

#include "engine/membership/membership.h"
#include "engine/membership/rotation_debt.h"
#include "engine/pipeline/services.h"

namespace vox::engine {

namespace {

// The roles a right check sees: none for a seat that is not active.
std::vector<std::string> activeRoles(const std::optional<storage::Introduction>& s) {
  if (!s || !s->IsActive) return {};
  return rolesOrDefault(s->Roles);
}

// A denial no later seat or role can lift.
bool finalDenial(const std::string& code) {
  return code == "self_removal" || code == "creator_immutable";
}

// Whether the journal holds the event's row.
Result<bool> inJournal(storage::IntroductionStore& intros, const Event& ev,
                       const std::string& subject) {
  auto rows = intros.MembershipEventsOf(ev.ChatID, subject);
  if (!rows.ok()) return Errorf("membership: read membership events: %w", rows.error());
  return std::any_of(rows->begin(), rows->end(),
                     [&](const storage::MembershipEvent& r) { return r.ID == ev.ID; });
}

}  // namespace

// ---- L

Error Membership::applyLeave(const Event& ev) {
  VOX_RETURN_IF_ERROR(requireClass(ev));
  VOX_ASSIGN_OR_RETURN(auto s, seat(ev.ChatID, ev.Sender));
  if (!s) return Errorf("membership: L from %s before their J (retry)", ev.Sender);
  if (!s->IsActive) {
    // The same leave applied again: its journal row is already there.
    if (!storage::IsZero(s->LeftAt) && storage::UnixMicro(s->LeftAt) == ev.TS) {
      return recordEvent(ev, ev.Sender, "");
    }
    return {};
  }
  VOX_ASSIGN_OR_RETURN(bool ended, endSeat(ev, *s, "left", ""));
  if (!ended) return {};
  return recordEvent(ev, ev.Sender, "");
}

// Ends an active seat at the event's time. The journal keeps every end
// that passes the binding rule, so that it reads the same whatever the
// arrival order; the seat follows the latest stay: an end older than the
// seat's start leaves it alone, and an end followed in the journal by a
// return keeps the seat and dates it from that return, just as the return
// arriving after the end would have revived it.
// False when the end has no effect and writes no journal row.
Result<bool> Membership::endSeat(const Event& ev, const storage::Introduction& s,
                                 const std::string& reason, const std::string& remover) {
  const std::string& chat = ev.ChatID;
  const bool bound = isBound(ev);
  VOX_ASSIGN_OR_RETURN(bool ignored, unboundAgainstBound(ev, s.DID));
  if (ignored) return false;
  if (ev.TS < storage::UnixMicro(s.IntroducedAt)) return true;
  auto rows = intros_->ListMembershipEvents(chat);
  if (!rows.ok()) return Errorf("membership: read membership events: %w", rows.error());
  const storage::MembershipEvent* back = nullptr;
  for (const auto& r : *rows) {
    if (r.Subject != s.DID || (r.Type != "J" && r.Type != "I")) continue;
    // After a bound end only a bound return seats again.
    if (r.TS > ev.TS && (r.Bound || !bound) && (back == nullptr || r.TS < back->TS)) back = &r;
  }
  if (back != nullptr) {
    storage::Introduction kept = s;
    kept.IntroducedAt = seatTime(back->TS);
    if (Error err = intros_->UpsertIntroduction(kept)) {
      return Errorf("membership: save seat: %w", err);
    }
    VOX_RETURN_IF_ERROR(savePeriodBound(chat, s.DID, bound || back->Bound));
    return true;
  }
  // The binding before the end: the seat marked former alone reads, when
  // the event applies again, as this end applied already, and the binding
  // would never be written. Written alone it changes nothing: an end that
  // got this far is bound, or finds the period unbound.
  VOX_RETURN_IF_ERROR(savePeriodBound(chat, s.DID, bound));
  if (Error err = intros_->MarkIntroductionFormer(chat, s.DID, seatTime(ev.TS), reason,
                                                  remover)) {
    return Errorf("membership: mark seat former: %w", err);
  }
  return true;
}

// ---- R

Error Membership::applyRemove(const Event& ev) {
  const json::Value* p = ev.Meta.Find("p");
  if (p == nullptr || !p->IsString() || p->str().empty()) {
    return PermanentReject("membership: R without participant from %s", ev.Sender);
  }
  const std::string target = p->str();
  const std::string& chat = ev.ChatID;
  VOX_RETURN_IF_ERROR(requireClass(ev));
  VOX_ASSIGN_OR_RETURN(auto actor, seat(chat, ev.Sender));
  VOX_ASSIGN_OR_RETURN(auto victim, seat(chat, target));

  if (victim && !victim->IsActive && victim->LeftReason == "removed" &&
      victim->RemovedBy == ev.Sender && storage::UnixMicro(victim->LeftAt) == ev.TS) {
    // The same removal applied again. Without its journal row the earlier
    // apply stopped after the seat, perhaps before the debt: the debt
    // follows now, as it would have then.
    VOX_ASSIGN_OR_RETURN(bool journaled, inJournal(*intros_, ev, target));
    if (!journaled) {
      if (Error err = noteRemovalDebt(cfg_, chat, "removal", ev.TS, ev.Sender, target)) {
        return Errorf("membership: %w", err);
      }
    }
    return recordEvent(ev, target, "");
  }

  const bool actorActive = actor && actor->IsActive;
  const bool targetActive = victim && victim->IsActive;
  RightVerdict v = ResolveRemoveRight(ev.Sender, activeRoles(actor), actorActive, target,
                                      activeRoles(victim), targetActive,
                                      victim ? victim->InviterDID : "");
  if (v.Denial == "actor_not_member") {
    if (!actor) return Errorf("membership: R from %s before their J (retry)", ev.Sender);
    return PermanentRejectByRight("membership: R from %s rejected: %s", ev.Sender, v.Denial);
  }
  if (v.Denial == "target_not_member") {
    if (!victim) return Errorf("membership: R on %s before their J (retry)", target);
    return {};
  }
  if (!v.Denial.empty()) {
    if (finalDenial(v.Denial)) {
      return PermanentReject("membership: R of %s by %s rejected: %s", target, ev.Sender, v.Denial);
    }
    return PermanentRejectByRight("membership: R of %s by %s rejected: %s", target, ev.Sender,
                                  v.Denial);
  }

  VOX_ASSIGN_OR_RETURN(bool ended, endSeat(ev, *victim, "removed", ev.Sender));
  if (!ended) return {};
  // The debt comes before the journal row: a failure here leaves the
  // envelope to be applied again, and the repeat finds the journal empty.
  if (Error err = noteRemovalDebt(cfg_, chat, "removal", ev.TS, ev.Sender, target)) {
    return Errorf("membership: %w", err);
  }
  return recordEvent(ev, target, "");
}

// ---- I

Error Membership::applyInvite(const Event& ev) {
  const json::Value* p = ev.Meta.Find("p");
  if (p == nullptr || !p->IsString() || p->str().empty()) {
    return PermanentReject("membership: I without participant from %s", ev.Sender);
  }
  const std::string target = p->str();
  const std::string& chat = ev.ChatID;
  VOX_RETURN_IF_ERROR(requireClass(ev));
  VOX_ASSIGN_OR_RETURN(auto actor, seat(chat, ev.Sender));
  if (!actor) return Errorf("membership: I from %s before their J (retry)", ev.Sender);
  if (!actor->IsActive) {
    return PermanentRejectByRight("membership: I from %s rejected: %s", ev.Sender,
                                  "actor_not_member");
  }
  const std::vector<std::string> actorRoles = rolesOrDefault(actor->Roles);
  if (!hasPermission(actorRoles, "mbr:invite")) {
    return PermanentRejectByRight("membership: I from %s rejected: %s", ev.Sender,
                                  "no_invite_permission");
  }

  std::string role = "member";
  const json::Value* rl = ev.Meta.Find("rl");
  if (rl != nullptr && rl->IsString() && !rl->str().empty()) {
    role = rl->str();
    if (!IsBuiltinRole(role)) return PermanentReject("membership: I with unknown role %q", role);
    if (RoleLevel(std::string_view(role)) >= RoleLevel(actorRoles)) {
      return PermanentRejectByRight("membership: I from %s cannot grant role %q", ev.Sender, role);
    }
  }

  const std::string ppk(ev.Meta.GetString("ppk"));
  // Keys wrapped to a key the invitee gave up would reach its thief.
  VOX_RETURN_IF_ERROR(refuseGivenUpKey(ev, target, ppk, "ключ ppk"));
  VOX_ASSIGN_OR_RETURN(auto invitee, seat(chat, target));
  if (!ppk.empty() && !invitee) {
    if (Error err = cfg_->SetConfig(wrapPubKey(chat, target), ppk)) {
      return Errorf("membership: save wrap key: %w", err);
    }
  }

  storage::Introduction in;
  in.ChatID = chat;
  in.DID = target;
  in.Name = ev.Name;
  in.IntroducedAt = seatTime(ev.TS);
  in.IsActive = true;
  in.InviterDID = ev.Sender;
  in.Roles = {role};
  VOX_RETURN_IF_ERROR(upsertSeat(std::move(in), true, isBound(ev), std::nullopt, std::nullopt));

  return recordEvent(ev, target, "", role);
}

// ---- AC

Error Membership::applyAccessChange(const Event& ev) {
  const std::string& chat = ev.ChatID;
  const std::string mode(ev.Meta.GetString("im"));
  if (mode != "open" && mode != "closed") {
    return PermanentReject("membership: AC без режима приглашений в %s", chat);
  }
  VOX_ASSIGN_OR_RETURN(std::string creator, readConfig(creatorKey(chat), "creator"));
  if (creator.empty()) return Errorf("membership: AC в %s до genesis (retry)", chat);
  if (ev.Sender != creator) {
    return PermanentReject("membership: AC в %s не от создателя (%s)", chat, ev.Sender);
  }
  VOX_ASSIGN_OR_RETURN(std::string encryption, readConfig(genesisModeKey(chat), "chat mode"));
  if (encryption != "none" && encryption != "basic" && encryption != "enhanced") {
    return Errorf("membership: AC в %s до известного класса (retry)", chat);
  }
  if (encryption != "basic") {
    return PermanentReject("membership: AC в %s неприменим (class_immutable)", chat);
  }

  VOX_ASSIGN_OR_RETURN(std::string changed,
                       readConfig(inviteChangedKey(chat), "invite change time"));
  const bool bound = isBound(ev);
  if (!changed.empty()) {
    const size_t bar = changed.find('|');
    const std::optional<int64_t> at = parseMicros(std::string_view(changed).substr(0, bar));
    const bool storedBound = bar != std::string::npos && changed.substr(bar + 1) == "b";
    if (storedBound && !bound) return recordEvent(ev, ev.Sender, "");
    if (storedBound == bound && at) {
      if (ev.TS < *at) return recordEvent(ev, ev.Sender, "");
      if (ev.TS == *at && mode == "open") {
        auto current = cfg_->GetConfig(genesisInviteKey(chat));
        // Closed wins a tie.
        if (current.ok() && current->value_or("") == "closed") return recordEvent(ev, ev.Sender, "");
      }
    }
  }
  if (Error err = cfg_->SetConfig(genesisInviteKey(chat), mode)) {
    return Errorf("membership: save invite mode: %w", err);
  }
  std::string stamp = std::to_string(ev.TS);
  if (bound) stamp += "|b";
  if (Error err = cfg_->SetConfig(inviteChangedKey(chat), stamp)) {
    return Errorf("membership: save invite change time: %w", err);
  }
  return recordEvent(ev, ev.Sender, "");
}

}  // namespace vox::engine
