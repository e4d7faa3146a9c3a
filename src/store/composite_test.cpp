/*
 * Checks the composite layer from outside, mostly over an in-memory wrapped store and a real blob
 * store in a temporary directory. Tests put chunks and file records in through the layer, or
 * straight into the fake's state to imitate what an older node left, then run a removal, a batch
 * or an adoption and look at which chunk files, links and rows remain. The fake can be told to
 * fail and counts the calls that reach it, which shows how far an operation got before it stopped.
 * The last tests repeat the main paths over the real SQL store, and one exercises ChunkGuard
 * alone.
 */
#include "base/test_ok.h"
#include "store/composite.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "crypto/crypto.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/testing_null_store.h"

namespace vox::store {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;
using storage::Chat;
using storage::Erased;
using storage::FileRecord;
using storage::StringList;

// Chunk writes sync every file: a memory-backed directory keeps the tests
// fast where one is at hand.
fs::path TestRoot() {
  // The error_code overload makes a missing /dev/shm answer false instead of throwing. The
  // directory must also be writable, since each fixture creates its own directory in it.
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

// An in-memory wrapped store: chats, file records and legacy chunk rows,
// with batches that restore everything when fn fails.
class FakeStore : public storage::testing::NullStore,
                  public storage::BatchWriter,
                  public storage::LegacyChunks {
 public:
  // Holds just what a rolled-back batch must restore. The call counters, the recorded arguments
  // and the armed failures stay outside it, so they survive a rollback and a test can still read
  // them.
  struct State {
    std::vector<Chat> chats;
    std::vector<FileRecord> files;
    std::map<std::string, std::string> legacy;
  };
  State state;
  std::set<std::string> unreadable;  // legacy rows whose read fails
  std::vector<int> listLimits;
  std::vector<StringList> hasAsked;
  int eraseCalls = 0;
  // Only DeleteChat runs this; RetireChat and EraseChatBefore of the fake do not.
  std::function<void()> duringRemoval;  // runs inside the wrapped removal
  // Failures to give: listing chats, listing one chat's files (by chat id),
  // listing and deleting legacy rows.
  Error failListChats, failListLegacy, failDeleteLegacy;
  std::map<std::string, Error> failListFiles;
  int deleteChatCalls = 0;

  void AddChat(const std::string& id) {
    Chat c;
    c.ID = id;
    state.chats.push_back(c);
  }

  // Copies the whole state first and puts the copy back on failure. fn works on this same object,
  // so its changes are visible to everyone at once, before the commit.
  Error RunBatch(const std::function<Error(storage::Store&)>& fn) override {
    State saved = state;
    Error err = fn(*this);
    if (err) state = saved;
    return err;
  }

  Result<std::vector<Chat>> ListChats() override {
    if (failListChats) return failListChats;
    return state.chats;
  }
  Result<std::vector<FileRecord>> ListFiles(const std::string& chatID) override {
    // The error is looked up by the chat asked for, so a test can fail the listing of the removed
    // chat or that of another chat and tell the two steps apart. Records marked Deleted are listed
    // too, which leaves it to the layer to disregard them.
    if (auto it = failListFiles.find(chatID); it != failListFiles.end()) return it->second;
    std::vector<FileRecord> out;
    for (const auto& f : state.files) {
      if (f.ChatID == chatID) out.push_back(f);
    }
    return out;
  }
  Result<std::optional<FileRecord>> GetFile(const std::string& fileID) override {
    for (const auto& f : state.files) {
      if (f.FileID == fileID) return std::optional<FileRecord>(f);
    }
    return std::optional<FileRecord>();
  }
  Error SaveFile(const FileRecord& f) override {
    // Saving the same FileID again replaces the record, so a file never appears twice in a
    // listing. No chat row is required.
    for (auto& old : state.files) {
      if (old.FileID == f.FileID) {
        old = f;
        return {};
      }
    }
    state.files.push_back(f);
    return {};
  }
  Error MarkFileDeleted(const std::string& fileID, int64_t ts) override {
    for (auto& f : state.files) {
      if (f.FileID == fileID) {
        f.Deleted = true;
        f.DeletedTS = ts;
      }
    }
    return {};
  }
  Error DeleteChat(const std::string& chatID) override {
    ++deleteChatCalls;
    // At this point the layer has already listed the chunks it means to delete, while the records
    // are still there. A save made by the hook therefore comes too late for that listing.
    if (duringRemoval) duringRemoval();
    std::erase_if(state.chats, [&](const Chat& c) { return c.ID == chatID; });
    std::erase_if(state.files, [&](const FileRecord& f) { return f.ChatID == chatID; });
    return {};
  }
  Error RetireChat(const std::string& chatID,
                   const std::function<bool(const std::string&)>&) override {
    // Takes the files away but leaves the chat row, and does not ask the keep function.
    std::erase_if(state.files, [&](const FileRecord& f) { return f.ChatID == chatID; });
    return {};
  }
  Error EraseChatBefore(const std::string& chatID, int64_t cut, Erased& erased) override {
    ++eraseCalls;
    // Events and Rows are fixed numbers that match nothing in the state, so a test can see them
    // carried up unchanged. Files is counted for real; Chunks and Bytes stay 0 here and are for
    // the layer to fill in.
    erased = Erased{.Events = 7, .Rows = 5};
    erased.Files = std::erase_if(state.files, [&](const FileRecord& f) {
      // A file with TS 0 has no date and is never before the cut, and the cut itself is exclusive:
      // with a cut of 100 a file at 20 goes, while files at 100 and at 0 stay.
      return f.ChatID == chatID && f.TS > 0 && f.TS < cut;
    });
    return {};
  }
  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    return std::optional<std::string>("value of " + key);
  }

  Result<std::optional<std::string>> GetBlobChunk(const std::string& id) override {
    // An unreadable row gives an error although it exists, while a row that does not exist gives
    // an empty optional. Adoption has to treat the first as a bad row to pass over.
    if (unreadable.count(id) != 0) return Error::New("fake: unreadable row");
    auto it = state.legacy.find(id);
    if (it == state.legacy.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<std::map<std::string, bool>> HasBlobChunks(const StringList& ids) override {
    // Records each question, even one with an empty list, so an empty hasAsked proves the layer
    // never asked.
    hasAsked.push_back(ids);
    std::map<std::string, bool> out;
    for (const auto& id : ids) out[id] = state.legacy.count(id) != 0;
    return out;
  }
  Error DeleteBlobChunk(const std::string& id) override {
    if (failDeleteLegacy) return failDeleteLegacy;
    state.legacy.erase(id);
    return {};
  }
  Result<StringList> ListBlobChunkHashes(int limit) override {
    listLimits.push_back(limit);
    if (failListLegacy) return failListLegacy;
    StringList out;
    // The map yields ids in ascending order, so rows that cannot move and have low ids head every
    // listing. Moved rows are deleted, which brings the following ids within the limit next time.
    for (const auto& [id, data] : state.legacy) {
      if (static_cast<int>(out.size()) >= limit) break;
      out.push_back(id);
    }
    return out;
  }
};

// The fake without batches or legacy rows.
class PlainFake : public storage::testing::NullStore {
 public:
  Result<std::optional<std::string>> GetConfig(const std::string&) override {
    return std::optional<std::string>("plain");
  }
};

// A chunk's id is the SHA-256 of its bytes in hex, so the same text always gives the same chunk
// and two tests' files can share it simply by using equal text.
std::string ID(const std::string& data) { return crypto::SHA256Hex(data); }

// The default time of 1 makes a file dated, so it falls before any cut of 2 or more; a test that
// wants an undated file passes 0.
FileRecord File(const std::string& id, const std::string& chat, StringList chunks,
                int64_t ts = 1) {
  FileRecord f;
  f.FileID = id;
  f.ChatID = chat;
  f.Chunks = std::move(chunks);
  f.TS = ts;
  return f;
}

class CompositeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (TestRoot() / "vox-store-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own buffer and
    // not a constant.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto c = Composite::OpenNode(&fake_, dir_ + "/blobs");
    ASSERT_TRUE(c.ok()) << c.error().text();
    comp_ = std::move(c).value();
  }
  void TearDown() override {
    // Also runs after a test that closed the layer itself, so a second Close must succeed. The
    // blob store is closed before its directory is removed.
    EXPECT_FALSE(comp_->Close());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Saves a chunk file and answers its id.
  std::string Chunk(const std::string& data) {
    const std::string id = ID(data);
    Error err = comp_->SaveBlobChunk(id, data);
    EXPECT_FALSE(err) << err.text();
    return id;
  }
  bool Held(const std::string& id) { return comp_->blobs()->Has(id); }
  void Save(const FileRecord& f) {
    Error err = comp_->SaveFile(f);
    ASSERT_FALSE(err) << err.text();
  }

  std::string dir_;
  // Declared before comp_ and so destroyed after it: the layer does not own the wrapped store and
  // needs it to live longer.
  FakeStore fake_;
  std::unique_ptr<Composite> comp_;
};

TEST_F(CompositeTest, ChunksComeFromFilesThenFromBelow) {
  const std::string onDisk = Chunk("on disk");
  const std::string legacy = ID("legacy");
  fake_.state.legacy[legacy] = "legacy";
  const std::string nowhere = ID("nowhere");

  auto got = comp_->GetBlobChunk(onDisk);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::optional<std::string>("on disk"));
  EXPECT_TRUE(fake_.state.legacy.count(onDisk) == 0);  // never written below
  got = comp_->GetBlobChunk(legacy);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::optional<std::string>("legacy"));
  got = comp_->GetBlobChunk(nowhere);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->has_value());

  auto has = comp_->HasBlobChunks({});
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(has->empty());
  // An empty question is answered without asking below.
  EXPECT_TRUE(fake_.hasAsked.empty());

  has = comp_->HasBlobChunks({nowhere, onDisk, legacy});
  ASSERT_TRUE(has.ok());
  EXPECT_EQ(*has, (std::map<std::string, bool>{{onDisk, true}, {legacy, true}, {nowhere, false}}));
  // Only the ids without a chunk file are asked below, in the order they were given: of nowhere,
  // onDisk and legacy, onDisk drops out.
  EXPECT_EQ(fake_.hasAsked, (std::vector<StringList>{{nowhere, legacy}}));

  // Everything else passes through.
  EXPECT_EQ(**comp_->GetConfig("k"), "value of k");
  // The layer does not offer legacy rows itself, so the lookup goes on to the wrapped store; for
  // blob space the layer is the answer.
  EXPECT_EQ(storage::Port<storage::LegacyChunks>(comp_.get()),
            static_cast<storage::LegacyChunks*>(&fake_));
  EXPECT_EQ(storage::Port<storage::BlobSpaceStore>(comp_.get()),
            static_cast<storage::BlobSpaceStore*>(comp_.get()));
}

TEST_F(CompositeTest, SaveFileLinksItsChunksToItsChat) {
  const std::string a = Chunk("a"), b = Chunk("b");
  const std::string absent = ID("absent");
  Save(File("f1", "A", {a, absent, b}));
  // A record with an empty chat id is saved, but its use of chunk a is counted for no chat.
  Save(File("f2", "", {a}));
  fake_.AddChat("A");

  auto u = comp_->BlobUsage();
  ASSERT_TRUE(u.ok()) << u.error().text();
  // Chunks a and b are one byte each, so chat A has 2 bytes. The last number of a chat's entry is
  // the part other chats use as well, here 0. The absent chunk adds nothing until it arrives; its
  // 6 bytes then make 8.
  EXPECT_EQ(*u, (storage::BlobUsage{2, 0, 2, {{"A", 2, 0}}}));
  EXPECT_EQ(fake_.state.files.size(), 2u);
  // A chunk fetched from another device after its record came is stored
  // with no chat, and the record is not saved again: it counts for the
  // chat all the same.
  Chunk("absent");
  EXPECT_EQ(comp_->BlobUsage()->Chats, (std::vector<storage::ChatBlobUsage>{{"A", 8, 0}}));
}

// Records saved before chunks were linked as they are listed: the first
// opening links the chunks already held to their records' chats, once.
TEST_F(CompositeTest, LinkingListedChunksOnceCountsReceivedFilesForTheirChats) {
  const std::string a = Chunk("a"), bb = Chunk("bb");
  fake_.AddChat("A");
  fake_.AddChat("B");
  // As an older node left them: records whose chunks link to no chat.
  fake_.state.files.push_back(File("f1", "A", {a, bb}));
  // Written straight into the fake, so SaveFile makes no links. Chunk bb, two bytes, is listed by
  // both files: after linking A has 1 + 2 = 3 bytes, B has 2, and 2 of each are shared.
  fake_.state.files.push_back(File("f2", "B", {bb}));
  EXPECT_TRUE(comp_->BlobUsage()->Chats.empty());

  int64_t records = 0;
  VOX_ASSERT_OK(comp_->LinkListedChunksOnce(records));
  EXPECT_EQ(records, 2);
  EXPECT_EQ(comp_->BlobUsage()->Chats,
            (std::vector<storage::ChatBlobUsage>{{"A", 3, 2}, {"B", 2, 2}}));
  // Done once: a later opening finds nothing to do.
  fake_.state.files.push_back(File("f3", "B", {a}));
  // Had this call linked f3, chat B would have grown from 2 bytes to 3 by chunk a. The unchanged
  // usage and the count of 0 both show that nothing ran.
  VOX_ASSERT_OK(comp_->LinkListedChunksOnce(records));
  EXPECT_EQ(records, 0);
  EXPECT_EQ(comp_->BlobUsage()->Chats,
            (std::vector<storage::ChatBlobUsage>{{"A", 3, 2}, {"B", 2, 2}}));

  // A deleted chat counts for nothing, also through chunks another chat
  // keeps.
  VOX_ASSERT_OK(comp_->DeleteChat("A"));
  // Chunk bb now belongs to B alone, so its shared part falls from 2 to 0.
  EXPECT_EQ(comp_->BlobUsage()->Chats, (std::vector<storage::ChatBlobUsage>{{"B", 2, 0}}));
}

TEST_F(CompositeTest, RemovalsDropOnlyChunksNobodyElseUses) {
  const std::string shared = Chunk("shared"), onlyA = Chunk("only A"), onlyB = Chunk("only B");
  fake_.AddChat("A");
  fake_.AddChat("B");
  // The shared chunk is listed twice in one record, which must neither disturb the removal nor
  // count as a second user.
  Save(File("fa", "A", {shared, onlyA, shared}));
  Save(File("fb", "B", {onlyB, shared}));

  ASSERT_FALSE(comp_->DeleteChat("A"));
  EXPECT_FALSE(Held(onlyA));
  EXPECT_TRUE(Held(shared));
  EXPECT_TRUE(Held(onlyB));
  // The keep function answers true for everything, and the chat's chunks go all the same: they are
  // freed with its files.
  ASSERT_FALSE(comp_->RetireChat("B", [](const std::string&) { return true; }));
  EXPECT_FALSE(Held(shared));
  EXPECT_FALSE(Held(onlyB));
}

TEST_F(CompositeTest, MarkFileDeletedKeepsChunksOfLiveFiles) {
  const std::string c = Chunk("c"), d = Chunk("d");
  fake_.AddChat("A");
  fake_.AddChat("B");
  Save(File("f1", "A", {c, d}));
  Save(File("f2", "B", {c}));  // live: keeps c
  Save(File("f3", "B", {d}));
  // Chunk d outlives this step because f1 still lists it. Once f1 is withdrawn too, only withdrawn
  // files list d and it goes, while c stays for the live f2.
  ASSERT_FALSE(comp_->MarkFileDeleted("f3", 5));  // withdrawn: no longer keeps d

  ASSERT_FALSE(comp_->MarkFileDeleted("f1", 6));
  EXPECT_TRUE(fake_.GetFile("f1").value()->Deleted);
  EXPECT_TRUE(Held(c));
  EXPECT_FALSE(Held(d));
  EXPECT_FALSE(comp_->MarkFileDeleted("no such file", 7));
}

TEST_F(CompositeTest, EraseChatBefore) {
  const std::string old1 = Chunk("old one"), old2 = Chunk("old two!"), keptByNew = Chunk("k");
  const std::string atCut = Chunk("at cut"), undated = Chunk("undated");
  fake_.AddChat("A");
  Save(File("f1", "A", {old1, keptByNew}, 10));
  Save(File("f2", "A", {old2, ID("never stored")}, 20));
  Save(File("f3", "A", {keptByNew, atCut}, 100));
  Save(File("f4", "A", {undated}, 0));

  Erased erased{.Events = 99};
  ASSERT_FALSE(comp_->EraseChatBefore("A", 0, erased));
  // The value set beforehand shows that the result is reset even when there is nothing to erase.
  EXPECT_EQ(erased, Erased{});
  ASSERT_FALSE(comp_->EraseChatBefore("", 100, erased));
  EXPECT_EQ(fake_.eraseCalls, 0);

  ASSERT_FALSE(comp_->EraseChatBefore("A", 100, erased));
  // Files f1 and f2 are before the cut. The three chunks are old1, old2 and the one never stored,
  // which counts as a chunk but adds no bytes, so Bytes is 7 + 8 = 15. Chunk k is listed by f1
  // too, but f3 keeps it.
  EXPECT_EQ(erased, (Erased{.Events = 7, .Rows = 5, .Files = 2, .Chunks = 3, .Bytes = 7 + 8}));
  EXPECT_FALSE(Held(old1));
  EXPECT_FALSE(Held(old2));
  EXPECT_TRUE(Held(keptByNew));
  EXPECT_TRUE(Held(atCut));
  EXPECT_TRUE(Held(undated));
}

TEST_F(CompositeTest, DropBlobChunksCountsWhatWentAndSpaceQueries) {
  const std::string a = Chunk("12345"), b = Chunk("123");
  auto sizes = comp_->BlobSizes({a, b, ID("x")});
  ASSERT_TRUE(sizes.ok());
  EXPECT_EQ(*sizes, (std::map<std::string, int64_t>{{a, 5}, {b, 3}}));
  auto at = comp_->BlobStoredAt({a});
  ASSERT_TRUE(at.ok());
  // Storage times are whole seconds, so the millisecond part is 0.
  EXPECT_EQ(storage::UnixMilli(at->at(a)) % 1000, 0);
  EXPECT_GT(*comp_->BlobFreeBytes(), 0);

  auto freed = comp_->DropBlobChunks({a, ID("unknown"), b});
  ASSERT_TRUE(freed.ok()) << freed.error().text();
  // 5 + 3 bytes; an id without a chunk file adds nothing and is no error.
  EXPECT_EQ(*freed, 8);
  EXPECT_FALSE(Held(a));
  EXPECT_FALSE(Held(b));
}

// Each failure of a removal's listings stops it before any chunk file goes,
// and before the wrapped store removes anything but a file's withdrawal mark.
TEST_F(CompositeTest, RemovalListingFailuresKeepEverything) {
  const std::string c = Chunk("listed"), d = Chunk("other");
  fake_.AddChat("A");
  fake_.AddChat("B");
  Save(File("fa", "A", {c}, 10));
  Save(File("fb", "B", {d}, 10));
  const Error kFail = Error::New("fake: listing");

  struct Case {
    std::string name;
    std::function<void()> arm;
    std::function<Error()> run;
    std::string want;
  };
  const Case cases[] = {
      {"own files of a deleted chat", [&] { fake_.failListFiles["A"] = kFail; },
       [&] { return comp_->DeleteChat("A"); }, "store: файлы чата: fake: listing"},
      {"chats of a retired chat", [&] { fake_.failListChats = kFail; },
       [&] { return comp_->RetireChat("A", nullptr); }, "store: список чатов: fake: listing"},
      {"other chat's files of a deleted chat", [&] { fake_.failListFiles["B"] = kFail; },
       [&] { return comp_->DeleteChat("A"); }, "store: файлы чата B: fake: listing"},
      {"chats of a withdrawn file", [&] { fake_.failListChats = kFail; },
       [&] { return comp_->MarkFileDeleted("fa", 5); }, "store: список чатов: fake: listing"},
      {"other chat's files of a withdrawn file", [&] { fake_.failListFiles["B"] = kFail; },
       [&] { return comp_->MarkFileDeleted("fa", 5); }, "store: файлы чата B: fake: listing"},
      {"chats of an erasure", [&] { fake_.failListChats = kFail; },
       [&] {
         Erased e;
         return comp_->EraseChatBefore("A", 100, e);
       },
       "store: список чатов: fake: listing"},
      {"other chat's files of an erasure", [&] { fake_.failListFiles["B"] = kFail; },
       [&] {
         Erased e;
         return comp_->EraseChatBefore("A", 100, e);
       },
       "store: файлы чата B: fake: listing"},
  };
  for (const Case& tc : cases) {
    // Both failures are cleared before the next one is armed. Otherwise the failure left by an
    // earlier case could stop the run at an earlier step and give the wrong text.
    fake_.failListChats = {};
    fake_.failListFiles.clear();
    tc.arm();
    Error err = tc.run();
    EXPECT_EQ(err.text(), tc.want) << tc.name;
    // The text gains the name of the step in front, yet the original error can still be recognised
    // inside it.
    EXPECT_TRUE(Is(err, kFail)) << tc.name;
    EXPECT_TRUE(Held(c) && Held(d)) << tc.name;
  }
  EXPECT_EQ(fake_.deleteChatCalls, 0);
  EXPECT_EQ(fake_.eraseCalls, 0);
  // The fake has no counter for RetireChat, so the two remaining records are what shows that it
  // was never reached.
  EXPECT_EQ(fake_.state.files.size(), 2u);
}

// With the blob index closed, every step that needs it names itself.
TEST_F(CompositeTest, BlobIndexFailuresNameTheirStep) {
  const std::string c = Chunk("closed"), other = Chunk("other");
  fake_.AddChat("A");
  Save(File("fa", "A", {c}, 10));
  ASSERT_FALSE(comp_->Close());
  const std::string closed = "blobstore: индекс закрыт";

  Error err = comp_->SaveFile(File("fb", "B", {other}));
  EXPECT_EQ(err.text(), "store: связь куска с чатом: blobstore: связь куска с чатом: " + closed);
  EXPECT_TRUE(fake_.GetFile("fb").value().has_value());  // the record itself was saved

  Erased erased;
  // The sizes are read before the wrapped store erases anything, because they could not be
  // measured once the chunks were gone. A failure there leaves the database as it was.
  err = comp_->EraseChatBefore("A", 100, erased);
  EXPECT_EQ(err.text(), "store: размеры стираемых кусков: blobstore: размеры кусков: " + closed);
  EXPECT_EQ(fake_.eraseCalls, 0);

  // The database change stays; the chunk file that no file uses stays too.
  err = comp_->DeleteChat("A");
  EXPECT_EQ(err.text(), "store: удаление куска: blobstore: размер куска: " + closed);
  EXPECT_EQ(fake_.deleteChatCalls, 1);
  EXPECT_TRUE(Held(c));

  auto freed = comp_->DropBlobChunks({c});
  ASSERT_FALSE(freed.ok());
  EXPECT_EQ(freed.error().text(), "blobstore: размеры кусков: " + closed);
}

TEST_F(CompositeTest, LegacyListingAndDeletionFailuresStopAdoption) {
  const std::string a = ID("row a");
  fake_.state.legacy[a] = "row a";
  fake_.failListLegacy = Error::New("fake: list");
  log::CaptureSink logs;
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int64_t moved = -1;
  Error err = comp_->AdoptLegacyChunks(0, moved);
  EXPECT_EQ(err.text(), "store: список кусков в базе: fake: list");
  EXPECT_EQ(moved, 0);

  fake_.failListLegacy = {};
  fake_.failDeleteLegacy = Error::New("fake: delete");
  err = comp_->AdoptLegacyChunks(0, moved);
  EXPECT_EQ(err.text(), "store: удаление куска " + a + " из базы: fake: delete");
  EXPECT_EQ(moved, 0);
  EXPECT_TRUE(Held(a));  // the file first, then the row: both stay
  EXPECT_EQ(fake_.state.legacy.count(a), 1u);
  // Failures that stop the adoption are returned and not logged; logging is for single bad rows
  // that it passes over.
  EXPECT_TRUE(logs.Records().empty());

  // The next run only deletes the row.
  fake_.failDeleteLegacy = {};
  ASSERT_FALSE(comp_->AdoptLegacyChunks(0, moved));
  EXPECT_EQ(moved, 1);
  EXPECT_TRUE(fake_.state.legacy.empty());
}

TEST(CompositeNoBlobsTest, BlobQueriesFailAndBatchRunsDirectly) {
  PlainFake plain;
  auto comp = Composite::New(&plain, nullptr);
  EXPECT_TRUE(comp->BlobUsage().error().SameAs(kErrNoBlobStore));
  // The list is empty, yet the call fails: the missing blob store is reported before the ids are
  // looked at.
  EXPECT_TRUE(comp->BlobSizes({}).error().SameAs(kErrNoBlobStore));
  EXPECT_TRUE(comp->BlobStoredAt({}).error().SameAs(kErrNoBlobStore));
  EXPECT_TRUE(comp->BlobFreeBytes().error().SameAs(kErrNoBlobStore));
  EXPECT_TRUE(comp->DropBlobChunks({}).error().SameAs(kErrNoBlobStore));
  EXPECT_EQ(kErrNoBlobStore.text(), "store: хранилища кусков нет");

  storage::Store* seen = nullptr;
  ASSERT_FALSE(comp->RunBatch([&](storage::Store& s) {
    seen = &s;
    return Error();
  }));
  // The plain fake has no batches, so the function gets the layer itself and not a second one
  // bound to a batch.
  EXPECT_EQ(seen, comp.get());
  int64_t moved = -1;
  ASSERT_FALSE(comp->AdoptLegacyChunks(0, moved));
  EXPECT_EQ(moved, 0);
}

TEST(CompositeOpenTest, BlobStoreThatDoesNotOpen) {
  PlainFake plain;
  // Nobody, root included, can create directories under /proc, so the opening fails on any Linux
  // machine. Only the start of the text is compared, since the system's own message follows it.
  auto c = Composite::OpenNode(&plain, "/proc/no-such-place/blobs");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text().rfind("store: хранилище кусков: blobstore: каталог: ", 0), 0u)
      << c.error().text();
}

TEST_F(CompositeTest, BatchDeletesChunksOnlyAfterCommit) {
  const std::string c = Chunk("in batch");
  fake_.AddChat("A");
  Save(File("f1", "A", {c}));

  const Error kFail = Error::New("fail");
  Error err = comp_->RunBatch([&](storage::Store& tx) -> Error {
    // The function gets a layer of its own, bound to the batch; deletions asked for through it are
    // held back there.
    EXPECT_NE(&tx, comp_.get());
    VOX_RETURN_IF_ERROR(tx.DeleteChat("A"));
    EXPECT_TRUE(Held(c));  // not before the commit
    return kFail;
  });
  EXPECT_TRUE(err.SameAs(kFail));
  EXPECT_TRUE(Held(c));  // the record came back, and so did its chunk
  EXPECT_EQ(fake_.state.files.size(), 1u);

  ASSERT_FALSE(comp_->RunBatch([&](storage::Store& tx) -> Error {
    storage::Erased erased;
    VOX_RETURN_IF_ERROR(tx.EraseChatBefore("A", 1000, erased));
    // The count is given at once, inside the batch, although the chunk file is still there and
    // goes only after the commit.
    EXPECT_EQ(erased.Chunks, 1);
    EXPECT_TRUE(Held(c));
    return Error();
  }));
  EXPECT_FALSE(Held(c));
}

TEST_F(CompositeTest, BatchDoesNotDeleteChunkItsOwnLaterSaveUses) {
  const std::string c = Chunk("reused");
  fake_.AddChat("A");
  fake_.AddChat("B");
  Save(File("f1", "A", {c}));
  ASSERT_FALSE(comp_->RunBatch([&](storage::Store& tx) -> Error {
    VOX_RETURN_IF_ERROR(tx.DeleteChat("A"));
    // DeleteChat has put c on the list for the commit, and this save pins it until the batch ends.
    // Without the pin the commit would delete a chunk that f2 had just come to need.
    return tx.SaveFile(File("f2", "B", {c}));
  }));
  EXPECT_TRUE(Held(c));
}

TEST_F(CompositeTest, DropBlobChunksSparesChunkOfSaveUnderWay) {
  const std::string c = Chunk("in use"), d = Chunk("spare");
  fake_.AddChat("A");
  // Inside the batch the saved record is not yet visible to others: the
  // chunk is pinned until the commit, and reclaiming space must leave it.
  ASSERT_FALSE(comp_->RunBatch([&](storage::Store& tx) -> Error {
    VOX_RETURN_IF_ERROR(tx.SaveFile(File("f1", "A", {c})));
    // Called on the outer layer while the batch is open, so the pin has to be shared between the
    // two layers. Only "spare" goes, hence 5 bytes and not 11.
    auto freed = comp_->DropBlobChunks({c, d});
    VOX_EXPECT_OK(freed);
    EXPECT_EQ(freed.value_or(-1), 5);
    return Error();
  }));
  EXPECT_TRUE(Held(c));
  EXPECT_FALSE(Held(d));
}

TEST_F(CompositeTest, RemovalSparesChunkOfConcurrentSave) {
  const std::string c = Chunk("contested"), d = Chunk("free");
  fake_.AddChat("A");
  fake_.AddChat("B");
  Save(File("f1", "A", {c, d}));
  // After the removal listed c as unused, a save in chat B starts using it.
  fake_.duringRemoval = [&] {
    fake_.duringRemoval = nullptr;
    // The save runs to its end while the removal waits inside the wrapped store. If the removal
    // held a lock that SaveFile needs across that call, this join would never return.
    std::thread([&] { Save(File("f2", "B", {c})); }).join();
  };
  ASSERT_FALSE(comp_->DeleteChat("A"));
  EXPECT_TRUE(Held(c));
  EXPECT_FALSE(Held(d));
  // Once the save is in every listing, the chunk goes with its last user.
  ASSERT_FALSE(comp_->DeleteChat("B"));
  EXPECT_FALSE(Held(c));
}

TEST(ChunkGuardTest, PinWaitsForDeletionAndBlocksLaterOnes) {
  ChunkGuard g;
  const uint64_t start = g.BeginRemoval();
  ASSERT_TRUE(g.BeginDelete("c", start));
  std::atomic<bool> pinned{false};
  std::thread saver([&] {
    g.Pin({"c"});
    pinned = true;
  });
  // Gives the other thread time to reach Pin, which must wait while the deletion of c is under
  // way. A slow machine cannot make the check fail, because a thread that has not started leaves
  // pinned false as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pinned.load());
  g.EndDelete("c");
  saver.join();
  EXPECT_TRUE(pinned.load());
  EXPECT_FALSE(g.BeginDelete("c", start));  // pinned
  g.Unpin({"c"});
  // The removal made its list before the pin came and went, so that list may be out of date for c.
  // Only a removal begun after the release, such as later, may delete it.
  EXPECT_FALSE(g.BeginDelete("c", start));  // released after the removal began
  const uint64_t later = g.BeginRemoval();
  EXPECT_TRUE(g.BeginDelete("c", later));
  g.EndDelete("c");
  g.EndRemoval(start);
  g.EndRemoval(later);
}

TEST_F(CompositeTest, AdoptsLegacyRowsInBatches) {
  for (int i = 0; i < 600; ++i) {
    const std::string data = "row " + std::to_string(i);
    fake_.state.legacy[ID(data)] = data;
  }
  log::CaptureSink logs;
  int64_t moved = 0;
  ASSERT_FALSE(comp_->AdoptLegacyChunks(0, moved));
  EXPECT_EQ(moved, 600);
  // Asking for 0 uses the default batch of 256. The 600 rows come as 256, 256 and 88, and a fourth
  // listing finds nothing and ends the run.
  EXPECT_EQ(fake_.listLimits, (std::vector<int>{256, 256, 256, 256}));
  EXPECT_TRUE(fake_.state.legacy.empty());
  EXPECT_EQ(**comp_->GetBlobChunk(ID("row 599")), "row 599");
  EXPECT_EQ(logs.Records(), (std::vector<std::string>{"INFO куски переехали из базы на диск кусков=600"}));

  log::CaptureSink quiet;
  ASSERT_FALSE(comp_->AdoptLegacyChunks(0, moved));
  EXPECT_EQ(moved, 0);
  EXPECT_TRUE(quiet.Records().empty());
}

TEST_F(CompositeTest, BadLegacyRowsAreLoggedAndPassedOver) {
  // Three rows that cannot move, listed first, and a batch of one.
  const std::string wrong = std::string(63, '0') + "1";
  fake_.state.legacy[wrong] = "bytes of another id";
  const std::string unreadable = std::string(63, '0') + "2";
  fake_.state.legacy[unreadable] = "x";
  fake_.unreadable.insert(unreadable);
  const std::string alsoWrong = std::string(63, '0') + "3";
  fake_.state.legacy[alsoWrong] = "nope";
  const std::string good1 = ID("good one"), good2 = ID("good two");
  fake_.state.legacy[good1] = "good one";
  fake_.state.legacy[good2] = "good two";
  // Held already: only the row goes.
  const std::string held = Chunk("held");
  fake_.state.legacy[held] = "held";

  log::CaptureSink logs;
  int64_t moved = 0;
  // With a batch of one, each plain listing would show the same bad row again. The run has to get
  // past all three to reach the good rows, and must still come to an end.
  Error err = comp_->AdoptLegacyChunks(1, moved);
  ASSERT_FALSE(err) << err.text();
  // Two rows are written to files and the third is already held, which counts as moved although
  // only its row goes. The four log lines are a warning for each bad row and the closing summary.
  EXPECT_EQ(moved, 3);
  EXPECT_EQ(fake_.state.legacy.size(), 3u);
  EXPECT_TRUE(fake_.state.legacy.count(wrong) && fake_.state.legacy.count(unreadable) &&
              fake_.state.legacy.count(alsoWrong));
  EXPECT_TRUE(Held(good1) && Held(good2));
  auto lines = logs.Records();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("WARN кусок не переехал из базы кусок=" + wrong, 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("store: чтение куска " + unreadable + ": fake: unreadable row"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[3], "INFO куски переехали из базы на диск кусков=3");
}

// The real SQL store below: legacy rows move to files, and a batch's file
// records and chunk links hold together.
TEST(CompositeOverSQLTest, AdoptionAndBatches) {
  sqlitestore::testing::TempStore sql;
  const std::string a = ID("legacy a"), b = ID("legacy b");
  // Saved directly into the SQL store, below the layer, so the bytes land in its table and not in
  // a chunk file.
  ASSERT_FALSE(sql->SaveBlobChunk(a, "legacy a"));
  ASSERT_FALSE(sql->SaveBlobChunk(b, "legacy b"));
  auto c = Composite::OpenNode(&sql.store(), sql.dir().File("blobs"));
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto& comp = **c;

  EXPECT_EQ(**comp.GetBlobChunk(a), "legacy a");  // from its row
  int64_t moved = 0;
  ASSERT_FALSE(comp.AdoptLegacyChunks(0, moved));
  EXPECT_EQ(moved, 2);
  EXPECT_TRUE(sql->ListBlobChunkHashes(10)->empty());
  EXPECT_TRUE(comp.blobs()->Has(a));
  EXPECT_EQ(**comp.GetBlobChunk(b), "legacy b");

  const Error kFail = Error::New("fail");
  EXPECT_TRUE(comp.RunBatch([&](storage::Store& tx) -> Error {
                    VOX_RETURN_IF_ERROR(tx.SaveFile(File("f1", "A", {a})));
                    return kFail;
                  }).SameAs(kFail));
  // The rollback took the record away, and the same file can then be saved by the next batch.
  EXPECT_FALSE(sql->GetFile("f1").value().has_value());
  ASSERT_FALSE(comp.RunBatch([&](storage::Store& tx) { return tx.SaveFile(File("f1", "A", {a, b})); }));
  EXPECT_TRUE(sql->GetFile("f1").value().has_value());
  // Two chunks of 8 bytes each. Chat A was never given a chat row and is counted nevertheless.
  EXPECT_EQ(comp.BlobUsage()->Chats, (std::vector<storage::ChatBlobUsage>{{"A", 16, 0}}));
  EXPECT_FALSE(comp.Close());
}

// Files of a chat without a chat row still keep their chunks: every
// removal's scan reads every file row below.
TEST(CompositeOverSQLTest, ChunksOfChatsWithoutChatRowStay) {
  struct Case {
    const char* name;
    std::function<Error(Composite&)> remove;
  };
  const std::vector<Case> cases = {
      {"DeleteChat", [](Composite& c) { return c.DeleteChat("A"); }},
      {"RetireChat",
       [](Composite& c) { return c.RetireChat("A", [](const std::string&) { return false; }); }},
      {"MarkFileDeleted", [](Composite& c) { return c.MarkFileDeleted("fa", 5); }},
      {"EraseChatBefore",
       [](Composite& c) {
         Erased erased;
         return c.EraseChatBefore("A", 100, erased);
       }},
  };
  // Each case opens a new store, since every removal changes the records the next one would start
  // from.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sqlitestore::testing::TempStore sql;
    auto opened = Composite::OpenNode(&sql.store(), sql.dir().File("blobs"));
    VOX_ASSERT_OK(opened);
    Composite& comp = **opened;
    const std::string shared = ID("shared"), own = ID("own");
    VOX_ASSERT_OK(comp.SaveBlobChunk(shared, "shared"));
    VOX_ASSERT_OK(comp.SaveBlobChunk(own, "own"));
    Chat a;
    a.ID = "A";
    VOX_ASSERT_OK(comp.UpsertChat(a));
    VOX_ASSERT_OK(comp.SaveFile(File("fa", "A", {shared, own}, 10)));
    // Chat B has files but no chat row (its row went, or never came).
    VOX_ASSERT_OK(comp.SaveFile(File("fb", "B", {shared}, 10)));

    VOX_ASSERT_OK(tc.remove(comp));
    // Listing only the chats that have a row would miss B, and its chunk would be deleted. The own
    // chunk shows that the removal did take place.
    EXPECT_TRUE(comp.blobs()->Has(shared));
    EXPECT_FALSE(comp.blobs()->Has(own));
    VOX_EXPECT_OK(comp.Close());
  }
}

}  // namespace
}  // namespace vox::store
