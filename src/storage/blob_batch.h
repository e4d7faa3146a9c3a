// Storing many chunks with one pass of syncs: the chunk files of a batch are
// written, then synced together, then indexed in one transaction, so that a
// burst of arriving chunks pays the disk's flushes once per batch rather
// than three times per chunk.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/store.h"

namespace vox::storage {

// A chunk to store: its id (the hex SHA-256 of its bytes) and its bytes.
// Verified: the caller hashed these very bytes to the id just before, so
// the store need not hash them again (a chunk is hashed again whenever it
// is read, so a wrong claim is never served).
struct BlobChunk {
  std::string ID;
  std::string Data;
  bool Verified = false;
};

// Taken only from the held store itself, never from a layer below it, like
// a batch writer: a layer offers it only when it hands chunk writes on
// unchanged, so that a layer that checks or refuses them is never passed by.
class BlobBatchStore {
 public:
  virtual ~BlobBatchStore() = default;
  // Stores the chunks in order. stored is how many leading chunks are held
  // afterwards, whole and indexed; the others are not, and a failure says
  // why. A chunk held once is never reported stored before it is durable.
  virtual Error SaveBlobChunks(const std::vector<BlobChunk>& chunks, size_t& stored) = 0;
};

inline BlobBatchStore* DirectBlobBatch(Store* store) {
  return dynamic_cast<BlobBatchStore*>(store);
}

// Through the store's own batch when it has one, else one SaveBlobChunk per
// chunk, stopping at the first failure.
Error SaveBlobChunks(Store& store, const std::vector<BlobChunk>& chunks, size_t& stored);

}  // namespace vox::storage
