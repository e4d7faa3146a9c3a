// Announcing: a stream becomes sealed chunks, a stored record and the "FA"
// payload; a held file is announced again in another chat; inline
// thumbnails become one-chunk files of their own.
#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "file/cipher.h"
#include "file/image.h"
#include "file/info.h"
#include "file/mime.h"
#include "filesync/charset_probe.h"
#include "filesync/frames.h"
#include "filesync/image_clean.h"
#include "filesync/info_fold.h"
#include "filesync/transfer.h"
#include "internal/microclock/microclock.h"

namespace vox::filesync {

namespace {

// The GCM tag each sealed chunk carries after its plaintext.
constexpr int64_t kSealOverhead = 16;

}  // namespace

// The order matters: cleaning fixes the bytes and the size, the charset steps settle the info, and
// encryption then uses up the source and yields the key and chunk ids for the record. Chunks are
// stored before the record, so a failed record save leaves them in the store.
Result<Announced> Transfer::AnnounceStreamWith(const std::string& chatID, const std::string& name,
                                               const std::string& mime,
                                               std::unique_ptr<Reader> source,
                                               AnnounceOptions opts) {
  if (!source) return Error::New("filesync: шифрование файла: источника нет");
  int64_t size = opts.Size;
  if (opts.Place) {
    // The chunks are rebuilt later from the person's unchanged file, so its
    // bytes must stay exactly as they are.
    if (ImageMIME(mime)) {
      log::Info("обмен: отдача на месте — метаданные снимка НЕ снимаются (решение владельца, "
                "docs/188)",
                {{"file", name}, {"mime", mime}});
    }
  } else {
    // Cleaning can shorten the picture, so it must precede the chunk size, the progress and the
    // record, which use the new size.
    auto cleaned = CleanImageSource(mime, std::move(source), size);
    if (!cleaned.ok()) return cleaned.error();
    source = std::move(cleaned->source);
    size = cleaned->size;
    if (!cleaned->labels.empty()) {
      log::Info("обмен: метаданные снимка сняты", {{"file", name}, {"removed", cleaned->labels}});
    }
  }

  file::NormalizedMIME norm = file::NormalizeMIME(mime);
  // The record keeps only the base type. "text/plain; charset=windows-1251" is stored as
  // "text/plain", and the charset moves into a "declared" info block.
  std::string declared = file::MIMEImpliesCharset(norm.base) ? norm.charset : std::string();
  std::string info = opts.Media.Info;
  if (!declared.empty()) {
    json::Value block = json::Object{
        {"t", "declared"},
        {"v", json::Object{{"charset", declared}}},
    };
    // A failed fold costs only the charset: the info stays as it was and the announcement goes on.
    auto folded = foldFileInfo(info, json::Array{std::move(block)});
    if (folded.ok()) {
      info = std::move(*folded);
    } else {
      log::Warn("обмен: названная кодировка в опись не легла", {{"err", folded.error()}});
    }
  }
  // The probe takes over the source and hands back the one to read from, so the encryption below
  // must use the returned one.
  ProbedSource probed = probeCharset(norm.base, declared, std::move(source), size, info);
  source = std::move(probed.source);
  // The clamp comes after the fold and the probe, so it covers the blocks they add.
  info = file::ClampFileInfo(probed.info);

  // The frame limit caps the size chosen for the file: 200 MiB would get 2 MiB chunks, but a limit
  // of 1500000 brings them down to 1124232.
  const int64_t chunkSize =
      std::min<int64_t>(file::SelectChunkSize(size), maxChunkBytes());
  int64_t offset = 0;
  auto onChunk = [&](int64_t index, const std::string& chunkID, std::string sealed) -> Error {
    if (opts.Place) {
      // Without its tag, a sealed chunk is as long as its plaintext, so offset adds up positions
      // in the source file. For 600000 bytes the offsets are 0, 262144 and 524288. The sum relies
      // on chunks arriving in order.
      int64_t length = static_cast<int64_t>(sealed.size()) - kSealOverhead;
      if (Error err = opts.Place(index, chunkID, offset, length)) return err;
      offset += length;
    } else if (Error err = storeChunk(chunkID, sealed)) {
      return err;
    }
    // The last chunk is usually short: three chunks of 262144 would report 786432 for a file of
    // 600000 without the cap.
    if (opts.Progress) opts.Progress(std::min(size, chunkSize * (index + 1)));
    return {};
  };
  auto enc = file::EncryptStream(*source, size, static_cast<int>(chunkSize), onChunk);
  if (!enc.ok()) return Errorf("filesync: шифрование файла: %w", enc.error());

  storage::FileRecord rec;
  rec.FileID = opts.FileID.empty() ? newFileID() : opts.FileID;
  rec.ChatID = chatID;
  rec.Name = name;
  rec.MIME = norm.base;
  rec.Size = size;
  rec.EK = Base64StdEncode(enc->FileKey);
  rec.IV = Base64StdEncode(enc->BaseIV);
  rec.Hash = enc->PlaintextHash;
  rec.Chunks = enc->ChunkHashes;
  rec.ChunkSize = enc->ChunkSize;
  rec.Downloaded = true;
  rec.TS = microclock::Next();
  rec.AnnouncedTS = 0;
  rec.Width = opts.Media.Width;
  rec.Height = opts.Media.Height;
  rec.Duration = opts.Media.Duration;
  rec.Waveform = opts.Media.Waveform;
  rec.Performer = opts.Media.Performer;
  rec.Title = opts.Media.Title;
  rec.Info = info;
  rec.SenderDID = peer_->DID();
  rec.Role = opts.Media.Role;
  rec.CoverOf = opts.Media.CoverOf;
  rec.CoverID = opts.Media.CoverID;
  // Stored before the main record so that its id can go into it. On failure the id is empty and
  // the announcement continues; the payload still carries the thumbnail bytes.
  rec.ThumbID = storeInlineThumb(chatID, rec.FileID, opts.Media.Thumb, opts.Media.ThumbMIME);
  if (Error err = peer_->SaveFile(rec)) {
    return Errorf("filesync: сохранение записи о файле: %w", err);
  }
  return announced(opts.Media.Thumb, rec);
}

Result<Announced> Transfer::Reannounce(const std::string& chatID, const ReannounceOptions& opts) {
  const storage::FileRecord& held = opts.Record;
  // Checked before anything is written, so a refused call leaves no record behind.
  if (held.Chunks.empty()) {
    return Errorf("filesync: у %s нет кусков — объявлять нечего", held.FileID);
  }
  // Key, IV, hash and chunk ids are copied, so nothing is encrypted again and both records share
  // the same chunks. AnnouncedTS is copied too.
  storage::FileRecord rec = held;
  rec.FileID = opts.FileID.empty() ? newFileID() : opts.FileID;
  rec.ChatID = chatID;
  rec.MessageID.clear();
  // The wall clock, not the microsecond clock: this is when the person
  // shared it here.
  rec.TS = wallMicros();
  rec.SenderDID = peer_->DID();
  rec.ThumbID.clear();
  if (!opts.Role.empty()) rec.Role = opts.Role;
  if (!opts.CoverOf.empty()) rec.CoverOf = opts.CoverOf;
  // Unlike Role and CoverOf, an empty value here clears the held one.
  rec.CoverID = opts.CoverID;
  // With an empty id the reference to the full info is removed; otherwise it points to the given
  // file.
  rec.Info = file::RetargetFullFileInfoRef(held.Info, opts.FullInfoID);

  std::string thumb;
  if (!held.ThumbID.empty()) {
    // Inline thumbnails are stored unsealed in one chunk, so that chunk can be used as the picture
    // itself. Any other count leaves the new file without a thumbnail.
    if (auto t = peer_->File(held.ThumbID); t && t->Chunks.size() == 1) {
      if (auto bytes = peer_->GetChunk(t->Chunks[0])) {
        thumb = std::move(*bytes);
        rec.ThumbID = storeInlineThumb(chatID, rec.FileID, thumb, t->MIME);
      }
    }
  }
  if (Error err = peer_->SaveFile(rec)) {
    return Errorf("filesync: сохранение записи о файле: %w", err);
  }
  return announced(thumb, rec);
}

// The file id and chunk ids stand twice: inside "f" and beside it as "fid" and "fch".
Announced Transfer::announced(std::string_view thumb, const storage::FileRecord& rec) {
  json::Value p = json::Value::MakeObject();
  p.Set("T", "FA");
  p.Set("S", peer_->DID());
  p.Set("D", peer_->Device());
  p.Set("f", announcePayload(thumb, rec));
  p.Set("fid", rec.FileID);
  p.Set("fch", stringArray(rec.Chunks));
  return Announced{rec.FileID, std::move(p)};
}

// The first nine keys are written even when empty or 0; the later ones appear only when they hold
// something. Keys keep the order in which they are set.
json::Value Transfer::announcePayload(std::string_view thumb,
                                      const storage::FileRecord& rec) const {
  json::Value f = json::Value::MakeObject();
  f.Set("id", rec.FileID);
  f.Set("name", rec.Name);
  f.Set("mime", rec.MIME);
  f.Set("size", rec.Size);
  f.Set("chunks", stringArray(rec.Chunks));
  f.Set("chunkSize", rec.ChunkSize);
  f.Set("ek", rec.EK);
  f.Set("iv", rec.IV);
  f.Set("hash", rec.Hash);
  if (rec.Width > 0) f.Set("w", rec.Width);
  if (rec.Height > 0) f.Set("h", rec.Height);
  if (rec.Duration > 0) f.Set("dur", rec.Duration);
  if (!rec.Waveform.empty()) {
    json::Array wf;
    wf.reserve(rec.Waveform.size());
    // char may be signed, so the cast makes the byte 0xFF travel as 255 and not as -1.
    for (char c : rec.Waveform) wf.emplace_back(static_cast<int>(static_cast<uint8_t>(c)));
    f.Set("wf", json::Value(std::move(wf)));
  }
  if (!rec.Performer.empty()) f.Set("performer", rec.Performer);
  if (!rec.Title.empty()) f.Set("title", rec.Title);
  if (!thumb.empty()) f.Set("thumb", Base64StdEncode(thumb));
  if (!rec.Info.empty()) {
    // Info that does not parse is left out of the payload but stays in the record.
    if (auto info = json::Parse(rec.Info); info.ok()) f.Set("info", std::move(*info));
  }
  if (!rec.Role.empty()) f.Set("role", rec.Role);
  if (!rec.CoverOf.empty()) f.Set("of", rec.CoverOf);
  if (!rec.CoverID.empty()) f.Set("cov", rec.CoverID);
  return f;
}

// Takes the thumbnail out of a payload "f" and stores it. An empty result means no thumbnail,
// whether none was given, it did not decode or it could not be stored.
std::string Transfer::saveInlineThumb(const std::string& chatID, const std::string& fileID,
                                      const json::Value& f) {
  std::string text = str(f.Get("thumb"));
  if (text.empty()) return "";
  auto bytes = Base64StdDecode(text);
  if (!bytes.ok() || bytes->empty()) {
    Error err = bytes.ok() ? Error::New("пусто") : bytes.error();
    log::Warn("обмен файлами: миниатюра не разобрана", {{"file", shortID(fileID)}, {"err", err}});
    return "";
  }
  return storeInlineThumb(chatID, fileID, *bytes, str(f.Get("thumbMime")));
}

std::string Transfer::storeInlineThumb(const std::string& chatID, const std::string& fileID,
                                       std::string_view bytes, std::string_view mime) {
  if (bytes.empty()) return "";
  // The id is the hash of the plain bytes. No key, IV or hash is set in the record, since nothing
  // is sealed.
  std::string chunkID = crypto::SHA256Hex(bytes);
  if (Error err = storeChunk(chunkID, std::string(bytes))) {
    log::Warn("обмен файлами: миниатюра не сохранена", {{"file", shortID(fileID)}, {"err", err}});
    return "";
  }
  storage::FileRecord t;
  // Derived from the file's id, so storing a thumbnail again for the same file addresses the same
  // record.
  t.FileID = fileID + "_thumb";
  t.ChatID = chatID;
  t.Name = "thumb";
  t.MIME = mime.empty() ? std::string("image/jpeg") : std::string(mime);
  t.Size = static_cast<int64_t>(bytes.size());
  t.Chunks = {chunkID};
  t.ChunkSize = t.Size;
  t.Downloaded = true;
  t.TS = microclock::Next();
  if (file::ImageSize dim = file::ImageDimensions(bytes); dim.known) {
    t.Width = dim.width;
    t.Height = dim.height;
  }
  t.Role = "thumb";
  t.CoverOf = fileID;
  // The chunk is already stored at this point and stays there if the record is refused.
  if (Error err = peer_->SaveFile(t)) {
    log::Warn("обмен файлами: запись о миниатюре не сохранена",
              {{"file", shortID(fileID)}, {"err", err}});
    return "";
  }
  return t.FileID;
}

}  // namespace vox::filesync
