/*
 * Saves a list of chunks, batched where the store itself can.
 */
#include "storage/blob_batch.h"

namespace vox::storage {

Error SaveBlobChunks(Store& store, const std::vector<BlobChunk>& chunks, size_t& stored) {
  if (BlobBatchStore* batch = DirectBlobBatch(&store)) return batch->SaveBlobChunks(chunks, stored);
  stored = 0;
  for (const BlobChunk& c : chunks) {
    VOX_RETURN_IF_ERROR(store.SaveBlobChunk(c.ID, c.Data));
    // Reached only after a successful save: if the third chunk fails, stored stays 2.
    ++stored;
  }
  return {};
}

}  // namespace vox::storage
