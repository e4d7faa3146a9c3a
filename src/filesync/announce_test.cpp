/*
 * Drives Transfer against an in-memory peer and looks at what it leaves there: records, chunks,
 * payloads and log lines. Each test, and often each case, builds its own Fixture, so counts of
 * stored files and chunks start at zero. Most announcements go through announceText, while very
 * large files use a reader that makes zero bytes on demand. The later tests cover announcing a
 * held file again, waiting for chunks, stopping, and the optional presence interface of a peer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/reader_forms.h"
#include "crypto/crypto.h"
#include "file/cipher.h"
#include "filesync/testing_peer.h"
#include "filesync/transfer.h"
#include "internal/microclock/microclock.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

using testing::FakePeer;

// Endless zero bytes (EncryptStream reads no more than the size), counted
// in a place that outlives the reader.
class ZeroReader final : public Reader {
 public:
  // The counter belongs to the test: the reader is moved into the announcement, while the count is
  // read after the call returns.
  explicit ZeroReader(int64_t* read) : read_(read) {}
  // Fills the whole request and reports no end, so the announced size alone decides how much is
  // consumed.
  Result<size_t> Read(char* buf, size_t n) override {
    std::memset(buf, 0, n);
    *read_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t* read_;
};

TransferOptions frameLimit(int64_t limit) {
  TransferOptions o;
  o.MaxFrameBytes = limit;
  return o;
}

// Only the record is set. The empty options are what the tests of kept and cleared fields depend
// on.
ReannounceOptions held(const storage::FileRecord& rec) {
  ReannounceOptions o;
  o.Record = rec;
  return o;
}

// peer is declared before t because members are initialised in declaration order and t is built
// from peer.
struct Fixture {
  explicit Fixture(TransferOptions o = {}) : peer(std::make_shared<FakePeer>()), t(peer, o) {}
  std::shared_ptr<FakePeer> peer;
  Transfer t;
};

// The size is taken from data here and replaces any size already in the options.
Result<Announced> announceText(Transfer& t, const std::string& data, const std::string& mime,
                               AnnounceOptions o = {}) {
  o.Size = static_cast<int64_t>(data.size());
  return t.AnnounceStreamWith("chat-1", "a.txt", mime, std::make_unique<BytesReader>(data),
                              std::move(o));
}

TEST(TransferSettings, DefaultsApplyAtZeroOrLess) {
  using namespace std::chrono_literals;
  // The expected chunk caps fit (limit - 1024) × 3/4: 1500000 gives 1498976 × 3/4 = 1124232. For a
  // limit of 100 the difference is raised to 1024, which gives 768.
  struct Case {
    int64_t frame;
    int64_t wantLimit, wantChunk;
  } cases[] = {
      {0, 3145728, 2358528}, {-5, 3145728, 2358528},
      {1500000, 1500000, 1124232},
      {2048, 2048, 768},  // the floor of 1024 comes before the factor 3/4
      {100, 100, 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    Transfer t(std::make_shared<FakePeer>(), frameLimit(c.frame));
    // The limit itself is reported as set, even at 100; the floor shows only in the chunk cap.
    EXPECT_EQ(t.frameLimit(), c.wantLimit);
    EXPECT_EQ(t.maxChunkBytes(), c.wantChunk);
  }
  Transfer d(std::make_shared<FakePeer>());
  EXPECT_EQ(d.initialQuiet(), 2s);
  EXPECT_EQ(d.hintDuration(), 30s);
  EXPECT_EQ(d.refusalHint(), 400ms);
  EXPECT_EQ(d.tailIndexLimit(), 33554432);
  // One positive hint setting replaces both hint defaults.
  TransferOptions ho;
  // A negative value counts as unset, so the default of 2 s stays.
  ho.Quiet = -1s;
  ho.HintFor = 5s;
  ho.TailIndexLimit = 7;
  Transfer h(std::make_shared<FakePeer>(), ho);
  EXPECT_EQ(h.initialQuiet(), 2s);
  EXPECT_EQ(h.hintDuration(), 5s);
  // Without the setting this is 400 ms; HintFor moves it to 5 s along with the hint duration.
  EXPECT_EQ(h.refusalHint(), 5s);
  EXPECT_EQ(h.tailIndexLimit(), 7);
}

TEST(Announce, ChunkSizeIsCappedByTheFrameLimit) {
  // Each size is checked against the chunk size picked for it and against the limit that may cut
  // it down.
  struct Case {
    int64_t frame;
    int64_t size;
    int64_t wantChunk;
  } cases[] = {
      {0, 1 << 20, 262144},                  // 256 KiB passes the 3 MiB cap
      {0, 50 << 20, 1 << 20},                // 1 MiB passes
      {0, 200 << 20, 2 << 20},               // 2 MiB passes
      {1500000, 200LL << 20, 1124232},       // capped
      {2048, 10000, 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Fixture f(frameLimit(c.frame));
    // Declared outside the reader, so it can still be read once the announcement has used up and
    // destroyed the reader.
    int64_t read = 0;
    auto owned = std::make_unique<ZeroReader>(&read);
    int64_t places = 0, bytes = 0;
    AnnounceOptions o;
    o.Size = c.size;
    // In place, so that no test memory holds the sealed chunks.
    o.Place = [&](int64_t, const std::string&, int64_t, int64_t len) -> Error {
      ++places;
      bytes += len;
      return {};
    };
    auto a = f.t.AnnounceStreamWith("chat-1", "big.bin", "application/octet-stream",
                                    std::move(owned), o);
    ASSERT_TRUE(a.ok()) << a.error().text();
    auto rec = f.peer->File(a->FileID);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ChunkSize, c.wantChunk);
    // Rounded up, since the last chunk may be short: 10000 bytes in chunks of 768 are 13 full ones
    // and one of 16 bytes, so 14.
    EXPECT_EQ(places, (c.size + c.wantChunk - 1) / c.wantChunk);
    // The lengths must add up to the plaintext size, which shows that the tags were taken off.
    EXPECT_EQ(bytes, c.size);
    EXPECT_GE(read, c.size);
  }
}

TEST(Announce, StoresChunksAndARecordAndTellsProgress) {
  Fixture f;
  std::string data(600000, 'x');
  // 7 is odd, so the bytes run through all 256 values before they repeat, and shifted or lost
  // bytes show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::vector<int64_t> progress;
  AnnounceOptions o;
  o.Progress = [&](int64_t done) { progress.push_back(done); };
  o.Media.Role = "cover";
  o.Media.CoverOf = "f_main";
  o.Media.Title = "T";
  // Taken from the same clock as the record's TS, so the two can be compared strictly.
  int64_t before = microclock::Next();
  auto a = announceText(f.t, data, "application/octet-stream", o);
  ASSERT_TRUE(a.ok()) << a.error().text();
  // One report follows each chunk. The last one is held to the file size; three full chunks would
  // be 786432.
  EXPECT_EQ(progress, (std::vector<int64_t>{262144, 524288, 600000}));

  auto rec = f.peer->File(a->FileID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ChatID, "chat-1");
  EXPECT_TRUE(rec->Downloaded);
  EXPECT_EQ(rec->AnnouncedTS, 0);
  EXPECT_GT(rec->TS, before);
  EXPECT_EQ(rec->SenderDID, "did:key:zSelf");
  EXPECT_EQ(rec->Size, 600000);
  EXPECT_EQ(rec->Role, "cover");
  EXPECT_EQ(rec->CoverOf, "f_main");
  ASSERT_EQ(rec->Chunks.size(), 3u);
  auto chunks = f.peer->chunks();
  std::vector<std::string> sealed;
  // The record's chunk ids are the keys of the store, and their order is the order needed to
  // decrypt.
  for (const auto& id : rec->Chunks) {
    ASSERT_TRUE(chunks.count(id)) << id;
    sealed.push_back(chunks[id]);
  }
  // What was stored opens again to the announced bytes.
  auto ek = Base64StdDecode(rec->EK);
  auto iv = Base64StdDecode(rec->IV);
  ASSERT_TRUE(ek.ok() && iv.ok());
  // Decryption also takes the recorded hash, so key, IV, chunk order and hash are checked
  // together.
  auto plain = file::DecryptFile(sealed, *ek, *iv, rec->Hash);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, data);

  const json::Value& p = a->Payload;
  EXPECT_EQ(p.GetString("T"), "FA");
  EXPECT_EQ(p.GetString("D"), "device-self");
  EXPECT_EQ(p.GetString("fid"), a->FileID);
  EXPECT_EQ(p.Get("fch").size(), 3u);
  EXPECT_EQ(p.Get("f").GetString("id"), a->FileID);
}

TEST(Announce, ServedInPlaceStoresNoChunkAndReportsPlaces) {
  Fixture f;
  std::string data(600000, 'p');
  struct Seen {
    int64_t index, offset, length;
    std::string id;
  };
  std::vector<Seen> seen;
  AnnounceOptions o;
  o.Place = [&](int64_t i, const std::string& id, int64_t off, int64_t len) -> Error {
    seen.push_back({i, off, len, id});
    return {};
  };
  // The sink has to exist before the announcement to catch its log lines.
  log::CaptureSink logs;
  // The data is no picture. The MIME type alone brings up the log line about kept metadata.
  auto a = announceText(f.t, data, "image/jpeg", o);
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_TRUE(f.peer->chunks().empty());
  ASSERT_EQ(seen.size(), 3u);
  // The last chunk holds 600000 - 524288 = 75712 bytes. The lengths count plaintext, without the
  // 16-byte tag.
  int64_t wantOff[] = {0, 262144, 524288}, wantLen[] = {262144, 262144, 75712};
  auto rec = f.peer->File(a->FileID);
  ASSERT_TRUE(rec);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].index, static_cast<int64_t>(i));
    EXPECT_EQ(seen[i].offset, wantOff[i]);
    EXPECT_EQ(seen[i].length, wantLen[i]);
    // The id handed to Place must be the one in the record, or a chunk asked for by id could not
    // be matched to its place in the file.
    EXPECT_EQ(seen[i].id, rec->Chunks[i]);
  }
  EXPECT_TRUE(rec->Downloaded);
  int infoLines = 0;
  for (const auto& l : logs.Lines()) {
    if (l.find("метаданные снимка НЕ снимаются") != std::string::npos) ++infoLines;
  }
  // One line for the whole file, not one for each of its three chunks.
  EXPECT_EQ(infoLines, 1);

  // A failing place ends the announcement with nothing saved.
  o.Place = [](int64_t, const std::string&, int64_t, int64_t) -> Error {
    return Error::New("place: gone");
  };
  auto bad = announceText(f.t, data, "image/jpeg", o);
  ASSERT_FALSE(bad.ok());
  // The text shows the whole chain: the announcement, the encryption with the chunk index, then
  // the callback's own error.
  EXPECT_EQ(bad.error().text(), "filesync: шифрование файла: store chunk 0: place: gone");
  // The one record is from the first announcement, so the failed one added none.
  EXPECT_EQ(f.peer->files().size(), 1u);
}

// A JPEG segment: marker, big-endian length (payload + 2), payload.
std::string segment(unsigned char marker, std::string_view payload) {
  std::string s = {'\xFF', static_cast<char>(marker)};
  // The length counts its own two bytes: a payload of 9 is written as 00 0B.
  s += static_cast<char>((payload.size() + 2) >> 8);
  s += static_cast<char>((payload.size() + 2) & 0xFF);
  s += payload;
  return s;
}

TEST(Announce, PicturesAreCleanedUnlessServedInPlace) {
  const std::string head = "\xFF\xD8";
  // The payload contains zero bytes, so its length is given; without it the string would end at
  // the first one.
  const std::string tail =
      segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + "scan\xFF\xD9";
  // Two segments come before the scan, Exif data and a comment. They take 13 and 11 bytes, so the
  // cleaned picture is 24 bytes shorter.
  const std::string photo = head + segment(0xE1, std::string("Exif\0\0gps", 9)) +
                            segment(0xFE, "comment") + tail;
  const std::string clean = head + tail;
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "served in place" : "sent");
    Fixture f;
    AnnounceOptions o;
    // A default Error means success, so every chunk is accepted and its place is ignored.
    if (inPlace) o.Place = [](int64_t, const std::string&, int64_t, int64_t) { return Error(); };
    log::CaptureSink logs;
    auto a = announceText(f.t, photo, "image/jpeg", o);
    ASSERT_TRUE(a.ok()) << a.error().text();
    auto rec = f.peer->File(a->FileID);
    ASSERT_TRUE(rec);
    // The recorded size is that of the bytes actually announced, after any cleaning.
    EXPECT_EQ(rec->Size, static_cast<int64_t>(inPlace ? photo.size() : clean.size()));
    int cleaned = 0, kept = 0;
    for (const auto& l : logs.Lines()) {
      // The comparison gives 0 or 1, so the sum counts the matching lines.
      cleaned += l.find("обмен: метаданные снимка сняты") != std::string::npos;
      kept += l.find("метаданные снимка НЕ снимаются") != std::string::npos;
    }
    EXPECT_EQ(cleaned, inPlace ? 0 : 1);
    EXPECT_EQ(kept, inPlace ? 1 : 0);
    // In place no chunk is stored, so there is nothing to decrypt in that case.
    if (!inPlace) {
      auto ek = Base64StdDecode(rec->EK), iv = Base64StdDecode(rec->IV);
      auto plain = file::DecryptFile({f.peer->chunks()[rec->Chunks[0]]}, *ek, *iv, rec->Hash);
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ(*plain, clean);
    }
  }
}

TEST(Announce, DeclaredCharsetOnlyForTextTypes) {
  // The first case must show no probe block, since a declared charset is already known. The second
  // drops its charset because the type is not text.
  struct Case {
    const char* mime;
    const char* wantMIME;
    const char* wantInfo;
  } cases[] = {
      {"text/plain; charset=windows-1251", "text/plain",
       R"([{"t":"declared","v":{"charset":"windows-1251"}}])"},
      {"Application/Octet-Stream; charset=utf-8", "application/octet-stream", ""},
      // Nothing declared: the probe names what it finds.
      {"text/plain", "text/plain",
       R"([{"t":"probe","v":{"charset":"windows-1251","sure":0}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    Fixture f;
    // The bytes are not valid UTF-8: 0xCF needs a continuation byte after it and 0xF0 is none.
    auto a = announceText(f.t, "\xcf\xf0\xe8\xe2\xe5\xf2", c.mime);
    ASSERT_TRUE(a.ok()) << a.error().text();
    auto rec = f.peer->File(a->FileID);
    ASSERT_TRUE(rec);
    // The stored type is in lower case and without parameters.
    EXPECT_EQ(rec->MIME, c.wantMIME);
    EXPECT_EQ(rec->Info, c.wantInfo);
    EXPECT_EQ(a->Payload.Get("f").GetString("mime"), c.wantMIME);
  }
}

TEST(Announce, FailuresBeforeAndAfterTheChunks) {
  {
    SCOPED_TRACE("a size above 42 GiB fails before any chunk or record");
    Fixture f;
    int64_t read = 0;
    auto owned = std::make_unique<ZeroReader>(&read);
    AnnounceOptions o;
    // One byte past the limit, so the boundary itself is what refuses it.
    o.Size = file::kMaxFileSize + 1;
    auto a = f.t.AnnounceStreamWith("chat-1", "huge", "application/octet-stream",
                                    std::move(owned), o);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(),
              "filesync: шифрование файла: file too large: 45097156609 bytes > 45097156608");
    EXPECT_TRUE(f.peer->chunks().empty());
    EXPECT_TRUE(f.peer->files().empty());
    // The size is refused before the source is touched, although the reader could deliver any
    // amount.
    EXPECT_EQ(read, 0);
  }
  {
    SCOPED_TRACE("no source at all");
    Fixture f;
    // A missing source ends the call first, before cleaning or encryption could use it.
    auto a = f.t.AnnounceStreamWith("chat-1", "x", "text/plain", nullptr, AnnounceOptions{});
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(f.peer->files().empty());
  }
  {
    SCOPED_TRACE("a failed chunk store");
    Fixture f;
    f.peer->failChunkSaves(true);
    auto a = announceText(f.t, "hello", "text/plain");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), "filesync: шифрование файла: store chunk 0: fake: chunk store full");
    EXPECT_TRUE(f.peer->files().empty());
  }
  {
    SCOPED_TRACE("a failed record save keeps the chunks");
    Fixture f;
    f.peer->failAllFileSaves(true);
    auto a = announceText(f.t, "hello", "text/plain");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), "filesync: сохранение записи о файле: fake: record store refused");
    // The chunk went in before the record was refused, and it is not taken back.
    EXPECT_EQ(f.peer->chunks().size(), 1u);
  }
}

TEST(Announce, PayloadKeysFollowTheRecord) {
  Fixture f;
  storage::FileRecord rec;
  rec.FileID = "f_0000000000000001";
  rec.Chunks = {"c1"};
  // The record sets no more than an id and one chunk, so this shows which keys appear even when
  // their values are empty or 0.
  json::Value bare = f.t.announcePayload("", rec);
  std::vector<std::string> keys;
  for (const auto& [k, v] : bare.object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "mime", "size", "chunks", "chunkSize",
                                            "ek", "iv", "hash"}));
  // Any nonempty bytes will do: the payload encodes the thumbnail without looking at its format.
  EXPECT_TRUE(f.t.announcePayload("T", rec).Find("thumb"));
  // Info that does not parse travels not at all.
  rec.Info = "[{not json";
  EXPECT_FALSE(f.t.announcePayload("", rec).Find("info"));

  // An announced file whose given info is invalid ends up without info.
  AnnounceOptions o;
  // Invalid info does not fail the announcement; it is dropped before the record is saved, so
  // record and payload agree.
  o.Media.Info = "{oops";
  auto a = announceText(f.t, "x", "application/octet-stream", o);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(f.peer->File(a->FileID)->Info, "");
  EXPECT_FALSE(a->Payload.Get("f").Find("info"));
}

// Compares the whole text, so a change in key order, number form or escaping fails the test even
// when the values are the same.
TEST(Announce, GoldenPayload) {
  Fixture f;
  storage::FileRecord rec;
  rec.FileID = "f_0123456789abcdef";
  rec.Name = "a.txt";
  rec.MIME = "text/plain";
  rec.Size = 5;
  rec.Chunks = {"c1"};
  rec.ChunkSize = 262144;
  rec.EK = "ZWs=";
  rec.IV = "aXY=";
  rec.Hash = "h";
  rec.Width = 640;
  rec.Height = 480;
  rec.Duration = 3;
  // The length is given because the first byte is zero. The two values are the ends of the byte
  // range and must come out as 0 and 255.
  rec.Waveform = std::string("\x00\xff", 2);
  rec.Performer = "P";
  rec.Title = "T";
  // The keys are out of alphabetical order and must stay so, and the "<" must come out escaped.
  rec.Info = R"([{"t":"user","v":{"b":1,"a":"x<y"}}])";
  rec.Role = "cover";
  rec.CoverOf = "f_1";
  // The payload is built from the record passed in, which does not have to be saved first.
  auto text = json::Marshal(f.t.announced("\x01\x02", rec).Payload);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"T":"FA","S":"did:key:zSelf","D":"device-self","f":{"id":"f_0123456789abcdef",)"
            R"("name":"a.txt","mime":"text/plain","size":5,"chunks":["c1"],"chunkSize":262144,)"
            R"("ek":"ZWs=","iv":"aXY=","hash":"h","w":640,"h":480,"dur":3,"wf":[0,255],)"
            R"("performer":"P","title":"T","thumb":"AQI=",)"
            R"("info":[{"t":"user","v":{"b":1,"a":"x\u003cy"}}],"role":"cover","of":"f_1"},)"
            R"("fid":"f_0123456789abcdef","fch":["c1"]})");
}

TEST(Announce, FileIDsComeFromTheGeneralRandomSource) {
  Fixture f;
  // The prefix "f_" and 16 hex digits for 8 random bytes make 18 characters.
  EXPECT_EQ(f.t.newFileID().size(), 18u);
  f.t.TEST_SetRandom([](uint8_t out[8]) {
    // Rising bytes make the order visible: the first byte must give the first two digits.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(0xa0 + i);
  });
  EXPECT_EQ(f.t.newFileID(), "f_a0a1a2a3a4a5a6a7");
}

TEST(Announce, InlineThumbnailRecord) {
  Fixture f;
  AnnounceOptions o;
  o.FileID = "f_00000000000000aa";
  // A PNG header of 40 × 30 (its checksum is never checked).
  const std::string png = std::string(
      "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x28\0\0\0\x1E\x08\x02\0\0\0CRC!", 33);
  o.Media.Thumb = png;
  auto a = announceText(f.t, "x", "application/octet-stream", o);
  ASSERT_TRUE(a.ok());
  auto rec = f.peer->File("f_00000000000000aa");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ThumbID, "f_00000000000000aa_thumb");
  auto th = f.peer->File(rec->ThumbID);
  ASSERT_TRUE(th);
  std::string id = crypto::SHA256Hex(png);
  EXPECT_EQ(th->Chunks, std::vector<std::string>{id});
  EXPECT_EQ(f.peer->chunks()[id], png);
  EXPECT_EQ(th->Name, "thumb");
  // No thumbnail type was given, so the default is stored even though the bytes are a PNG.
  EXPECT_EQ(th->MIME, "image/jpeg");
  EXPECT_EQ(th->Size, 33);
  EXPECT_EQ(th->ChunkSize, 33);
  EXPECT_EQ(th->Width, 40);
  EXPECT_EQ(th->Height, 30);
  EXPECT_TRUE(th->Downloaded);
  EXPECT_EQ(th->Role, "thumb");
  EXPECT_EQ(th->CoverOf, "f_00000000000000aa");
  EXPECT_EQ(th->ChatID, "chat-1");
  // Empty because the thumbnail chunk is stored as it is, without sealing.
  EXPECT_TRUE(th->EK.empty() && th->IV.empty() && th->Hash.empty());
  EXPECT_EQ(a->Payload.Get("f").GetString("thumb"), Base64StdEncode(png));

  // A thumbnail that cannot be stored leaves the file without one, and the
  // payload still carries it.
  Fixture g;
  // Only the thumbnail's own record is refused; the record of the file must still be saved.
  g.peer->failFileSave("f_00000000000000bb_thumb");
  o.FileID = "f_00000000000000bb";
  auto b = announceText(g.t, "x", "application/octet-stream", o);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(g.peer->File("f_00000000000000bb")->ThumbID, "");
  EXPECT_TRUE(b->Payload.Get("f").Find("thumb"));
}

// Nearly every field is filled so that the tests can tell what is copied, replaced or cleared. The
// info holds a plain block and a "full" block that refers to a side file.
storage::FileRecord heldRecord() {
  storage::FileRecord h;
  h.FileID = "f_held000000000000";
  h.ChatID = "chat-src";
  h.MessageID = "msg-1";
  h.Name = "song.mp3";
  h.MIME = "audio/mpeg";
  h.Size = 10;
  h.EK = "ZWs=";
  h.IV = "aXY=";
  h.Hash = "hh";
  h.Chunks = {"c1", "c2"};
  h.ChunkSize = 5;
  h.Downloaded = true;
  h.TS = 1;
  h.AnnouncedTS = 77;
  h.SenderDID = "did:key:zOther";
  h.Role = "part";
  h.CoverOf = "f_parent";
  h.CoverID = "f_cover";
  h.ThumbID = "f_held000000000000_thumb";
  h.Info = R"([{"t":"user","v":{"a":"b"}},{"t":"full","v":{"bytes":9,"blocks":1},)"
           R"("r":[{"k":"info","id":"f_side"}]}])";
  return h;
}

// The held thumbnail has a type other than the default, which shows that the type is carried over
// from its record.
TEST(Reannounce, EmptyOptionsKeepRoleAndCoverOfAndStripTheFullInfo) {
  Fixture f;
  storage::FileRecord held_ = heldRecord();
  storage::FileRecord thumb;
  thumb.FileID = held_.ThumbID;
  thumb.MIME = "image/png";
  // The chunk is named by the hash of its content, as storing an inline thumbnail does, so storing
  // it again uses the same id.
  thumb.Chunks = {crypto::SHA256Hex("png")};
  f.peer->put(thumb);
  f.peer->putChunk(thumb.Chunks[0], "png");

  // Reannounce takes its TS from the wall clock, so the bound is taken from the system clock.
  auto wallBefore = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  auto a = f.t.Reannounce("chat-dst", held(held_));
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_NE(a->FileID, held_.FileID);
  EXPECT_EQ(a->FileID.size(), 18u);
  auto rec = f.peer->File(a->FileID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ChatID, "chat-dst");
  EXPECT_EQ(rec->MessageID, "");
  EXPECT_EQ(rec->SenderDID, "did:key:zSelf");
  EXPECT_EQ(rec->Role, "part");
  EXPECT_EQ(rec->CoverOf, "f_parent");
  // An empty cover id clears the held one, whereas an empty role and cover-of leave theirs in
  // place.
  EXPECT_EQ(rec->CoverID, "");
  EXPECT_EQ(rec->Info, R"([{"t":"user","v":{"a":"b"}}])");
  EXPECT_GE(rec->TS, wallBefore);
  // The value is copied from the held record; announcing again does not reset it.
  EXPECT_EQ(rec->AnnouncedTS, 77);
  EXPECT_EQ(rec->Chunks, held_.Chunks);
  EXPECT_EQ(rec->EK, held_.EK);
  // The new file gets a thumbnail record of its own and does not point to the held one.
  EXPECT_EQ(rec->ThumbID, a->FileID + "_thumb");
  auto th = f.peer->File(rec->ThumbID);
  ASSERT_TRUE(th);
  EXPECT_EQ(th->MIME, "image/png");
  EXPECT_EQ(a->Payload.Get("f").GetString("thumb"), Base64StdEncode("png"));
  EXPECT_FALSE(a->Payload.Get("f").Find("cov"));

  // Given options replace role, cover-of and cover id; the full-info
  // reference moves to the given side file.
  ReannounceOptions given = held(held_);
  given.FileID = "f_new";
  given.CoverID = "f_c2";
  given.CoverOf = "f_p2";
  given.Role = "cover";
  given.FullInfoID = "f_side2";
  auto b = f.t.Reannounce("chat-dst", given);
  ASSERT_TRUE(b.ok());
  rec = f.peer->File("f_new");
  EXPECT_EQ(rec->Role, "cover");
  EXPECT_EQ(rec->CoverOf, "f_p2");
  EXPECT_EQ(rec->CoverID, "f_c2");
  EXPECT_NE(rec->Info.find("f_side2"), std::string::npos);
}

TEST(Reannounce, ThumbnailOnlyFromOneHeldChunkAndFailures) {
  Fixture f;
  storage::FileRecord held_ = heldRecord();
  held_.Info = "not json";
  storage::FileRecord thumb;
  thumb.FileID = held_.ThumbID;
  // The thumbnail record exists but its chunk does not, so there are no bytes to attach.
  thumb.Chunks = {"t1"};  // not held
  f.peer->put(thumb);
  auto a = f.t.Reannounce("chat-dst", held(held_));
  ASSERT_TRUE(a.ok());
  auto rec = f.peer->File(a->FileID);
  EXPECT_EQ(rec->ThumbID, "");
  EXPECT_FALSE(a->Payload.Get("f").Find("thumb"));
  // Info that is not JSON is kept in the record and left out of "f".
  EXPECT_EQ(rec->Info, "not json");
  EXPECT_FALSE(a->Payload.Get("f").Find("info"));

  // Both chunks are put into the store, so their number is the one remaining reason to refuse the
  // thumbnail.
  thumb.Chunks = {"t1", "t2"};  // held, but two chunks
  f.peer->put(thumb);
  f.peer->putChunk("t1", "a");
  f.peer->putChunk("t2", "b");
  a = f.t.Reannounce("chat-dst", held(held_));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(f.peer->File(a->FileID)->ThumbID, "");

  // The count is taken before the refused call to show that nothing was saved by it.
  int saves = f.peer->fileSaves();
  held_.Chunks.clear();
  auto none = f.t.Reannounce("chat-dst", held(held_));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "filesync: у f_held000000000000 нет кусков — объявлять нечего");
  EXPECT_EQ(f.peer->fileSaves(), saves);
}

TEST(ChunkGate, StoredChunksWakeEveryWaiterAndFailedStoresNobody) {
  using namespace std::chrono_literals;
  Fixture f;
  // Read before the store: a waiter compares this value with the current one, so a chunk stored
  // before the waiter begins is not missed.
  uint64_t seen = f.t.chunkGate();
  // A failed store leaves the generation where it was.
  f.peer->failChunkSaves(true);
  EXPECT_FALSE(f.t.storeChunk("c", "x").ok());
  EXPECT_EQ(f.t.chunkGate(), seen);
  // With no chunk stored the wait runs out and reports false.
  EXPECT_FALSE(f.t.waitChunkGate(Context::Background(), seen, 1ms));
  f.peer->failChunkSaves(false);

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // The long limit is there so that a slow machine does not time out; a correct run returns
      // soon after the store.
      if (f.t.waitChunkGate(Context::Background(), seen, 60s)) ++woken;
    });
  }
  // The waiters may not have started yet, which is fine because they wait for a change from seen.
  ASSERT_TRUE(f.t.storeChunk("c", "x").ok());
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_NE(f.t.chunkGate(), seen);
}

TEST(ChunkGate, StopEndsWaitsAndIsIdempotent) {
  using namespace std::chrono_literals;
  int changed = 0;
  TransferOptions o;
  o.stateChanged = [&] { ++changed; };
  Fixture f(o);
  uint64_t seen = f.t.chunkGate();
  std::atomic<bool> returned{false};
  // The thread may begin waiting before or after the stop. Both orders must end the wait with
  // false, long before its 60 s are over.
  std::thread w([&] {
    EXPECT_FALSE(f.t.waitChunkGate(Context::Background(), seen, 60s));
    returned = true;
  });
  f.t.Stop();
  f.t.Stop();
  // Joined before the flag is checked; a wait that missed the stop would hold the test here.
  w.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(f.t.stopped());
  // A wait after the stop returns at once.
  EXPECT_FALSE(f.t.waitChunkGate(Context::Background(), seen, 60s));
  f.t.announceState();
  // Two stops and one announceState together run the callback once.
  EXPECT_EQ(changed, 1);
  Transfer quiet(std::make_shared<FakePeer>());
  quiet.announceState();  // no callback: nothing happens
}

TEST(Transfer, FindsTheOptionalChunkPresence) {
  Transfer plain(std::make_shared<FakePeer>());
  // A peer without the optional interface gives a null pointer, so callers must check it before
  // use.
  EXPECT_EQ(plain.presence(), nullptr);
  auto p = std::make_shared<testing::FakePresencePeer>();
  p->putChunk("a", "1");
  Transfer withPresence(p);
  ASSERT_NE(withPresence.presence(), nullptr);
  // A chunk that is not held reads as false.
  auto held = withPresence.presence()->HasChunks({"a", "b"});
  EXPECT_TRUE(held["a"]);
  EXPECT_FALSE(held["b"]);
}

}  // namespace
}  // namespace vox::filesync
