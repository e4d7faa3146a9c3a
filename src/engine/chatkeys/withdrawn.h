// Chat-key epochs withdrawn from use: the material a "CK" brought that the
// chat's log refuses once the node learns that its signing key had been
// given up before it was sent. Until the node learnt that, the holder of
// the old key spoke for the person, and its "CK" made an epoch that the
// holder can read; once the "CK" is refused, that epoch must never again
// seal anything new, nor be handed to anyone.
//
// A withdrawn record stays stored: envelopes the chat's members sealed
// under it before they knew better still open, as they did, and the
// holder of the key can read those anyway. What a withdrawal takes away is
// every road that serves an epoch or makes it the chat's current one: the
// sending pair, the live mark, the current record a key ask, an export, a
// rotation's chain link or the account roster reads, and the records a
// give, a chain link or a blind frame would hand on.
//
// Each "CK" the projection applies notes what it brought, by envelope id,
// and so do the epochs its chain links restore; a "CK" whose content this
// node could not open notes its version alone.
// When the rebuild refuses such a "CK", the records it named, or for a
// blind one the whole version it named, are withdrawn for good. A version
// withdrawn also withdraws material of it that arrives later by a give or
// a chain link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/keysource.h"
#include "storage/store.h"

namespace vox::engine {

class Decoder;

// "chatkey.ck:" + envelope id: the epoch records a "CK" brought, one per
// line (those its chain links restored among them), or "v<version>" when
// its content did not open here.
std::string ckEpochsKey(const std::string& envelopeID);
// Adds what the "CK" brought to what it was noted to bring before.
Error noteCKEpochs(storage::ConfigStore& cfg, const std::string& envelopeID,
                   const std::vector<std::string>& recordIDs, int64_t blindVersion);

// "chatkey.withdrawn." + chat: withdrawn record ids and "v<version>" lines.
std::string withdrawnEpochsKey(const std::string& chat);

// The chat's withdrawals; a read failure answers none withdrawn and says
// so in failed when given.
class withdrawnEpochs {
 public:
  static withdrawnEpochs Read(storage::ConfigStore& cfg, const std::string& chat,
                              bool* failed = nullptr);
  bool has(const std::string& recordID, int64_t version) const;
  bool empty() const { return lines_.empty(); }
  const std::set<std::string>& lines() const { return lines_; }

 private:
  std::set<std::string> lines_;
};

// Adds lines (record ids or "v<version>") to the chat's withdrawals.
Error withdrawEpochLines(storage::ConfigStore& cfg, const std::string& chat,
                         const std::vector<std::string>& lines);

// Drops withdrawn records from a listing, keeping its order.
void dropWithdrawn(const withdrawnEpochs& w, std::vector<storage::ChatKey>& records);
void dropWithdrawn(const withdrawnEpochs& w, std::vector<EpochKey>& records);

// The stream's current record among those not withdrawn: highest version,
// then highest id, as the store's own current record. A failure to read
// the withdrawals fails: an unreadable list must not serve a withdrawn
// record.
Result<std::optional<storage::ChatKey>> currentServedKey(storage::KeyStore& keys,
                                                         storage::ConfigStore& cfg,
                                                         const std::string& chat,
                                                         const std::string& stream);

// Whether the refused envelope was refused for its signing key: the
// rebuild's own judgement, passed in.
using refusedForKey = std::function<bool(const storage::RawEnvelope&, const Error&)>;

// The rebuild's step, inside its transaction: every "CK" of the chat that
// brought material and that the decoder now refuses for its key has what
// it brought withdrawn; then the chat's epoch mark goes back to the
// newest "CK" the log still accepts. Answers how many lines were added.
Result<int> WithdrawRefusedEpochs(storage::Store& st, Decoder& dec, const std::string& chat,
                                  const refusedForKey& refused);

}  // namespace vox::engine
