/*
 * Rebuilds a sealed chunk from the source file: compare size and time with the record, read the
 * range, seal it again and accept the result only if its hash matches the place. The witness is
 * checked before the read, so a file that plainly differs is not read. Failures are sorted into
 * those that prove a changed source, wrapped in storage::kErrSourceChanged, and those that keep
 * their own cause. Cipher only forwards to the free functions.
 */
#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/reader.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"
#include "file/cipher.h"
#include "inplace/inplace.h"

namespace vox::inplace {

bool changed(const Error& err) {
  // First: an unreachable folder also wraps the not-found cause, yet may
  // pass.
  if (Is(err, kErrSourceUnavailable)) return false;
  return Is(err, kErrNotExist) || Is(err, kErrEOF) || Is(err, kErrUnexpectedEOF);
}

// Both values are decoded before either length is checked, so an unreadable vector is reported
// ahead of a key of the wrong size.
Result<storage::FileKeys> KeysOf(const storage::FileRecord* rec) {
  if (rec == nullptr) return Error::New("inplace: записи файла нет");
  auto key = Base64StdDecode(rec->EK);
  if (!key.ok()) {
    return Errorf("inplace: ключ файла %s не читается (под печатью?): %w", rec->FileID, key.error());
  }
  auto iv = Base64StdDecode(rec->IV);
  if (!iv.ok()) {
    return Errorf("inplace: вектор файла %s не читается (под печатью?): %w", rec->FileID,
                  iv.error());
  }
  if (key->size() != file::kFileKeySize) {
    return Errorf("inplace: ключ файла %s %d байт, нужно 32 (под печатью?)", rec->FileID,
                  key->size());
  }
  if (iv->size() != file::kBaseIVSize) {
    return Errorf("inplace: вектор файла %s %d байт, нужно 12 (под печатью?)", rec->FileID,
                  iv->size());
  }
  return storage::FileKeys{std::move(*key), std::move(*iv)};
}

// The chunk's vector comes from baseIV and index, so the same inputs seal to the same bytes;
// Recompute's hash check depends on that.
Result<std::string> encryptChunk(std::string_view key, std::string_view baseIV, int64_t index,
                                 std::string_view plain) {
  if (key.size() != file::kFileKeySize) {
    return Errorf("inplace: шифр файла: %w",
                  Errorf("aes-256: key must be 32 bytes, got %d", key.size()));
  }
  auto iv = file::ComputeChunkIV(baseIV, index);
  if (!iv.ok()) return Errorf("inplace: вектор куска %d: %w", index, iv.error());
  auto sealed = crypto::SealAESGCM(key, *iv, plain);
  if (!sealed.ok()) return Errorf("inplace: GCM: %w", sealed.error());
  return sealed;
}

Result<std::string> Recompute(storage::PlaceSource* src, const storage::ChunkPlace& place,
                              const storage::ChunkSource& source, std::string_view key,
                              std::string_view baseIV) {
  if (src == nullptr) return Error::New("inplace: читателя источника нет: читать исходный файл нечем");
  // A negative length is a bad record, not proof of a changed file, so it is not wrapped in
  // kErrSourceChanged.
  if (place.Length < 0) {
    return Errorf("inplace: запись места %s несёт длину %d", place.Hash, place.Length);
  }

  auto witness = src->Witness(source.Source);
  if (!witness.ok()) {
    if (changed(witness.error())) {
      // %v puts the cause into the text only, so Is no longer finds kErrNotExist in the result.
      return Errorf("%w: свидетель не прочитан: %v", storage::kErrSourceChanged, witness.error());
    }
    return Errorf("inplace: свидетель %s: %w", source.Source, witness.error());
  }
  // Size goes first: a file that grew and was also touched is reported by its size.
  if (witness->Size != source.SrcSize) {
    return Errorf("%w: размер %d, в описи %d", storage::kErrSourceChanged, witness->Size,
                  source.SrcSize);
  }
  if (witness->ModMs != source.SrcModMs) {
    return Errorf("%w: правлен в %d, в описи %d", storage::kErrSourceChanged, witness->ModMs,
                  source.SrcModMs);
  }

  auto plain = src->ReadRange(source.Source, place.Offset, place.Length);
  if (!plain.ok()) {
    if (changed(plain.error())) {
      return Errorf("%w: диапазон не прочитан: %v", storage::kErrSourceChanged, plain.error());
    }
    return Errorf("inplace: чтение %s: %w", source.Source, plain.error());
  }
  // A source may return fewer bytes without an error; 2 bytes for a length of 4 stop here.
  if (static_cast<int64_t>(plain->size()) < place.Length) {
    return Errorf("%w: прочитано %d байт, в описи %d", storage::kErrSourceChanged, plain->size(),
                  place.Length);
  }

  VOX_ASSIGN_OR_RETURN(std::string sealed, encryptChunk(key, baseIV, place.Index, *plain));
  const std::string id = file::HashEncrypted(sealed);
  // Catches an edit that kept both size and modification time.
  if (id != place.Hash) {
    return Errorf("%w: кусок пересчитался как %s, а в описи %s", storage::kErrSourceChanged, id,
                  place.Hash);
  }
  return sealed;
}

Result<storage::FileKeys> Cipher::KeysOf(const storage::FileRecord& f) {
  return inplace::KeysOf(&f);
}

Result<std::string> Cipher::Recompute(storage::PlaceSource* src, const storage::ChunkPlace& place,
                                      const storage::ChunkSource& source,
                                      const storage::FileKeys& keys) {
  // The inplace:: qualifier is needed: the bare name would find this member instead.
  return inplace::Recompute(src, place, source, keys.Key, keys.IV);
}

}  // namespace vox::inplace
