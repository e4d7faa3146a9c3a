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
struct Event;

// "chatkey.ck:" + envelope id: the epoch records a "CK" brought, one per
// line (those its chain links restored among them), or "v<version>" when
// its content did not open here.
std::string ckEpochsKey(const std::string& envelopeID);
// Adds what the "CK" brought to what it was noted to bring before.
Error noteCKEpochs(storage::ConfigStore& cfg, const std::string& envelopeID,
                   const std::vector<std::string>& recordIDs, int64_t blindVersion);

// "chatkey.withdrawn." + chat: withdrawn record ids and "v<version>" lines.
std::string withdrawnEpochsKey(const std::string& chat);

// Epochs not yet vouched for. Material that reaches the node by any road
// but a "CK" the chat's log accepts (a member's give, the account roster,
// an invite, an import, a chain link) may be the epoch of a "CK" this node
// refused: a member that had not learnt of a rotation yet took it from the
// holder of the given-up key and hands it on in good faith. Such a record
// opens what was sealed under it, but it seals nothing new, is never the
// live one and is never handed on until an accepted "CK" names it: by its
// record, or, for one this node could not open, by its version, which
// then vouches for one material of each stream. The genesis names the
// first version. While a stream holds nothing vouched for (a node that
// only just joined or imported), what it holds serves as before.
//
// "chatkey.unproven." + chat: record ids, one per line.
std::string unprovenEpochsKey(const std::string& chat);
// Past it, further material is not taken at all: a record dropped from the
// list would be one vouched for. Members' gives and chain links add to it,
// a "CK" the log accepts takes away.
inline constexpr size_t kMaxUnprovenEpochs = 256;
// "chatkey.named." + chat: the versions accepted "CK"s named, "v<version>"
// lines. Past the bound the lowest versions go: an old epoch taken later
// then stays unvouched, and only reads.
std::string namedVersionsKey(const std::string& chat);
inline constexpr size_t kMaxNamedVersions = 1024;
// "chatkey.byversion." + chat: records vouched for by their version alone
// (a "CK" this node could not open named it), one id per line. A version
// names no material: while the node holds two materials of it, neither is
// vouched for, and a "CK" that opens here and names one by its record
// takes the others' vouching back. At most one record per stream of each
// named version; past the bound the oldest lines go, and those records
// stay vouched.
std::string versionVouchedKey(const std::string& chat);
inline constexpr size_t kMaxVersionVouched = 2 * kMaxNamedVersions;

// The chat's withdrawals and unvouched records; a read failure answers
// none withdrawn and says so in failed when given.
class withdrawnEpochs {
 public:
  static withdrawnEpochs Read(storage::ConfigStore& cfg, const std::string& chat,
                              bool* failed = nullptr);
  bool has(const std::string& recordID, int64_t version) const;
  bool unproven(const std::string& recordID) const { return unproven_.count(recordID) > 0; }
  // Neither withdrawn nor unvouched: may become live.
  bool serves(const std::string& recordID, int64_t version) const {
    return !has(recordID, version) && !unproven(recordID);
  }
  bool empty() const { return lines_.empty() && unproven_.empty(); }
  const std::set<std::string>& lines() const { return lines_; }

 private:
  std::set<std::string> lines_;
  std::set<std::string> unproven_;
};

// How a record entering by a road other than an accepted "CK" is taken.
enum class epochEntry { proven, unproven, full };
// Judges rec before it is stored, noting it unvouched when it is: proven
// when the record is held and vouched for already, or its version is
// named (the first one always) and its stream holds no other record of
// it; full when it would be unvouched and the list is at its bound. A
// record of a version some "CK" named that meets another material of it
// vouched by that version alone makes both unvouched.
Result<epochEntry> admitEpoch(storage::Store& st, const storage::ChatKey& rec);
// An accepted "CK" named ids (what it brought here) and version: they are
// vouched for, and other records of the version vouched by it alone are
// not any more; and so is, per stream, the one unvouched record of the
// version when the stream holds no vouched one of it, and none when it
// holds two materials.
Error proveNamedEpochs(storage::Store& st, const std::string& chat,
                       const std::vector<std::string>& ids, int64_t version);

// Adds lines (record ids or "v<version>") to the chat's withdrawals.
Error withdrawEpochLines(storage::ConfigStore& cfg, const std::string& chat,
                         const std::vector<std::string>& lines);

// Drops withdrawn records from a listing of one stream, keeping its order,
// and unvouched ones unless nothing vouched for is left.
void dropWithdrawn(const withdrawnEpochs& w, std::vector<storage::ChatKey>& records);
void dropWithdrawn(const withdrawnEpochs& w, std::vector<EpochKey>& records);

// The stream's current record among those dropWithdrawn keeps: highest
// version, then highest id, as the store's own current record. A failure to read
// the withdrawals fails: an unreadable list must not serve a withdrawn
// record.
Result<std::optional<storage::ChatKey>> currentServedKey(storage::KeyStore& keys,
                                                         storage::ConfigStore& cfg,
                                                         const std::string& chat,
                                                         const std::string& stream);

// A "CK" refused for its signer's given-up key before it applied: the
// records it names, where its content opened here, are withdrawn, so that a
// member that took it before learning better cannot hand it in. A record
// this node holds vouched for is left alone: the holder of a given-up key
// may name the chat's own epoch to have it withdrawn. A blind one names a
// version only, which the holder may choose as well; it withdraws nothing.
Error WithdrawNamedByRefusedCK(storage::KeyStore& keys, storage::ConfigStore& cfg, const Event& ev);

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
