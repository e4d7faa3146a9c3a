// The SQL store: every storage operation over one SQLite database, "node.db".
//
// How an operation is written: take the executor with conn() and run its
// statements on it. conn() is a pooled connection of its own on the plain
// store, and the batch's connection (inside its transaction) on the store
// handed to a RunBatch function, so each operation is written once:
//
//   Error Store::SetChatRead(const std::string& chatID, int64_t mark) {
//     VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
//     return c->Exec("UPDATE chats SET read_at = MAX(read_at, ?) WHERE chat_id = ?",
//                    {mark, chatID}).error();
//   }
//
// Operations that must not join a caller's batch (their own transaction, or
// writes committed at once) take dbWriteConn(), which refuses at once inside
// a batch instead of waiting for the batch's own write lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "sqlitestore/sqlite.h"
#include "storage/store.h"

namespace vox::sqlitestore {

// Fixed refusals.
extern const Error kErrNestedBatch;      // "sqlitestore: вложенная партия"
extern const Error kErrDurableInBatch;   // "sqlitestore: запись со сбросом на диск внутри партии"
extern const Error kErrNotImplemented;   // "sqlitestore: not implemented"

// The database handle: a pool of connections to one database file.
using DB = Pool;

// Opens the database named by dataSource (a file path, or a "file:" URI);
// every connection gets WAL, a 5000 ms busy timeout and synchronous NORMAL,
// and every transaction begins immediate.
Result<std::shared_ptr<DB>> Open(const std::string& dataSource);

// The executor of one operation: a pooled connection of its own, or the
// batch's connection, borrowed. Its cursors share its lease: the connection
// goes back to the pool when the last of them and the reference are gone.
class ConnRef {
 public:
  explicit ConnRef(Lease lease)
      : lease_(std::make_shared<Lease>(std::move(lease))), conn_(lease_->get()) {}
  explicit ConnRef(Conn* borrowed) : conn_(borrowed) {}
  ConnRef(ConnRef&&) noexcept = default;
  Conn* operator->() const { return conn_; }
  Conn& operator*() const { return *conn_; }
  Conn* get() const { return conn_; }

  // As the connection's own, with the cursor holding the lease.
  Result<Rows> Query(std::string_view sql, const Args& args = {}) const {
    return hold(conn_->Query(sql, args));
  }
  Result<Rows> QueryRow(std::string_view sql, const Args& args = {}) const {
    return hold(conn_->QueryRow(sql, args));
  }

 private:
  Result<Rows> hold(Result<Rows> rows) const {
    if (rows.ok() && lease_) rows->Hold(lease_);
    return rows;
  }
  std::shared_ptr<Lease> lease_;
  Conn* conn_;
};

class Store final : public storage::Store,
                    public storage::BatchWriter,
                    public storage::OneTransaction,
                    public storage::CollectionStamps,
                    public storage::ConfigPrefixStore,
                    public storage::MembershipReset,
                    public storage::CollectionDeclarationReset,
                    public storage::SupersededCollectionRecords,
                    public storage::TimelineTermStore,
                    public storage::FolderLinkStore,
                    public storage::ChunkPlaceStore,
                    public storage::ChunkPlaceKeys,
                    public storage::PendingSendStore,
                    public storage::LegacyChunks,
                    public storage::FileChunkScan {
 public:
  // Makes the store over db and migrates the schema; no store on failure.
  static Result<std::unique_ptr<Store>> New(std::shared_ptr<DB> db);
  ~Store() override;

  DB& db() const { return *db_; }
  bool inBatch() const { return inBatch_; }

  // The reader of users' source files for chunks served in place. Set while
  // the stack is built, before the store is shared.
  void SetPlaceSource(std::shared_ptr<storage::PlaceSource> places);
  std::shared_ptr<storage::PlaceSource> placeSource() const;
  storage::FileKeyReader* fileKeyReader() const;
  // The chunk cipher that rebuilds chunks served in place. Set while the
  // stack is built; without it such chunks cannot be rebuilt (an error, the
  // places stay).
  void SetChunkCipher(std::shared_ptr<storage::PlaceChunkCipher> cipher);
  std::shared_ptr<storage::PlaceChunkCipher> chunkCipher() const;

  // ---- BatchWriter
  Error RunBatch(const std::function<Error(storage::Store&)>& fn) override;

  // ---- OneTransaction: the operations of this store and of its batch
  // stores that the calling thread runs during fn take the transaction's
  // connection (conn()); dbWriteConn() and durable writes are refused.
  // Called inside a batch or another step of this thread, it runs fn as it
  // stands.
  Error RunInOneTransaction(const std::function<Error()>& fn) override;
  std::optional<uint64_t> CollectionStateStamp() override;
  std::optional<uint64_t> CollectionDeclarationsStamp() override;

  // ---- ChunkPlaceKeys
  void SetFileKeyReader(storage::FileKeyReader* reader) override;
  void ClearFileKeyReader(storage::FileKeyReader* reader) override;

  // ---- FileChunkScan (files.cpp)
  Result<std::vector<storage::FileChunks>> AllFileChunks() override;

  // ---- ChatStore (chats.cpp; DeleteChat, EraseChatBefore, RetireChat in removal.cpp)
  Result<std::map<std::string, storage::ChatJournalMark>> ChatJournalMarks() override;
  Result<std::map<std::string, storage::ChatState>> ChatStates() override;
  Error DeleteChat(const std::string& chatID) override;
  Error EraseChatBefore(const std::string& chatID, int64_t cutMicros,
                        storage::Erased& erased) override;
  Result<std::optional<storage::Chat>> GetChat(const std::string& chatID) override;
  Result<std::optional<storage::Chat>> GetOwnerChat() override;
  Result<std::optional<storage::ChatParticipation>> GetParticipation(
      const std::string& chatID) override;
  Result<std::vector<storage::Chat>> ListChats() override;
  Error PutChatState(const storage::ChatState& state) override;
  Error RetireChat(const std::string& chatID,
                   const std::function<bool(const std::string&)>& keep) override;
  Error SetChatRead(const std::string& chatID, int64_t mark) override;
  Error SetParticipation(const std::string& chatID, const storage::ChatParticipation& p) override;
  Error UpsertChat(const storage::Chat& chat) override;

  // ---- EventLog and Quarantine (eventlog.cpp)
  Result<storage::LogMark> ChatLogMark(const std::string& chatID) override;
  Result<int64_t> CountRawEnvelopes(const std::string& chatID) override;
  Result<int64_t> CountRawEnvelopesSince(const std::string& chatID, int64_t since,
                                         const storage::StringList& types,
                                         const std::string& exceptSender) override;
  Result<bool> HasRawEnvelope(const std::string& chatID, const std::string& envelopeID) override;
  Result<bool> IsEnvelopeDelivered(const std::string& chatID,
                                   const std::string& envelopeID) override;
  Result<int64_t> LatestSeq() override;
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopes(const std::string& chatID) override;
  Result<std::vector<storage::HistoryDay>> HistoryDays(const std::string& chatID) override;
  Error KeepHistoryDaySummary(const std::string& chatID, int64_t day, int64_t gen,
                              const std::string& summary) override;
  Result<std::vector<storage::RawEnvelope>> HistoryOfDay(const std::string& chatID, int64_t day,
                                                         bool texts) override;
  Result<std::vector<storage::RawEnvelope>> HistoryFrom(const std::string& chatID, int64_t fromTS,
                                                        int limit) override;
  Result<std::vector<storage::RawEnvelope>> NewestOwnEnvelopes(const std::string& chatID,
                                                               int limit) override;
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopesAfterSeq(int64_t seq,
                                                                     int limit) override;
  Result<storage::EnvelopePage> ListRawEnvelopesBefore(const std::string& chatID,
                                                       const std::string& anchorID,
                                                       int limit) override;
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopesOfTypes(
      const std::string& chatID, const storage::StringList& types) override;
  Result<std::vector<storage::RawEnvelope>> ListUndelivered(
      const std::string& chatID, const storage::StringList& types) override;
  Result<std::map<std::string, int64_t>> NewestTimesOfTypesBy(
      const std::string& chatID, const std::string& sender,
      const storage::StringList& types) override;
  Error MarkEnvelopeDelivered(const std::string& chatID, const std::string& envelopeID) override;
  Error MarkEnvelopeRejected(const std::string& chatID, const std::string& envelopeID,
                             const std::string& reason) override;
  Result<std::vector<storage::MembershipEnvelope>> MembershipEnvelopes(
      const std::string& chatID) override;
  Result<std::optional<storage::RawEnvelope>> RawEnvelopeByID(
      const std::string& chatID, const std::string& envelopeID) override;
  Result<std::optional<storage::RawEnvelope>> AnyEnvelopeByID(
      const std::string& chatID, const std::string& envelopeID) override;
  Error ResetDelivered(const std::string& chatID) override;
  Result<int64_t> ResetRejected(const std::string& chatID) override;
  Result<int64_t> ResetRejectedByRight(const std::string& chatID) override;
  Error SaveRawEnvelope(const storage::RawEnvelope& env) override;
  Result<bool> SaveRawEnvelopeDelivered(const storage::RawEnvelope& env) override;
  Result<bool> SaveNewEnvelopeDelivered(const storage::RawEnvelope& env) override;
  Error MarkEnvelopeUndelivered(const std::string& chatID, const std::string& envelopeID) override;
  Error DropUnreadEnvelope(const std::string& chatID, const std::string& envelopeID) override;

  Result<int64_t> CountQuarantine(const std::string& chatID, const std::string& senderDID) override;
  Result<bool> DropQuarantine(const std::string& chatID, const std::string& envelopeID) override;
  Error HoldEnvelope(const storage::QuarantineEntry& entry) override;
  Result<std::vector<storage::QuarantineEntry>> ListQuarantine(const std::string& chatID) override;
  Error NoteQuarantineAttempt(const std::string& chatID, const std::string& envelopeID,
                              storage::Time at) override;
  Result<std::vector<storage::QuarantineEntry>> OldestQuarantine(const std::string& chatID,
                                                                 const std::string& senderDID,
                                                                 int limit) override;
  Result<storage::StringList> QuarantineChats() override;

  // ---- TimelineStore (timeline.cpp)
  Error DropTimeline(const std::string& chatID) override;
  Error MarkTimelineRelayed(const std::string& chatID, const std::string& eventID,
                            int64_t relayedAtMicros) override;
  Error PutReceipt(const storage::Receipt& r) override;
  Error PutTimelineEvent(const storage::TimelineEvent& ev) override;
  Result<std::vector<storage::Receipt>> ReceiptsFor(const std::string& chatID,
                                                    const storage::StringList& messageIDs) override;
  Result<std::vector<storage::TimelineEvent>> TimelineAround(const std::string& chatID,
                                                             int64_t pos,
                                                             const std::string& eventID,
                                                             int before, int after) override;
  Result<storage::StringList> TimelineBlindIDs(const std::string& chatID) override;
  Result<std::vector<storage::TimelineEvent>> TimelineByIDs(
      const std::string& chatID, const storage::StringList& eventIDs) override;
  Result<std::vector<storage::TimelineEvent>> TimelineByRefs(
      const std::string& chatID, const storage::StringList& refIDs) override;
  Result<std::vector<storage::TimelineEvent>> TimelineByTargets(
      const std::string& chatID, const storage::StringList& targets,
      const storage::StringList& types) override;
  Result<std::vector<storage::TimelineEvent>> TimelineByTypes(
      const std::string& chatID, const storage::StringList& types) override;
  Result<int64_t> TimelineCountSince(const std::string& chatID, int64_t pos,
                                     const storage::StringList& types,
                                     const std::string& exceptSender) override;
  Result<storage::WindowEdges> TimelineEdges(const std::string& chatID, int64_t firstPos,
                                             int64_t lastPos, const std::string& firstID,
                                             const std::string& lastID) override;
  Result<storage::TimelineMark> TimelineMarkOf(const std::string& chatID) override;
  Result<std::map<std::string, std::string>> TimelinePayloads(
      const std::string& chatID, const storage::StringList& eventIDs) override;
  Result<std::optional<storage::TimelinePoint>> TimelinePosAtTS(const std::string& chatID,
                                                                int64_t tsMicros) override;
  Result<std::optional<int64_t>> TimelinePosOf(const std::string& chatID,
                                               const std::string& eventID) override;
  Result<std::vector<storage::TimelineEvent>> TimelineRowsNoPayload(
      const std::string& chatID, const storage::TimelineSelect& sel) override;
  Error TimelineSetTarget(const std::string& chatID, const std::string& eventID,
                          const std::string& target) override;
  Result<std::vector<storage::TimelineEvent>> TimelineSincePos(
      const std::string& chatID, int64_t pos, const std::string& exceptSender) override;
  Result<std::vector<storage::TimelineEvent>> TimelineTail(const std::string& chatID,
                                                           int n) override;

  // ---- KeyStore, IntroductionStore, ConfigStore, ConfigPrefixStore (keys.cpp)
  Result<std::optional<storage::ChatKey>> GetCurrentChatKey(
      const std::string& chatID, const storage::ChatKeyType& type) override;
  Result<std::vector<storage::ChatKey>> ListChatKeys(const std::string& chatID,
                                                     const storage::ChatKeyType& type) override;
  Error SaveChatKey(const storage::ChatKey& key) override;

  Result<std::optional<std::string>> GetHotPub(const std::string& chatID,
                                               const std::string& did) override;
  Result<std::optional<storage::Introduction>> GetIntroduction(const std::string& chatID,
                                                               const std::string& did) override;
  Result<std::vector<storage::Introduction>> ListActiveIntroductions(
      const std::string& chatID) override;
  Result<std::vector<storage::Introduction>> ListIntroductions(const std::string& chatID) override;
  Result<std::vector<storage::MembershipEvent>> ListMembershipEvents(
      const std::string& chatID) override;
  Result<std::vector<storage::MembershipEvent>> MembershipEventsOf(const std::string& chatID,
                                                                   const std::string& did) override;
  Error MarkIntroductionFormer(const std::string& chatID, const std::string& did,
                               storage::Time leftAt, const std::string& reason,
                               const std::string& removedBy) override;
  Error SaveMembershipEvent(const storage::MembershipEvent& ev) override;
  Error UpsertIntroduction(const storage::Introduction& seat) override;
  Error ForgetChatMembership(const std::string& chatID) override;
  Error DeleteCollectionDeclarations(const std::string& chatID,
                                     const storage::StringList& ids) override;
  // ---- SupersededCollectionRecords (collections.cpp)
  Result<int64_t> SetAsideCollectionRecords(const std::string& chatID,
                                            const storage::StringList& ids,
                                            int64_t keepPerKey) override;
  Result<std::vector<storage::CollectionRecord>> SetAsideCollectionKeyRecords(
      const std::string& chatID, const std::string& owner, const std::string& name,
      const std::string& key) override;
  Result<std::vector<storage::CollectionRecord>> SetAsideCollectionRecordsByIDs(
      const std::string& chatID, const storage::StringList& ids) override;
  Error RechunkSetAsideCollectionRecords(const std::string& chatID, const std::string& owner,
                                         const std::string& name,
                                         const std::function<int64_t(int64_t)>& chunkOf) override;
  Error DeleteSetAsideCollectionRecords(const std::string& chatID,
                                        const storage::StringList& ids) override;
  Error DeleteSetAsideCollectionRecordsBefore(const std::string& chatID, const std::string& owner,
                                              const std::string& name, int64_t ts) override;

  Result<std::optional<std::string>> GetConfig(const std::string& key) override;
  Error SetConfig(const std::string& key, const std::string& value) override;
  Result<std::map<std::string, std::string>> ConfigByPrefix(const std::string& prefix) override;

  // ---- TimelineTermStore (terms.cpp)
  Error DeleteTimelineTerms(const std::string& chatID, const std::string& eventID) override;
  Error DeleteTimelineTermsOfUnit(const std::string& chatID, const std::string& unitID) override;
  Error ForgetTimelineTerms(const std::string& chatID) override;
  Error PutTimelineTerms(const storage::TimelineTerms& terms) override;
  Result<std::vector<storage::TermHit>> SearchTermEvents(const std::string& chatID,
                                                         const storage::StringList& terms,
                                                         int limit) override;
  Result<storage::StringList> TimelineTermsOf(const std::string& chatID,
                                              const std::string& eventID) override;

  // ---- Collections (collections.cpp)
  Result<std::vector<storage::CollectionRecord>> ChatCollectionRecords(
      const std::string& chatID) override;
  Result<std::vector<storage::CollectionDeclaration>> CollectionDeclarations(
      const std::string& chatID) override;
  Result<std::vector<storage::CollectionRecord>> CollectionRecords(const std::string& chatID,
                                                                   const std::string& owner,
                                                                   const std::string& name) override;
  Result<std::vector<storage::CollectionRecord>> CollectionRecordsByIDs(
      const std::string& chatID, const storage::StringList& ids) override;
  Result<std::vector<storage::CollectionValue>> CollectionValues(const std::string& chatID,
                                                                 const std::string& owner,
                                                                 const std::string& name) override;
  Error DeleteCollectionRecords(const std::string& chatID, const storage::StringList& ids) override;
  Error DeleteCollectionValue(const std::string& chatID, const std::string& owner,
                              const std::string& name, const std::string& key) override;
  Error DeleteCollectionValuesBefore(const std::string& chatID, const std::string& owner,
                                     const std::string& name, int64_t ts) override;
  Error PutCollectionDeclaration(const storage::CollectionDeclaration& d) override;
  Error PutCollectionRecord(const storage::CollectionRecord& r) override;
  Error PutCollectionValue(const storage::CollectionValue& v) override;
  Result<std::vector<storage::CollectionRecord>> CollectionKeyRecords(
      const std::string& chatID, const std::string& owner, const std::string& name,
      const std::string& key) override;
  Result<std::vector<storage::CollectionRecord>> CollectionChunkRecords(
      const std::string& chatID, const std::string& owner, const std::string& name,
      int64_t chunk) override;
  Result<std::vector<storage::CollectionRecord>> ChatCollectionRecordHeads(
      const std::string& chatID) override;
  Result<std::optional<storage::CollectionValue>> GetCollectionValue(
      const std::string& chatID, const std::string& owner, const std::string& name,
      const std::string& key) override;
  Result<std::pair<int64_t, std::string>> CollectionDeclarationsMark(
      const std::string& chatID) override;
  Result<std::pair<int64_t, int64_t>> TrimWaitingCollectionRecords(const std::string& chatID,
                                                                   const std::string& author,
                                                                   int64_t bound,
                                                                   int64_t keep) override;

  // ---- Files, legacy chunks, chunk places (files.cpp)
  Result<std::optional<std::string>> GetBlobChunk(const std::string& chunkID) override;
  Result<std::optional<storage::FileRecord>> GetFile(const std::string& fileID) override;
  Result<std::map<std::string, bool>> HasBlobChunks(const storage::StringList& chunkIDs) override;
  Result<std::vector<storage::FileRecord>> ListFiles(const std::string& chatID) override;
  Error MarkFileDeleted(const std::string& fileID, int64_t deletedTS) override;
  Error MarkFileDownloaded(const std::string& fileID) override;
  Error MarkFileBroken(const std::string& fileID) override;
  Error SaveBlobChunk(const std::string& chunkID, const std::string& data) override;
  Error SaveFile(const storage::FileRecord& f) override;

  Error DeleteBlobChunk(const std::string& chunkID) override;
  Result<storage::StringList> ListBlobChunkHashes(int limit) override;

  Result<std::optional<storage::ChunkPlace>> ChunkPlace(const std::string& chunkID) override;
  Result<std::optional<storage::ChunkSource>> ChunkSourceOf(const std::string& fileID) override;
  Result<int64_t> CountChunkPlaces() override;
  Error DropChunkPlace(const std::string& chunkID) override;
  Result<int64_t> DropChunkPlaces(const std::string& fileID) override;
  Error SaveChunkPlaces(const std::vector<storage::ChunkPlace>& places) override;
  Error SaveChunkSource(const storage::ChunkSource& src) override;

  // ---- FolderLinkStore and PendingSendStore (folders.cpp)
  Error DeleteFolderLink(const std::string& linkID) override;
  Result<std::vector<storage::FolderLink>> FolderLinks() override;
  Result<storage::FolderSeenSets> FolderSeen(const std::string& linkID) override;
  Result<int64_t> ForgetFolderSeeded(const std::string& linkID) override;
  Error MarkFolderSeen(const std::string& linkID, const std::string& key,
                       const std::string& hash) override;
  Error SaveFolderLink(const storage::FolderLink& link) override;

  Error DeletePendingSend(const std::string& id) override;
  Result<std::vector<storage::PendingSend>> ListPendingSends(const std::string& chatID) override;
  Result<storage::StringList> PendingSendChats() override;
  Error PutPendingSend(const storage::PendingSend& p) override;

  // ---- Shared by the operations (store.cpp)

  // The executor: the batch's connection in a batch store, else a pooled
  // connection of its own.
  Result<ConnRef> conn();
  // A pooled connection of its own even in a batch store, for reads of
  // committed state only.
  Result<ConnRef> dbConn();
  // A pooled connection of its own for writes outside any batch (own
  // transactions, writes committed at once). In a batch store it refuses
  // with kErrOtherConnectionInBatch: the batch holds the write lock, so the
  // write could only wait for it until the busy timeout.
  Result<ConnRef> dbWriteConn();
  // MembershipEventsOf read from the database.
  Result<std::vector<storage::MembershipEvent>> membershipEventsOf(const std::string& chatID,
                                                                   const std::string& did);
  // The cache of small reads for a read of t through conn(): none when the
  // pool keeps none, or inside a transaction of this thread that changed t.
  ReadCache* cacheFor(Watched t) const;
  // Runs one statement forced to disk (synchronous FULL) on a dedicated
  // connection; refused in a batch store.
  Error durableExec(std::string_view sql, const Args& args);

  // Schema and migration (schema.cpp).
  Error migrate();
  Error ensureIndex(const std::string& name, const std::string& statement);
  Result<bool> ensureColumn(const std::string& table, const std::string& column,
                            const std::string& declaration);
  Result<bool> tableExists(const std::string& table);

  // Rebuilds a chunk served in place (files.cpp); nullopt when its place is
  // unknown or stale.
  Result<std::optional<std::string>> rebuildPlacedChunk(const std::string& chunkID);

  // Journal marks (chats.cpp): the recount and the refill the migration runs.
  Result<std::map<std::string, storage::ChatJournalMark>> recountJournalMarks();
  Error refillJournalMarks(bool marksExisted);

 private:
  struct Shared;
  Store(std::shared_ptr<DB> db, Conn* tx, std::shared_ptr<Shared> shared);
  // Runs body in an immediate transaction on the batch connection; commits
  // when it succeeds, rolls back when it fails or throws.
  Error inTransaction(const std::function<Error(Conn&)>& body);
  // Runs body on c inside a transaction: the open one (a batch's, or one
  // this thread joined), else one of its own, so that the marks body's
  // inserts leave pending are counted in the same commit.
  static Error withMarks(Conn& c, const std::function<Error()>& body);
  // Whether the calling thread runs a RunInOneTransaction on this database.
  bool joined() const;

  std::shared_ptr<DB> db_;
  Conn* tx_ = nullptr;  // the batch's connection, null on the plain store
  bool inBatch_ = false;
  std::shared_ptr<Shared> shared_;  // place source, cipher and file-key reader, shared with batch stores
};

// Compares two CREATE INDEX texts ignoring "IF NOT EXISTS ", runs of white
// space and the space after a comma.
bool sameIndexDDL(std::string_view a, std::string_view b);

}  // namespace vox::sqlitestore
