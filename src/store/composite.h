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
#include "storage/blob_batch.h"
#include "storage/forwarding_store.h"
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

class Composite final : public storage::ForwardingStore,
                        public storage::BatchWriter,
                        public storage::BlobSpaceStore,
                        public storage::BlobAgeStore,
                        public storage::BlobBatchStore {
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

  // ---- BatchWriter: the wrapped store's own batch, with every operation of
  // fn passing through a composite bound to it; fn runs directly on this
  // layer when the wrapped store has no batches.
  Error RunBatch(const std::function<Error(storage::Store&)>& fn) override;

  // Moves legacy chunk rows into blob files, batch at a time (0 or less:
  // kDefaultAdoptBatch); moved counts the chunks moved, also on failure. A
  // row that cannot be read or does not match its id is logged and left
  // where it is: one bad row must not hold back all the others.
  Error AdoptLegacyChunks(int batch, int64_t& moved);
  // Links the chunks every file record lists to the record's chat, held or
  // not: chunks received before records linked them counted for no chat.
  // records: how many records were linked. Safe to run again.
  Error LinkListedChunks(int64_t& records);
  // LinkListedChunks once for the chunk files' index: the first opening
  // after an upgrade runs it, later ones do nothing.
  Error LinkListedChunksOnce(int64_t& records);

  // ---- Files and chunks
  Error SaveBlobChunk(const std::string& chunkID, const std::string& data) override;
  Error SaveBlobChunks(const std::vector<storage::BlobChunk>& chunks, size_t& stored) override;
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
  Error unlinkAfterRemoval(const std::string& chatID);
  Error dropChunks(const storage::StringList& ids, uint64_t start);

  std::shared_ptr<Shared> shared_;
  BatchState* batch_ = nullptr;  // set on the layer handed to a batch function
};

}  // namespace vox::store
