// The node's own file port on a node over a real store with chunk files:
// the list, the pending files, held bytes of a file still arriving, the
// background fetch, info edits and revocations.
#include <gtest/gtest.h>

#include <thread>

#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "engine/chats/create.h"
#include "engine/files/file_port.h"
#include "engine/files/testing_files.h"
#include "filesync/testing_download.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

constexpr int64_t kKiB256 = 262144;

// A chat of one node and records saved straight into its store, with the
// chunks of each held as asked.
struct filesFixture {
  fileNode n;
  std::string chat;

  filesFixture() {
    auto c = createChat(*n.node, "default", "Файлы", "", "group", "basic", "open", "");
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (c.ok()) chat = *c;
  }
  nodeFilesPort& port() { return *n.files; }

  // A record of count chunks whose chunks at the held indices are stored.
  storage::FileRecord put(const std::string& id, int64_t size, int count,
                          const std::vector<int>& held, int64_t chunkSize = 0) {
    storage::FileRecord r;
    r.FileID = id;
    r.ChatID = chat;
    r.Name = id + ".bin";
    r.MIME = "application/octet-stream";
    r.Size = size;
    r.ChunkSize = chunkSize;
    r.SenderDID = n.self.did();
    r.TS = n.node->nowMS() * 1000;
    // A chunk's id is the hash of its bytes.
    auto bytes = [&](int i) { return id + "#" + std::to_string(i); };
    for (int i = 0; i < count; ++i) r.Chunks.push_back(crypto::SHA256Hex(bytes(i)));
    for (int i : held) {
      Error err = n.store().SaveBlobChunk(r.Chunks[i], bytes(i));
      EXPECT_FALSE(err) << err.text();
    }
    save(r);
    return r;
  }
  void save(const storage::FileRecord& r) { EXPECT_TRUE(n.store().SaveFile(r).ok()); }
  int64_t logged() { return n.store().CountRawEnvelopes(chat).value(); }
};

// A fetched file whose chunks are all held but whose announced hash is
// false is checked once: it is not marked downloaded, the list shows it
// broken, and it is not opened; a true file is marked downloaded.
TEST(FilePort, KeptFilesAreCheckedAgainstTheirHash) {
  filesFixture f;
  for (const bool honest : {true, false}) {
    SCOPED_TRACE(honest ? "true" : "false");
    const std::string id = honest ? "f_true" : "f_false";
    auto sealed = filesync::testing::sealedFile(id, filesync::testing::patterned(5000), 2048);
    sealed.rec.ChatID = f.chat;
    if (!honest) sealed.rec.Hash = std::string(64, '0');
    for (size_t i = 0; i < sealed.sealed.size(); ++i) {
      ASSERT_FALSE(f.n.store().SaveBlobChunk(sealed.id(i), sealed.sealed[i]));
    }
    f.save(sealed.rec);
    Error err = f.port().KeepFile(f.chat, id, std::chrono::seconds(5), Context::Background());
    EXPECT_EQ(Is(err, filesync::ErrBroken), !honest) << err.text();
    auto rec = f.n.store().GetFile(id);
    VOX_ASSERT_OK(rec);
    EXPECT_EQ((*rec)->Downloaded, honest);
    auto list = f.port().Files(f.chat);
    VOX_ASSERT_OK(list);
    for (const FileItem& item : *list) {
      if (item.ID == id) {
        EXPECT_EQ(item.State, honest ? "complete" : "broken");
      }
    }
    EXPECT_EQ(OpenFile(*f.n.node, f.chat, id).ok(), honest);
  }
}

// Chunks that are all held make no "complete" file until the whole was
// checked: a member's "FA" copying the chunk list, size, key and vector of
// a file held here under another name and a false hash, and an honest file
// whose check a kill cut off, are both "checking", pending, not said to be
// held; opening or streaming either runs the check first, which refuses
// the copy (broken from then on) and completes the honest one.
TEST(FilePort, AHeldFileIsCompleteOnlyOnceChecked) {
  filesFixture f;
  auto honest = filesync::testing::sealedFile("f_honest", filesync::testing::patterned(5000), 2048);
  honest.rec.ChatID = f.chat;
  for (size_t i = 0; i < honest.sealed.size(); ++i) {
    ASSERT_FALSE(f.n.store().SaveBlobChunk(honest.id(i), honest.sealed[i]));
  }
  honest.rec.Downloaded = false;  // the kill came before its check
  f.save(honest.rec);
  storage::FileRecord copied = honest.rec;
  copied.FileID = "f_copied";
  copied.Name = "invoice.pdf";
  copied.Hash = crypto::SHA256Hex("another file altogether");
  copied.SenderDID = "did:vox:member";
  copied.TS += 1;
  f.save(copied);

  auto states = [&] {
    std::map<std::string, std::string> out;
    auto list = f.port().Files(f.chat);
    EXPECT_TRUE(list.ok());
    if (list.ok()) {
      for (const FileItem& item : *list) out[item.ID] = item.State;
    }
    return out;
  };
  // Asked before the view: the view starts the checks in the background.
  for (const char* id : {"f_honest", "f_copied"}) {
    EXPECT_FALSE(f.port().fileHasAllChunks(id)) << id;
  }
  auto pending = f.port().PendingFiles(f.chat);
  VOX_ASSERT_OK(pending);
  EXPECT_EQ(pending->size(), 2u);
  const auto before = states();
  for (const char* id : {"f_honest", "f_copied"}) {
    EXPECT_NE(before.at(id), "complete") << id;
  }

  auto streamed = OpenFileStream(*f.n.node, Context::Background(), f.chat, "f_copied",
                                 std::chrono::seconds(1));
  ASSERT_FALSE(streamed.ok());
  EXPECT_TRUE(Is(streamed.error(), filesync::ErrBroken)) << streamed.error().text();
  EXPECT_FALSE(OpenFile(*f.n.node, f.chat, "f_copied").ok());
  VOX_EXPECT_OK(OpenFile(*f.n.node, f.chat, "f_honest"));
  for (int i = 0; i < 200 && f.port().TEST_Fetching() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto after = states();
  EXPECT_EQ(after.at("f_honest"), "complete");
  EXPECT_EQ(after.at("f_copied"), "broken");
  EXPECT_TRUE(f.port().fileHasAllChunks("f_honest"));
  EXPECT_FALSE(f.port().fileHasAllChunks("f_copied"));
  EXPECT_TRUE(f.n.store().GetFile("f_copied").value()->Broken);
}

TEST(FilePort, AvailableEndIsTheLastByteOfTheHeldRunHoldingTheOffset) {
  filesFixture f;
  const int64_t size4 = 4 * kKiB256;
  f.put("f_first2", size4, 4, {0, 1}, kKiB256);
  f.put("f_all", size4 - 100, 4, {0, 1, 2, 3}, kKiB256);
  f.put("f_gap", size4, 4, {0, 2, 3}, kKiB256);
  // Another member's record whose chunks do not cover its size.
  f.put("f_short", size4, 2, {0, 1}, kKiB256);
  // Without a chunk size the ladder decides: 10 MiB still takes 256 KiB.
  f.put("f_ten", 10485760, 40, {0}, 0);
  f.put("f_tenplus", 10485761, 11, {0}, 0);
  auto revoked = f.put("f_revoked", size4, 4, {0, 1, 2, 3}, kKiB256);
  revoked.Deleted = true;
  f.save(revoked);
  f.put("f_nochunks", 100, 0, {}, kKiB256);

  struct row {
    const char* id;
    int64_t offset;
    std::optional<int64_t> want;
  } rows[] = {
      {"f_first2", 0, 524287},
      {"f_first2", kKiB256 + 5, 524287},  // inside the run, not at its start
      {"f_first2", 2 * kKiB256, std::nullopt},  // a missing chunk
      {"f_all", 0, size4 - 101},
      {"f_all", size4 - 101, size4 - 101},
      {"f_all", size4 - 100, std::nullopt},  // at the size
      {"f_all", -1, std::nullopt},
      {"f_gap", 0, kKiB256 - 1},
      {"f_gap", 2 * kKiB256, size4 - 1},
      {"f_short", 0, 2 * kKiB256 - 1},
      {"f_short", 3 * kKiB256, std::nullopt},  // past the chunk list
      {"f_ten", 0, kKiB256 - 1},
      {"f_tenplus", 0, 1048575},
      {"f_revoked", 0, std::nullopt},
      {"f_nochunks", 0, std::nullopt},
      {"f_unknown", 0, std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.id) + " @" + std::to_string(r.offset));
    EXPECT_EQ(f.port().FileAvailableEnd(r.id, r.offset), r.want);
  }
  // A failing chunk question holds nothing.
  f.n.fault->failing = true;
  EXPECT_EQ(f.port().FileAvailableEnd("f_all", 0), std::nullopt);
}

TEST(FilePort, ListShowsStatesPartsAndRevokedFilesAndFailsWholeOnAChunkError) {
  filesFixture f;
  f.put("f_a_complete", 300, 2, {0, 1});
  auto part = f.put("f_b_partial", 300, 3, {1});
  part.Role = "part";
  part.CoverOf = "f_a_complete";
  part.TS += 1;
  f.save(part);
  auto bare = f.put("f_c_bare", 10, 0, {});
  bare.TS += 2;
  f.save(bare);
  auto gone = f.put("f_d_gone", 10, 1, {});
  gone.Deleted = true;
  gone.DeletedTS = 77;
  gone.TS += 3;
  f.save(gone);

  auto list = f.port().Files(f.chat);
  VOX_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 4u);
  struct want {
    std::string id, state;
    int64_t have, total;
  } wants[] = {{"f_a_complete", "complete", 2, 2},
               {"f_b_partial", "partial", 1, 3},
               {"f_c_bare", "announced", 0, 0},
               {"f_d_gone", "announced", 0, 1}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(wants[i].id);
    const FileItem& it = (*list)[i];
    EXPECT_EQ(it.ID, wants[i].id);
    EXPECT_EQ(it.State, wants[i].state);
    EXPECT_EQ(it.ChunksHave, wants[i].have);
    EXPECT_EQ(it.ChunksTotal, wants[i].total);
    EXPECT_EQ(it.ChatID, f.chat);
    EXPECT_FALSE(it.Downloading);
  }
  EXPECT_EQ((*list)[1].PartOf, "f_a_complete");
  EXPECT_EQ((*list)[1].Role, "part");
  EXPECT_TRUE((*list)[3].Deleted);
  EXPECT_EQ((*list)[3].DeletedTS, 77);

  // Pending: records with a chunk not held, revoked ones included, bare ones
  // never.
  auto pending = f.port().PendingFiles(f.chat);
  VOX_ASSERT_OK(pending);
  std::vector<std::string> ids;
  for (const auto& r : *pending) ids.push_back(r.FileID);
  EXPECT_EQ(ids, (std::vector<std::string>{"f_b_partial", "f_d_gone"}));

  f.n.fault->failing = true;
  EXPECT_FALSE(f.port().Files(f.chat).ok());
  EXPECT_FALSE(f.port().PendingFiles(f.chat).ok());
}

// Settings in which videos above 1 MiB and files older than a day are left.
class strictFiles final : public nodeFilesPort {
 public:
  autodownload::Settings autoSettings() override {
    autodownload::Settings s = autodownload::Defaults();
    s.Enabled = true;
    s.Videos = {.Enabled = true, .MaxSize = 1048576, .OnWifi = true, .OnCellular = true};
    s.Files = {.Enabled = true, .MaxSize = 0, .OnWifi = true, .OnCellular = true};
    s.MaxAgeDays = 1;
    return s;
  }
};

TEST(FilePort, AutoSkipReasonNamesSizeAndAgeButNeverForACompleteFile) {
  fileNode n("N", false);
  auto port = std::make_shared<strictFiles>();
  n.parts.ports.files = port;
  n.start();
  const int64_t now = n.node->nowMS() * 1000;
  storage::FileRecord big;
  big.FileID = "f_big";
  big.MIME = "video/mp4";
  big.Size = 3 * 1048576;
  big.Chunks = {"c1"};
  big.TS = big.AnnouncedTS = now;
  storage::FileRecord old = big;
  old.MIME = "application/pdf";
  old.TS = old.AnnouncedTS = now - int64_t{3} * 86400 * 1000000;
  storage::FileRecord gone = big;
  gone.Deleted = true;

  struct row {
    const char* name;
    std::optional<storage::FileRecord> rec;
    std::string state, want;
  } rows[] = {
      {"oversized partial", big, "partial", "size"},
      {"oversized complete", big, "complete", ""},
      {"old", old, "announced", "age"},
      {"revoked", gone, "partial", ""},
      {"missing", std::nullopt, "announced", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(port->autoSkipReason(r.rec, r.state), r.want);
  }
}

TEST(FilePort, ManyAsksStartOneBackgroundFetchAndNoneForRevokedOrComplete) {
  filesFixture f;
  f.put("f_missing", 3 * kKiB256, 3, {0});
  f.put("f_done", 300, 1, {0});
  auto gone = f.put("f_gone", 300, 1, {});
  gone.Deleted = true;
  f.save(gone);

  f.port().ensureFetching(f.chat, "f_done");
  f.port().ensureFetching(f.chat, "f_gone");
  f.port().ensureFetching(f.chat, "f_unknown");
  EXPECT_EQ(f.port().TEST_FetchesStarted(), 0u);

  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&] { f.port().ensureFetching(f.chat, "f_missing"); });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(f.port().TEST_FetchesStarted(), 1u);
  EXPECT_EQ(f.port().TEST_Fetching(), 1u);
  EXPECT_FALSE(f.port().fileHasAllChunks("f_missing"));
  EXPECT_TRUE(f.port().fileHasAllChunks("f_done"));

  // Nobody holds the chunks: closing the node ends the fetch and joins it.
  f.n.node->Close();
  EXPECT_EQ(f.port().TEST_Fetching(), 0u);
  // A closing node starts none.
  f.port().ensureFetching(f.chat, "f_missing");
  EXPECT_EQ(f.port().TEST_Fetching(), 0u);
}

TEST(FilePort, BackgroundFetchesStopAtTheirCap) {
  filesFixture f;
  const size_t n = kMaxBackgroundFetches + 3;
  for (size_t i = 0; i < n; ++i) f.put("f_many" + std::to_string(i), 300, 2, {});
  for (size_t i = 0; i < n; ++i) f.port().ensureFetching(f.chat, "f_many" + std::to_string(i));
  EXPECT_EQ(f.port().TEST_Fetching(), kMaxBackgroundFetches);
  EXPECT_EQ(f.port().TEST_FetchesStarted(), kMaxBackgroundFetches);
  f.n.node->Close();
  EXPECT_EQ(f.port().TEST_Fetching(), 0u);
}

TEST(FilePort, EditAndRevokeCheckTheRecordAndWhoAsks) {
  filesFixture f;
  auto own = f.put("f_own", 10, 1, {0});
  own.CoverID = "f_cover";
  f.save(own);
  f.put("f_cover", 10, 1, {0});
  auto foreign = f.put("f_foreign", 10, 1, {0});
  foreign.SenderDID = "did:key:zSomeoneElse";
  f.save(foreign);

  // The creator may change another member's file; a node that is neither
  // the sender nor the creator may not, and publishes nothing.
  fileNode other("O");
  auto otherChat = createChat(*other.node, "default", "Чужой", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(otherChat);
  storage::FileRecord theirs = foreign;
  theirs.ChatID = *otherChat;
  VOX_ASSERT_OK(other.store().SaveFile(theirs));
  auto* creatorless = other.node->ports().files.get();
  VOX_ASSERT_OK(other.store().SetConfig("membership:creator:" + *otherChat, "did:key:zSomeoneElse"));
  const int64_t before = other.store().CountRawEnvelopes(*otherChat).value();
  Error e1 = creatorless->EditFileInfo(*otherChat, "f_foreign", "{}");
  Error e2 = creatorless->DeleteFile(*otherChat, "f_foreign");
  EXPECT_EQ(e1.text(), "узел: править опись чужого вложения может только создатель чата");
  EXPECT_EQ(e2.text(), "узел: отозвать чужое вложение может только создатель чата");
  EXPECT_EQ(other.store().CountRawEnvelopes(*otherChat).value(), before);

  // A chat this node created does not reach a file of another chat: the
  // edit would land where every node refuses it.
  auto mine = createChat(*f.n.node, "default", "Свой", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(mine);
  const int64_t mineBefore = f.n.store().CountRawEnvelopes(*mine).value();
  EXPECT_EQ(f.port().EditFileInfo(*mine, "f_foreign", "{}").text(), "узел: файла f_foreign нет");
  EXPECT_EQ(f.port().DeleteFile(*mine, "f_own").text(), "узел: файла f_own нет");
  EXPECT_EQ(f.n.store().CountRawEnvelopes(*mine).value(), mineBefore);
  EXPECT_FALSE(f.n.store().GetFile("f_own").value()->Deleted);

  EXPECT_EQ(f.port().EditFileInfo(f.chat, "f_none", "{}").text(), "узел: файла f_none нет");
  EXPECT_EQ(f.port().DeleteFile(f.chat, "f_none").text(), "узел: файла f_none нет");
  Error bad = f.port().EditFileInfo(f.chat, "f_own", "{not json");
  EXPECT_EQ(bad.text().rfind("узел: правка описи: ", 0), 0u) << bad.text();

  int64_t logged = f.logged();
  VOX_EXPECT_OK(f.port().EditFileInfo(f.chat, "f_foreign", "null"));  // any JSON value
  EXPECT_EQ(f.logged(), logged + 1);

  // Revoking a file with a cover revokes both; doing it again publishes
  // nothing and succeeds.
  logged = f.logged();
  VOX_ASSERT_OK(f.port().DeleteFile(f.chat, "f_own"));
  EXPECT_EQ(f.logged(), logged + 2);
  EXPECT_TRUE(f.n.store().GetFile("f_own").value()->Deleted);
  EXPECT_TRUE(f.n.store().GetFile("f_cover").value()->Deleted);
  VOX_ASSERT_OK(f.port().DeleteFile(f.chat, "f_own"));
  EXPECT_EQ(f.logged(), logged + 2);
  EXPECT_EQ(f.port().FileAvailableEnd("f_own", 0), std::nullopt);
}

TEST(FilePort, CarryingMessageIsFoundOnlyForFilesAMessageNames) {
  filesFixture f;
  f.put("f_clip", 10, 1, {0});
  f.put("f_sub", 10, 1, {0});
  json::Value m = json::Value::MakeObject();
  m.Set("m", "смотри");
  json::Value fr = json::Value::MakeArray();
  fr.Append("f_clip");
  m.Set("fr", std::move(fr));
  auto sent = f.n.node->Publish(f.chat, "M", m);
  VOX_ASSERT_OK(sent);
  auto carrying = f.port().FileMessage(f.chat, "f_clip");
  VOX_ASSERT_OK(carrying);
  EXPECT_EQ(*carrying, std::optional<std::string>(sent->ID));
  auto none = f.port().FileMessage(f.chat, "f_sub");
  VOX_ASSERT_OK(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST(FilePort, WholeFileOperationsPassTheTransfersRefusalOfAnUnknownFile) {
  filesFixture f;
  VOX_EXPECT_OK(f.port().ensureFileKnown(f.chat, "f_nowhere"));
  EXPECT_FALSE(f.port().DownloadFile(f.chat, "f_nowhere", std::chrono::seconds(1)).ok());
  EXPECT_FALSE(
      f.port().KeepFile(f.chat, "f_nowhere", std::chrono::seconds(1), Context::Background()).ok());
}

}  // namespace
}  // namespace vox::engine
