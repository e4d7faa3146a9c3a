// The chunk cipher of shared files. A file travels and rests as a list of
// sealed chunks: its plaintext cut into chunks of one size, each sealed with
// AES-256-GCM under the file's key and a nonce derived from the file's base
// vector and the chunk's index. A sealed chunk is named by the SHA-256 of
// its bytes (its chunk id); a whole file by the SHA-256 over the hex hashes
// of its plaintext chunks (its file hash), which depends on the chunk size.
//
// Sealing is deterministic for a key, base vector, index and plaintext: a
// chunk sealed again from the same bytes has the same id, which is what
// lets a node serve a file from the user's own copy (inplace).
//
// Nothing here keeps state; any thread may call anything at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/reader.h"

namespace vox::file {

inline constexpr int kDefaultChunkSize = 262144;           // when a caller names none
inline constexpr int64_t kMaxFileSize = 45097156608;      // 42 GiB
inline constexpr size_t kFileKeySize = 32;
inline constexpr size_t kBaseIVSize = 12;
inline constexpr size_t kChunkIVSize = 12;

// The chunk size for a plaintext of that many bytes: 256 KiB up to 10 MiB,
// 1 MiB up to 100 MiB, 2 MiB beyond.
int SelectChunkSize(int64_t size);

// The 12-byte nonce of chunk index of a file with this base vector.
Result<std::string> ComputeChunkIV(std::string_view baseIV, int64_t index);

// The chunk id of a sealed chunk: lower-case hex SHA-256 of its bytes.
std::string HashEncrypted(std::string_view sealed);

// The file hash over the plaintext chunk hashes, in chunk order. The hashes
// are opaque text here.
std::string MerkleHash(const std::vector<std::string>& hashes);

struct StreamResult {
  std::string FileKey;                   // 32 bytes
  std::string BaseIV;                    // 12 bytes
  std::vector<std::string> ChunkHashes;  // chunk ids, in chunk order
  std::string PlaintextHash;             // the file hash
  int ChunkSize = 0;
  int64_t PlainSize = 0;
};

// Gets every sealed chunk in order, on the calling thread; the bytes are a
// fresh buffer the callee may keep. An error stops the encryption.
using ChunkSink =
    std::function<Error(int64_t index, const std::string& chunkID, std::string sealed)>;

// Encrypts exactly size bytes of src into chunks of chunkSize (0 or less:
// kDefaultChunkSize) under a fresh key and base vector, handing each sealed
// chunk to onChunk. Bytes of src beyond size are never read. A failure may
// come after earlier chunks were handed over; what to do with them is the
// caller's choice.
Result<StreamResult> EncryptStream(Reader& src, int64_t size, int chunkSize,
                                   const ChunkSink& onChunk);

// Opens a file's sealed chunks one at a time, in chunk order, into one
// plaintext buffer, and hands the buffer over only when the file hash of
// what was opened is the expected one. The sealed chunks need not be held
// all at once.
class FileOpener {
 public:
  // expectedBytes sizes the buffer up front (a hint: it grows past it).
  // keep false: only the file hash is wanted, and each chunk is opened
  // into the same scratch buffer; Finish then answers no bytes.
  static Result<FileOpener> New(std::string_view key, std::string_view baseIV,
                                size_t expectedBytes, bool keep = true);
  FileOpener(FileOpener&&) = default;
  FileOpener& operator=(FileOpener&&) = default;
  // Opens the next chunk.
  Error Add(std::string_view sealed);
  // Faults in [offset, offset + length) of the room set aside at New (what
  // lies outside it is left), so that the chunk opened there later does not
  // pay the first touch. Any thread may call it while another opens: it
  // reads only what New fixed.
  void Prefault(size_t offset, size_t length) const;
  // Chunks opened so far, and their plaintext bytes.
  size_t opened() const { return hashes_.size(); }
  int64_t openedBytes() const { return openedBytes_; }
  Result<std::string> Finish(std::string_view expectedHash) &&;

 private:
  FileOpener() = default;
  std::string key_;
  std::string baseIV_;
  std::string plain_;
  std::vector<std::string> hashes_;
  bool keep_ = true;
  int64_t openedBytes_ = 0;
  // The room set aside at New; never changed after.
  const char* room_ = nullptr;
  size_t roomBytes_ = 0;
};

// Opens every sealed chunk and answers the whole plaintext, but only when
// the file hash of what was opened is expectedHash (exactly).
Result<std::string> DecryptFile(const std::vector<std::string>& chunks, std::string_view key,
                                std::string_view baseIV, std::string_view expectedHash);

// The file hash of size bytes of src cut into chunks of chunkSize (0 or
// less: SelectChunkSize of size), without sealing anything. Note that the
// default differs from EncryptStream's: callers wanting the two to agree
// pass the size.
Result<std::string> PlaintextHashStream(Reader* src, int64_t size, int chunkSize);

}  // namespace vox::file
