// The composite node store: the layer every running node puts on its SQL
// store. File chunks live as content-addressed blob files (blobstore) instead
// of database rows; each held chunk is linked to the chats whose files use
// it; chunk files that no remaining file uses are deleted when a chat, a file
// or a stretch of history goes; and at start chunks still kept in the
// database's legacy table move to blob files. Every other operation passes
// through to the wrapped store unchanged.
//
// Chunk deletions caused by a removal inside a batch wait for the batch to
// commit and are dropped when it rolls back, so that file records coming
// back never come back without their chunks. A removal never deletes a chunk
// that a save running at the same time has started to use (ChunkGuard).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "blobstore/blobstore.h"
#include "storage/store.h"
#include "store/chunk_guard.h"

namespace vox::store {

// Legacy chunk rows, offered by the SQL store. Declared with the storage
// interface so that the SQL store need not depend on this layer.
using LegacyChunks = storage::LegacyChunks;

// "store: хранилища кусков нет"
extern const Error kErrNoBlobStore;

// The batch a legacy adoption moves when asked for 0 or less.
inline constexpr int kDefaultAdoptBatch = 256;

class Composite final : public storage::Store,
                        public storage::Unwrapper,
                        public storage::BatchWriter,
                        public storage::BlobSpaceStore,
                        public storage::BlobAgeStore {
 public:
  // Opens the blob store in dir and makes the layer over wrapped, which is
  // not owned and must outlive the layer.
  static Result<std::unique_ptr<Composite>> OpenNode(storage::Store* wrapped,
                                                     const std::string& dir);
  // The layer over wrapped with a blob store already open (may be null: the
  // blob operations then fail with kErrNoBlobStore, chunks are asked below).
  static std::unique_ptr<Composite> New(storage::Store* wrapped,
                                        std::shared_ptr<blobstore::Store> blobs);
  ~Composite() override;

  // Closes the blob store; the wrapped store stays open.
  Error Close();

  blobstore::Store* blobs() const;

  // ---- Unwrapper
  storage::Store* Unwrap() override { return inner_; }

  // ---- BatchWriter: the wrapped store's own batch, with every operation of
  // fn passing through a composite bound to it; fn runs directly on this
  // layer when the wrapped store has no batches.
  Error RunBatch(const std::function<Error(storage::Store&)>& fn) override;

  // Moves legacy chunk rows into blob files, batch at a time (0 or less:
  // kDefaultAdoptBatch); moved counts the chunks moved, also on failure. A
  // row that cannot be read or does not match its id is logged and left
  // where it is: one bad row must not hold back all the others.
  Error AdoptLegacyChunks(int batch, int64_t& moved);

  // ---- Files and chunks
  Error SaveBlobChunk(const std::string& chunkID, const std::string& data) override;
  Result<std::optional<std::string>> GetBlobChunk(const std::string& chunkID) override;
  Result<std::map<std::string, bool>> HasBlobChunks(const storage::StringList& chunkIDs) override;
  Error SaveFile(const storage::FileRecord& f) override;
  Error MarkFileDeleted(const std::string& fileID, int64_t deletedTS) override;

  // ---- Removals
  Error RetireChat(const std::string& chatID,
                   const std::function<bool(const std::string&)>& keep) override;
  Error DeleteChat(const std::string& chatID) override;
  Error EraseChatBefore(const std::string& chatID, int64_t cutMicros,
                        storage::Erased& erased) override;

  // ---- BlobSpaceStore, BlobAgeStore
  Result<storage::BlobUsage> BlobUsage() override;
  Result<std::map<std::string, int64_t>> BlobSizes(const storage::StringList& chunkIDs) override;
  Result<int64_t> DropBlobChunks(const storage::StringList& chunkIDs) override;
  Result<int64_t> BlobFreeBytes() override;
  Result<std::map<std::string, storage::Time>> BlobStoredAt(
      const storage::StringList& chunkIDs) override;

  // ---- Passed through unchanged (composite_forward.cpp)
  Result<std::map<std::string, storage::ChatJournalMark>> ChatJournalMarks() override;
  Result<std::map<std::string, storage::ChatState>> ChatStates() override;
  Result<std::optional<storage::Chat>> GetChat(const std::string& chatID) override;
  Result<std::optional<storage::Chat>> GetOwnerChat() override;
  Result<std::optional<storage::ChatParticipation>> GetParticipation(
      const std::string& chatID) override;
  Result<std::vector<storage::Chat>> ListChats() override;
  Error PutChatState(const storage::ChatState& state) override;
  Error SetChatRead(const std::string& chatID, int64_t mark) override;
  Error SetParticipation(const std::string& chatID, const storage::ChatParticipation& p) override;
  Error UpsertChat(const storage::Chat& chat) override;

  Result<storage::LogMark> ChatLogMark(const std::string& chatID) override;
  Result<int64_t> CountRawEnvelopes(const std::string& chatID) override;
  Result<int64_t> CountRawEnvelopesSince(const std::string& chatID, int64_t since,
                                         const storage::StringList& types,
                                         const std::string& exceptSender) override;
  Result<bool> HasRawEnvelope(const std::string& envelopeID) override;
  Result<bool> IsEnvelopeDelivered(const std::string& envelopeID) override;
  Result<int64_t> LatestSeq() override;
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopes(const std::string& chatID) override;
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopesAfterSeq(int64_t seq,
                                                                     int limit) override;
  Result<storage::EnvelopePage> ListRawEnvelopesBefore(const std::string& chatID,
                                                       const std::string& anchorID,
                                                       int limit) override;
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopesOfTypes(
      const std::string& chatID, const storage::StringList& types) override;
  Result<std::vector<storage::RawEnvelope>> ListUndelivered(
      const std::string& chatID, const storage::StringList& types) override;
  Error MarkEnvelopeDelivered(const std::string& envelopeID) override;
  Error MarkEnvelopeRejected(const std::string& envelopeID, const std::string& reason) override;
  Result<std::vector<storage::MembershipEnvelope>> MembershipEnvelopes(
      const std::string& chatID) override;
  Result<std::optional<storage::RawEnvelope>> RawEnvelopeByID(
      const std::string& envelopeID) override;
  Error ResetDelivered(const std::string& chatID) override;
  Result<int64_t> ResetRejected(const std::string& chatID) override;
  Error SaveRawEnvelope(const storage::RawEnvelope& env) override;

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
  Error MarkIntroductionFormer(const std::string& chatID, const std::string& did,
                               storage::Time leftAt, const std::string& reason,
                               const std::string& removedBy) override;
  Error SaveMembershipEvent(const storage::MembershipEvent& ev) override;
  Error UpsertIntroduction(const storage::Introduction& seat) override;

  Result<std::optional<std::string>> GetConfig(const std::string& key) override;
  Error SetConfig(const std::string& key, const std::string& value) override;

  Result<int64_t> CountQuarantine(const std::string& chatID, const std::string& senderDID) override;
  Result<bool> DropQuarantine(const std::string& envelopeID) override;
  Error HoldEnvelope(const storage::QuarantineEntry& entry) override;
  Result<std::vector<storage::QuarantineEntry>> ListQuarantine(const std::string& chatID) override;
  Error NoteQuarantineAttempt(const std::string& envelopeID, storage::Time at) override;
  Result<std::vector<storage::QuarantineEntry>> OldestQuarantine(const std::string& chatID,
                                                                 const std::string& senderDID,
                                                                 int limit) override;
  Result<storage::StringList> QuarantineChats() override;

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

  Result<std::optional<storage::FileRecord>> GetFile(const std::string& fileID) override;
  Result<std::vector<storage::FileRecord>> ListFiles(const std::string& chatID) override;
  Error MarkFileDownloaded(const std::string& fileID) override;

 private:
  struct Shared;
  struct BatchState;
  class Removal;

  Composite(storage::Store* inner, std::shared_ptr<Shared> shared, BatchState* batch);

  // Pins chunks a save is starting to use: to the end of the batch inside
  // one, else until unpin.
  void pin(const storage::StringList& ids);
  void unpin(const storage::StringList& ids);

  // skip: the failure belongs to this row alone (it cannot be read, or its
  // bytes are not those of its id).
  Error adoptChunk(const std::string& id, bool& skip);
  Result<storage::StringList> chatOnlyChunks(const std::string& chatID);
  Result<storage::StringList> chunksOnlyOf(const storage::FileRecord& f);
  Result<storage::StringList> chatChunksBefore(const std::string& chatID, int64_t cutMicros);
  // Deletes now, or at the batch's commit inside one.
  Error dropAfterRemoval(Removal& removal, const storage::StringList& ids);
  Error dropChunks(const storage::StringList& ids, uint64_t start);

  storage::Store* inner_;
  std::shared_ptr<Shared> shared_;
  BatchState* batch_ = nullptr;  // set on the layer handed to a batch function
};

}  // namespace vox::store
