// The membership projection: turns a chat's membership events into one seat
// per chat and DID, a membership journal (one row per applied event) and a
// set of per-chat configuration entries (creator, pinned class, invite mode,
// per-member stamps, the registry of proven keys).
//
// Every application ends in one of three ways: success; a wait (a plain
// error whose text ends "(retry)", and every storage error), after which the
// envelope is applied again at the chat's next sweep; or a permanent
// rejection (PermanentReject). The engine calls Apply and HarvestProofs
// under the chat's lock, so the reads and writes of one chat are serialised;
// the object's own state is the two chat sets, each under its own mutex.
//
// Files: membership.cpp (dispatch, seats and stamps, cascade and growth),
// genesis_join.cpp ("G" and "J"), seat_changes.cpp ("L", "R", "I", "AC"),
// chat_metadata.cpp ("CM"), key_rotation.cpp ("K"), proofs.cpp (the registry of proven keys and the
// ownership proof), class_pin.cpp (class pinning and JSON values).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "engine/chores/titles.h"
#include "engine/membership/chatclass.h"
#include "engine/pipeline/projection.h"
#include "storage/store.h"

namespace vox::engine {

// ---- Configuration keys; chat and DID both hold ":", so a key is never
// split to get them back.
std::string creatorKey(const std::string& chat);
std::string genesisAppliedKey(const std::string& chat);
std::string genesisFieldsKey(const std::string& chat);
std::string genesisTargetKey(const std::string& chat);
std::string strictBindingKey(const std::string& chat);
std::string genesisFormKey(const std::string& chat);
std::string genesisModeKey(const std::string& chat);
std::string genesisInviteKey(const std::string& chat);
std::string inviteChangedKey(const std::string& chat);
std::string declarationsKey(const std::string& chat);
std::string chatNameAtKey(const std::string& chat);
std::string registryKey(const std::string& chat);
std::string hotPubAtKey(const std::string& chat, const std::string& did);
std::string nameAtKey(const std::string& chat, const std::string& did);
std::string mailboxAtKey(const std::string& chat, const std::string& did);
std::string muteAtKey(const std::string& chat, const std::string& did);
// The hot key of the newest "J" whose name, mailbox, language, picture or
// mute the seat took: who last spoke for the member there. Once that key
// is given up, its holder may have stated the seat.
std::string statedByKey(const std::string& chat, const std::string& did);
std::string langAtKey(const std::string& chat, const std::string& did);
std::string imageAtKey(const std::string& chat, const std::string& did);
std::string roleAtKey(const std::string& chat, const std::string& did);
std::string periodBoundKey(const std::string& chat, const std::string& did);
std::string wrapPubKey(const std::string& chat, const std::string& did);
std::string chatAvatarAtKey(const std::string& chat);
std::string chatPictureAtKey(const std::string& chat);
std::string chatAvatarKey(const std::string& chat);
std::string chatPictureKey(const std::string& chat);
std::string coldPubKey(const std::string& did);
// The "J" of a seat that wait for a "K" to the key they name, one per key:
// "<key> <µs> <event id>" lines.
std::string rekeyWaitKey(const std::string& chat, const std::string& did);
struct rekeyWait {
  std::string Pub;
  int64_t TS = 0;
  std::string ID;
};
std::vector<rekeyWait> parseRekeyWaits(std::string_view text);
std::string formatRekeyWaits(const std::vector<rekeyWait>& waits);

// "membership:rebuild-due:" + did: the earliest time (decimal Unix µs) from
// which a key the person gave up was learnt only after the node took in
// events of that time: what those events changed about the person, or
// through the person's rights, is judged again by a rebuild of the chats
// they reached (rebuild.h). One entry per person, a flood of rotations
// only moving its time.
inline constexpr std::string_view kRebuildDuePrefix = "membership:rebuild-due:";
std::string rebuildDueKey(const std::string& did);
// Notes a rebuild due for did from at on; an earlier time replaces a later.
// The mark is "<from> <stamp>": the stamp changes with every note, so that
// a pass clears only a mark no news changed since it read it.
Error noteMembershipRebuildDue(storage::ConfigStore& cfg, const std::string& did, int64_t at);
// The time a rebuild mark is due from (a bare time, as earlier releases
// wrote it, too).
std::optional<int64_t> rebuildDueFrom(std::string_view mark);

// "membership:right-grown:" + chat: "1" while rights in the chat grew in an
// apply and its refusals by right were not reset since; empty otherwise.
// Written before the write that makes the apply look done, so that a stop
// between the apply and its follow-up leaves the replay to the next start
// (ReplayGrownRights); the growth itself is taken from memory.
inline constexpr std::string_view kRightGrownPrefix = "membership:right-grown:";
std::string rightGrownKey(const std::string& chat);

// How far ahead of our clock a membership event may be stamped; one
// further ahead waits until its time is near, so that no stranger's clock
// dates a seat, a stay or a stamp. Ten minutes, as for knocks.
inline constexpr int64_t kMembershipSkewMicros = 600'000'000;
// Every wait for its time is retried at each sweep of the chat, and a
// member can date as many events ahead as it likes: one dated more than a
// day ahead is refused at once, and at most kMaxAheadWaitsPerSender per
// sender (every unsigned one counting as one sender) and
// kMaxAheadWaitsPerChat per chat wait, the farthest ahead going first.
inline constexpr int64_t kMembershipFarAheadMicros = 86'400'000'000;
inline constexpr size_t kMaxAheadWaitsPerSender = 8;
inline constexpr size_t kMaxAheadWaitsPerChat = 64;
// How far apart in time the "K"s of one honest rotation may lie: the
// rotating device sends one into each of its chats in one pass, each
// stamped by its own clock as it goes. A "K" that gives up a key this node
// knows was given up, dated more than this before the rotation as the
// node first learnt of it, is no "K" of that pass, and no other pass can
// give the key up again: the person had moved off it. Its cold proof is
// the public one of the successor, copied, so whoever holds the old key
// could have signed it; taken, it would move the give-up time earlier
// and refuse what the person honestly signed before the rotation.
inline constexpr int64_t kRotationPassSpread = 600'000'000;  // µs

// "membership:ahead-wait:" + chat: "<µs> <event id> <sender>" lines, the
// sender "?" for an event whose signature did not hold.
std::string aheadWaitKey(const std::string& chat);

// Clears what the projection keeps of a chat's seats in configuration
// entries: every per-seat entry ("membership:<kind>:<chat>:<did>"), the
// chat's proven keys and, with aheadWaits, its waits for their time. A
// rebuild clears the first two and writes them again; a deleted chat
// clears all three, so nothing of its seats outlives it.
Error ForgetChatSeatEntries(storage::Store& st, storage::ConfigPrefixStore& prefixed,
                            const std::string& chat, bool aheadWaits);

// A seat time from Unix µs, held at the ends of the time range instead of
// overflowing it.
storage::Time seatTime(int64_t us);

// An event is bound when its signed metadata carries "tb".
bool isBound(const Event& ev);

// A metadata number (int, uint or floating) truncated toward zero; none for
// a non-number, NaN, an infinity or a value outside int64.
std::optional<int64_t> metaInt(const json::Value* v);

// A whole decimal integer (a stored time); none when unparsable.
std::optional<int64_t> parseMicros(std::string_view s);

// The lines of a stored list of "<first> <second> <rest>" records, each cut
// at its first two spaces; lines with fewer fields are skipped (a list an
// earlier release or a cut write left behind).
struct threeFields {
  std::string_view First, Second, Rest;
};
std::vector<threeFields> threeFieldLines(std::string_view text);

// The first 12 Base58 characters of SHA-256 over the signature's bytes;
// empty when the signature is no standard Base64.
std::string genesisSuffix(const std::string& sig);
// Exactly three ":"-separated parts, the third the signature's suffix.
bool genesisBoundToChat(const std::string& chat, const std::string& sig);
// SHA-256 of the signing form as 64 lower-case hex digits.
std::string signableDigest(const std::string& signable);

// The ownership proof of a hot key by the DID's cold key, with the proofs
// of earlier keys ("kp", may be null); its failures are permanent
// rejections.
Error verifyOwnership(const std::string& did, const std::string& hot, const std::string& cold,
                      const std::string& sig, const json::Value* kp);

// Adds the cold key to the book of cold keys when the DID derives from it;
// failures are only logged.
void rememberColdPub(storage::ConfigStore* cfg, const std::string& did, const std::string& cold);

// Keys proven per chat and DID by a cold-key signature, and those of them
// seen signing a self-signed event of the DID. Events examined are not
// remembered: checking a proof again costs less than a list that every
// event holding the chat's key could grow.
struct pairRegistry {
  std::map<std::string, std::vector<std::string>> Proven;
  std::map<std::string, std::vector<std::string>> Witnessed;
  bool operator==(const pairRegistry&) const = default;
};

inline constexpr size_t kMaxKeysPerDID = 64;

// The image a join gives: a file reference ("imf") or an inline image.
struct seatImage {
  std::string Value;
  bool File = false;
};

// A stamp as stored: decimal µs, and for the key stamp whether a bound
// event set it. Found is false when it is missing or unparsable.
struct seatStamp {
  int64_t At = 0;
  bool Bound = false;
  bool Found = false;
};

// ---- Reads and pins over the store, for callers outside the projection
// (creating a chat, returning to one, following a hot key): they need the
// rules, not a projection with its own state.

// A configuration value, "" when absent.
Result<std::string> readMembershipConfig(storage::ConfigStore& cfg, const std::string& key,
                                         const char* what);
// A stored stamp under key (decimal µs, "|b" when bound).
Result<seatStamp> readSeatStamp(storage::ConfigStore& cfg, const std::string& key,
                                const char* what);
// When did's hot key in chat was last set, and whether a bound event set it.
Result<seatStamp> KeyStampOf(storage::ConfigStore& cfg, const std::string& chat,
                             const std::string& did);
// A JSON value; absent (no value or an empty one) answers none.
Result<std::optional<json::Value>> loadMembershipJSON(storage::ConfigStore& cfg,
                                                      const std::string& key);
Result<pairRegistry> LoadPairRegistry(storage::ConfigStore& cfg, const std::string& chat);
// Whether key is proven for did in chat by a cold-key signature.
Result<bool> KeyProven(storage::ConfigStore& cfg, const std::string& chat, const std::string& did,
                       const std::string& key);
// Pins a chat's resolved class; an access change keeps its invite mode.
Error PinChatClass(storage::ConfigStore& cfg, const std::string& chat, const std::string& form,
                   const std::string& encryption, const std::string& invite);
// A wait until the chat's class is pinned.
Error RequireChatClass(storage::ConfigStore& cfg, const Event& ev);
// Whether the invite mode in force at ts (Unix µs) was "closed".
Result<bool> InviteClosedAt(storage::ConfigStore& cfg, const std::string& chat, int64_t ts);
// Why the token does not seat a join made at joinedAt (Unix µs): it
// verifies under no key signer is known by (its seat's, proven in the
// chat, or given up), or only under one given up by then. None when it
// seats.
Result<std::optional<std::string>> TokenRefusal(storage::ConfigStore& cfg,
                                                const std::string& token,
                                                const std::string& chat,
                                                const std::string& signer,
                                                const std::string& key, int64_t nowMS,
                                                int64_t joinedAt);
// When did's seat in the chat is a former one its own leave ended, the
// time of its earliest "J" in the chat's journal that the inviter seated
// ("" for the creator's own); none otherwise, or when no such "J" is kept.
// A "J" of that member comes back to a seat: it makes no new one, and a
// token it carries is judged as when the member first sat down by it.
Result<std::optional<int64_t>> ReturningSeatFirstJoined(storage::IntroductionStore& intros,
                                                        const std::string& chat,
                                                        const std::string& did,
                                                        const std::string& inviter);
// The time of did's earliest "J" in the chat's journal that the inviter
// seated ("" for the creator's own); none when no such "J" is kept.
Result<std::optional<int64_t>> FirstJoinedBy(storage::IntroductionStore& intros,
                                             const std::string& chat, const std::string& did,
                                             const std::string& inviter);
// Unix ms as RFC 3339 in the zone given, the machine's local zone without.
std::string membershipLocalTime(int64_t unixMS, std::optional<int32_t> zoneOffset);

// The seat and roles a join would take, or why it is refused (a wait or a
// permanent rejection, as the projection would answer it).
struct joinVerdict {
  std::vector<std::string> Roles;
  std::string Inviter;
};
Result<joinVerdict> JoinSeatOf(storage::IntroductionStore& intros, storage::ConfigStore& cfg,
                               const Event& ev, const std::string& hotKey,
                               std::optional<int32_t> zoneOffset = std::nullopt);

class Membership final : public Projection,
                         public ProofHarvester,
                         public CascadeSignaler,
                         public RightGrowthSignaler {
 public:
  // nowMicros answers Unix µs for the skew window; the system clock when
  // empty.
  Membership(storage::IntroductionStore* intros, storage::ConfigStore* cfg,
             std::function<int64_t()> nowMicros = {});

  Error Apply(const Event& ev) override;
  std::vector<std::string> Types() override;
  Result<bool> HarvestProofs(const Event& ev) override;
  bool TakeCascade(const std::string& chat) override;
  bool TakeRightGrowth(const std::string& chat) override;
  // Clears the chat's kept growth unless its rights grew again since the
  // take.
  Error RightGrowthReplayed(const std::string& chat) override;
  // Whether a rebuild was noted due since the last call (noteGivenUp).
  bool TakeRebuildNoted() {
    return rebuildNoted_.load(std::memory_order_relaxed) && rebuildNoted_.exchange(false);
  }
  // Whether a "K" moved a seat to another key since the last call: on a
  // road that does not end in the node's membership follow-up (an event
  // swept in after a restart or once its epoch came), the node's own seat
  // may have moved unseen by the hot key follow.
  bool TakeSeatKeyMoved() {
    return seatKeyMoved_.load(std::memory_order_relaxed) && seatKeyMoved_.exchange(false);
  }

  // Token expiries in rejections are shown in this zone; the machine's
  // local zone by default.
  void TEST_setZoneOffset(int32_t offsetSec);

  // ---- Seats and stamps (membership.cpp)
  Result<std::optional<storage::Introduction>> seat(const std::string& chat, const std::string& did);
  Error upsertSeat(storage::Introduction in, bool roleAuthority, bool bound,
                   std::optional<int64_t> mutedUntil, std::optional<seatImage> image);
  Error recordEvent(const Event& ev, const std::string& subject, const std::string& inviter,
                    const std::string& role = "");
  Result<seatStamp> keyStamp(const std::string& chat, const std::string& did);
  Error saveKeyStampAt(const std::string& chat, const std::string& did, int64_t at, bool bound);
  Error saveStatedBy(const std::string& chat, const std::string& did, const std::string& key);
  Result<bool> periodBound(const std::string& chat, const std::string& did);
  Error savePeriodBound(const std::string& chat, const std::string& did, bool bound);
  Result<bool> unboundAgainstBound(const Event& ev, const std::string& did);
  // Whether the journal ends a stay of did at a time in [from, to).
  Result<bool> endedBetween(const std::string& chat, const std::string& did, int64_t from,
                            int64_t to);
  // Whether the invite mode in force at ts (Unix µs) was "closed".
  Result<bool> inviteClosedAt(const std::string& chat, int64_t ts);
  void markCascade(const std::string& chat);
  // Kept in the store too (kRightGrownPrefix): call it before the write
  // that an apply met again would read as the growth already made.
  Error markRightGrowth(const std::string& chat);

  // ---- Class pinning and JSON values (class_pin.cpp)
  Error pinClass(const std::string& chat, const std::string& form, const std::string& encryption,
                 const std::string& invite);
  Error unpinClass(const std::string& chat);
  Error resolveAndPin(const std::string& chat, const std::vector<ClassFields>& declarations,
                      const ClassFields& genesis);
  // A wait until the chat's class is pinned.
  Error requireClass(const Event& ev);
  // Pins the class the chat's genesis (and declarations) gave, as before
  // any access change: the first step of building its membership again.
  Error repinGenesisClass(const std::string& chat);
  Error applyNewer(const std::string& stampKey, const std::string& valueKey,
                   const std::string& value, int64_t editTime, const Event& ev);
  Error saveJSON(const std::string& key, const json::Value& value);
  // Absent (no value or an empty one) answers none.
  Result<std::optional<json::Value>> loadJSON(const std::string& key);

  // ---- Proven keys (proofs.cpp)
  Result<pairRegistry> loadRegistry(const std::string& chat);
  Error saveRegistry(const std::string& chat, const pairRegistry& reg);
  Result<bool> isProven(const std::string& chat, const std::string& did, const std::string& key);
  Error proveKey(const std::string& chat, const std::string& did, const std::string& key);
  // Whether a self-signed event's pk may prove anything for its sender:
  // not when the event could only be refused for its key (given up, or
  // another key than the one its active seat holds, which only a "K"
  // moves). A thief's "J" with the public cold proof of an old key thus
  // proves that key nowhere, also where the rotation was never seen.
  Result<bool> provesForSeat(const Event& ev, const std::string& pk);
  // Takes back what the harvest of a self-signed event refused for good
  // proved, except the key the sender's seat holds; failures are only
  // logged.
  void forgetRefusedProofs(const Event& ev);

  // ---- Hot key changes (key_rotation.cpp)
  // Whether the DID gave pub up: its seat in the chat, or a rotation this
  // node saw in any chat.
  bool gaveUp(const std::string& chat, const std::string& did, const std::string& pub);
  // Whether a rotation dated ts may not name pub: the seat gave it up in
  // the chat, or did gave it up at or before ts.
  bool gaveUpBy(const std::string& chat, const std::string& did, const std::string& pub, int64_t ts);
  // Appends oldPub to the member's earlier keys of the chat, oldest first,
  // once, and notes it given up across chats from at (Unix µs); nothing
  // for an empty key.
  // successor is the key the rotation moved to, noted with the key given
  // up.
  Error rememberPreviousKey(const std::string& chat, const std::string& did,
                            const std::string& oldPub, int64_t at,
                            const std::string& successor = "");
  // Leaves the chat-key rotation debt of an accepted "K".
  Error oweEpochForRotation(const Event& ev);
  // A refusal when the seat's key was given up by a rotation to another
  // key than npk.
  Error refuseOtherRotation(const Event& ev, const std::string& seatKey, const std::string& npk);
  // A refusal when the "K" gives up a key (the seat's, or the one whose
  // rotation moved to npk) this node knows was given up, dated more than
  // kRotationPassSpread before that rotation as first learnt.
  Error refuseBackdatedRotation(const Event& ev, const std::string& seatKey,
                                const std::string& npk);
  // Notes pub given up by did from at on; when that is news, what the node
  // took in from then on is due to be judged again.
  Error noteGivenUp(const std::string& did, const std::string& pub, int64_t at,
                    const std::string& successor = "");
  // A refusal when an event of did that names pub may change nothing about
  // did: pub was given up before ts, or after it while did already
  // holds the seat (the event can only be the person's old past, or a
  // holder of the stolen key dating its event back).
  Error refuseGivenUpKey(const Event& ev, const std::string& did, const std::string& pub,
                         const char* what);
  // Nothing, a wait or a rejection.
  Error confirmGenesis(const Event& ev, const std::string& sig);

  // ---- Genesis and joins (genesis_join.cpp)
  // A wait or a refusal when a "J" names pk for an active seat holding
  // another key; nothing otherwise.
  Error refuseRekeyingJoin(const Event& ev, const std::string& pk);
  using joinVerdict = engine::joinVerdict;
  Result<joinVerdict> joinSeat(const Event& ev, const std::string& hotKey);
  // Why the token does not verify under key nor under any other key signer
  // is known by in the chat (proven, or given up by its seat); none when it
  // verifies.
  Result<std::optional<std::string>> tokenRefusal(const std::string& token, const std::string& chat,
                             const std::string& signer, const std::string& key, int64_t nowMS);

 private:
  // ahead_waits.cpp: the wait, or the refusal, of an event dated beyond
  // the skew window.
  Error holdAhead(const Event& ev, int64_t now);
  Error applyGenesis(const Event& ev);
  Error applyJoin(const Event& ev);
  Error awaitProofOrReject(const Event& ev);
  // seat_changes.cpp
  Error applyLeave(const Event& ev);
  Error applyRemove(const Event& ev);
  Error applyInvite(const Event& ev);
  Error applyAccessChange(const Event& ev);
  Error applyKeyRotation(const Event& ev);
  Result<bool> endSeat(const Event& ev, const storage::Introduction& s, const std::string& reason,
                       const std::string& remover);
  // chat_metadata.cpp
  Error applyChatMetadata(const Event& ev);
  Error applyDeclaration(const Event& ev, const ClassFields& declared);
  Error applyMetadataEdit(const Event& ev);
  storage::Introduction seatFromJoin(const Event& ev, const std::string& hotKey,
                                     std::vector<std::string> roles, const std::string& inviter);

  Result<std::string> readConfig(const std::string& key, const char* what);
  Result<seatStamp> stamp(const std::string& key, const char* what);
  Error saveStamp(const std::string& key, int64_t at, const char* what);
  // The incoming text wins when the stamp under key is absent, the current
  // text empty or the stamp older than t; at a tie the text sorting later.
  Result<bool> takesText(const std::string& key, const std::string& cur, const std::string& in,
                         int64_t t, const char* what);
  Result<bool> takesLanguage(const storage::Introduction& cur, const storage::Introduction& in);
  Result<bool> takesImage(const storage::Introduction& cur, const storage::Introduction& in);
  Result<bool> takesRole(const storage::Introduction& cur, const storage::Introduction& in);
  std::string localTime(int64_t unixMS) const;

  storage::IntroductionStore* intros_;
  storage::ConfigStore* cfg_;
  std::mutex cascadeMu_;
  std::set<std::string> cascade_;  // guarded by cascadeMu_
  std::mutex grownMu_;
  std::set<std::string> grown_;  // guarded by grownMu_
  std::atomic<bool> rebuildNoted_{false};
  std::atomic<bool> seatKeyMoved_{false};
  std::optional<int32_t> zoneOffset_;  // set by tests before use
  std::function<int64_t()> nowMicros_;
};

}  // namespace vox::engine
