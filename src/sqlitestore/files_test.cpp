/*
 * Exercises the file side of the SQLite store: file records, legacy chunk rows, chunk sources,
 * chunk places, and the rebuilding of a chunk from its source file. Tests write through the store,
 * then check through its getters or with raw SQL, which also plants row states the save methods
 * would not produce. The rebuild tests plug an in-memory place source and a fake cipher into the
 * store and ask GetBlobChunk for a chunk that has a place but no stored bytes. A source that no
 * longer matches costs the place and reads as a missing chunk, while other failures are returned
 * and leave the place alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using storage::ChunkPlace;
using storage::ChunkSource;
using storage::FileRecord;
using testing::StoreTest;

// ---- TEST STAND-IN for the chunk cipher of file transfer ---------------------
// The real cipher (AES-256-GCM per chunk, SHA-256 chunk ids, base64 keys)
// belongs to file transfer, which is built later. This stand-in keeps its
// contract as far as the store relies on it: keys that do not decode fail,
// a witness mismatch, a short read or another chunk id wraps
// storage::kErrSourceChanged, and any other read failure passes through.

std::string FakeChunkID(const std::string& sealed) {
  // The id covers the sealed text, so it changes with the key, the index or the plain bytes.
  // std::hash promises equal results only within one run of the program, so tests must compute ids
  // and never write them as literals.
  return Sprintf("%x", static_cast<uint64_t>(std::hash<std::string>{}(sealed)));
}
std::string FakeSeal(const std::string& key, int64_t index, const std::string& plain) {
  // Key and index go into a readable prefix and the bytes follow unchanged: key "key:K", index 1
  // and "4567" give "sealed[key:K#1]4567".
  return Sprintf("sealed[%s#%d]", key, index) + plain;
}

// One shared value, so a test can look for it by identity with Is. It does not wrap
// kErrSourceChanged, which is what makes it a passing failure that keeps the place.
const Error kErrUnreachable = Error::New("stand-in: source unreachable");

// Files in memory; a path beginning "offline:" is unreachable for now.
class FakePlaceSource : public storage::PlaceSource {
 public:
  struct File {
    std::string data;
    int64_t modMs = 0;
  };
  std::map<std::string, File> files;

  Result<std::string> ReadRange(const std::string& source, int64_t offset,
                                int64_t length) override {
    auto it = files.find(source);
    // A range past the end counts as a changed source. With ten bytes, offset 4 and length 4 pass,
    // while offset 8 and length 4 reach 12 and fail. Without this test substr would silently
    // return a shorter string.
    if (it == files.end() || offset + length > static_cast<int64_t>(it->second.data.size())) {
      return Errorf("stand-in: short read of %s: %w", source, storage::kErrSourceChanged);
    }
    return it->second.data.substr(offset, length);
  }
  Result<storage::SourceWitness> Witness(const std::string& source) override {
    // Tested before the lookup, so an offline path needs no entry in files and is not mistaken for
    // a deleted one, which would be reported as changed.
    if (source.rfind("offline:", 0) == 0) return kErrUnreachable;
    auto it = files.find(source);
    if (it == files.end()) return Errorf("stand-in: %s gone: %w", source, storage::kErrSourceChanged);
    return storage::SourceWitness{static_cast<int64_t>(it->second.data.size()), it->second.modMs};
  }
};

class FakeCipher : public storage::PlaceChunkCipher {
 public:
  // Accepts keys that begin with "key:" and refuses the rest, such as "sealed:1:x". The refusal
  // does not wrap kErrSourceChanged, so an undecodable key must not cost the store its place.
  Result<storage::FileKeys> KeysOf(const FileRecord& f) override {
    if (f.EK.rfind("key:", 0) != 0) return Errorf("stand-in: key of %s does not decode", f.FileID);
    return storage::FileKeys{f.EK, f.IV};
  }
  // Checks in rising order of cost: the witness first, then the range read, then sealing and the
  // id. An unreachable source is thus reported by Witness before ReadRange is tried, and its error
  // passes through unwrapped.
  Result<std::string> Recompute(storage::PlaceSource* src, const ChunkPlace& place,
                                const ChunkSource& source, const storage::FileKeys& keys) override {
    if (src == nullptr) return Error::New("stand-in: no place source");
    VOX_ASSIGN_OR_RETURN(storage::SourceWitness w, src->Witness(source.Source));
    // Size and modification time must both equal what was recorded with the source row; a later or
    // an earlier time is equally a mismatch.
    if (w.Size != source.SrcSize || w.ModMs != source.SrcModMs) {
      return Errorf("stand-in: witness: %w", storage::kErrSourceChanged);
    }
    VOX_ASSIGN_OR_RETURN(std::string plain, src->ReadRange(source.Source, place.Offset, place.Length));
    std::string sealed = FakeSeal(keys.Key, place.Index, plain);
    // Catches an edit that left size and time alone. Turning "0123456789" into "01234x6789" passes
    // the witness, but chunk 1 then seals "4x67" and gets another id.
    if (FakeChunkID(sealed) != place.Hash) return Errorf("stand-in: id: %w", storage::kErrSourceChanged);
    return sealed;
  }
};
// ---- end of the stand-in -------------------------------------------------------

FileRecord FullRecord() {
  // The values differ from the defaults of a bare record, so a column lost on the way to or from
  // the table breaks the equality check.
  FileRecord f;
  f.FileID = "f1";
  f.ChatID = "c1";
  f.MessageID = "m1";
  f.Name = "голос.ogg";
  f.MIME = "audio/ogg";
  f.Size = 12345;
  f.EK = "ek";
  f.IV = "iv";
  f.Hash = "h";
  f.Chunks = {"a", "b"};
  f.ChunkSize = 65536;
  f.Downloaded = true;
  f.TS = 1700000000000001;
  // One less than TS, so swapping the two time columns would show.
  f.AnnouncedTS = 1700000000000000;
  f.Width = 640;
  f.Height = 480;
  f.Duration = 7;
  // The length is given because the bytes begin with a NUL; built from the literal alone, the
  // string would be empty.
  f.Waveform = std::string("\x00\x7f\xff", 3);
  f.ThumbID = "t1";
  f.Performer = "p";
  f.Title = "t";
  f.Info = R"({"k":1})";
  f.SenderDID = "did:vox:avatar-x";
  f.Deleted = true;
  f.DeletedTS = 99;
  f.Role = "cover";
  f.CoverOf = "f0";
  f.CoverID = "f2";
  f.Broken = true;
  return f;
}

class FilesTest : public StoreTest {
 protected:
  // A missing record is a successful read holding nullopt. A failed read also returns nullopt, but
  // marks the test as failed first, so the two cases are not confused.
  std::optional<FileRecord> Get(const std::string& id) {
    auto r = store().GetFile(id);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::nullopt;
  }
  // Counts the rows of all files together, which lets a test notice places removed from the wrong
  // file.
  int64_t Places() { return QueryInt("SELECT COUNT(*) FROM chunk_places"); }
};

TEST_F(FilesTest, RecordRoundTripsAndStoresNulls) {
  FileRecord full = FullRecord();
  FileRecord bare;
  bare.FileID = "f2";
  bare.ChatID = "c1";
  bare.Name = "x";
  for (const FileRecord& f : {full, bare}) {
    // An Error is true when it holds a failure, so ASSERT_FALSE on a store call means that the
    // call succeeded.
    ASSERT_FALSE(store().SaveFile(f));
    EXPECT_EQ(Get(f.FileID), f);
  }
  // Looks at the stored form, which reading back hides: unset numbers, waveform and texts such as
  // title are NULL, while an empty chunk list is '[]' and an empty info is an empty string.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM files WHERE file_id = 'f2' AND chunks = '[]' AND "
                     "width IS NULL AND height IS NULL AND duration IS NULL AND "
                     "waveform IS NULL AND thumb_id IS NULL AND performer IS NULL AND "
                     "title IS NULL AND info = ''"),
            1);
  // The waveform is stored as a JSON array of unsigned byte values, so 0x00, 0x7f and 0xff become
  // 0, 127 and 255. Treated as signed, the last would be -1.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM files WHERE file_id = 'f1' AND waveform = '[0,127,255]'"), 1);
  // A broken mark outlives the process that found it.
  temp().Reopen();
  EXPECT_EQ(Get("f1"), full);

  // Insert or replace: the second save is the whole row.
  bare.FileID = "f1";
  ASSERT_FALSE(store().SaveFile(bare));
  EXPECT_EQ(Get("f1"), bare);
  EXPECT_EQ(Get("nope"), std::nullopt);
}

TEST_F(FilesTest, ReadsOldAndOddRows) {
  // A row as an older installation left it: no newer columns filled, NULLs.
  ExecSQL("INSERT INTO files (file_id, chat_id, message_id, name, mime, size, ek, iv, hash, "
          "chunks, chunk_size, downloaded, ts, waveform) VALUES "
          "('old', 'c', NULL, 'n', 'm', 1, 'e', 'i', 'h', '', 4, 2, 5, '[300,-5,7]')");
  auto f = Get("old");
  ASSERT_TRUE(f);
  // The NULL message id reads as an empty string, and the empty chunks text as an empty list and
  // not as bad JSON.
  EXPECT_EQ(f->MessageID, "");
  EXPECT_TRUE(f->Chunks.empty());
  EXPECT_FALSE(f->Downloaded) << "only 1 reads as downloaded";
  EXPECT_FALSE(f->Broken);
  // Numbers outside a byte are clamped, not wrapped: 300 becomes 255, -5 becomes 0, and 7 stays.
  EXPECT_EQ(f->Waveform, std::string("\xff\x00\x07", 3));

  // A waveform that does not parse is dropped and the rest of the record still loads.
  ExecSQL("UPDATE files SET waveform = 'not json' WHERE file_id = 'old'");
  f = Get("old");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Waveform, "");

  // Chunks are held to a stricter rule: valid JSON of the wrong shape fails the read. One such row
  // also fails the listing of its whole chat, so callers get an error and not a list with a gap.
  ExecSQL("UPDATE files SET chunks = '{\"a\":1}' WHERE file_id = 'old'");
  EXPECT_FALSE(store().GetFile("old").ok());
  EXPECT_FALSE(store().ListFiles("c").ok());
}

TEST_F(FilesTest, ListFilesOfOneChatByTime) {
  // Saved in the order 30, 10, 20, so insertion order cannot pass for time order. The row "fx"
  // shares time 20 with "f2" but sits in another chat and would surface if the chat filter were
  // lost.
  for (auto [id, chat, ts] : {std::tuple{"f3", "c1", 30}, {"f1", "c1", 10}, {"fx", "c2", 20},
                              {"f2", "c1", 20}}) {
    FileRecord f;
    f.FileID = id;
    f.ChatID = chat;
    f.TS = ts;
    ASSERT_FALSE(store().SaveFile(f));
  }
  auto list = store().ListFiles("c1");
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<std::string> ids;
  for (const auto& f : *list) ids.push_back(f.FileID);
  EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_TRUE(store().ListFiles("none")->empty());
}

TEST_F(FilesTest, MarkFileDeletedDropsInventory) {
  ASSERT_FALSE(store().SaveFile(FullRecord()));
  // FullRecord is already deleted with time 99; the reset makes sure the mark checked below comes
  // from MarkFileDeleted.
  ExecSQL("UPDATE files SET deleted = 0, deleted_at = 0");
  ASSERT_FALSE(store().SaveChunkSource({"f1", "c1", "/src", "L", 10, 20, 4}));
  ASSERT_FALSE(store().SaveChunkPlaces({{"h1", "f1", 0, 0, 4}, {"h2", "f1", 1, 4, 4},
                                         {"h3", "other", 0, 0, 4}}));
  // A place of a file without a record goes too.
  ASSERT_FALSE(store().SaveChunkPlaces({{"h4", "ghost", 0, 0, 4}}));

  ASSERT_FALSE(store().MarkFileDeleted("f1", 777));
  // "ghost" has a place but no file record. Marking it succeeds all the same and must still clear
  // that place.
  ASSERT_FALSE(store().MarkFileDeleted("ghost", 1));
  auto f = Get("f1");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Deleted);
  EXPECT_EQ(f->DeletedTS, 777);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chunk_places WHERE file_id IN ('f1', 'ghost')"), 0);
  // Of the four places saved, just h3 of file "other" is left.
  EXPECT_EQ(Places(), 1);
  EXPECT_FALSE(store().ChunkSourceOf("f1")->has_value());
}

TEST_F(FilesTest, LegacyChunks) {
  // The length 6 takes in the NUL after "first", so the comparison below also shows that chunk
  // bytes are kept as binary and not cut at a NUL.
  ASSERT_FALSE(store().SaveBlobChunk("a", std::string("first\0", 6)));
  ASSERT_FALSE(store().SaveBlobChunk("a", "second"));
  auto got = store().GetBlobChunk("a");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, std::string("first\0", 6)) << "a stored chunk is never overwritten";
  // The bound fits microseconds: a present-day Unix time in seconds or milliseconds would fall far
  // below it.
  EXPECT_GT(QueryInt("SELECT stored_at FROM blob_chunks WHERE hash = 'a'"), 1600000000000000);

  // An unknown hash is a successful read without a value, so callers must test both the result and
  // the optional inside it.
  got = store().GetBlobChunk("missing");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->has_value());

  ASSERT_FALSE(store().SaveChunkPlaces({{"c", "f", 0, 0, 1}}));
  // The answer has an entry for each hash asked about, false for "b". "c" has a place and no
  // stored bytes, and counts as present although this test saves no record or source for its file.
  auto has = store().HasBlobChunks({"a", "b", "c"});
  ASSERT_TRUE(has.ok()) << has.error().text();
  EXPECT_EQ(*has, (std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", true}}));
  EXPECT_TRUE(store().HasBlobChunks({})->empty());

  ASSERT_FALSE(store().DeleteBlobChunk("a"));
  EXPECT_FALSE(store().GetBlobChunk("a")->has_value());
}

TEST_F(FilesTest, ListBlobChunkHashesLimits) {
  // The 300 inserts share one transaction. The callback is handed the storage interface, and the
  // cast back to the concrete Store throws if the object is of another class.
  ASSERT_FALSE(store().RunBatch([](storage::Store& b) -> Error {
    for (int i = 0; i < 300; ++i) {
      VOX_RETURN_IF_ERROR(dynamic_cast<Store&>(b).SaveBlobChunk(Sprintf("h%d", i), "x"));
    }
    return {};
  }));
  // Zero and negative limits fall back to 256. That is a default and not a ceiling: a limit of
  // 1000 returns all 300 rows.
  for (auto [n, want] : {std::pair{0, 256}, {-1, 256}, {5, 5}, {1000, 300}}) {
    auto ids = store().ListBlobChunkHashes(n);
    ASSERT_TRUE(ids.ok()) << ids.error().text();
    EXPECT_EQ(static_cast<int>(ids->size()), want) << "n=" << n;
  }
}

TEST_F(FilesTest, ChunkSources) {
  // A source without a file id is refused, and since there is no id to name, the message carries
  // the path.
  Error err = store().SaveChunkSource({"", "c", "/home/a.mkv", "L", 1, 2, 3});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "sqlitestore: исходный файл описи без идентификатора (путь /home/a.mkv)");

  ChunkSource s{"f", "c", "/a", "L", 10, 20, 4};
  ASSERT_FALSE(store().SaveChunkSource(s));
  // There is one source row per file id, so the second save replaces chat, path, label and numbers
  // together.
  s = {"f", "c2", "/b", "L2", 11, 21, 8};
  ASSERT_FALSE(store().SaveChunkSource(s));
  auto got = store().ChunkSourceOf("f");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, s);
  EXPECT_FALSE(store().ChunkSourceOf("none")->has_value());
}

TEST_F(FilesTest, SaveChunkPlacesStopsAtEmptyHash) {
  // Places are written in list order until the first empty hash. The one before it stays and the
  // one after it is never written, so an error here does not mean that nothing was saved.
  Error err = store().SaveChunkPlaces(
      {{"h1", "f", 0, 0, 4}, {"", "f", 1, 4, 4}, {"h3", "f", 2, 8, 4}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "sqlitestore: запись места без имени куска (файл f, кусок 1)");
  EXPECT_TRUE(store().ChunkPlace("h1")->has_value());
  EXPECT_FALSE(store().ChunkPlace("h3")->has_value());

  // An existing hash is overwritten.
  ChunkPlace moved{"h1", "g", 5, 50, 7};
  // The hash is the key: h1 leaves file "f" for "g", and the count below remains one.
  ASSERT_FALSE(store().SaveChunkPlaces({moved}));
  EXPECT_EQ(*store().ChunkPlace("h1"), moved);
  EXPECT_FALSE(store().SaveChunkPlaces({}));
  EXPECT_EQ(*store().CountChunkPlaces(), 1);
  ASSERT_FALSE(store().DropChunkPlace("h1"));
  EXPECT_FALSE(store().ChunkPlace("h1")->has_value());
}

// ---- Rebuilding chunks served in place ----------------------------------------

class RebuildTest : public FilesTest {
 protected:
  // Sets up one chunk that can be rebuilt: with chunk size 4, chunk 1 of "0123456789" starts at
  // offset 4 and holds "4567". The source row repeats the file's size 10 and time 1000, as the
  // witness check demands. The table-driven tests call this again between cases, so it has to
  // restore whatever a case can spoil.
  void SetUp() override {
    source_ = std::make_shared<FakePlaceSource>();
    source_->files["/home/film"] = {"0123456789", 1000};
    // The store and the test share this object, so edits made through source_ are what the store
    // sees at its next read.
    store().SetPlaceSource(source_);
    store().SetChunkCipher(std::make_shared<FakeCipher>());
    FileRecord f;
    f.FileID = "f";
    f.ChatID = "c";
    f.EK = "key:K";
    f.IV = "iv";
    ASSERT_FALSE(store().SaveFile(f));
    ASSERT_FALSE(store().SaveChunkSource({"f", "c", "/home/film", "L", 10, 1000, 4}));
    // Sealed with the same key, index and bytes that Recompute will use, so the id it computes
    // equals id_ until something is spoiled.
    sealed_ = FakeSeal("key:K", 1, "4567");
    id_ = FakeChunkID(sealed_);
    ASSERT_FALSE(store().SaveChunkPlaces({{id_, "f", 1, 4, 4}}));
  }
  bool PlaceKept() { return store().ChunkPlace(id_)->has_value(); }

  std::shared_ptr<FakePlaceSource> source_;
  std::string sealed_;
  std::string id_;
};

TEST_F(RebuildTest, RebuildsFromPlace) {
  // No chunk row exists under this id, so the bytes can come only from the source. The place is
  // kept and can serve again.
  auto got = store().GetBlobChunk(id_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, sealed_);
  EXPECT_TRUE(PlaceKept());

  // A legacy row wins over the place.
  ASSERT_FALSE(store().SaveBlobChunk(id_, "legacy"));
  EXPECT_EQ(*store().GetBlobChunk(id_), "legacy");
}

TEST_F(RebuildTest, StalePlacesAreDropped) {
  struct Case {
    const char* name;
    // Breaks one condition for rebuilding after SetUp has made them all hold.
    std::function<void()> spoil;
  };
  // In these cases the recorded place can no longer be matched to its source or opened with its
  // record. The store answers that the chunk is missing instead of failing.
  const std::vector<Case> cases = {
      {"source row missing", [this] { ExecSQL("DELETE FROM chunk_sources"); }},
      {"file record missing", [this] { ExecSQL("DELETE FROM files"); }},
      {"empty key", [this] { ExecSQL("UPDATE files SET ek = ''"); }},
      {"empty vector", [this] { ExecSQL("UPDATE files SET iv = ''"); }},
      {"modification time differs", [this] { source_->files["/home/film"].modMs++; }},
      {"source gone", [this] { source_->files.clear(); }},
      {"content changed", [this] { source_->files["/home/film"].data[5] = 'x'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already run SetUp once; the repeat brings back the rows, the source
    // file and the place that the previous case lost.
    SetUp();
    c.spoil();
    for (int i = 0; i < 2; ++i) {  // the second call finds no place and drops nothing
      auto got = store().GetBlobChunk(id_);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_FALSE(got->has_value());
      EXPECT_FALSE(PlaceKept());
    }
  }
}

TEST_F(RebuildTest, PassingFailuresKeepThePlace) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string cause;
  };
  // None of these causes says that the source changed: a drive may come back or a cipher may be
  // set later. Dropping the place would lose a chunk that could still be rebuilt.
  const std::vector<Case> cases = {
      {"source unreachable",
       [this] {
         ExecSQL("UPDATE chunk_sources SET source = 'offline:/mnt/x'");
       },
       "stand-in: source unreachable"},
      {"key does not decode", [this] { ExecSQL("UPDATE files SET ek = 'sealed:1:x'"); },
       "stand-in: key of f does not decode"},
      {"no cipher", [this] { store().SetChunkCipher(nullptr); },
       "sqlitestore: шифра кусков на месте нет"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.spoil();
    auto got = store().GetBlobChunk(id_);
    ASSERT_FALSE(got.ok());
    // The cause is the tail of the message, after the chunk id, so the text tells which chunk
    // failed and why.
    EXPECT_EQ(got.error().text(), "sqlitestore: кусок на месте " + id_ + ": " + c.cause);
    EXPECT_TRUE(PlaceKept());
  }
  // The cause stays findable by identity.
  store().SetChunkCipher(std::make_shared<FakeCipher>());
  ExecSQL("UPDATE files SET ek = 'key:K'");
  ExecSQL("UPDATE chunk_sources SET source = 'offline:/mnt/x'");
  // The store has put its own prefix and the chunk id in front, yet Is still finds the original
  // value through the wrapping.
  EXPECT_TRUE(Is(store().GetBlobChunk(id_).error(), kErrUnreachable));
}

// Under a seal key the stored key is sealed; the reader an outer layer
// registers gives it opened.
class OpenedKeys : public storage::FileKeyReader {
 public:
  explicit OpenedKeys(Store& s) : s_(s) {}
  Result<std::optional<FileRecord>> GetFile(const std::string& id) override {
    ++calls;
    // Calls the store's own GetFile, which returns the key still sealed. This works because that
    // method does not go back through the registered reader; otherwise the two would call each
    // other without end.
    VOX_ASSIGN_OR_RETURN(std::optional<FileRecord> f, s_.GetFile(id));
    // Opens the one sealed key the test uses. Other records, and a missing one, pass through
    // unchanged.
    if (f && f->EK == "sealed:1:K") f->EK = "key:K";
    return f;
  }
  int calls = 0;

 private:
  Store& s_;
};

TEST_F(RebuildTest, UsesTheFileKeyReaderAlsoInBatches) {
  // FakeCipher refuses this key, so a successful rebuild proves that the record came from the
  // reader and not straight from the table.
  ExecSQL("UPDATE files SET ek = 'sealed:1:K'");
  OpenedKeys reader(store());
  // The store is given a plain pointer to a local object, so the reader has to live for as long as
  // it is registered.
  store().SetFileKeyReader(&reader);
  auto got = store().GetBlobChunk(id_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, sealed_);
  EXPECT_EQ(reader.calls, 1);

  // Inside a batch the stale place is dropped within the batch.
  store().SetFileKeyReader(nullptr);
  ExecSQL("DELETE FROM chunk_sources");
  ASSERT_FALSE(store().RunBatch([&](storage::Store& b) -> Error {
    // Asked through the batch's store, so the drop belongs to the batch; the check after RunBatch
    // confirms that it was committed with it.
    auto r = dynamic_cast<Store&>(b).GetBlobChunk(id_);
    if (!r.ok()) return r.error();
    EXPECT_FALSE(r->has_value());
    return {};
  }));
  EXPECT_FALSE(PlaceKept());
}

}  // namespace
}  // namespace vox::sqlitestore
