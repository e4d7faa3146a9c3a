// A shared file read back as a seekable stream of its plaintext, decrypted
// one chunk at a time. Transfer::Open makes one over a file whose chunks
// are all held; Transfer::OpenStream one whose reads wait, each for a
// bounded time, for chunks still arriving (reader.cpp).
//
// A reader is used by one task at a time and takes no lock of its own; it
// holds no file handle or task, so dropping it is all the closing it
// needs. It keeps one decrypted chunk, so memory stays at one chunk per
// reader. It reads through the transfer that opened it and must not
// outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader_forms.h"
#include "storage/records.h"

namespace vox::filesync {

// "filesync: кусок ещё едет": a read reached a chunk that did not arrive
// within its wait; the errors of such reads wrap it.
extern const Error ErrChunkInTransit;

// The longest a read waits for one chunk, whatever wait it was opened
// with: a longer one would only push the deadline past the clock's range.
inline constexpr std::chrono::hours kMaxChunkWait{24};

// Reads a held chunk; nullopt when it is not held.
using ChunkGetter = std::function<std::optional<std::string>(const std::string& chunkID)>;
// Waits for a chunk that is not held: its sealed bytes, or why not.
using ChunkAwait = std::function<Result<std::string>(const std::string& chunkID)>;

// The chunk size of a record: its own, or when it names none the size
// rule of the chunk cipher (256 KiB up to 10 MiB, 1 MiB up to 100 MiB,
// 2 MiB beyond).
int64_t readerChunkSize(const storage::FileRecord& rec);

class fileReader final : public ReadSeeker, public ReaderAt {
 public:
  // Fails when the record's key or base vector does not decode or the key
  // does not make a cipher. A record without a key is read as stored.
  static Result<std::unique_ptr<fileReader>> New(storage::FileRecord rec, ChunkGetter get,
                                                 ChunkAwait await);

  // Up to n bytes from the position, never across a chunk boundary; at or
  // past the end kErrEOF. A failed read leaves the position where it was.
  Result<size_t> Read(char* buf, size_t n) override;
  // whence 0 from the start, 1 from the position, 2 from the end (Size);
  // answers the new position. A position before the start fails and keeps
  // the old one; one past the end is kept (reads there find the end).
  Result<int64_t> Seek(int64_t offset, int whence);
  // Seek(offset, 0).
  Error Seek(int64_t offset) override;
  // A read at off that leaves the position alone.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;

  // The plaintext of chunk index, valid until the next call; kErrEOF for an
  // index outside the file. A chunk that fails is not kept.
  Result<std::string_view> chunk(int64_t index);
  int64_t chunkSize() const { return chunkSize_; }
  int64_t position() const { return pos_; }
  const storage::FileRecord& record() const { return rec_; }

 private:
  fileReader(storage::FileRecord rec, ChunkGetter get, ChunkAwait await);

  const storage::FileRecord rec_;
  const ChunkGetter get_;
  const ChunkAwait await_;  // empty: a missing chunk fails at once
  const int64_t chunkSize_;
  std::string key_;     // empty: chunks are read as stored
  std::string baseIV_;
  int64_t pos_ = 0;
  int64_t cachedIndex_ = -1;
  std::string cached_;
};

// A reader and the copy of the record it was opened over.
struct OpenedFile {
  std::unique_ptr<fileReader> reader;
  storage::FileRecord record;
};

}  // namespace vox::filesync
