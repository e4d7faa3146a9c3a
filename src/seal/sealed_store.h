// The sealed store: a layer over the node's store stack that keeps secrets
// and message content sealed at rest while a seal key is open. Chat keys,
// file keys, the chat-list texts, timeline payloads, pending sends,
// collection states and the ranks of collection records are sealed on the
// way in and opened on the way out; everything else passes to the wrapped
// store unchanged.
//
// Its batches (BatchWriter) are the batches of the store below, every
// operation of the batch function passing through a sealed layer bound to
// the batch: whatever this layer seals on the way in is sealed inside a
// batch as it is outside one, into the same form at rest.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "seal/seal_key.h"
#include "storage/blob_batch.h"
#include "storage/forwarding_store.h"
#include "storage/store.h"
#include "storage/text_sealer.h"

namespace vox::seal {

// Fingerprints that replace search terms in the term index under a seal key.
inline constexpr std::string_view kTermKeyLabel = "vox-search-term-v1";

// The configuration row that follows SealWrittenBefore: missing before the
// first run, kConversionPending once a run began, kConversionTermsDone once
// the search terms are fingerprints, and kConversionDone when a run
// finished. The terms are turned only while it is missing or pending, so
// that no fingerprint is fingerprinted again; whatever stops sealing must
// remove the row with the fingerprints.
inline constexpr std::string_view kConversionMark = "seal:conversion";
inline constexpr std::string_view kConversionPending = "pending";
inline constexpr std::string_view kConversionTermsDone = "terms";
inline constexpr std::string_view kConversionDone = "done";

// The opened timeline payloads, in two generations: the young one grows
// until its payloads pass kOpenedCacheBytes, then becomes the old one and
// the one before is dropped. A hit in the old generation is copied forward.
//
// Every write of a row forgets its entry; a read may only fill an entry
// when no write of that row began after the read took its ticket, so a read
// racing a write can never leave the older payload behind in the cache.
class OpenedCache {
 public:
  static constexpr int64_t kOpenedCacheBytes = 8388608;

  // The generation of writes as it stands; taken before reading payloads.
  uint64_t Ticket();
  std::optional<std::string> Get(const std::string& chatID, const std::string& eventID);
  // Adds the payload unless the key is cached already or the row was
  // written after ticket was taken.
  void Put(const std::string& chatID, const std::string& eventID, const std::string& payload,
           uint64_t ticket);
  void Forget(const std::string& chatID, const std::string& eventID);

  // For tests.
  int64_t bytes();
  size_t youngSize();
  size_t oldSize();

 private:
  // Forgets remembered for racing reads; a read whose ticket is older than
  // the oldest remembered forget fills nothing.
  static constexpr size_t kForgetWindow = 4096;

  void rotateLocked();

  std::mutex mu_;
  std::unordered_map<std::string, std::string> young_;
  std::unordered_map<std::string, std::string> old_;
  int64_t bytes_ = 0;
  uint64_t writes_ = 0;                                   // forgets so far
  std::unordered_map<std::string, uint64_t> forgotAt_;    // key -> its last forget
  std::deque<std::pair<uint64_t, std::string>> forgets_;  // the remembered forgets, oldest first
};

class Store final : public storage::ForwardingStore,
                    public storage::PendingSendStore,
                    public storage::TimelineTermStore,
                    public storage::TermFingerprinter,
                    public storage::TextSealer,
                    public storage::FileKeyReader,
                    public storage::BlobBatchStore,
                    public storage::BatchWriter {
 public:
  // Use Wrap.
  Store(storage::Store* inner, Key key);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Takes this layer back from the SQL store below as its file-key reader.
  ~Store() override;

  storage::Store* Inner() const { return inner_; }
  const Key& key() const { return key_; }
  OpenedCache& openedCache() { return *opened_; }

  // ---- BatchWriter: the held store's own batch below (never one found by
  // walking further down), fn getting a sealed layer bound to it; fn runs
  // directly on this layer when the store below has no batches. A timeline
  // row written in the batch is forgotten by the opened cache again once
  // the batch ended, committed or rolled back, so that no payload read
  // before the commit (or written and rolled back) stays cached.
  Error RunBatch(const std::function<Error(storage::Store&)>& fn) override;

  // Seals in place the chat keys and file keys of these chats that were
  // written before sealing began, through the wrapped store. converted
  // counts the records rewritten, also when an error stops the run.
  Error SealExisting(const std::vector<storage::Chat>& chats, int64_t& converted);

  // Run once when sealing is first turned on, before the stack is shared:
  // seals what SealExisting seals for every chat, then the timeline
  // payloads, chat-list rows, pending sends and collection states written in
  // clear before, and
  // finally rewrites the database file and empties its write-ahead log, so
  // that no clear copy of them stays on disk. The search terms written
  // before become their fingerprints. A failed run can be repeated, and one
  // that did not finish is marked (kConversionMark) so that Wrap finishes it
  // at the next open.
  Error SealWrittenBefore(int64_t& converted);
  // Whether a SealWrittenBefore run was begun and did not finish.
  Result<bool> ConversionPending();

  // Keyed fingerprint of a search term: 22 characters of URL-safe base64.
  std::string TermFingerprint(const std::string& term) const override;
  Result<std::string> SealText(std::string_view text) const override { return key_.Seal(text); }
  Result<std::string> OpenText(std::string_view text) const override { return key_.Open(text); }

  // ---- Sealed chat keys
  Result<std::optional<storage::ChatKey>> GetCurrentChatKey(
      const std::string& chatID, const storage::ChatKeyType& type) override;
  Result<std::vector<storage::ChatKey>> ListChatKeys(const std::string& chatID,
                                                     const storage::ChatKeyType& type) override;
  Error SaveChatKey(const storage::ChatKey& key) override;

  // ---- Sealed file keys; GetFile is also the SQL store's FileKeyReader
  Result<std::optional<storage::FileRecord>> GetFile(const std::string& fileID) override;
  Result<std::vector<storage::FileRecord>> ListFiles(const std::string& chatID) override;
  Error SaveFile(const storage::FileRecord& f) override;
  // Chunks are sealed already: they pass to the layer below as they come.
  Error SaveBlobChunks(const std::vector<storage::BlobChunk>& chunks, size_t& stored) override {
    return storage::SaveBlobChunks(*inner_, chunks, stored);
  }

  // ---- Sealed chat-list texts
  Result<std::map<std::string, storage::ChatState>> ChatStates() override;
  Error PutChatState(const storage::ChatState& state) override;

  // ---- Sealed timeline payloads
  Error PutTimelineEvent(const storage::TimelineEvent& ev) override;
  Result<std::vector<storage::TimelineEvent>> TimelineTail(const std::string& chatID,
                                                           int n) override;
  Result<std::vector<storage::TimelineEvent>> TimelineAround(const std::string& chatID, int64_t pos,
                                                             const std::string& eventID, int before,
                                                             int after) override;
  Result<std::vector<storage::TimelineEvent>> TimelineByTargets(
      const std::string& chatID, const storage::StringList& targets,
      const storage::StringList& types) override;
  Result<std::vector<storage::TimelineEvent>> TimelineByRefs(
      const std::string& chatID, const storage::StringList& refIDs) override;
  Result<std::vector<storage::TimelineEvent>> TimelineByTypes(
      const std::string& chatID, const storage::StringList& types) override;
  Result<std::vector<storage::TimelineEvent>> TimelineByIDs(
      const std::string& chatID, const storage::StringList& eventIDs) override;
  Result<std::vector<storage::TimelineEvent>> TimelineSincePos(
      const std::string& chatID, int64_t pos, const std::string& exceptSender) override;
  Result<std::map<std::string, std::string>> TimelinePayloads(
      const std::string& chatID, const storage::StringList& eventIDs) override;

  // ---- Sealed collection states: the account's values carry chat key
  // exports, pool and vault keys
  Result<std::vector<storage::CollectionValue>> CollectionValues(const std::string& chatID,
                                                                 const std::string& owner,
                                                                 const std::string& name) override;
  Error PutCollectionValue(const storage::CollectionValue& v) override;
  Result<std::optional<storage::CollectionValue>> GetCollectionValue(
      const std::string& chatID, const std::string& owner, const std::string& name,
      const std::string& key) override;

  // ---- Sealed record ranks: a read mark's rank is its read position. The
  // marker of no rank ("-") and the empty rank of older rows say nothing
  // of a position and stay as they are.
  Error PutCollectionRecord(const storage::CollectionRecord& r) override;
  Result<std::vector<storage::CollectionRecord>> CollectionRecords(
      const std::string& chatID, const std::string& owner, const std::string& name) override;
  Result<std::vector<storage::CollectionRecord>> ChatCollectionRecords(
      const std::string& chatID) override;
  Result<std::vector<storage::CollectionRecord>> CollectionRecordsByIDs(
      const std::string& chatID, const storage::StringList& ids) override;
  Result<std::vector<storage::CollectionRecord>> CollectionKeyRecords(
      const std::string& chatID, const std::string& owner, const std::string& name,
      const std::string& key) override;
  Result<std::vector<storage::CollectionRecord>> CollectionChunkRecords(
      const std::string& chatID, const std::string& owner, const std::string& name,
      int64_t chunk) override;
  Result<std::vector<storage::CollectionRecord>> ChatCollectionRecordHeads(
      const std::string& chatID) override;

  // ---- PendingSendStore: sealed text and payload
  Error DeletePendingSend(const std::string& id) override;
  Result<std::vector<storage::PendingSend>> ListPendingSends(const std::string& chatID) override;
  Result<storage::StringList> PendingSendChats() override;
  Error PutPendingSend(const storage::PendingSend& p) override;

  // ---- TimelineTermStore: forwarded; the terms are fingerprints already
  Error DeleteTimelineTerms(const std::string& chatID, const std::string& eventID) override;
  Error DeleteTimelineTermsOfUnit(const std::string& chatID, const std::string& unitID) override;
  Error ForgetTimelineTerms(const std::string& chatID) override;
  Error PutTimelineTerms(const storage::TimelineTerms& terms) override;
  Result<std::vector<storage::TermHit>> SearchTermEvents(const std::string& chatID,
                                                         const storage::StringList& terms,
                                                         int limit) override;
  Result<storage::StringList> TimelineTermsOf(const std::string& chatID,
                                              const std::string& eventID) override;

 private:
  using Rows = std::vector<storage::TimelineEvent>;
  using RowRead = std::function<Result<Rows>()>;
  // The timeline rows a batch wrote, by chat and event id.
  using Written = std::vector<std::pair<std::string, std::string>>;

  // The layer handed to a batch function: over the batch's store, with the
  // key and opened cache of outer; written gathers the batch's rows.
  Store(storage::Store* tx, const Store& outer, Written* written);

  storage::PendingSendStore* inner();
  storage::TimelineTermStore* terms();
  // Seals or opens, by how, the fields a record keeps sealed, in place; a
  // failure names the field and the record, whose fields may then be part
  // turned: callers turn a copy, or a result they drop on failure.
  using Turn = Result<std::string> (Key::*)(std::string_view) const;
  Error turn(Turn how, std::string& field, const char* what, const std::string& id) const;
  Error turnChatKey(Turn how, storage::ChatKey& k) const;
  Error turnFileKeys(Turn how, storage::FileRecord& f) const;
  Error turnChatState(Turn how, storage::ChatState& s, const std::string& chatID) const;
  Error turnPendingSend(Turn how, storage::PendingSend& p) const;
  Error turnCollectionValue(Turn how, storage::CollectionValue& v) const;
  Error turnRecordRank(Turn how, storage::CollectionRecord& r) const;
  // Opens the ranks of records read below.
  Result<std::vector<storage::CollectionRecord>> openRanks(
      Result<std::vector<storage::CollectionRecord>> records) const;
  // Rows read below with their payloads in one statement, each payload
  // taken from the opened cache when there and opened otherwise.
  Result<Rows> readOpened(const RowRead& read);
  Result<Rows> openTimeline(Rows rows, uint64_t ticket);
  std::optional<std::string> cached(const std::string& chatID, const std::string& eventID);
  // Fills the opened cache, outside a batch only.
  void remember(const std::string& chatID, const std::string& eventID,
                const std::string& payload, uint64_t ticket);
  Error sealRowsWrittenBefore(bool termsDone, int64_t& converted);

  const Key key_;
  OpenedCache ownCache_;  // unused on a batch's layer
  OpenedCache* opened_;
  Written* written_ = nullptr;  // set on a batch's layer only
};

// Builds the sealed layer over store, which must outlive it, finishes a
// SealWrittenBefore run that an earlier opening left unfinished, and hands
// the SQL store below (when there is one) this layer as its reader of opened
// file keys until the layer goes.
Result<std::unique_ptr<Store>> Wrap(storage::Store* store, const Key& key);

// The term key of TermFingerprint: HMAC-SHA-256 of kTermKeyLabel under the
// seal key.
std::string TermKey(const Key& key);
std::string TermFingerprint(const Key& key, const std::string& term);

}  // namespace vox::seal
