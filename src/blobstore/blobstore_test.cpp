#include "base/test_ok.h"
#include "blobstore/blobstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <thread>

#include "crypto/crypto.h"
#include "sqlitestore/sqlite.h"

namespace vox::blobstore {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;

// Chunk writes sync every file: a memory-backed directory keeps the tests
// fast where one is at hand.
fs::path TestRoot() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (TestRoot() / "vox-blobstore-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Files under dir whose name begins with ".tmp-".
int TempFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".tmp-", 0) == 0) ++n;
  }
  return n;
}

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir_.path() + "/blobs");
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = *s;
  }
  void TearDown() override {
    if (store_) {
      EXPECT_FALSE(store_->Close());
    }
  }

  // Stores data linked to chat and answers its id.
  std::string Put(const std::string& data, const std::string& chat = "") {
    const std::string id = crypto::SHA256Hex(data);
    Error err = store_->Put(id, data, chat);
    EXPECT_FALSE(err) << err.text();
    return id;
  }

  // One integer read from the index through a connection of the test's own.
  int64_t IndexInt(const std::string& sql, const sqlitestore::Args& args = {}) {
    auto c = sqlitestore::Conn::Open(store_->dir() + "/index.db", false);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return -1;
    auto r = (*c)->QueryRow(sql, args);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok() || !r->found()) return -1;
    return r->Int(0);
  }

  TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST(ChunkPathTest, Layout) {
  const std::string id(64, 'a');
  const std::string hex = "ab12" + std::string(60, '0');
  struct Case {
    std::string name, want;
  } cases[] = {
      {hex, "D/ab/12/" + hex},
      {id, "D/aa/aa/" + id},
      {"a.b", "D/__/a_b"},
      {"ab", "D/__/ab"},
      {"../x/y", "D/__/_x/___x_y"},
      {"a\\b.c/d", "D/a_/b_/a_b_c_d"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChunkPath("D", c.name), c.want) << c.name;

  EXPECT_TRUE(ValidChunkID(hex));
  for (const std::string& bad : {std::string("a.b"), std::string(63, 'a'), std::string(65, 'a'),
                                "AB12" + std::string(60, '0'), "../" + std::string(61, 'a'),
                                std::string(63, 'a') + "g"}) {
    EXPECT_FALSE(ValidChunkID(bad)) << bad;
  }
}

// The index is read by other versions of the node: its schema is fixed.
// A batch rests on one directory sync only where the filesystem holding the
// store commits in order and its journal is shown running; everywhere else
// the whole filesystem is synced.
TEST(BatchCommitTest, FromTheMountHoldingTheDirectory) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "30 22 8:2 / /srv/xfs rw,relatime shared:2 - xfs /dev/sda2 rw,attr2\n"
      "31 22 8:3 / /srv/wb rw - ext4 /dev/sda3 rw,data=writeback\n"
      "32 22 8:4 / /srv/old rw - ext2 /dev/sda4 rw\n"
      "33 22 0:5 / /srv/xfs/mem rw - tmpfs tmpfs rw\n"
      "34 22 8:5 / /srv/my\\040disk rw master:3 - ext4 /dev/sda5 rw,data=ordered\n"
      "35 22 8:6 / /srv/j rw - ext3 /dev/sda6 rw\n"
      "36 22 8:7 / /srv/nojournal rw - ext4 /dev/sda7 rw,errors=remount-ro\n"
      "not a mount line\n";
  // Every ext device but the one made without a journal runs one.
  const JournalProbe journaled = [](std::string_view dev) { return dev != "8:7"; };
  struct Case {
    std::string dir;
    BatchCommit want;
  } cases[] = {
      {"/home/anna/.vox/blobs", BatchCommit::kOrderedJournal},
      {"/srv/xfs/vox", BatchCommit::kSyncFilesystem},
      {"/srv/xfsother/vox", BatchCommit::kOrderedJournal},  // not under /srv/xfs
      {"/srv/wb/vox", BatchCommit::kSyncFilesystem},
      {"/srv/old/vox", BatchCommit::kSyncFilesystem},
      {"/srv/xfs/mem/vox", BatchCommit::kSyncFilesystem},
      {"/srv/my disk/vox", BatchCommit::kOrderedJournal},
      {"/srv/j", BatchCommit::kOrderedJournal},
      // Mounted like the first row, but no journal runs on it.
      {"/srv/nojournal/vox", BatchCommit::kSyncFilesystem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(BatchCommitOf(c.dir, table, journaled), c.want);
  }
  // A mount table that cannot be read names nothing: the sure road.
  EXPECT_EQ(BatchCommitOf("/home/anna", "", journaled), BatchCommit::kSyncFilesystem);
  // Nothing proves a journal: no device takes the ordered road.
  for (const char* dir : {"/home/anna", "/srv/j", "/srv/my disk/vox"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(BatchCommitOf(dir, table, nullptr), BatchCommit::kSyncFilesystem);
    EXPECT_EQ(BatchCommitOf(dir, table, [](std::string_view) { return false; }),
              BatchCommit::kSyncFilesystem);
  }
  // A device the kernel does not know has no journal to show.
  EXPECT_FALSE(JournalRunsOn("4095:1048575"));
  EXPECT_FALSE(JournalRunsOn("../../x"));
}

// Both roads store a batch that makes new directories.
TEST(BatchCommitTest, BothRoadsStoreABatch) {
  TempDir dir;
  auto opened = Store::Open(dir.path());
  VOX_ASSERT_OK(opened);
  std::shared_ptr<Store> store = *opened;
  int n = 0;
  for (BatchCommit c : {BatchCommit::kOrderedJournal, BatchCommit::kSyncFilesystem}) {
    store->TEST_SetCommit(c);
    std::vector<storage::BlobChunk> batch;
    for (int i = 0; i < 8; ++i) {
      storage::BlobChunk b;
      b.Data = "chunk " + std::to_string(n++);
      b.ID = crypto::SHA256Hex(b.Data);
      batch.push_back(std::move(b));
    }
    size_t stored = 0;
    VOX_ASSERT_OK(store->PutAll(batch, "chat-1", stored));
    EXPECT_EQ(stored, batch.size());
    for (const auto& b : batch) EXPECT_EQ(store->Get(b.ID).value(), b.Data);
  }
}

// The index is read by other versions of the node: its schema is fixed.
TEST_F(BlobStoreTest, IndexSchema) {
  {  // the test's own connection, closed before the store writes again
    auto c = sqlitestore::Conn::Open(store_->dir() + "/index.db", false);
    ASSERT_TRUE(c.ok());
    auto columns = [&](const std::string& table) {
      std::vector<std::string> out;
      auto rows = (*c)->Query(
          "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?) ORDER BY cid", {table});
      EXPECT_TRUE(rows.ok());
      while (rows.ok() && rows->Next().value_or(false)) {
        out.push_back(rows->Text(0) + " " + rows->Text(1) + " " + std::to_string(rows->Int(2)) +
                      " " + std::to_string(rows->Int(3)));
      }
      return out;
    };
    EXPECT_EQ(columns("blobs"), (std::vector<std::string>{"hash TEXT 0 1", "size INTEGER 1 0",
                                                          "created_at INTEGER 1 0"}));
    EXPECT_EQ(columns("blob_chats"),
              (std::vector<std::string>{"hash TEXT 1 1", "chat_id TEXT 1 2"}));
    EXPECT_EQ(columns("chat_classes"),
              (std::vector<std::string>{"chat_id TEXT 0 1", "class INTEGER 1 0"}));
    auto idx = (*c)->QueryRow(
        "SELECT tbl_name, (SELECT group_concat(name) FROM pragma_index_info(?)) FROM sqlite_master "
        "WHERE type = 'index' AND name = ?",
        {"idx_blob_chats_chat", "idx_blob_chats_chat"});
    ASSERT_TRUE(idx.ok() && idx->found());
    EXPECT_EQ(idx->Text(0), "blob_chats");
    EXPECT_EQ(idx->Text(1), "chat_id");
  }

  // Opening again over an existing index keeps its rows.
  const std::string id = Put("kept", "A");
  VOX_ASSERT_OK(store_->Close());
  auto again = Store::Open(store_->dir());
  ASSERT_TRUE(again.ok()) << again.error().text();
  store_ = *again;
  EXPECT_TRUE(store_->Get(id).ok());
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blob_chats WHERE hash = ?", {id}), 1);
}

TEST_F(BlobStoreTest, PutWritesAtomicallyWithPrivateModes) {
  const std::string id = Put("chunk bytes", "A");
  const std::string path = store_->PathOf(id);
  EXPECT_EQ(path, store_->dir() + "/blobs/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(store_->dir() + "/blobs"), 0700u);
  EXPECT_EQ(ModeOf(fs::path(path).parent_path().string()), 0700u);
  EXPECT_EQ(ModeOf(fs::path(path).parent_path().parent_path().string()), 0700u);
  EXPECT_EQ(ModeOf(store_->dir() + "/index.db"), 0600u);
  EXPECT_EQ(TempFiles(store_->dir()), 0);

  auto got = store_->Get(id);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "chunk bytes");
  EXPECT_TRUE(store_->Has(id));
  EXPECT_EQ(IndexInt("SELECT size FROM blobs WHERE hash = ?", {id}), 11);
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blob_chats WHERE hash = ? AND chat_id = 'A'", {id}), 1);
  EXPECT_EQ(store_->UsedBytes(), 11);
}

TEST_F(BlobStoreTest, PutRefusesBytesOfAnotherID) {
  const std::string id = crypto::SHA256Hex("other");
  Error err = store_->Put(id, "data", "A");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "blobstore: хеш не сходится: заявлен " + id + ", получен " +
                            crypto::SHA256Hex("data"));
  EXPECT_TRUE(Is(err, kErrHashMismatch));
  EXPECT_FALSE(store_->Has(id));
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blobs"), 0);
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blob_chats"), 0);

  // A name that is no chunk id never reaches the file system; a link only
  // names it in the index.
  EXPECT_TRUE(store_->Put("../../x", "data", ""));
  EXPECT_FALSE(store_->Link("../../x", "A"));
  EXPECT_FALSE(store_->Has("../../x"));
  EXPECT_FALSE(fs::exists(store_->dir() + "/../x"));
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blob_chats WHERE hash = '../../x'"), 1);
}

TEST_F(BlobStoreTest, PutOfHeldChunkOnlyLinks) {
  const std::string id = Put("same", "A");
  const int64_t at = IndexInt("SELECT created_at FROM blobs WHERE hash = ?", {id});
  EXPECT_FALSE(store_->Put(id, "same", "B"));
  EXPECT_FALSE(store_->Put(id, "same", ""));
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blobs"), 1);
  EXPECT_EQ(IndexInt("SELECT created_at FROM blobs WHERE hash = ?", {id}), at);
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blob_chats WHERE hash = ?", {id}), 2);
  EXPECT_EQ(store_->UsedBytes(), 4);

  const std::string solo = Put("no chat");
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blob_chats WHERE hash = ?", {solo}), 0);
  // Links need no chunk and repeat harmlessly; an empty chat links nothing.
  const std::string absent = crypto::SHA256Hex("absent");
  EXPECT_FALSE(store_->Link(absent, "C"));
  EXPECT_FALSE(store_->Link(absent, "C"));
  EXPECT_FALSE(store_->Link(absent, ""));
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blob_chats WHERE hash = ?", {absent}), 1);
}

TEST_F(BlobStoreTest, MissingChunks) {
  const std::string id = crypto::SHA256Hex("never");
  auto got = store_->Get(id);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().SameAs(kErrMissing));
  EXPECT_EQ(got.error().text(), "blobstore: куска нет");
  EXPECT_FALSE(store_->Has(id));
  EXPECT_TRUE(store_->Delete(id).SameAs(kErrMissing));
  EXPECT_TRUE(store_->Get("a.b").error().SameAs(kErrMissing));
  EXPECT_TRUE(store_->Delete("../index.db").SameAs(kErrMissing));
  EXPECT_TRUE(fs::exists(store_->dir() + "/index.db"));
}

TEST_F(BlobStoreTest, FileWithoutRowIsIndexedByTheNextPutOrRemovedByDelete) {
  // What a crash between the rename and the insert leaves behind.
  const std::string data = "orphan";
  const std::string id = crypto::SHA256Hex(data);
  const std::string path = store_->PathOf(id);
  auto plant = [&] {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << data;
  };

  plant();
  EXPECT_TRUE(store_->Has(id));
  EXPECT_EQ(store_->Usage()->TotalBytes, 0);
  EXPECT_FALSE(store_->Put(id, data, "A"));
  EXPECT_EQ(IndexInt("SELECT size FROM blobs WHERE hash = ?", {id}), 6);
  EXPECT_EQ(store_->UsedBytes(), 6);
  EXPECT_EQ(store_->Usage()->TotalBytes, 6);
  EXPECT_FALSE(store_->Delete(id));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store_->UsedBytes(), 0);

  // Without a row it is still removed, or it would be counted as held for
  // good.
  plant();
  EXPECT_TRUE(store_->Delete(id).SameAs(kErrMissing));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(store_->Has(id));
  EXPECT_EQ(store_->UsedBytes(), 0);
}

// A chunk whose file is in place but whose row has not committed yet is not
// held: a presence answer must not count what the store could still take
// back.
TEST_F(BlobStoreTest, APlacedChunkIsHeldOnlyOnceItsRowCommits) {
  const std::string data = "placed";
  const std::string id = crypto::SHA256Hex(data);
  // Another connection holds the index's write lock, so the batch waits
  // between placing its file and committing its row.
  auto other = sqlitestore::Conn::Open(store_->dir() + "/index.db", false);
  ASSERT_TRUE(other.ok());
  VOX_ASSERT_OK((*other)->ExecScript("BEGIN IMMEDIATE"));
  Error putErr;
  std::thread put([&] { putErr = store_->Put(id, data, ""); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (!fs::exists(store_->PathOf(id)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool placed = fs::exists(store_->PathOf(id));
  EXPECT_TRUE(placed);
  EXPECT_FALSE(store_->Has(id));
  VOX_ASSERT_OK((*other)->ExecScript("COMMIT"));
  put.join();
  VOX_EXPECT_OK(putErr);
  EXPECT_TRUE(store_->Has(id));
  EXPECT_EQ(*store_->Get(id), data);
}

TEST_F(BlobStoreTest, DeleteRemovesFileRowsAndLinks) {
  const std::string id = Put("to delete", "A");
  ASSERT_FALSE(store_->Link(id, "B"));
  const std::string gone = Put("removed by hand", "A");
  ASSERT_TRUE(fs::remove(store_->PathOf(gone)));
  EXPECT_EQ(store_->UsedBytes(), 9 + 15);

  EXPECT_FALSE(store_->Delete(id));
  EXPECT_FALSE(store_->Has(id));
  EXPECT_FALSE(store_->Delete(gone));
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blobs"), 0);
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blob_chats"), 0);
  EXPECT_EQ(store_->UsedBytes(), 0);
  EXPECT_TRUE(store_->Delete(id).SameAs(kErrMissing));
}

TEST_F(BlobStoreTest, UsageSplitsByChat) {
  const std::string ten = Put("0123456789", "A");
  ASSERT_FALSE(store_->Link(ten, "B"));
  // Links without a chunk count nothing; chunks without links only count in
  // the totals.
  ASSERT_FALSE(store_->Link(crypto::SHA256Hex("nothing"), "Z"));
  Put("unlinked");

  auto u = store_->Usage();
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(*u, (Usage{18, 10, 2, {{"A", 10, 10}, {"B", 10, 10}}}));

  Put(std::string(20, 'x'), "B");
  u = store_->Usage();
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, (Usage{38, 10, 3, {{"B", 30, 10}, {"A", 10, 10}}}));

  TempDir empty;
  auto s = Store::Open(empty.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*(*s)->Usage(), Usage{});
}

TEST_F(BlobStoreTest, LookupsByManyIDs) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Put(std::string(static_cast<size_t>(i + 1), 'c')));
  std::vector<std::string> asked;
  for (int i = 0; i < 1001; ++i) asked.push_back(crypto::SHA256Hex(std::to_string(i)));
  // Held ids land in the first, second and last batch; one repeats.
  asked[0] = ids[0];
  asked[700] = ids[1];
  asked[1000] = ids[2];
  asked.push_back(ids[2]);

  auto sizes = store_->SizesByHash(asked);
  ASSERT_TRUE(sizes.ok()) << sizes.error().text();
  EXPECT_EQ(*sizes, (std::map<std::string, int64_t>{{ids[0], 1}, {ids[1], 2}, {ids[2], 3}}));

  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto at = store_->StoredAtByHash(asked);
  ASSERT_TRUE(at.ok());
  ASSERT_EQ(at->size(), 3u);
  for (const auto& [id, ms] : *at) {
    EXPECT_EQ(ms % 1000, 0) << id;
    EXPECT_LE(std::abs(ms - before), 5000) << id;
  }
  EXPECT_TRUE(store_->SizesByHash({})->empty());

  VOX_ASSERT_OK(store_->Close());
  auto failed = store_->SizesByHash(asked);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind("blobstore: размеры кусков: ", 0), 0u);
  failed = store_->StoredAtByHash(asked);
  EXPECT_EQ(failed.error().text().rfind("blobstore: время появления кусков: ", 0), 0u);
  store_.reset();
}

TEST_F(BlobStoreTest, FailedIndexInsertLeavesNoFile) {
  VOX_ASSERT_OK(store_->Close());
  const std::string id = crypto::SHA256Hex("late");
  Error err = store_->Put(id, "late", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("blobstore: запись в индекс: ", 0), 0u) << err.text();
  EXPECT_FALSE(store_->Has(id));
  EXPECT_EQ(TempFiles(store_->dir()), 0);
  store_.reset();
}

// The chunk's row and its chat's row commit together: a refused chat row
// leaves neither row, nor the file, nor any space counted.
TEST_F(BlobStoreTest, RefusedChatRowLeavesNothingOfTheChunk) {
  {
    auto c = sqlitestore::Conn::Open(store_->dir() + "/index.db", false);
    ASSERT_TRUE(c.ok());
    VOX_ASSERT_OK((*c)->ExecScript(
        "CREATE TRIGGER refuse BEFORE INSERT ON blob_chats BEGIN SELECT RAISE(ABORT, 'no'); END"));
  }
  const std::string id = crypto::SHA256Hex("linked");
  Error err = store_->Put(id, "linked", "chat-1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("blobstore: привязка к чату: ", 0), 0u) << err.text();
  EXPECT_FALSE(store_->Has(id));
  EXPECT_FALSE(fs::exists(store_->PathOf(id)));
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blobs"), 0);
  EXPECT_EQ(store_->UsedBytes(), 0);
}

storage::BlobChunk ChunkOf(const std::string& data) { return {crypto::SHA256Hex(data), data}; }

// A batch writes each chunk once (a repeat and a chunk held before
// included), indexes all of them and counts their space once each.
TEST_F(BlobStoreTest, PutAllStoresABatch) {
  Put("held");
  const std::vector<storage::BlobChunk> batch = {ChunkOf("one"), ChunkOf("two"), ChunkOf("one"),
                                                 ChunkOf("held")};
  size_t stored = 99;
  VOX_ASSERT_OK(store_->PutAll(batch, "chat-1", stored));
  EXPECT_EQ(stored, 4u);
  for (const auto& c : batch) {
    auto got = store_->Get(c.ID);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.Data);
    EXPECT_EQ(ModeOf(store_->PathOf(c.ID)), 0600);
  }
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blobs"), 3);
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blob_chats WHERE chat_id = 'chat-1'"), 3);
  EXPECT_EQ(store_->UsedBytes(), 3 + 3 + 4);
  EXPECT_EQ(TempFiles(store_->dir()), 0);
}

// A chunk its caller hashed already is not hashed again; a wrong claim is
// still found by the hash of every read and never served.
TEST_F(BlobStoreTest, PutAllTakesAVerifiedChunkAsHashedButNeverServesItWrong) {
  const std::vector<storage::BlobChunk> batch = {{crypto::SHA256Hex("said"), "other", true}};
  size_t stored = 0;
  VOX_ASSERT_OK(store_->PutAll(batch, "", stored));
  EXPECT_EQ(stored, 1u);
  auto got = store_->Get(batch[0].ID);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().SameAs(kErrMissing)) << got.error().text();
  EXPECT_FALSE(store_->Has(batch[0].ID));
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blobs"), 0);
}

// Bytes that are not their id's end the batch there: the chunks before
// them are stored, none after, and no temporary file stays.
TEST_F(BlobStoreTest, PutAllEndsAtBytesOfAnotherID) {
  const std::vector<storage::BlobChunk> batch = {
      ChunkOf("a1"), ChunkOf("a2"), {crypto::SHA256Hex("x"), "forged"}, ChunkOf("a3")};
  size_t stored = 0;
  Error err = store_->PutAll(batch, "", stored);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrHashMismatch)) << err.text();
  EXPECT_EQ(stored, 2u);
  EXPECT_TRUE(store_->Has(batch[0].ID));
  EXPECT_TRUE(store_->Has(batch[1].ID));
  EXPECT_FALSE(store_->Has(batch[2].ID));
  EXPECT_FALSE(store_->Has(batch[3].ID));
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blobs"), 2);
  EXPECT_EQ(store_->UsedBytes(), 4);
  EXPECT_EQ(TempFiles(store_->dir()), 0);
}

// A failure once the files are in place (here the index is closed) stores
// none of the batch: no file stays that a presence question would count.
TEST_F(BlobStoreTest, PutAllWhoseIndexFailsLeavesNoFile) {
  VOX_ASSERT_OK(store_->Close());
  const std::vector<storage::BlobChunk> batch = {ChunkOf("b1"), ChunkOf("b2")};
  size_t stored = 7;
  Error err = store_->PutAll(batch, "", stored);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("blobstore: запись в индекс: ", 0), 0u) << err.text();
  EXPECT_EQ(stored, 0u);
  for (const auto& c : batch) EXPECT_FALSE(store_->Has(c.ID));
  EXPECT_EQ(TempFiles(store_->dir()), 0);
  store_.reset();
}

// A chunk file torn by a crash, with its index row: reading it finds it
// broken by its hash and removes it, so it counts as missing and the next
// fetch stores it whole again.
TEST_F(BlobStoreTest, TornChunkIsFoundBrokenAndFetchedAgain) {
  const std::string data(5000, 'z');
  const std::string id = Put(data, "chat-1");
  fs::resize_file(store_->PathOf(id), 1234);
  auto got = store_->Get(id);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().SameAs(kErrMissing)) << got.error().text();
  EXPECT_FALSE(store_->Has(id));
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blobs"), 0);
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blob_chats"), 0);
  EXPECT_EQ(store_->UsedBytes(), 0);

  EXPECT_EQ(Put(data, "chat-1"), id);
  got = store_->Get(id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);
  EXPECT_EQ(store_->UsedBytes(), 5000);
}

TEST_F(BlobStoreTest, ReopenRebuildsTotalAndFreeSpace) {
  Put("abc", "A");
  Put("defgh");
  VOX_ASSERT_OK(store_->Close());
  auto s = Store::Open(store_->dir());
  VOX_ASSERT_OK(s);
  store_ = *s;
  EXPECT_EQ(store_->UsedBytes(), 8);
  auto free = store_->FreeBytes();
  ASSERT_TRUE(free.ok()) << free.error().text();
  EXPECT_GT(*free, 0);
}

// A crash leaves temporary files, and chunk files whose Put never answered
// (no index row); the next open removes both and keeps everything else.
TEST_F(BlobStoreTest, OpenReclaimsWhatACrashLeft) {
  const std::string kept = Put("kept", "A");
  const std::string orphan = crypto::SHA256Hex("orphan");
  const std::string orphanPath = store_->PathOf(orphan);
  fs::create_directories(fs::path(orphanPath).parent_path());
  { std::ofstream(orphanPath) << "orphan"; }
  const std::string temp = fs::path(store_->PathOf(kept)).parent_path() / ".tmp-cut";
  { std::ofstream(temp) << "half"; }
  const std::string other = store_->dir() + "/blobs/__/a_b";
  fs::create_directories(fs::path(other).parent_path());
  { std::ofstream(other) << "not a chunk id"; }

  VOX_ASSERT_OK(store_->Close());
  auto s = Store::Open(store_->dir());
  VOX_ASSERT_OK(s);
  store_ = *s;
  EXPECT_FALSE(fs::exists(orphanPath));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(*store_->Get(kept), "kept");
  EXPECT_EQ(store_->UsedBytes(), 4);
}

TEST_F(BlobStoreTest, ConcurrentPutsOfOneChunk) {
  const std::string data(4096, 'z');
  const std::string id = crypto::SHA256Hex(data);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (store_->Put(id, data, "chat" + std::to_string(t))) ++failures;
        auto got = store_->Get(id);
        if (!got.ok() || *got != data) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(IndexInt("SELECT COUNT(*) FROM blob_chats WHERE hash = ?", {id}), 8);
  EXPECT_EQ(TempFiles(store_->dir()), 0);
}

}  // namespace
}  // namespace vox::blobstore
