// The node's quarantine over the stored quarantine rows: a bounded waiting
// room for received envelopes that cannot be opened or checked yet, with an
// in-memory index of the held ids beside the rows.
//
// Bounds, checked before every write: at most kPerChat entries per sender
// within a chat (when the entry names one), at most kPerChat rows and
// kChatBytes of envelope text per chat, at most kTotal rows in the whole
// store. Rejected with reason "overflow" to make room: a sender's own
// oldest for its bound; for a chat's bounds the oldest of the chat's
// largest sender (most rows, or most bytes for the byte bound), so that
// one flooding member pushes out its own entries, not everybody else's;
// the store's oldest for the total.
// The sender comes from metadata nobody has verified yet, so the per-chat
// bounds always apply: made-up senders cannot let one chat push out the
// others. Entries naming nobody (waits for an epoch key) are not one
// sender: each weighs alone, and made-up names go before them. Entries
// that prove nothing of their sender (its signature did not hold, or was
// not checked yet) go before those that do (a proven sender's, and an
// opened envelope's waiting behind an unread row): within a sender at its
// bound, and at the chat's bounds whoever they name, the order above
// choosing among them first and among the proven ones only after. An
// entry that proves nothing is not held when only proven ones could make
// its room.
// So forged entries naming a member push out only each other, and never,
// by making the member the largest, what its signature proved.
//
// Within a chat, senders that hold an active seat there keep a share
// (kSeatedShareRows rows, kSeatedShareBytes bytes): the others, made-up
// names and entries naming nobody among them, have the rest of the chat's
// bounds, and while they are past their part the largest of them loses its
// oldest, never a seated sender. A stranger can write any name, so new
// names alone cannot push out a member's held envelopes.
//
// The index is loaded from the store on first use. A failed load is logged
// and tried again at a later use, at most once every kPrimeRetry, so that a
// passing storage fault does not leave the index empty for the node's life.
//
// Any thread. Storage calls run outside the index lock (priming excepted),
// so an operation as a whole is not atomic: callers serialise the holds of
// one chat (the pipeline's chat lock does).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/pipeline/quarantine.h"
#include "storage/store.h"

namespace vox::engine {

class StoreQuarantine final : public Quarantine {
 public:
  static constexpr int64_t kPerChat = 50;
  static constexpr int64_t kChatBytes = int64_t{4} << 20;
  static constexpr int64_t kTotal = 1000;
  static constexpr int64_t kSeatedShareRows = 20;
  static constexpr int64_t kSeatedShareBytes = kChatBytes / 2;
  static constexpr std::chrono::seconds kPrimeRetry{5};

  using Clock = std::function<storage::Time()>;
  using Logger = std::function<void(log::Level, std::string_view msg,
                                    std::initializer_list<log::Field> fields)>;

  // Whether the DID holds an active seat in the chat; asked on the holding
  // thread, only when a chat's bound is reached.
  using Seated = std::function<bool(const std::string& chat, const std::string& did)>;

  // store is not owned and must outlive the quarantine. An empty clock is
  // the system clock; an empty logger is the node log; without seated no
  // sender is taken for seated.
  StoreQuarantine(storage::Quarantine* store, Clock now = {}, Logger logger = {},
                  Seated seated = {});

  Error Hold(const storage::QuarantineEntry& entry) override;
  Result<std::vector<storage::QuarantineEntry>> Claim(const std::string& chat) override;
  Error Release(const std::string& chat, const std::string& envelopeID) override;
  Error ReleaseSame(const std::string& chat, const std::string& envelopeID,
                    std::string_view envelopeJSON) override;
  Result<std::optional<storage::QuarantineEntry>> HeldSame(const std::string& chat,
                                                          const std::string& envelopeID,
                                                          std::string_view envelopeJSON) override;
  Error HandOverToLog(const std::string& chat, const std::string& envelopeID) override;
  Error Reject(const std::string& reason, const storage::QuarantineEntry& entry) override;
  Error RejectSame(const std::string& chat, const std::string& envelopeID,
                   std::string_view envelopeJSON, const std::string& reason) override;
  Result<bool> HoldsOther(const std::string& chat, const std::string& envelopeID,
                          std::string_view envelopeJSON) override;
  bool Has(const std::string& chat, const std::string& envelopeID) override;
  bool HasChat(const std::string& chat) override;
  Result<int64_t> Count(const std::string& chat) override;
  Result<std::vector<std::string>> Chats() override;

 private:
  // Loads the index when it is not loaded yet and no failed load is
  // recent. Caller holds mu_.
  void ensurePrimedLocked();
  void remember(const std::string& chat, const std::string& id, int64_t bytes);
  // The envelope text the index counts for the chat, leaving out one id.
  int64_t chatBytes(const std::string& chat, const std::string& except);
  // Answers whether the id was indexed in the chat.
  bool forget(const std::string& chat, const std::string& id);
  // Rejects the oldest entries of the set (chat and sender; the whole store
  // when chat is empty) until it holds fewer than bound.
  Error evictOver(const std::string& chat, const std::string& sender, int64_t bound);
  // False when the incoming entry is not to be held: its sender's share is
  // full of entries that prove the sender, and it proves nothing.
  Result<bool> evict(const storage::QuarantineEntry& incoming);
  Result<bool> evictSender(const storage::QuarantineEntry& incoming);
  // Makes room in the entry's chat for its rows and bytes bounds; false
  // when the incoming entry is not to be held: it proves nothing, and only
  // entries that prove their senders would make the room.
  Result<bool> evictInChat(const storage::QuarantineEntry& incoming);
  Error dropIndexed(const std::string& chat, const std::string& envelopeID,
                    std::string_view message, log::Level level);

  storage::Quarantine* store_;
  Clock now_;
  Logger log_;
  Seated seated_;

  std::mutex mu_;  // guards ids_, primed_, lastPrimeFailure_
  // (chat, envelope id) → the envelope text's size; ordered, so that a
  // chat's entries are one range.
  std::map<std::pair<std::string, std::string>, int64_t> ids_;
  bool primed_ = false;
  bool primeFailed_ = false;
  storage::Time lastPrimeFailure_{};
};

}  // namespace vox::engine
