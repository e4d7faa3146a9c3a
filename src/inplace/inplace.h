// Files served in place: a file shared without keeping its sealed chunks.
// The node recorded, per chunk, where its plaintext lies in the person's own
// file, and that file's size and modification time when it was sent. A
// chunk asked for later is rebuilt from the file: the file must be
// unchanged, the range is read and sealed again exactly as it was sent, and
// the result counts only when its SHA-256 is the chunk id.
//
// The storage keeps the places and decides what each outcome means (see
// storage::PlaceChunkCipher): errors that prove the file differs from what
// was sent wrap storage::kErrSourceChanged and drop the place; errors that
// may pass (an unreachable folder, permissions, bad keys) do not.
//
// Nothing here keeps state: every call stats or opens the file afresh and
// closes it before returning; any number of threads may rebuild at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::inplace {

// The source file is missing and so is its folder (a detached drive, say):
// this may pass, so the place stays. Wraps the not-found cause beside it.
extern const Error kErrSourceUnavailable;  // "inplace: источник сейчас недоступен"

// Reads users' source files from the local file system.
class FileSource final : public storage::PlaceSource {
 public:
  // Exactly length bytes at offset. A file ending before the first byte:
  // an error that Is kErrEOF; ending after some: kErrUnexpectedEOF. A
  // missing file Is kErrNotExist.
  Result<std::string> ReadRange(const std::string& path, int64_t offset,
                                int64_t length) override;
  // Size and modification time (Unix milliseconds, truncated). A missing
  // file whose folder is not reachable either fails with
  // kErrSourceUnavailable wrapped beside the not-found cause.
  Result<storage::SourceWitness> Witness(const std::string& path) override;
};

// Whether path exists and is a directory.
bool dirReachable(const std::string& path);

// Decodes a record's file key and base vector (standard base64, 32 and 12
// bytes). rec may be null. A record read past the sealed layer still holds
// sealed values; the messages ask about it.
Result<storage::FileKeys> KeysOf(const storage::FileRecord* rec);

// Rebuilds the sealed chunk of place from the source file through src (may
// be null: an error, there is nothing to read with).
Result<std::string> Recompute(storage::PlaceSource* src, const storage::ChunkPlace& place,
                              const storage::ChunkSource& source, std::string_view key,
                              std::string_view baseIV);

// Seals one chunk as a file's chunks are sealed when sent.
Result<std::string> encryptChunk(std::string_view key, std::string_view baseIV, int64_t index,
                                 std::string_view plain);

// Whether err shows that the source changed (gone from a reachable folder,
// or ended early), as against one that may pass.
bool changed(const Error& err);

// The chunk cipher the SQL store rebuilds chunks served in place with.
class Cipher final : public storage::PlaceChunkCipher {
 public:
  Result<storage::FileKeys> KeysOf(const storage::FileRecord& f) override;
  Result<std::string> Recompute(storage::PlaceSource* src, const storage::ChunkPlace& place,
                                const storage::ChunkSource& source,
                                const storage::FileKeys& keys) override;
};

}  // namespace vox::inplace
