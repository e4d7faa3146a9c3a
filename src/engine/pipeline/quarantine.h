// The node's quarantine of live envelopes that cannot be opened or checked
// yet, as the engine uses it. It holds a bounded number of envelopes per
// chat and sender and in all; a later recheck hands them back, or a copy
// that arrives through history takes over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::engine {

// The reasons an entry is held for. An entry under kHeldUnproven names a
// sender whose signature did not hold (yet); one under kHeldProven names a
// sender its signature proved, and waits for something else.
inline constexpr std::string_view kHeldNoEpoch = "epoch-key";
inline constexpr std::string_view kHeldUnproven = "unknown-sender";
inline constexpr std::string_view kHeldProven = "proven-sender";
// An envelope that opened, its sender proven, under the id of a row the
// log holds unread (taken from a history answer before its epoch key
// came). The row may be the real envelope, and the newcomer a member's of
// its own under the id it saw; or the row a plant that never opens, and
// the newcomer the real one. An envelope names no epoch, so the two look
// alike on arrival: the newcomer waits kUnreadRowWait, measured from when
// it first met the row. Should the row open meanwhile it stands, and the
// newcomer is refused as any envelope under a logged id is; otherwise the
// newcomer takes the row.
inline constexpr std::string_view kHeldBehindUnread = "unread-row";
// A row is logged unread when a history answer came before the chat's
// next epoch key did; the key is asked for at once (the epoch-missing
// hook), and asked again on askBackoff's doubling wait from 30 s: five asks
// have gone out by 7.5 minutes, so ten minutes give the last of them time
// to be answered. It is also all a plant can delay the real envelope by.
inline constexpr std::chrono::minutes kUnreadRowWait{10};

// Whether two envelope texts are one envelope (storage::SameSealedEnvelope).
inline bool SameEnvelope(std::string_view a, std::string_view b) {
  return storage::SameSealedEnvelope(a, b);
}
// Whether the log holds this very envelope under id (in its chat, the same
// envelope), not merely something under the id: ids are their senders' to
// draw. False when nothing is logged under it.
Result<bool> LogHoldsSame(storage::EventLog& log, const std::string& chat, const std::string& id,
                          std::string_view envelopeJSON);

// An entry is named by its chat and id together: ids are drawn by their
// senders, so one chat's held envelope under an id keeps nothing of
// another chat out.
class Quarantine {
 public:
  virtual ~Quarantine() = default;
  // Parks an entry, stamping its receive time when unset and evicting the
  // oldest beyond the limits.
  virtual Error Hold(const storage::QuarantineEntry& entry) = 0;
  // Forgets the id and drops its row when held in the chat; nothing
  // otherwise.
  virtual Error HandOverToLog(const std::string& chat, const std::string& envelopeID) = 0;
  virtual bool Has(const std::string& chat, const std::string& envelopeID) = 0;
  virtual Error Release(const std::string& chat, const std::string& envelopeID) = 0;
  // The held entry of envelopeID in the chat when it is the envelope
  // given (as ReleaseSame); none otherwise.
  virtual Result<std::optional<storage::QuarantineEntry>> HeldSame(
      const std::string& chat, const std::string& envelopeID, std::string_view envelopeJSON) = 0;
  // Releases the held copy of envelopeID only when it is the envelope
  // given (its text, byte for byte or as the same envelope written back):
  // a frame that merely reuses a held id frees nothing.
  virtual Error ReleaseSame(const std::string& chat, const std::string& envelopeID,
                            std::string_view envelopeJSON) = 0;
  // Rejects the held copy of envelopeID for good, only when it is the
  // envelope given (as ReleaseSame): a refusal of another envelope under
  // the same id says nothing of the held one.
  virtual Error RejectSame(const std::string& chat, const std::string& envelopeID,
                           std::string_view envelopeJSON, const std::string& reason) = 0;
  // Whether envelopeID is held in the chat as another envelope than the
  // one given. Ids are drawn by their senders and the log knows each id
  // once in a chat: an envelope under a held id that is not the held one
  // is never logged, or any member could make a held envelope known, and
  // so lost, by sending one of its own under its id.
  virtual Result<bool> HoldsOther(const std::string& chat, const std::string& envelopeID,
                                  std::string_view envelopeJSON) = 0;

  // The chat's held entries, oldest envelope first, each counted as one
  // more attempt. Nothing is removed or locked.
  virtual Result<std::vector<storage::QuarantineEntry>> Claim(const std::string& chat) = 0;
  // Removes one entry for good with the reason, logged also when its row
  // was already gone.
  virtual Error Reject(const std::string& reason, const storage::QuarantineEntry& entry) = 0;
  virtual bool HasChat(const std::string& chat) = 0;
  // The chat's stored entries.
  virtual Result<int64_t> Count(const std::string& chat) = 0;
  // The chats that have stored entries.
  virtual Result<std::vector<std::string>> Chats() = 0;
};

}  // namespace vox::engine
