// "K", a member's move to a new hot key: proven by the DID's cold key and
// signed with the key it replaces. The seat takes the new key unless it
// already holds an equal or newer one; the key it gives up is remembered,
// so that events signed with it still verify.
//
// A rotation is the member's remedy for a stolen key, so whoever holds a
// key given up must not undo it: the cold proof of every earlier key is
// public (each "J" carries one). A "K" whose signature held only with an
// earlier key is refused whole, and a seat never takes back a key it gave
// up.
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "engine/chatkeys/keysource.h"
#include "engine/membership/membership.h"
#include "engine/membership/rotation_debt.h"
#include "engine/pipeline/services.h"
#include "engine/readmodels/periods.h"
#include "storage/one_transaction.h"

namespace vox::engine {

namespace {

// A person's rotation reaches the chats they left too: the seat stays
// there, and with it the key a holder of the stolen one would take it
// back with ("J" of a returning creator, or by an old link). Such a "K",
// dated after a stay of the seat ended, moves only the former seat's key;
// one dated before the seat's first stay still finds no seat.
bool formerSeatRotates(const Periods& periods, const storage::Introduction& s, const Event& ev) {
  if (s.IsActive || storage::IsZero(s.LeftAt)) return false;
  for (const auto& p : periods) {
    if (p->DID == ev.Sender && !p->Open() && p->To <= ev.TS) return true;
  }
  return false;
}

}  // namespace

Error Membership::applyKeyRotation(const Event& ev) {
  const std::string& chat = ev.ChatID;
  const json::Value* verified = ev.Meta.Find("verified");
  if (verified == nullptr || verified->AsBool() != true) {
    return Errorf("membership: K от %s не сверен с ключом места (retry after their J)", ev.Sender);
  }
  // Signed only with a key the seat gave up: the holder of a stolen key,
  // or a replay, whatever its time. It proves nothing and stays nowhere.
  if (const json::Value* v = ev.Meta.Find(kVerifiedByEarlierKey); v != nullptr && v->AsBool() == true) {
    return PermanentReject("membership: K от %s подписан ключом, от которого место отказалось",
                           ev.Sender);
  }
  const std::string npk(ev.Meta.GetString("npk"));
  if (npk.empty()) return PermanentReject("membership: K без нового ключа от %s", ev.Sender);
  VOX_ASSIGN_OR_RETURN(auto s, seat(chat, ev.Sender));
  if (!s) return Errorf("membership: K от %s до его места (retry)", ev.Sender);
  VOX_RETURN_IF_ERROR(refuseOtherRotation(ev, s->HotPub, npk));
  VOX_RETURN_IF_ERROR(refuseBackdatedRotation(ev, s->HotPub, npk));

  auto events = intros_->ListMembershipEvents(chat);
  if (!events.ok()) return Errorf("membership: read membership events: %w", events.error());
  const Periods periods = FoldPeriods(*events);
  if (!periodAt(periods, ev.Sender, ev.TS) && !formerSeatRotates(periods, *s, ev)) {
    return PermanentReject("membership: K от %s без места на момент события", ev.Sender);
  }
  const std::string cpk(ev.Meta.GetString("cpk"));
  VOX_RETURN_IF_ERROR(
      verifyOwnership(ev.Sender, npk, cpk, std::string(ev.Meta.GetString("rs")), nullptr));
  rememberColdPub(cfg_, ev.Sender, cpk);
  VOX_RETURN_IF_ERROR(proveKey(chat, ev.Sender, npk));

  VOX_ASSIGN_OR_RETURN(seatStamp ks, keyStamp(chat, ev.Sender));
  if (ks.Found && ks.At >= ev.TS) {
    // The seat's key was set at or after this rotation away from it, by an
    // event naming the key the rotation gave up (a "J" of its holder taken
    // in before the "K"): the seat stays, but the key is given up from the
    // rotation on, and what its holder did since is judged again.
    if (npk != s->HotPub && !gaveUp(chat, ev.Sender, npk)) {
      VOX_RETURN_IF_ERROR(noteGivenUp(ev.Sender, s->HotPub, ev.TS));
    }
    // The same "K" again owes nothing new.
    if (npk != s->HotPub || ks.At != ev.TS) VOX_RETURN_IF_ERROR(oweEpochForRotation(ev));
    return {};
  }
  if (npk != s->HotPub && gaveUpBy(chat, ev.Sender, npk, ev.TS)) {
    return PermanentReject("membership: K от %s возвращает ключ, от которого место отказалось",
                           ev.Sender);
  }
  // Before the seat moves: a failure leaves the "K" to be applied again.
  VOX_RETURN_IF_ERROR(oweEpochForRotation(ev));
  // A "K" naming the key the seat holds only renews its time: that key is
  // not given up.
  if (s->HotPub != npk) VOX_RETURN_IF_ERROR(rememberPreviousKey(chat, ev.Sender, s->HotPub, ev.TS, npk));
  // The seat before the key's time: a time written alone (its apply cut
  // there by a failed write or a killed program) would read, when the "K"
  // applies again, as a later event that had set the seat, and the seat
  // would never move. A seat written alone is met by that apply as moved
  // already, and only its time follows.
  storage::Introduction next = *s;
  next.HotPub = npk;
  if (Error err = intros_->UpsertIntroduction(next)) {
    return Errorf("membership: save seat: %w", err);
  }
  if (next.HotPub != s->HotPub) seatKeyMoved_.store(true);
  VOX_RETURN_IF_ERROR(saveKeyStampAt(chat, ev.Sender, ev.TS, ks.Bound || isBound(ev)));
  return {};
}

// Epochs wrapped to the key the member moved away from stay open to its
// holder: the chat owes one wrapped to the seats' current keys.
Error Membership::oweEpochForRotation(const Event& ev) {
  if (Error err = noteHotKeyDebt(cfg_, ev.ChatID, ev.TS, ev.Sender)) {
    return Errorf("membership: %w", err);
  }
  return {};
}

bool Membership::gaveUpBy(const std::string& chat, const std::string& did, const std::string& pub,
                          int64_t ts) {
  if (pub.empty()) return false;
  // Given up only after this rotation: the honest chain K1→K2→K3 built
  // again in time order names K2 before K2 was given up.
  if (auto at = hotPubGivenUpAt(*cfg_, did, pub); at && *at <= ts) return true;
  for (const auto& k : previousHotPubs(*cfg_, chat, did)) {
    if (k == pub) return true;
  }
  return false;
}

bool Membership::gaveUp(const std::string& chat, const std::string& did, const std::string& pub) {
  if (pub.empty()) return false;
  if (hotPubGivenUpAt(*cfg_, did, pub)) return true;
  for (const auto& k : previousHotPubs(*cfg_, chat, did)) {
    if (k == pub) return true;
  }
  return false;
}

Error Membership::rememberPreviousKey(const std::string& chat, const std::string& did,
                                      const std::string& oldPub, int64_t at,
                                      const std::string& successor) {
  if (oldPub.empty()) return {};
  VOX_RETURN_IF_ERROR(noteGivenUp(did, oldPub, at, successor));
  auto cur = cfg_->GetConfig(prevHotPubsKey(chat, did));
  if (!cur.ok()) return Errorf("membership: read previous keys: %w", cur.error());
  const std::string text = cur->value_or("");
  for (const auto& k : previousHotPubs(*cfg_, chat, did)) {
    if (k == oldPub) return {};
  }
  const std::string next = text.empty() ? oldPub : text + "\n" + oldPub;
  if (Error err = cfg_->SetConfig(prevHotPubsKey(chat, did), next)) {
    return Errorf("membership: save previous key: %w", err);
  }
  return {};
}

Error Membership::noteGivenUp(const std::string& did, const std::string& pub, int64_t at,
                               const std::string& successor) {
  // The note and the rebuild mark it calls for go in one transaction. Cut
  // between them, the note alone would be no news to the event applied
  // again, and the rebuild would never be marked; the mark alone would let
  // a rebuild pass on another thread find it and judge the person's
  // envelopes without the key it names, then clear it.
  bool learnt = false;
  auto both = [&]() -> Error {
    learnt = false;
    if (Error err = noteGivenUpHotPub(*cfg_, did, pub, at, nowMicros_(), successor, &learnt)) {
      return Errorf("membership: %w", err);
    }
    if (learnt) VOX_RETURN_IF_ERROR(noteMembershipRebuildDue(*cfg_, did, at));
    return {};
  };
  auto* st = dynamic_cast<storage::Store*>(cfg_);
  Error err = st != nullptr ? storage::InOneTransaction(*st, both) : both();
  // Readers on other connections saw the notes as they were until the end.
  settleKeyNotes();
  if (err) return err;
  if (learnt) rebuildNoted_.store(true);
  return {};
}

std::string rebuildDueKey(const std::string& did) { return std::string(kRebuildDuePrefix) + did; }

std::optional<int64_t> rebuildDueFrom(std::string_view mark) {
  return parseMicros(mark.substr(0, mark.find(' ')));
}

Error noteMembershipRebuildDue(storage::ConfigStore& cfg, const std::string& did, int64_t at) {
  // Every note changes the mark, also one later than the time it holds: a
  // pass that read the mark before this news clears it only while it
  // stands as read, and a pass that judged the chats before the key was
  // noted must leave the mark for the next.
  static std::atomic<int64_t> written{std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()};
  auto cur = cfg.GetConfig(rebuildDueKey(did));
  if (!cur.ok()) return Errorf("membership: read rebuild mark: %w", cur.error());
  int64_t from = at;
  if (auto was = rebuildDueFrom(cur->value_or("")); was && *was < at) from = *was;
  const std::string mark = std::to_string(from) + " " + std::to_string(written.fetch_add(1) + 1);
  if (Error err = cfg.SetConfig(rebuildDueKey(did), mark)) {
    return Errorf("membership: save rebuild mark: %w", err);
  }
  return {};
}

Error Membership::refuseGivenUpKey(const Event& ev, const std::string& did, const std::string& pub,
                                   const char* what) {
  std::optional<int64_t> at = hotPubGivenUpAt(*cfg_, did, pub);
  if (!at) return {};
  if (ev.TS > *at) {
    return PermanentReject("membership: %s %s от %s называет ключ, от которого человек отказался",
                           ev.Type, what, ev.Sender);
  }
  // A seat an invitation made holds no key until its invitee's own "J"
  // names one: made before the key was given up, that "J" is how the seat
  // got its key, and a rebuild that refused it would leave the seat
  // without the key everything the person signed until the rotation
  // stands on.
  VOX_ASSIGN_OR_RETURN(auto s, seat(ev.ChatID, did));
  if (s && !s->HotPub.empty()) {
    return PermanentReject(
        "membership: %s %s от %s называет отданный позже ключ, а место уже есть", ev.Type, what,
        ev.Sender);
  }
  // The event's time is its signer's claim; the chat's genesis and the
  // invitation that made the seat are the word of others. A chat or a seat
  // that came to be after the give-up has no past of the key to replay:
  // whatever date it carries, the event is its thief's.
  if (s && storage::UnixMicro(s->IntroducedAt) > *at) {
    return PermanentReject(
        "membership: %s %s от %s называет ключ, от которого человек отказался до того, как "
        "появилось место",
        ev.Type, what, ev.Sender);
  }
  auto rows = intros_->MembershipEventsOf(ev.ChatID, did);
  if (!rows.ok()) return Errorf("membership: read membership events: %w", rows.error());
  for (const auto& r : *rows) {
    if (r.Type != "G") continue;
    if (r.TS > *at) {
      return PermanentReject(
          "membership: %s %s от %s называет ключ, от которого человек отказался до создания "
          "чата",
          ev.Type, what, ev.Sender);
    }
    break;
  }
  return {};
}

// An honest rotation sends its "K" into every chat of the person, and
// each may carry a slightly later time than the first: a seat that still
// holds a key given up elsewhere follows it, but only to the key that
// rotation moved to. Signed with that key and naming any other, the "K"
// is a holder of the stolen key choosing the seat's next key.
Error Membership::refuseOtherRotation(const Event& ev, const std::string& seatKey,
                                      const std::string& npk) {
  std::optional<givenUpHotPub> rec = givenUpRecord(*cfg_, ev.Sender, seatKey);
  if (!rec || rec->Next.empty() || rec->Next == npk) return {};
  return PermanentReject(
      "membership: K от %s подписан ключом, отданным в другом чате, и называет не тот ключ, к "
      "которому человек перешёл",
      ev.Sender);
}

// The cold proof a "K" carries binds the person's DID to the new key and
// nothing else: not the time, nor the key given up. Every such proof is
// public (the person's own "J"s and "K"s carry them), so a holder of a
// key given up can sign a "K" from it to its real successor with any
// date. Dated later than the rotation, it moves nothing (the earliest time
// stays); dated earlier, it would make the key given up from then on, and
// what the person signed with it in between would be refused. The node
// cannot tell such a "K" from the person's by its signatures, only by its
// time: one rotation's "K"s are sent in one pass. An earlier time within
// the pass's spread is taken (the node may first learn of a "K" sent
// later in the pass); one further back is refused whole and kept nowhere,
// so that no rebuild or newcomer reading this node's log takes it either.
// A thief's "K" learnt first and dated later than the real one has the
// real one refused in its place; but it needs the real one's proof, so it
// is sent after it, it must reach this node first, and a "K" dated beyond
// the clock lead allowed waits for its time: what the thief gains is at
// most that lead, the time its key still speaks past the rotation.
Error Membership::refuseBackdatedRotation(const Event& ev, const std::string& seatKey,
                                          const std::string& npk) {
  for (const auto& k : givenUpHotPubs(*cfg_, ev.Sender)) {
    const bool same = k.Pub == seatKey || (!k.Next.empty() && k.Next == npk);
    if (!same || ev.TS >= givenUpFirstAt(k) - kRotationPassSpread) continue;
    return PermanentReject(
        "membership: K от %s датирован раньше поворота, который повторяет, больше чем на 10 "
        "минут",
        ev.Sender);
  }
  return {};
}

}  // namespace vox::engine
