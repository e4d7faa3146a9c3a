/*
 * Sends a small file through file::EncryptStream, then rebuilds its chunks from disk and expects
 * the very bytes that were sent. sentFile ties the two sides together: its constructor writes and
 * seals the file and fills in the source record, and rebuild feeds a place and the same keys to
 * Recompute. Tests then alter the disk, or swap the reader for scriptedSource, to reach the
 * different failure steps. Key decoding and the sealing of single chunks are tested apart, on
 * fixed inputs.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/reader.h"
#include "base/test_ok.h"
#include "file/cipher.h"
#include "inplace/inplace.h"
#include "inplace/testing_dir.h"

namespace vox::inplace {
namespace VOX_FILE_LOCAL {

using testing::TempDir;

constexpr time_t kSentAt = 1700000000;
constexpr long kSentNanos = 250000000;  // .250 s
// 1700000000 s times 1000, plus 250000000 ns / 1000000 = 250 ms. Change all three together, since
// the witness is compared with this to the millisecond.
constexpr int64_t kSentMs = 1700000000250;

// A failed ASSERT returns from this helper only; its caller goes on.
void setModTime(const std::string& path, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file sent in place: its source on disk, its sealed chunks as they were
// sent, and the places and source record the node keeps for it.
struct sentFile {
  TempDir dir;
  std::string folder, path;
  file::StreamResult enc;
  std::vector<std::string> sealed;
  storage::ChunkSource source;

  explicit sentFile(const std::string& content, int chunkSize = 4) {
    folder = dir.path() + "/music";
    path = dir.Write("music/song.txt", content);
    // Must follow the write, which itself moves the modification time away from kSentAt.
    setModTime(path, kSentAt, kSentNanos);
    StringReader src(content);
    enc = file::EncryptStream(src, static_cast<int64_t>(content.size()), chunkSize,
                              [&](int64_t, const std::string&, std::string s) {
                                // The index is ignored, so sealed[i] stands for chunk i only if
                                // the chunks are handed over in order.
                                sealed.push_back(std::move(s));
                                return Error();
                              })
              .value();
    // Size and time must agree with the file just written, or Recompute stops at the witness and
    // reads no chunk.
    source = {"f_0123456789abcdef", "chat", path, "", static_cast<int64_t>(content.size()),
              kSentMs, chunkSize};
  }
  // The last chunk takes what remains: with chunks of 4, twelve bytes give offset 8 and length 4
  // for i = 2, and an empty file gives length 0 for i = 0. No bound is checked, so i must be a
  // valid index into ChunkHashes.
  storage::ChunkPlace place(int i) const {
    const int64_t off = int64_t{i} * enc.ChunkSize;
    const int64_t len = std::min<int64_t>(enc.ChunkSize, enc.PlainSize - off);
    return {enc.ChunkHashes[static_cast<size_t>(i)], source.FileID, i, off, len};
  }
  Result<std::string> rebuild(storage::PlaceSource* src, int i) const {
    return Recompute(src, place(i), source, enc.FileKey, enc.BaseIV);
  }
};

TEST(Recompute, RebuildsTheSentChunksAlike) {
  sentFile f("hello, world");  // chunks of 4: three full ones
  FileSource fs;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto once = f.rebuild(&fs, i);
    VOX_ASSERT_OK(once);
    EXPECT_TRUE(*once == f.sealed[static_cast<size_t>(i)]);
    auto twice = f.rebuild(&fs, i);
    VOX_ASSERT_OK(twice);
    EXPECT_TRUE(*twice == *once);
  }
  // An empty file: the place of length 0 seals to the tag alone.
  sentFile empty("");
  auto tag = empty.rebuild(&fs, 0);
  VOX_ASSERT_OK(tag);
  // AES-GCM adds a 16-byte tag to the plaintext's length, here 0.
  EXPECT_EQ(tag->size(), 16u);
  EXPECT_TRUE(*tag == empty.sealed[0]);
}

TEST(Recompute, ChangedSourceWrapsSourceChangedAndGoneFolderDoesNot) {
  const std::string changedMark = "inplace: исходный файл изменился: ";
  struct Case {
    const char* name;
    std::function<void(sentFile&)> alter;
    std::function<std::string(const sentFile&)> want;  // the whole text, or a prefix ending in "…"
    bool sourceChanged;
    bool unavailable;
  };
  const Case cases[] = {
      {"touched one millisecond later",
       [](sentFile& f) { setModTime(f.path, kSentAt, kSentNanos + 1000000); },
       [&](const sentFile&) {
         return changedMark + "правлен в " + std::to_string(kSentMs + 1) + ", в описи " +
                std::to_string(kSentMs);
       },
       true, false},
      {"grown by a byte: the size is told, not the time",
       [](sentFile& f) {
         // Twelve bytes become 13, and the time moves by a minute as well, so this row fixes which
         // of the two checks comes first.
         std::ofstream(f.path, std::ios::binary | std::ios::app) << "!";
         setModTime(f.path, kSentAt + 60, 0);
       },
       [&](const sentFile&) { return changedMark + "размер 13, в описи 12"; }, true, false},
      {"deleted from its folder",
       [](sentFile& f) { std::filesystem::remove(f.path); },
       [&](const sentFile& f) {
         return changedMark + "свидетель не прочитан: stat " + f.path +
                ": no such file or directory";
       },
       true, false},
      {"its folder renamed away",
       [](sentFile& f) { std::filesystem::rename(f.folder, f.dir.path() + "/elsewhere"); },
       [](const sentFile& f) {
         return "inplace: свидетель " + f.path + ": inplace: источник сейчас недоступен: stat " +
                f.path + ": no such file or directory";
       },
       false, true},
      {"now a directory",
       [](sentFile& f) {
         // The path still exists, but Witness refuses a directory with an error that changed does
         // not accept, so neither flag is set.
         std::filesystem::remove(f.path);
         std::filesystem::create_directory(f.path);
       },
       [](const sentFile& f) {
         return "inplace: свидетель " + f.path + ": inplace: " + f.path + " — каталог, а не файл";
       },
       false, false},
      {"other bytes under the same size and time",
       [](sentFile& f) {
         // Still 12 bytes, but writing moves the time, so it is put back below; only the hash can
         // then tell the contents apart.
         std::ofstream(f.path, std::ios::binary | std::ios::trunc) << "HELLO, world";
         setModTime(f.path, kSentAt, kSentNanos);
       },
       [&](const sentFile&) { return changedMark + "кусок пересчитался как …"; }, true, false},
  };
  FileSource fs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sentFile f("hello, world");
    c.alter(f);
    auto r = f.rebuild(&fs, 0);
    ASSERT_FALSE(r.ok());
    const std::string want = c.want(f);
    if (want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, hence the 3. The hash of the rebuilt chunk is
      // left out of the comparison; the recorded one is checked at the end of the text.
      EXPECT_TRUE(r.error().text().starts_with(want.substr(0, want.size() - 3))) << r.error().text();
      EXPECT_TRUE(r.error().text().ends_with(", а в описи " + f.enc.ChunkHashes[0]));
    } else {
      EXPECT_EQ(r.error().text(), want);
    }
    EXPECT_EQ(Is(r.error(), storage::kErrSourceChanged), c.sourceChanged);
    EXPECT_EQ(Is(r.error(), kErrSourceUnavailable), c.unavailable);
    // The witness's cause is told, not wrapped, once the source changed.
    if (c.sourceChanged) {
      EXPECT_FALSE(Is(r.error(), kErrNotExist));
    }
  }
}

// Witnesses the real file, reads through a script.
class scriptedSource final : public storage::PlaceSource {
 public:
  // Must be set before ReadRange runs: calling an empty std::function throws.
  std::function<Result<std::string>(const std::string&, int64_t, int64_t)> read;
  Result<std::string> ReadRange(const std::string& p, int64_t off, int64_t len) override {
    return read(p, off, len);
  }
  // The real witness lets Recompute pass the size and time checks and reach the scripted read.
  Result<storage::SourceWitness> Witness(const std::string& p) override { return fs_.Witness(p); }

 private:
  FileSource fs_;
};

TEST(Recompute, ReaderFailuresAndBadPlaces) {
  sentFile f("hello, world");
  // Matches none of the sentinels changed looks for, so it must come back as a failure that may
  // pass.
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    std::function<Result<std::string>(const std::string&, int64_t, int64_t)> read;
    std::string want;
    bool sourceChanged;
  };
  // Chunk 0 asks for 4 bytes, so "he" is 2 short even though the read reports success.
  const Case cases[] = {
      {"short without an error",
       [](const std::string&, int64_t, int64_t) { return Result<std::string>(std::string("he")); },
       "inplace: исходный файл изменился: прочитано 2 байт, в описи 4", true},
      {"ended early",
       [](const std::string&, int64_t, int64_t) { return Result<std::string>(kErrUnexpectedEOF); },
       "inplace: исходный файл изменился: диапазон не прочитан: unexpected EOF", true},
      {"another failure may pass",
       [&](const std::string&, int64_t, int64_t) { return Result<std::string>(boom); },
       "inplace: чтение " + f.path + ": boom", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedSource src;
    src.read = c.read;
    auto r = f.rebuild(&src, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(Is(r.error(), storage::kErrSourceChanged), c.sourceChanged);
  }

  auto none = f.rebuild(nullptr, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "inplace: читателя источника нет: читать исходный файл нечем");

  FileSource fs;
  // A valid place but for its length, passed straight to Recompute because rebuild computes its
  // own place.
  storage::ChunkPlace bad = f.place(1);
  bad.Length = -1;
  auto negative = Recompute(&fs, bad, f.source, f.enc.FileKey, f.enc.BaseIV);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().text(), "inplace: запись места " + bad.Hash + " несёт длину -1");
  EXPECT_FALSE(Is(negative.error(), storage::kErrSourceChanged));
}

TEST(KeysOf, DecodesOrSaysWhy) {
  const std::string key = Base64StdEncode(std::string(32, 'k'));
  const std::string iv = Base64StdEncode(std::string(12, 'v'));
  // The letters of "sealed" are valid base64, so decoding first fails at the colon, which is byte
  // 6 counting from 0.
  const std::string sealedValue = "sealed:1:" + Base64StdEncode(std::string(60, 's'));
  struct Case {
    const char* name;
    std::string ek, iv;
    std::string want;  // empty: decodes
  };
  // The order of checks shows here: a 31-byte key and a 16-byte vector both decode and both have
  // the wrong size, and the key is the one named.
  const Case cases[] = {
      {"good", key, iv, ""},
      {"a key still sealed", sealedValue, iv,
       "inplace: ключ файла f_1 не читается (под печатью?): illegal base64 data at input byte 6"},
      {"a vector still sealed", key, sealedValue,
       "inplace: вектор файла f_1 не читается (под печатью?): illegal base64 data at input byte 6"},
      {"a short key before a bad vector", Base64StdEncode(std::string(31, 'k')),
       Base64StdEncode(std::string(16, 'v')), "inplace: ключ файла f_1 31 байт, нужно 32 (под печатью?)"},
      {"a 16-byte vector with a right key", key, Base64StdEncode(std::string(16, 'v')),
       "inplace: вектор файла f_1 16 байт, нужно 12 (под печатью?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::FileRecord rec;
    rec.FileID = "f_1";
    rec.EK = c.ek;
    rec.IV = c.iv;
    Cipher cipher;
    auto keys = cipher.KeysOf(rec);
    if (c.want.empty()) {
      VOX_ASSERT_OK(keys);
      EXPECT_EQ(keys->Key, std::string(32, 'k'));
      EXPECT_EQ(keys->IV, std::string(12, 'v'));
    } else {
      ASSERT_FALSE(keys.ok());
      EXPECT_EQ(keys.error().text(), c.want);
    }
  }
  // Null can reach only the free function, since Cipher::KeysOf takes a reference.
  auto none = KeysOf(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "inplace: записи файла нет");
}

TEST(EncryptChunk, SealsAsSent) {
  const std::string zeroKey(32, '\0'), zeroIV(12, '\0');
  struct Case {
    std::string plain;
    const char* want;
  };
  // The outputs are pinned, so a change to the sealing or the chunk's vector shows up here. Three
  // bytes of plaintext give 3 + 16 = 19 bytes, or 38 hex digits; empty plaintext gives the tag's
  // 16 bytes, or 32 digits.
  const Case cases[] = {
      {"abc", "4cbee30dc3eaf75bca36fed4c938060b600fc8"},
      {"", "c1eb71f969b4a394a5b404940690df4f"},
  };
  for (const Case& c : cases) {
    auto sealed = encryptChunk(zeroKey, zeroIV, 0, c.plain);
    VOX_ASSERT_OK(sealed);
    EXPECT_EQ(HexEncode(*sealed), c.want);
  }
  auto shortKey = encryptChunk(std::string(31, 'k'), zeroIV, 0, "abc");
  ASSERT_FALSE(shortKey.ok());
  EXPECT_EQ(shortKey.error().text(), "inplace: шифр файла: aes-256: key must be 32 bytes, got 31");
}

}  // namespace
}  // namespace vox::inplace
