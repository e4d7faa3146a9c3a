// Reading files back: the reader over a record's chunks, and the
// transfer's side of it (opening, waiting for a chunk still arriving, and
// the hints that point the running download at what readers want first).
#include "filesync/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/encoding.h"
#include "crypto/primitives.h"
#include "file/cipher.h"
#include "filesync/frames.h"
#include "filesync/transfer.h"

namespace vox::filesync {

const Error ErrChunkInTransit = Error::New("filesync: кусок ещё едет");

int64_t readerChunkSize(const storage::FileRecord& rec) {
  return rec.ChunkSize > 0 ? rec.ChunkSize : file::SelectChunkSize(rec.Size);
}

fileReader::fileReader(storage::FileRecord rec, ChunkGetter get, ChunkAwait await)
    : rec_(std::move(rec)),
      get_(std::move(get)),
      await_(std::move(await)),
      chunkSize_(readerChunkSize(rec_)) {}

Result<std::unique_ptr<fileReader>> fileReader::New(storage::FileRecord rec, ChunkGetter get,
                                                    ChunkAwait await) {
  std::unique_ptr<fileReader> r(new fileReader(std::move(rec), std::move(get), std::move(await)));
  if (r->rec_.EK.empty()) return r;
  auto key = Base64StdDecode(r->rec_.EK);
  if (!key.ok()) return Errorf("filesync: ключ файла: %w", key.error());
  auto iv = Base64StdDecode(r->rec_.IV);
  if (!iv.ok()) return Errorf("filesync: вектор файла: %w", iv.error());
  // AES-256, or AES-128 for a shorter key: the sizes the cipher takes.
  if (key->size() != 32 && key->size() != 16) {
    return Errorf("filesync: шифр файла: %w", Errorf("invalid key size %d", key->size()));
  }
  r->key_ = std::move(*key);
  r->baseIV_ = std::move(*iv);
  return r;
}

Result<std::string_view> fileReader::chunk(int64_t index) {
  if (index == cachedIndex_) return std::string_view(cached_);
  if (index < 0 || index >= static_cast<int64_t>(rec_.Chunks.size())) return kErrEOF;
  const std::string& id = rec_.Chunks[static_cast<size_t>(index)];
  std::string sealed;
  if (auto held = get_(id)) {
    sealed = std::move(*held);
  } else if (!await_) {
    return Errorf("filesync: пропал кусок %s", id);
  } else {
    auto got = await_(id);
    if (!got.ok()) return got.take_error();
    sealed = std::move(*got);
  }
  std::string plain;
  if (key_.empty()) {
    plain = std::move(sealed);
  } else {
    auto iv = file::ComputeChunkIV(baseIV_, index);
    if (!iv.ok()) return iv.take_error();
    auto opened = crypto::OpenAESGCM(key_, *iv, sealed);
    if (!opened.ok()) return Errorf("filesync: кусок %d не расшифровался: %w", index, opened.error());
    plain = std::move(*opened);
  }
  // The one chunk kept is replaced only by one that opened.
  cachedIndex_ = index;
  cached_ = std::move(plain);
  return std::string_view(cached_);
}

Result<size_t> fileReader::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0) return Error::New("filesync: место до начала файла");
  if (off >= rec_.Size) return kErrEOF;
  const int64_t index = off / chunkSize_;
  auto c = chunk(index);
  if (!c.ok()) return c.take_error();
  const int64_t inChunk = off - index * chunkSize_;
  if (inChunk >= static_cast<int64_t>(c->size())) return kErrEOF;
  // A chunk may hold more than the announced size leaves: never past it.
  const size_t count = std::min({c->size() - static_cast<size_t>(inChunk), n,
                                 static_cast<size_t>(rec_.Size - off)});
  if (count > 0) std::memcpy(buf, c->data() + inChunk, count);
  return count;
}

Result<size_t> fileReader::Read(char* buf, size_t n) {
  auto got = ReadAt(buf, n, pos_);
  if (got.ok()) pos_ += static_cast<int64_t>(*got);
  return got;
}

Result<int64_t> fileReader::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = pos_; break;
    case 2: base = rec_.Size; break;
    default: return Errorf("filesync: неизвестная точка отсчёта %d", whence);
  }
  int64_t next = 0;
  if (__builtin_add_overflow(base, offset, &next)) {
    // Only a sum past the largest position overflows here (base is never
    // negative); below the start it would be caught as negative.
    return Error::New("filesync: место за пределами файла");
  }
  if (next < 0) return Error::New("filesync: место до начала файла");
  pos_ = next;
  return pos_;
}

Error fileReader::Seek(int64_t offset) {
  auto moved = Seek(offset, 0);
  return moved.ok() ? Error() : moved.take_error();
}

// ---- The transfer's side ---------------------------------------------------

Result<OpenedFile> Transfer::reader(const storage::FileRecord& rec, ChunkAwait await) {
  std::shared_ptr<Peer> peer = peer_;
  auto r = fileReader::New(
      rec, [peer](const std::string& id) { return peer->GetChunk(id); }, std::move(await));
  if (!r.ok()) return r.take_error();
  return OpenedFile{std::move(*r), rec};
}

Result<OpenedFile> Transfer::Open(const std::string& fileID) {
  auto rec = peer_->File(fileID);
  if (!rec) return Errorf("filesync: вложение %s неизвестно", fileID);
  if (!missingChunks(*rec).empty()) return Errorf("filesync: вложение %s собрано не целиком", fileID);
  if (isBroken(*rec)) return Errorf("filesync: вложение %s: %w", fileID, ErrBroken);
  // Chunks that merely add up are no file yet: a member's "FA" may copy
  // another file's chunk list under a false hash, and a crash may fall
  // between the last chunk and the check.
  VOX_RETURN_IF_ERROR(verifyHeld(fileID));
  // A revoked file still reads: its chunks are here.
  return reader(*rec, nullptr);
}

Result<OpenedFile> Transfer::OpenStream(const Context& ctx, const std::string& fileID,
                                        Nanos wait) {
  auto rec = peer_->File(fileID);
  if (!rec) return Errorf("filesync: вложение %s неизвестно", fileID);
  if (rec->Deleted) return Errorf("filesync: вложение %s отозвано", fileID);
  if (rec->Chunks.empty()) return Errorf("filesync: вложение %s не называет кусков", fileID);
  // Bytes that did not make the announced file are no one's to read, held
  // whole or still arriving.
  if (isBroken(*rec)) return Errorf("filesync: вложение %s: %w", fileID, ErrBroken);
  // A file held whole is checked before a byte of it goes out; one still
  // arriving is read as its chunks come, each sealed under its key.
  if (missingChunks(*rec).empty()) VOX_RETURN_IF_ERROR(verifyHeld(fileID));
  hintTail(rec);
  return reader(*rec, [this, ctx, fileID, wait](const std::string& chunkID) {
    return awaitChunk(ctx, fileID, chunkID, wait);
  });
}

void Transfer::hintTail(const std::optional<storage::FileRecord>& rec) {
  if (!rec || rec->Chunks.empty()) return;
  if (hintTailIndex(*rec)) return;
  const std::string& last = rec->Chunks.back();
  auto held = hasChunks({last});
  if (held[last]) return;
  hintChunk(rec->FileID, last, hintDuration());
}

void Transfer::hintChunk(const std::string& fileID, const std::string& chunkID, Nanos hold) {
  hints_.hold(chunkID, clock_->Now() + hold);
  wantNow(fileID, chunkID);
}

Result<std::string> Transfer::awaitChunk(const Context& ctx, const std::string& fileID,
                                         const std::string& chunkID, Nanos wait) {
  noteWaiting(chunkID, 1);
  struct Leave {
    Transfer* t;
    const std::string& id;
    ~Leave() { t->noteWaiting(id, -1); }
  } leave{this, chunkID};

  const auto inTransit = [&] { return Errorf("%w (%s)", ErrChunkInTransit, shortID(chunkID)); };
  wantNow(fileID, chunkID);
  if (auto held = peer_->GetChunk(chunkID)) return std::move(*held);
  if (!mayWait(fileID)) {
    hintChunk(fileID, chunkID, refusalHint());
    return inTransit();
  }

  const TimePoint deadline = clock_->Now() + std::min<Nanos>(wait, kMaxChunkWait);
  const auto wake = [this] {
    std::lock_guard<std::mutex> g(readerGateMu_);
    readerGateCv_.notify_all();
  };
  CancelRegistration onCancel = ctx.AfterCancel(wake);
  CancelRegistration onStop = stop_.AfterCancel(wake);
  for (;;) {
    // The gate is taken before the chunk is looked for, so a chunk stored
    // between the look and the wait still moves it.
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> g(readerGateMu_);
      seen = readerGate_;
    }
    if (auto held = peer_->GetChunk(chunkID)) return std::move(*held);
    if (clock_->Now() >= deadline) {
      spendWait(fileID);
      hintChunk(fileID, chunkID, hintDuration());
      return inTransit();
    }
    if (ctx.Done()) return ctx.Err();
    if (stop_.Done()) return ErrTransferStopped;
    std::unique_lock<std::mutex> lk(readerGateMu_);
    clock_->WaitUntil(lk, readerGateCv_, deadline,
                      [&] { return readerGate_ != seen || ctx.Done() || stop_.Done(); });
  }
}

}  // namespace vox::filesync
