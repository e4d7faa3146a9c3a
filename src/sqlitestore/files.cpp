// Files, legacy chunks, chunk places and sources.
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

Result<std::optional<std::string>> Store::GetBlobChunk(const std::string&) { return kErrNotImplemented; }
Result<std::optional<storage::FileRecord>> Store::GetFile(const std::string&) { return kErrNotImplemented; }
Result<std::map<std::string, bool>> Store::HasBlobChunks(const storage::StringList&) { return kErrNotImplemented; }
Result<std::vector<storage::FileRecord>> Store::ListFiles(const std::string&) { return kErrNotImplemented; }
Error Store::MarkFileDeleted(const std::string&, int64_t) { return kErrNotImplemented; }
Error Store::MarkFileDownloaded(const std::string&) { return kErrNotImplemented; }
Error Store::SaveBlobChunk(const std::string&, const std::string&) { return kErrNotImplemented; }
Error Store::SaveFile(const storage::FileRecord&) { return kErrNotImplemented; }
Error Store::DeleteBlobChunk(const std::string&) { return kErrNotImplemented; }
Result<storage::StringList> Store::ListBlobChunkHashes(int) { return kErrNotImplemented; }
Result<std::optional<storage::ChunkPlace>> Store::ChunkPlace(const std::string&) { return kErrNotImplemented; }
Result<std::optional<storage::ChunkSource>> Store::ChunkSourceOf(const std::string&) { return kErrNotImplemented; }
Result<int64_t> Store::CountChunkPlaces() { return kErrNotImplemented; }
Error Store::DropChunkPlace(const std::string&) { return kErrNotImplemented; }
Result<int64_t> Store::DropChunkPlaces(const std::string&) { return kErrNotImplemented; }
Error Store::SaveChunkPlaces(const std::vector<storage::ChunkPlace>&) { return kErrNotImplemented; }
Error Store::SaveChunkSource(const storage::ChunkSource&) { return kErrNotImplemented; }

}  // namespace vox::sqlitestore
