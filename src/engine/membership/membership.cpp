/*
 * Turns a chat's membership events into stored seats and settings, so that nodes receiving the
 * same events in different orders reach the same values. Apply holds back events dated too far
 * ahead and hands the rest to one handler per type; upsertSeat merges what an event says into a
 * seat value by value. Beside the seat, config entries keep each value's event time, and those
 * stamps decide whether a later arrival is newer. Config also holds the right-growth mark, which
 * outlives a restart, while cascade marks stay in memory. The key builders and small parsers at
 * the top define the text forms these entries take.
 */
#include "engine/membership/membership.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/pipeline/services.h"

namespace vox::engine {

// Keys of one entry per chat: a fixed prefix with the chat's id at the end. Data already stored is
// found by these exact strings, so changing one orphans what was written under it.
std::string creatorKey(const std::string& chat) { return "membership:creator:" + chat; }
std::string genesisAppliedKey(const std::string& chat) {
  return "membership:genesis-applied:" + chat;
}
std::string genesisFieldsKey(const std::string& chat) { return "membership:genesis-fields:" + chat; }
std::string genesisTargetKey(const std::string& chat) { return "membership:genesis-target:" + chat; }
std::string strictBindingKey(const std::string& chat) { return "membership:strict-binding:" + chat; }
std::string genesisFormKey(const std::string& chat) { return "membership:genesis-form:" + chat; }
std::string genesisModeKey(const std::string& chat) { return "membership:genesis-mode:" + chat; }
std::string genesisInviteKey(const std::string& chat) { return "membership:invite-mode:" + chat; }
std::string inviteChangedKey(const std::string& chat) { return "membership:invite-changed:" + chat; }
std::string declarationsKey(const std::string& chat) { return "membership:declarations:" + chat; }
std::string chatNameAtKey(const std::string& chat) { return "membership:cm-name-at:" + chat; }
std::string registryKey(const std::string& chat) { return "membership:pairs:" + chat; }
// Per-seat keys share the shape "membership:<kind>:<chat>:<did>". The kind must be spelled as in
// kSeatKinds, or ForgetChatSeatEntries would pass the entry by and leave an old stamp to judge the
// rebuilt seat's values.
std::string hotPubAtKey(const std::string& chat, const std::string& did) {
  return "membership:hotpub-at:" + chat + ":" + did;
}
std::string nameAtKey(const std::string& chat, const std::string& did) {
  return "membership:name-at:" + chat + ":" + did;
}
std::string mailboxAtKey(const std::string& chat, const std::string& did) {
  return "membership:mailbox-at:" + chat + ":" + did;
}
std::string statedByKey(const std::string& chat, const std::string& did) {
  return "membership:stated-by:" + chat + ":" + did;
}
std::string muteAtKey(const std::string& chat, const std::string& did) {
  return "membership:mute-at:" + chat + ":" + did;
}
std::string langAtKey(const std::string& chat, const std::string& did) {
  return "membership:lang-at:" + chat + ":" + did;
}
std::string imageAtKey(const std::string& chat, const std::string& did) {
  return "membership:image-at:" + chat + ":" + did;
}
std::string roleAtKey(const std::string& chat, const std::string& did) {
  return "membership:role-at:" + chat + ":" + did;
}
std::string periodBoundKey(const std::string& chat, const std::string& did) {
  return "membership:period-bound:" + chat + ":" + did;
}
std::string wrapPubKey(const std::string& chat, const std::string& did) {
  return "membership:wrap-pub:" + chat + ":" + did;
}
std::string chatAvatarAtKey(const std::string& chat) { return "membership:cm-avatar-at:" + chat; }
std::string chatPictureAtKey(const std::string& chat) { return "membership:cm-picture-at:" + chat; }
std::string chatAvatarKey(const std::string& chat) { return "chat:avatar:" + chat; }
std::string chatPictureKey(const std::string& chat) { return "chat:picture-file:" + chat; }
// Keyed by the person alone, so one entry serves all chats, and ForgetChatSeatEntries for a single
// chat does not touch it.
std::string coldPubKey(const std::string& did) { return "identity:cold:" + did; }

namespace {

// The kinds of configuration entry kept per seat ("membership:<kind>:<chat>:<did>"),
// and per chat for the proven keys: what the chat's membership events set,
// and so what a rebuild writes again.
constexpr std::string_view kSeatKinds[] = {"hotpub-at",  "name-at",      "mailbox-at",
                                           "mute-at",    "lang-at",      "image-at",
                                           "role-at",    "period-bound", "wrap-pub",
                                           "rekey-wait", "hotpub-prev",  "stated-by"};

}  // namespace

// Blanks entries by writing empty text instead of deleting them; the readers below take empty as
// absent (a stamp reads as not found, a period as unbound). It stops at the first failed write,
// and running it again finishes the job, since blanked seat entries are skipped.
Error ForgetChatSeatEntries(storage::Store& st, storage::ConfigPrefixStore& prefixed,
                            const std::string& chat, bool aheadWaits) {
  VOX_RETURN_IF_ERROR(st.SetConfig(registryKey(chat), ""));
  if (aheadWaits) VOX_RETURN_IF_ERROR(st.SetConfig(aheadWaitKey(chat), ""));
  for (std::string_view kind : kSeatKinds) {
    // The closing colon keeps the listing to this chat: without it, chat "c1" would also take in
    // the entries of "c10".
    const std::string prefix = "membership:" + std::string(kind) + ":" + chat + ":";
    auto got = prefixed.ConfigByPrefix(prefix);
    if (!got.ok()) return Errorf("membership: перечислить %s: %w", prefix, got.error());
    for (const auto& [key, value] : *got) {
      // Skips entries already blank, which saves a write, and a key with no person after the
      // prefix.
      if (value.empty() || key.size() <= prefix.size()) continue;
      VOX_RETURN_IF_ERROR(st.SetConfig(key, ""));
    }
  }
  return {};
}

// Only the presence of "tb" counts here; its value is not looked at.
bool isBound(const Event& ev) { return ev.Meta.Find("tb") != nullptr; }

// Reads a JSON number as int64, dropping any fraction toward zero: 3.9 gives 3 and -3.9 gives -3.
// Anything that is no number or does not fit gives none, so callers never see a wrapped value.
std::optional<int64_t> metaInt(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  if (auto i = v->AsInt64()) return *i;
  if (v->AsUint64()) return std::nullopt;  // above int64
  auto d = v->AsDouble();
  if (!d) return std::nullopt;
  // The range test that follows is written as a negation so that NaN, which fails every
  // comparison, is turned away too; casting a double outside int64's range is undefined.
  double t = std::trunc(*d);
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(t);
}

// The whole text must be one decimal number: "12a", " 12" and "+12" give none, as does a value
// past int64. A leading minus is accepted, so callers can get a negative time.
std::optional<int64_t> parseMicros(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits each line at its first two spaces and leaves later ones in the third field: "a b c d"
// gives "a", "b" and "c d". Lines with fewer than two spaces are dropped without an error, and two
// spaces in a row give an empty middle field.
std::vector<threeFields> threeFieldLines(std::string_view text) {
  std::vector<threeFields> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t a = line.find(' ');
    // A missing first space is passed on as npos, so the one check below covers both.
    const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

// Clamps to what Time can hold before converting. The microseconds come from events and may be any
// int64; where Time ticks in nanoseconds it reaches only about 292 years either side of its epoch,
// and a plain conversion beyond that would overflow.
storage::Time seatTime(int64_t us) {
  using storage::Time;
  // The cast rounds toward zero, so both limits lie inside Time's range and convert back without
  // overflow.
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::microseconds>(Time::duration::max()).count();
  constexpr int64_t kMin =
      std::chrono::duration_cast<std::chrono::microseconds>(Time::duration::min()).count();
  if (us >= kMax) return Time(std::chrono::duration_cast<Time::duration>(std::chrono::microseconds(kMax)));
  if (us <= kMin) return Time(std::chrono::duration_cast<Time::duration>(std::chrono::microseconds(kMin)));
  return storage::FromUnixMicro(us);
}

namespace {

int64_t micros(storage::Time t) { return storage::UnixMicro(t); }

int64_t systemNowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool holdsCreator(const std::vector<std::string>& roles) {
  return std::find(roles.begin(), roles.end(), "creator") != roles.end();
}

// The file wins when both are set. This is also the text that takesImage compares to settle two
// images of the same time.
std::string imageValue(const storage::Introduction& s) {
  return s.ImageFile.empty() ? s.Image : s.ImageFile;
}

// Clears the field it does not fill, so that a seat carries one form of image at a time and
// imageValue returns the one just placed.
void placeImage(storage::Introduction& s, const seatImage& img) {
  if (img.File) {
    s.ImageFile = img.Value;
    s.Image.clear();
  } else {
    s.Image = img.Value;
    s.ImageFile.clear();
  }
}

}  // namespace

Membership::Membership(storage::IntroductionStore* intros, storage::ConfigStore* cfg,
                       std::function<int64_t()> nowMicros)
    : intros_(intros), cfg_(cfg), nowMicros_(nowMicros ? std::move(nowMicros) : systemNowMicros) {}

// Keep in step with the branches of Apply: a type listed here with no branch there would report
// success and change nothing.
std::vector<std::string> Membership::Types() { return {"G", "J", "L", "R", "I", "K", "AC", "CM"}; }

// The clock is checked before any handler runs, so an event from the future cannot stamp a seat
// and outrank honest later ones. An event exactly kMembershipSkewMicros ahead still applies; one
// microsecond more and it goes to holdAhead. A type with no branch is a success without effect.
Error Membership::Apply(const Event& ev) {
  if (const int64_t now = nowMicros_(); ev.TS > now + kMembershipSkewMicros) {
    return holdAhead(ev, now);
  }
  if (ev.Type == "G") return applyGenesis(ev);
  if (ev.Type == "J" || ev.Type == "CM") {
    Error err = ev.Type == "J" ? applyJoin(ev) : applyChatMetadata(ev);
    // One refused by right is replayed when rights grow, and proves again
    // then; only a final refusal takes its proofs back.
    if (IsPermanentReject(err) && !IsRejectByRight(err)) forgetRefusedProofs(ev);
    return err;
  }
  if (ev.Type == "L") return applyLeave(ev);
  if (ev.Type == "R") return applyRemove(ev);
  if (ev.Type == "I") return applyInvite(ev);
  if (ev.Type == "AC") return applyAccessChange(ev);
  if (ev.Type == "K") return applyKeyRotation(ev);
  return {};
}

void Membership::TEST_setZoneOffset(int32_t offsetSec) { zoneOffset_ = offsetSec; }

// Takes milliseconds, unlike the microsecond times used elsewhere here. With an offset in seconds
// (7200 for two hours east) the text does not depend on the machine's zone; without one it follows
// the local zone.
std::string membershipLocalTime(int64_t unixMS, std::optional<int32_t> zoneOffset) {
  Time t = Time::FromUnixMilli(unixMS);
  if (zoneOffset) return FormatRFC3339(Time{t.unix_nano, *zoneOffset, false});
  return FormatRFC3339(t.Local());
}

std::string Membership::localTime(int64_t unixMS) const {
  return membershipLocalTime(unixMS, zoneOffset_);
}

// ---- Cascade and right growth

void Membership::markCascade(const std::string& chat) {
  std::lock_guard lk(cascadeMu_);
  cascade_.insert(chat);
}

// Tests and clears under one lock, so of two callers racing for a mark only one gets true. Several
// marks made before a take count as one.
bool Membership::TakeCascade(const std::string& chat) {
  std::lock_guard lk(cascadeMu_);
  return cascade_.erase(chat) > 0;
}

std::string rightGrownKey(const std::string& chat) {
  return std::string(kRightGrownPrefix) + chat;
}

// Growth is saved first and marked in memory second: if the save fails the caller gets the error
// and no mark is set, while a saved mark is still there after a restart.
Error Membership::markRightGrowth(const std::string& chat) {
  if (Error err = cfg_->SetConfig(rightGrownKey(chat), "1")) {
    return Errorf("membership: save right growth: %w", err);
  }
  std::lock_guard lk(grownMu_);
  grown_.insert(chat);
  return {};
}

// Clears only the mark in memory. The saved one stays until RightGrowthReplayed, so a program
// killed in the middle of the replay still finds it on the next start.
bool Membership::TakeRightGrowth(const std::string& chat) {
  std::lock_guard lk(grownMu_);
  return grown_.erase(chat) > 0;
}

// Call after the replay that followed TakeRightGrowth. If rights grew again meanwhile, the chat is
// back in grown_ and the saved mark is left for the next replay.
Error Membership::RightGrowthReplayed(const std::string& chat) {
  {
    std::lock_guard lk(grownMu_);
    if (grown_.count(chat) > 0) return {};
  }
  if (Error err = cfg_->SetConfig(rightGrownKey(chat), "")) {
    return Errorf("membership: clear right growth: %w", err);
  }
  return {};
}

// ---- Reads

Result<std::string> readMembershipConfig(storage::ConfigStore& cfg, const std::string& key,
                                         const char* what) {
  auto v = cfg.GetConfig(key);
  if (!v.ok()) return Errorf("membership: read %s: %w", what, v.error());
  // An absent entry and a blanked one both read as empty text; only a failed read is an error.
  return v->value_or("");
}

Result<std::string> Membership::readConfig(const std::string& key, const char* what) {
  return readMembershipConfig(*cfg_, key, what);
}

Result<std::optional<storage::Introduction>> Membership::seat(const std::string& chat,
                                                              const std::string& did) {
  // A failed read is kept apart from an empty seat; otherwise upsertSeat would take a storage
  // error for a newcomer and overwrite the member's row.
  auto s = intros_->GetIntroduction(chat, did);
  if (!s.ok()) return Errorf("membership: read seat: %w", s.error());
  return s;
}

// Writes the journal row that endedBetween later searches. For "L" and "R" the subject must be the
// person whose stay ends, since the search matches on Subject and not on Sender.
Error Membership::recordEvent(const Event& ev, const std::string& subject,
                              const std::string& inviter, const std::string& role) {
  storage::MembershipEvent row;
  row.ChatID = ev.ChatID;
  row.ID = ev.ID;
  row.TS = ev.TS;
  row.Type = ev.Type;
  row.Sender = ev.Sender;
  row.Subject = subject;
  row.InviterDID = inviter;
  row.Name = ev.Name;
  row.Bound = isBound(ev);
  row.Role = role;
  if (Error err = intros_->SaveMembershipEvent(row)) {
    return Errorf("membership: save journal row: %w", err);
  }
  return {};
}

// ---- Stamps

Result<seatStamp> readSeatStamp(storage::ConfigStore& cfg, const std::string& key,
                                const char* what) {
  auto v = cfg.GetConfig(key);
  if (!v.ok()) return Errorf("membership: read %s time: %w", what, v.error());
  // The stored text is "<µs>" or "<µs>|b": "1700|b" reads as time 1700 and bound, "1700" as the
  // same time unbound. Missing, blank or unreadable text is no error but a stamp with Found false,
  // which lets the next event set the value.
  seatStamp s;
  if (!v->has_value()) return s;
  std::string_view text = **v;
  std::string_view flag;
  if (auto bar = text.find('|'); bar != std::string_view::npos) {
    flag = text.substr(bar + 1);
    text = text.substr(0, bar);
  }
  if (auto at = parseMicros(text)) {
    s.At = *at;
    s.Found = true;
    s.Bound = flag == "b";
  }
  return s;
}

Result<seatStamp> Membership::stamp(const std::string& key, const char* what) {
  return readSeatStamp(*cfg_, key, what);
}

Error Membership::saveStamp(const std::string& key, int64_t at, const char* what) {
  if (Error err = cfg_->SetConfig(key, std::to_string(at))) {
    return Errorf("membership: save %s time: %w", what, err);
  }
  return {};
}

Result<seatStamp> KeyStampOf(storage::ConfigStore& cfg, const std::string& chat,
                             const std::string& did) {
  return readSeatStamp(cfg, hotPubAtKey(chat, did), "key");
}

Result<seatStamp> Membership::keyStamp(const std::string& chat, const std::string& did) {
  return KeyStampOf(*cfg_, chat, did);
}

// Adds the "|b" flag that readSeatStamp looks for. Keys need it because upsertSeat ranks a bound
// event over an unbound one before it compares times.
Error Membership::saveKeyStampAt(const std::string& chat, const std::string& did, int64_t at,
                                 bool bound) {
  std::string v = std::to_string(at);
  if (bound) v += "|b";
  if (Error err = cfg_->SetConfig(hotPubAtKey(chat, did), v)) {
    return Errorf("membership: save key time: %w", err);
  }
  return {};
}

// The newer event wins; at equal times the text that sorts later wins, so "Anna" and "Boris"
// stated at one moment end as "Boris" in either order of arrival. The same text at the same time
// is not taken again. A seat with no text or no stamp takes whatever comes.
Result<bool> Membership::takesText(const std::string& key, const std::string& cur,
                                   const std::string& in, int64_t t, const char* what) {
  VOX_ASSIGN_OR_RETURN(seatStamp s, stamp(key, what));
  if (!s.Found || cur.empty() || s.At < t) return true;
  return s.At == t && in > cur;
}

Result<bool> Membership::takesLanguage(const storage::Introduction& cur,
                                       const storage::Introduction& in) {
  return takesText(langAtKey(in.ChatID, in.DID), cur.Lang, in.Lang, micros(in.IntroducedAt),
                   "language");
}

// Unlike takesText, an empty current value does not open the way: a seat whose image was emptied
// at a known time still turns away an older picture.
Result<bool> Membership::takesImage(const storage::Introduction& cur,
                                    const storage::Introduction& in) {
  VOX_ASSIGN_OR_RETURN(seatStamp s, stamp(imageAtKey(in.ChatID, in.DID), "image"));
  const int64_t t = micros(in.IntroducedAt);
  if (!s.Found || s.At < t) return true;
  return s.At == t && imageValue(in) > imageValue(cur);
}

// At equal times the higher role wins, again so that order of arrival does not matter. Empty roles
// are compared as the default ones.
Result<bool> Membership::takesRole(const storage::Introduction& cur,
                                   const storage::Introduction& in) {
  VOX_ASSIGN_OR_RETURN(seatStamp s, stamp(roleAtKey(in.ChatID, in.DID), "role"));
  const int64_t t = micros(in.IntroducedAt);
  if (!s.Found || cur.Roles.empty() || s.At < t) return true;
  return s.At == t && RoleLevel(rolesOrDefault(in.Roles)) > RoleLevel(rolesOrDefault(cur.Roles));
}

// ---- Period binding

Result<bool> Membership::periodBound(const std::string& chat, const std::string& did) {
  auto v = cfg_->GetConfig(periodBoundKey(chat, did));
  if (!v.ok()) return Errorf("membership: read period binding: %w", v.error());
  return v->value_or("") == "1";
}

Error Membership::savePeriodBound(const std::string& chat, const std::string& did, bool bound) {
  if (Error err = cfg_->SetConfig(periodBoundKey(chat, did), bound ? "1" : "0")) {
    return Errorf("membership: save period binding: %w", err);
  }
  return {};
}

// A bound event never conflicts, so it is answered without reading the store. An unbound one
// conflicts only while the seat's period is marked bound.
Result<bool> Membership::unboundAgainstBound(const Event& ev, const std::string& did) {
  if (isBound(ev)) return false;
  return periodBound(ev.ChatID, did);
}

// ---- The seat merge

Error Membership::upsertSeat(storage::Introduction in, bool roleAuthority, bool bound,
                             std::optional<int64_t> mutedUntil, std::optional<seatImage> image) {
  // IntroducedAt of the incoming seat serves as the event's time and is what every stamp records.
  // An empty field, or an absent mute or image, means the event says nothing of it and the stored
  // value stays.
  const std::string& chat = in.ChatID;
  const std::string& did = in.DID;
  const int64_t t = micros(in.IntroducedAt);
  VOX_ASSIGN_OR_RETURN(auto stored, seat(chat, did));

  // A new seat takes everything as given, so its stamps may go before the row: cut in between, the
  // same event applied again finds no seat, comes through here and writes the same times over.
  if (!stored) {
    if (mutedUntil) {
      in.MutedUntil = *mutedUntil;
      VOX_RETURN_IF_ERROR(saveStamp(muteAtKey(chat, did), t, "mute"));
    }
    in.Roles = rolesOrDefault(in.Roles);
    // A role given without authority gets no stamp, so the first event with authority can replace
    // it whatever its own time, unless the seat is the creator's.
    if (roleAuthority) VOX_RETURN_IF_ERROR(saveStamp(roleAtKey(chat, did), t, "role"));
    if (in.IsActive) VOX_RETURN_IF_ERROR(markRightGrowth(chat));
    if (!in.HotPub.empty()) VOX_RETURN_IF_ERROR(saveKeyStampAt(chat, did, t, bound));
    // Written even when false, so that a "1" left from before cannot bind the new seat.
    VOX_RETURN_IF_ERROR(savePeriodBound(chat, did, bound));
    if (!in.Lang.empty()) VOX_RETURN_IF_ERROR(saveStamp(langAtKey(chat, did), t, "language"));
    if (!in.Name.empty()) VOX_RETURN_IF_ERROR(saveStamp(nameAtKey(chat, did), t, "name"));
    if (!in.Mailbox.empty()) VOX_RETURN_IF_ERROR(saveStamp(mailboxAtKey(chat, did), t, "mailbox"));
    if (image) {
      placeImage(in, *image);
      VOX_RETURN_IF_ERROR(saveStamp(imageAtKey(chat, did), t, "image"));
    }
    if (!roleAuthority) VOX_RETURN_IF_ERROR(saveStatedBy(chat, did, in.HotPub));
    if (Error err = intros_->UpsertIntroduction(in)) return Errorf("membership: save seat: %w", err);
    return {};
  }

  const storage::Introduction& cur = *stored;
  VOX_ASSIGN_OR_RETURN(bool pb, periodBound(chat, did));
  // For a seat left at 500, an event at 500 or earlier is stale and one at 501 revives it, unless
  // the period was bound and the event is not. A stale event can still update the name, key and
  // other values by their stamps; it just does not bring the member back. An inactive seat with no
  // leave time is not former, so an event activates it without counting as a revival.
  const bool former = !cur.IsActive && !storage::IsZero(cur.LeftAt);
  const bool stale = former && (t <= micros(cur.LeftAt) || (pb && !bound));
  const bool revived = former && !stale;

  storage::Introduction res = cur;
  // The values' times are written after the seat, each one only once the
  // seat holds its value: a time written alone (the merge cut there by a
  // failed write or a killed program) would read, when the event applies
  // again, as an equal event already merged, and the older value would stay
  // whenever it sorts later. A seat written alone is met by that apply as
  // holding the values already, and only their times follow.
  std::vector<std::pair<std::string, const char*>> stamps;
  bool keyTaken = false;
  // A key the seat gave up stays given up: a newer "J" or "I" naming it
  // (its cold proof is public) would undo the member's rotation. A seat an
  // invitation made holds no key yet: the invitee's "J" made before the
  // key was given up gives it, as it gives a seat the "J" makes itself.
  auto firstKeyInTime = [&] {
    if (!cur.HotPub.empty()) return false;
    std::optional<int64_t> at = hotPubGivenUpAt(*cfg_, did, in.HotPub);
    return at.has_value() && t <= *at;
  };
  // Only the key is turned away: the warning is logged and the event's other values still merge. A
  // key equal to the one the seat holds skips this test.
  if (!in.HotPub.empty() && in.HotPub != cur.HotPub && gaveUp(chat, did, in.HotPub) &&
      !firstKeyInTime()) {
    log::Warn("membership: событие возвращает месту ключ, от которого оно отказалось — ключ не взят",
              {{"chat", chat}, {"did", did}});
  } else if (!in.HotPub.empty()) {
    VOX_ASSIGN_OR_RETURN(seatStamp ks, keyStamp(chat, did));
    // Binding ranks above time. Over an unbound key stamped 900 a bound event at 400 takes the
    // seat, and an unbound one at 1000 then cannot take it back. Between two of the same kind the
    // later wins, and on a tie the one applied last.
    bool take = !ks.Found || (!ks.Bound && bound) || (ks.Bound == bound && ks.At <= t);
    if (take) {
      res.HotPub = in.HotPub;
      keyTaken = true;
    }
  }
  bool stated = false;  // the seat took a value the member states of itself
  // Name and mailbox follow the newest event that gives them, whatever the
  // order of arrival, so that every node shows the same name and knocks
  // never go to a mailbox the member gave up.
  if (!in.Name.empty()) {
    VOX_ASSIGN_OR_RETURN(bool take, takesText(nameAtKey(chat, did), cur.Name, in.Name, t, "name"));
    if (take) {
      res.Name = in.Name;
      stated = true;
      stamps.emplace_back(nameAtKey(chat, did), "name");
    }
  }
  if (!in.Mailbox.empty()) {
    VOX_ASSIGN_OR_RETURN(bool take,
                         takesText(mailboxAtKey(chat, did), cur.Mailbox, in.Mailbox, t, "mailbox"));
    if (take) {
      res.Mailbox = in.Mailbox;
      stated = true;
      stamps.emplace_back(mailboxAtKey(chat, did), "mailbox");
    }
  }
  if (!in.Lang.empty()) {
    VOX_ASSIGN_OR_RETURN(bool take, takesLanguage(cur, in));
    if (take) {
      res.Lang = in.Lang;
      stated = true;
      stamps.emplace_back(langAtKey(chat, did), "language");
    }
  }
  if (image) {
    // Placed first because takesImage compares through the incoming seat's own fields.
    placeImage(in, *image);
    VOX_ASSIGN_OR_RETURN(bool take, takesImage(cur, in));
    if (take) {
      res.Image = in.Image;
      res.ImageFile = in.ImageFile;
      stated = true;
      stamps.emplace_back(imageAtKey(chat, did), "image");
    }
  }
  if (mutedUntil) {
    VOX_ASSIGN_OR_RETURN(seatStamp ms, stamp(muteAtKey(chat, did), "mute"));
    // On a tie the mute that ends later stands, whichever event came first.
    if (!ms.Found || ms.At < t || (ms.At == t && *mutedUntil > cur.MutedUntil)) {
      res.MutedUntil = *mutedUntil;
      stamps.emplace_back(muteAtKey(chat, did), "mute");
      stated = true;
    }
  }
  if (holdsCreator(cur.Roles)) {
    // No event merged here changes a creator's role, with authority or without.
    res.Roles = {"creator"};
  } else if (roleAuthority) {
    VOX_ASSIGN_OR_RETURN(bool take, takesRole(cur, in));
    if (take) {
      res.Roles = rolesOrDefault(in.Roles);
      stamps.emplace_back(roleAtKey(chat, did), "role");
      if (RoleLevel(res.Roles) > RoleLevel(rolesOrDefault(cur.Roles))) {
        // Marked before the seat is saved. In the other order, a cut between the two would lose
        // the growth: the event applied again would find the higher role already in place and see
        // no rise.
        VOX_RETURN_IF_ERROR(markRightGrowth(chat));
      }
    }
  } else if (revived || cur.Roles.empty()) {
    // A member coming back without an authoritative role starts from what the event gives or the
    // default; the role held before leaving does not return by itself.
    res.Roles = rolesOrDefault(in.Roles);
  }

  if ((former || cur.IsActive) && t < micros(cur.IntroducedAt)) {
    // An earlier grant of the same stay (a join arriving after the invite
    // that seated the member, or after a later join and the stay's end)
    // dates the seat from itself.
    VOX_ASSIGN_OR_RETURN(bool ended, endedBetween(chat, did, t, micros(cur.IntroducedAt)));
    // With the seat dated 900 and a join from 300 arriving late, the seat moves back to 300. If a
    // leave at 600 is in the journal, the join belongs to an earlier stay and 900 stands.
    if (!ended) res.IntroducedAt = in.IntroducedAt;
  }
  if (!stale) {
    res.IsActive = true;
    if (!in.InviterDID.empty()) res.InviterDID = in.InviterDID;
    // Only ever raised here. An unbound event leaves a bound period bound, and one against a bound
    // stay that ended is stale and does not get this far.
    if (bound) VOX_RETURN_IF_ERROR(savePeriodBound(chat, did, true));
    if (revived) {
      // A seat back in use grants its rights again.
      VOX_RETURN_IF_ERROR(markRightGrowth(chat));
      // Overrides the dating above: the new stay begins at the event that revived the seat, and
      // the traces of the old ending are cleared with it.
      res.IntroducedAt = in.IntroducedAt;
      res.LeftAt = {};
      res.LeftReason.clear();
      res.RemovedBy.clear();
    }
  }
  if (Error err = intros_->UpsertIntroduction(res)) return Errorf("membership: save seat: %w", err);
  // Before the times: an apply that meets a value's time finds nothing
  // stated and would not write it.
  if (stated && !roleAuthority) VOX_RETURN_IF_ERROR(saveStatedBy(chat, did, in.HotPub));
  // Written also when the event repeats the key already held, which moves the stamp on: a key from
  // 400 restated at 900 then holds against another key dated 600 of the same binding.
  if (keyTaken) VOX_RETURN_IF_ERROR(saveKeyStampAt(chat, did, t, bound));
  for (const auto& [key, what] : stamps) VOX_RETURN_IF_ERROR(saveStamp(key, t, what));
  return {};
}

Error Membership::saveStatedBy(const std::string& chat, const std::string& did,
                                const std::string& key) {
  // An event without a key leaves the earlier record in place.
  if (key.empty()) return {};
  if (Error err = cfg_->SetConfig(statedByKey(chat, did), key)) {
    return Errorf("membership: save stating key: %w", err);
  }
  return {};
}

Result<bool> Membership::endedBetween(const std::string& chat, const std::string& did,
                                      int64_t from, int64_t to) {
  auto rows = intros_->ListMembershipEvents(chat);
  if (!rows.ok()) return Errorf("membership: read membership events: %w", rows.error());
  for (const auto& r : *rows) {
    // The range takes in its start and leaves out its end, so a leave at the very time of the
    // earlier grant counts as ending it, and one at the time of the later grant does not. The
    // answer rests on "L" and "R" rows having been journalled by recordEvent.
    if ((r.Type == "L" || r.Type == "R") && r.Subject == did && r.TS >= from && r.TS < to) {
      return true;
    }
  }
  return false;
}

// ---- Invite mode in force

Result<bool> InviteClosedAt(storage::ConfigStore& cfg, const std::string& chat, int64_t ts) {
  VOX_ASSIGN_OR_RETURN(std::string mode,
                       readMembershipConfig(cfg, genesisInviteKey(chat), "invite mode"));
  // With no mode recorded, or one that is neither word, invites count as open.
  if (mode != "open" && mode != "closed") return false;
  VOX_ASSIGN_OR_RETURN(std::string changed,
                       readMembershipConfig(cfg, inviteChangedKey(chat), "invite change time"));
  auto at = parseMicros(std::string_view(changed).substr(0, changed.find('|')));
  // Only the last change is kept, and with two modes the one before it must be the opposite. With
  // "closed" set at 500, an event at 499 finds invites open and one at 500 finds them closed.
  // Without a readable change time the stored mode holds for every moment.
  if (!at || ts >= *at) return mode == "closed";
  return mode == "open";
}

Result<bool> Membership::inviteClosedAt(const std::string& chat, int64_t ts) {
  return InviteClosedAt(*cfg_, chat, ts);
}

}  // namespace vox::engine
