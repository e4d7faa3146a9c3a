/*
 * Turns a byte source into a sequence of AES-256-GCM chunks and back, with one hash over the
 * plaintext to tell whether the whole came through. Sealing and plain hashing share one read loop,
 * eachChunk, so both cut a source alike. Opening goes through FileOpener: New, then one Add per
 * chunk in order, then Finish, with the count of opened chunks serving as the index of the next
 * nonce. DecryptFile runs that sequence over a list already in memory.
 */
#include "file/cipher.h"

#include <algorithm>
#include <utility>

#include "crypto/crypto.h"
#include "crypto/primitives.h"
#include "base/fresh_buffer.h"

namespace vox::file {

namespace {

// The salt and the prefix go into every nonce. If either changes, chunks sealed earlier no longer
// open.
constexpr std::string_view kIVSalt = "tarn-bog-moss-qep";
constexpr std::string_view kIVInfoPrefix = "vox-file-iv-v2-";

Error checkSize(int64_t size) {
  if (size < 0) return Errorf("file size must not be negative, got %d", size);
  if (size > kMaxFileSize) return Errorf("file too large: %d bytes > %d", size, kMaxFileSize);
  return {};
}

// Reads size bytes of src chunk by chunk into one buffer reused for every
// chunk and hands each chunk's plaintext to fn. An empty file is one empty
// chunk.
template <class Fn>
Error eachChunk(Reader& src, int64_t size, int chunkSize, Fn&& fn) {
  // Rounds up in 64 bits: 7 bytes in chunks of 3 give (7 + 2) / 3 = 3 chunks. Size 0 would give
  // none, hence the special case.
  const int64_t count = size == 0 ? 1 : (size + chunkSize - 1) / chunkSize;
  // Never more than the file holds: a large chunk size over a small file
  // costs no more memory than the file.
  std::string buf(static_cast<size_t>(std::min<int64_t>(chunkSize, size)), '\0');
  int64_t done = 0;
  for (int64_t i = 0; i < count; ++i) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - done, chunkSize));
    if (n > 0) {
      if (Error err = ReadFull(src, buf.data(), n)) return Errorf("read chunk %d: %w", i, err);
    }
    done += static_cast<int64_t>(n);
    // The view lasts only until the next read overwrites buf, so fn must copy what it wants to
    // keep.
    VOX_RETURN_IF_ERROR(fn(i, std::string_view(buf.data(), n)));
  }
  return {};
}

}  // namespace

// The limits belong to the lower step: 10485760 still gives 262144. Since the file hash depends on
// the cut, moving a limit changes the hash PlaintextHashStream gives by default for the sizes
// affected.
int SelectChunkSize(int64_t size) {
  if (size <= 10485760) return 262144;
  if (size <= 104857600) return 1048576;
  return 2097152;
}

Result<std::string> ComputeChunkIV(std::string_view baseIV, int64_t index) {
  const std::string info = std::string(kIVInfoPrefix) + std::to_string(index);
  auto iv = crypto::HKDFSHA256(baseIV, kIVSalt, info, kChunkIVSize);
  if (!iv.ok()) return Errorf("hkdf: %w", iv.error());
  return iv;
}

std::string HashEncrypted(std::string_view sealed) { return crypto::SHA256Hex(sealed); }

// Hashes the plain concatenation, with no separators and no tree. An empty list gives the SHA-256
// of empty input.
std::string MerkleHash(const std::vector<std::string>& hashes) {
  std::string all;
  size_t total = 0;
  for (const std::string& h : hashes) total += h.size();
  all.reserve(total);
  for (const std::string& h : hashes) all += h;
  return crypto::SHA256Hex(all);
}

Result<StreamResult> EncryptStream(Reader& src, int64_t size, int chunkSize,
                                   const ChunkSink& onChunk) {
  // Must come before eachChunk, which divides by the chunk size.
  if (chunkSize <= 0) chunkSize = kDefaultChunkSize;
  VOX_RETURN_IF_ERROR(checkSize(size));
  if (!onChunk) return Error::New("onChunk is required: encrypted chunks have nowhere to go");

  StreamResult out;
  // A nonce depends only on the base vector and the index, so the key and base vector are drawn
  // anew for each call; reusing both would repeat nonces under one key.
  auto key = crypto::RandomBytes(kFileKeySize);
  if (!key.ok()) return Errorf("file key: %w", key.error());
  auto baseIV = crypto::RandomBytes(kBaseIVSize);
  if (!baseIV.ok()) return Errorf("base IV: %w", baseIV.error());
  out.FileKey = std::move(*key);
  out.BaseIV = std::move(*baseIV);
  out.ChunkSize = chunkSize;
  out.PlainSize = size;

  std::vector<std::string> plainHashes;
  Error err = eachChunk(src, size, chunkSize, [&](int64_t i, std::string_view plain) -> Error {
    plainHashes.push_back(crypto::SHA256Hex(plain));
    VOX_ASSIGN_OR_RETURN(std::string iv, ComputeChunkIV(out.BaseIV, i));
    auto sealed = crypto::SealAESGCM(out.FileKey, iv, plain);
    if (!sealed.ok()) return Errorf("cipher: %w", sealed.error());
    // The id is taken before the sealed bytes are moved into onChunk.
    std::string id = HashEncrypted(*sealed);
    out.ChunkHashes.push_back(id);
    if (Error e = onChunk(i, id, std::move(*sealed))) return Errorf("store chunk %d: %w", i, e);
    return {};
  });
  if (err) return err;
  out.PlaintextHash = MerkleHash(plainHashes);
  return out;
}

Result<FileOpener> FileOpener::New(std::string_view key, std::string_view baseIV,
                                   size_t expectedBytes, bool keep) {
  if (key.size() != kFileKeySize) return Error::New("file key must be 32 bytes");
  if (baseIV.size() != kBaseIVSize) return Error::New("base IV must be 12 bytes");
  FileOpener o;
  o.key_ = std::string(key);
  o.baseIV_ = std::string(baseIV);
  o.keep_ = keep;
  if (keep) {
    ReserveFresh(o.plain_, expectedBytes);
    // A short reservation lives inside the object and moves with it.
    if (o.plain_.capacity() >= kHugePageBytes) {
      o.room_ = o.plain_.data();
      o.roomBytes_ = o.plain_.capacity();
    }
  }
  return o;
}

void FileOpener::Prefault(size_t offset, size_t length) const {
  // With keep false, or a reservation too short to be recorded, roomBytes_ is 0 and every call
  // ends here.
  if (offset >= roomBytes_) return;
  PrefaultRange(room_ + offset, std::min(length, roomBytes_ - offset));
}

Error FileOpener::Add(std::string_view sealed) {
  // The position comes from the count of chunks opened, not from the caller. A chunk given out of
  // order gets the wrong nonce and fails to open; a failed Add records no hash, so the index
  // stays.
  const int64_t i = static_cast<int64_t>(hashes_.size());
  VOX_ASSIGN_OR_RETURN(std::string iv, ComputeChunkIV(baseIV_, i));
  // Without keep the last chunk's plaintext is dropped first and start is 0; with keep, start
  // marks where this chunk's bytes begin, so only they are hashed.
  if (!keep_) plain_.clear();
  const size_t start = plain_.size();
  if (Error err = crypto::OpenAESGCMAppend(key_, iv, sealed, plain_)) {
    return Errorf("decrypt chunk %d: %w", i, err);
  }
  hashes_.push_back(
      crypto::SHA256Hex(std::string_view(plain_).substr(start, plain_.size() - start)));
  openedBytes_ += static_cast<int64_t>(plain_.size() - start);
  return {};
}

Result<std::string> FileOpener::Finish(std::string_view expectedHash) && {
  const std::string got = MerkleHash(hashes_);
  // An exact text comparison: upper-case hex of the same hash is refused.
  if (got != expectedHash) {
    return Errorf("merkle hash mismatch: got %s want %s", got, expectedHash);
  }
  if (!keep_) return std::string();
  return std::move(plain_);
}

Result<std::string> DecryptFile(const std::vector<std::string>& chunks, std::string_view key,
                                std::string_view baseIV, std::string_view expectedHash) {
  size_t total = 0;
  // Sealed bytes include a 16-byte tag per chunk, so this total is a little more than the
  // plaintext needs.
  for (const std::string& c : chunks) total += c.size();
  VOX_ASSIGN_OR_RETURN(FileOpener o, FileOpener::New(key, baseIV, total));
  for (const std::string& c : chunks) VOX_RETURN_IF_ERROR(o.Add(c));
  return std::move(o).Finish(expectedHash);
}

Result<std::string> PlaintextHashStream(Reader* src, int64_t size, int chunkSize) {
  if (src == nullptr) return Error::New("plaintext hash: no source to read");
  VOX_RETURN_IF_ERROR(checkSize(size));
  if (chunkSize <= 0) chunkSize = SelectChunkSize(size);
  std::vector<std::string> hashes;
  VOX_RETURN_IF_ERROR(eachChunk(*src, size, chunkSize, [&](int64_t, std::string_view plain) {
    hashes.push_back(crypto::SHA256Hex(plain));
    return Error();
  }));
  return MerkleHash(hashes);
}

}  // namespace vox::file
