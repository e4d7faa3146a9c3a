// The chat-key projection: applies "CK" rotation events (the new epochs a
// member publishes), restores older epochs from the chain links "CK"
// envelopes carry, and holds the acceptance rules for material that comes
// from someone else: a version more than a day ahead of our clock is
// refused, and a version holds at most kMaterialLimit different materials
// unless a newcomer opens an envelope the node holds blind.
//
// Apply runs under the chat's pipeline lock; RestoreChain and the limits
// are called from other tasks and only read records and write whole rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/chatkeys/keysource.h"
#include "engine/pipeline/projection.h"
#include "engine/pipeline/services.h"
#include "storage/store.h"

namespace vox::engine {

inline constexpr int64_t kFutureEpochToleranceMS = 86'400'000;
// How far a "CK"'s epoch version (Unix ms) may lie past its envelope's
// time. An honest rotation names the time it is made, or one step past
// the newest epoch it knows when that one lies ahead of its clock, and
// then dates its envelope no earlier than this before the version (see
// RotateChatKey). A version further ahead is a member's bid to keep its
// epoch the newest one past every honest rotation: the "CK" is refused.
// Ten minutes: the clock lead allowed to a membership event.
inline constexpr int64_t kCKVersionLead = 600'000;
inline constexpr int kMaterialLimit = 8;

// A metadata integer: an int, a float (fraction cut off) or a number kept
// as its decimal text; anything else (a JSON string among them) is none.
std::optional<int64_t> intFromMeta(const json::Value* v);

// Whether one more material fits under its version: yes when it is already
// known there or fewer than kMaterialLimit materials are; otherwise the
// blind test decides (no test: no).
using blindTest = std::function<bool(const std::string& chat, const givenEpoch& g)>;
Result<bool> epochHasRoomIn(storage::KeyStore& keys, const std::string& chat,
                            const blindTest& opensBlind, const givenEpoch& g);

// The ids of the chat's envelopes held unopened for lack of an epoch: the
// "epoch-key" quarantine entries in time order, then the rows the timeline
// fill found blind (blindRows), without repeats or empty ids.
std::vector<std::string> blindEnvelopes(storage::Quarantine& q, const std::string& chat,
                                        const std::vector<std::string>& blindRows = {});

// Whether the material opens one of the chat's blind envelopes ("p" for
// content, "e" for meta).
bool materialOpensBlind(storage::Quarantine& q, storage::EventLog& log, const std::string& chat,
                        const givenEpoch& g, const std::vector<std::string>& blindRows = {});

void refuseFutureEpoch(const std::string& road, const std::string& chat, const std::string& from,
                       const givenEpoch& g);
void refuseOverLimitCK(const std::string& chat, const std::string& from, const givenEpoch& g);
void refuseOverLimit(const std::string& chat, const std::string& from, const givenEpoch& g);

class ChatKeys final : public Projection, public ChainRestorer {
 public:
  // now answers Unix ms; the system clock when empty.
  ChatKeys(storage::Store* store, std::shared_ptr<ChatKeyIdentity> id,
           std::function<int64_t()> nowMS = {});

  Error Apply(const Event& ev) override;
  std::vector<std::string> Types() override { return {"CK"}; }
  Result<int> RestoreChain(const std::string& chat, const std::vector<ChainLink>& links) override;
  std::optional<std::string> UnwrapEventKey(const std::vector<protocol::RecipientKey>& keys,
                                            const std::string& blinding);

  // Takes one exported epoch from a "CK" or a chain link; refused material
  // is logged and dropped without an error.
  Error saveExported(const std::string& chat, const std::string& from,
                     const std::string& exported);
  // The same, answering whether the material is held now (stored, or
  // stored before under the same identifier); false when it was refused.
  // recordID, when given, is set to the record's identifier when held.
  // vouched: the material comes in a "CK" the log accepts; otherwise the
  // record is judged by admitEpoch and not taken past its bound.
  Result<bool> takeExported(const std::string& chat, const std::string& from,
                            const std::string& exported, std::string* recordID = nullptr,
                            bool vouched = true);
  Result<bool> epochHasRoom(const std::string& chat, const givenEpoch& g);
  void setBlindTest(blindTest t) { opensBlind_ = std::move(t); }
  // Set once, before the first event.
  void setClock(std::function<int64_t()> nowMS) { nowMS_ = std::move(nowMS); }
  // True once after a "CK" of the chat stored new epoch material: rows the
  // log holds unread for want of it may open now. Taking clears it.
  bool TakeEpochStored(const std::string& chat);
  // Chats noted at most; past it the notes start over (a chat then waits
  // for its next sweep).
  static constexpr size_t kMaxEpochStoredNoted = 1024;

 private:
  struct opened {
    std::string exported;
    int64_t version = 0;
  };
  Result<std::optional<opened>> openLink(const std::string& chat, const ChainLink& link);

  void noteEpochStored(const std::string& chat);

  storage::Store* store_;
  std::shared_ptr<ChatKeyIdentity> id_;
  std::function<int64_t()> nowMS_;
  blindTest opensBlind_;
  std::mutex storedMu_;
  std::set<std::string> stored_;
};

}  // namespace vox::engine
