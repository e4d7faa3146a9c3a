// Files over the facade while two nodes share a chat: the Server's node (B)
// fetches what node A announces. A client watches the "downloads" view while
// three photos go through the queue, asks "file.download" of a file nobody
// can serve, and watches the "files" view of A's clip and its part until it
// revokes the clip.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <set>

#include "base/reader.h"
#include "blobstore/blobstore.h"
#include "engine/files/testing_files.h"
#include "filesync/download.h"
#include "filesync/transfer.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/testing_loopback.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

using engine::testing::within;
using namespace std::chrono_literals;

std::string text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

class DownloadsTwoNodesTest : public OpenNodeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openNode("Борис", pair.fleet));
    ASSERT_NO_FATAL_FAILURE(pair.shareChat(*node, *a.node, "Файлы", &chat));
    ASSERT_TRUE(within([&] {
      return a.sql->ListIntroductions(chat).value().size() == 2 &&
             srv->nodeStore()->ListIntroductions(chat).value().size() == 2;
    }, 30s)) << "the seats never met";
    // While holding, nothing B sends reaches A: B's fetches stay active.
    pair.hub->SetFilter([this](const protocol::Envelope&, const engine::testing::LoopbackNetwork* from,
                               const engine::testing::LoopbackNetwork*) {
      return holding && from == pair.fleet->net.get() ? 0 : 1;
    });
  }
  void TearDown() override {
    holding = false;
    OpenNodeTest::TearDown();
  }

  // A announces a file and publishes it; answers once B knows it.
  std::string announce(const std::string& name, const std::string& mime,
                       filesync::MediaInfo media = {}) {
    filesync::AnnounceOptions ao;
    const std::string plain = name + std::string(3000, 'x');
    ao.Size = static_cast<int64_t>(plain.size());
    ao.Media = std::move(media);
    auto announced = a.node->files()->AnnounceStreamWith(
        chat, name, mime, std::make_unique<StringReader>(plain), std::move(ao));
    EXPECT_TRUE(announced.ok()) << announced.error().text();
    if (!announced.ok()) return "";
    EXPECT_TRUE(a.node->Publish(chat, "FA", announced->Payload).ok());
    const std::string fid = announced->FileID;
    EXPECT_TRUE(within([&] { return srv->nodeStore()->GetFile(fid).value().has_value(); }, 20s));
    return fid;
  }

  // Reads frames until a whole state of view `tag` satisfies want (given
  // its rows under key); false when none does in time.
  bool untilView(int64_t tag, const std::function<bool(const json::Array&)>& want,
                 std::string_view key = "downloads") {
    for (int i = 0; i < 200; ++i) {
      auto f = next(30s);
      if (!f.ok()) return false;
      const json::Value* v = f->Find("view");
      if (v == nullptr || v->AsInt64().value_or(-1) != tag) continue;
      lastFrame = *f;
      const json::Value* rows = f->Get("state").Find(key);
      if (rows == nullptr || !rows->IsArray()) continue;
      last = rows->array();
      if (want(last)) return true;
    }
    return false;
  }
  // The answer to the command with this tag; a "timeout" that comes first
  // is followed by the real answer under the same tag.
  // View pushes read meanwhile wait for next().
  json::Value answer(int64_t tag) {
    for (int i = 0; i < 200; ++i) {
      auto f = client->Next(60s);
      if (!f.ok()) break;
      if (f->Find("view") != nullptr) {
        pushed.push_back(*f);
        continue;
      }
      const json::Value* t = f->Find("ok");
      if (t == nullptr) t = f->Find("err");
      if (t == nullptr || t->AsInt64().value_or(-1) != tag) continue;
      if (codeOf(*f) == "timeout") continue;
      return *f;
    }
    ADD_FAILURE() << "no answer to tag " << tag;
    return json::Value();
  }

  loopbackPair pair;
  engine::testing::fileNode a{"Анна"};
  std::atomic<bool> holding{false};
  std::string chat;
  json::Array last;
  json::Value lastFrame;
};

std::string statesOf(const json::Array& rows) {
  std::string out;
  for (const json::Value& r : rows) {
    if (!out.empty()) out += " ";
    out += std::string(r.GetString("state"));
  }
  return out;
}

TEST_F(DownloadsTwoNodesTest, TheDownloadsViewFollowsThreePhotosThroughTheQueue) {
  client->SendSealed(json::Parse(R"({"watch":"downloads","tag":3})").value());
  ASSERT_TRUE(untilView(3, [](const json::Array& rows) { return rows.empty(); })) << text(last);

  holding = true;
  std::vector<std::string> photos;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) photos.push_back(announce(name, "image/jpeg"));
  // Two fetches run at once; the third waits its turn.
  ASSERT_TRUE(untilView(3, [](const json::Array& rows) {
    return statesOf(rows) == "active active queued";
  })) << text(last);

  holding = false;
  ASSERT_TRUE(untilView(3, [](const json::Array& rows) {
    return statesOf(rows) == "done done done";
  })) << text(last);
  std::set<std::string> files;
  for (const json::Value& r : last) {
    files.insert(std::string(r.GetString("file")));
    EXPECT_EQ(r.GetString("kind"), "photos");
    EXPECT_EQ(r.Get("chunksHave"), r.Get("chunksTotal")) << text(r);
    EXPECT_NE(r.Get("chunksTotal"), json::Value(int64_t{0}));
  }
  EXPECT_EQ(files, std::set<std::string>(photos.begin(), photos.end()));
}

TEST_F(DownloadsTwoNodesTest, ADownloadNobodyCanServeAnswersStalledWithItsReason) {
  // A document (not fetched by itself) whose chunks A has lost since.
  const std::string fid = announce("report.pdf", "application/pdf");
  ASSERT_FALSE(fid.empty());
  const storage::FileRecord rec = a.store().GetFile(fid).value().value();
  VOX_ASSERT_OK(a.chunks->DropBlobChunks(rec.Chunks));

  client->SendSealed(json::Parse(R"({"do":"file.download","tag":7,"chat":")" + chat +
                                 R"(","file":")" + fid + R"("})").value());
  json::Value f = answer(7);
  ASSERT_NE(f.Find("ok"), nullptr) << text(f);
  EXPECT_EQ(f.Get("result").GetString("file"), fid);
  // A sent the file and is the one who refused: it waits for its holder.
  EXPECT_EQ(f.Get("result").GetString("stalled"), filesync::kStallWaitingHolder) << text(f);
}

// "file.download" answers a file only when its chunks are here: not after
// "space.clear" took them, nor after a chunk torn on disk was found on
// reading and removed. Each time the command fetches them again.
TEST_F(DownloadsTwoNodesTest, ADownloadAfterItsChunksWentFetchesThemAgain) {
  const std::string fid = announce("report.pdf", "application/pdf");
  ASSERT_FALSE(fid.empty());
  const std::vector<std::string> chunks = a.store().GetFile(fid).value().value().Chunks;
  storage::Store& b = *srv->nodeStore();
  auto heldByB = [&] {
    int n = 0;
    for (const auto& [id, has] : b.HasBlobChunks(chunks).value()) n += has ? 1 : 0;
    return n;
  };
  const int all = static_cast<int>(chunks.size());
  int tag = 10;
  auto download = [&] {
    const int t = ++tag;
    client->SendSealed(json::Parse(R"({"do":"file.download","tag":)" + std::to_string(t) +
                                   R"(,"chat":")" + chat + R"(","file":")" + fid + R"("})")
                           .value());
    return answer(t);
  };
  json::Value first = download();
  ASSERT_NE(first.Find("ok"), nullptr) << text(first);
  ASSERT_EQ(heldByB(), all);

  json::Value cleared =
      ask(R"({"do":"space.clear","tag":9,"chat":")" + chat + R"("})");
  ASSERT_NE(cleared.Find("ok"), nullptr) << text(cleared);
  ASSERT_EQ(heldByB(), 0);
  json::Value again = download();
  ASSERT_NE(again.Find("ok"), nullptr) << text(again);
  EXPECT_EQ(heldByB(), all) << "answered without fetching after space.clear";

  // Same size, other bytes: found on reading and removed.
  const std::string torn =
      blobstore::ChunkPath(dir.data() + "/blobs/blobs", chunks.front());
  {
    std::string bytes = b.GetBlobChunk(chunks.front()).value().value();
    bytes[bytes.size() / 2] ^= 0x5a;
    std::ofstream(torn, std::ios::binary | std::ios::trunc) << bytes;
  }
  EXPECT_FALSE(b.GetBlobChunk(chunks.front()).value().has_value());
  ASSERT_EQ(heldByB(), all - 1);
  json::Value mended = download();
  ASSERT_NE(mended.Find("ok"), nullptr) << text(mended);
  EXPECT_EQ(heldByB(), all) << "answered without fetching after a torn chunk";
}

TEST_F(DownloadsTwoNodesTest, TheFilesViewShowsTheOtherNodesClipWithItsPartThenItsRevocation) {
  const std::string clip = announce("clip.mp4", "video/mp4");
  filesync::MediaInfo part;
  part.Role = "part";
  part.CoverOf = clip;
  const std::string sub = announce("clip.srt", "application/x-subrip", part);
  ASSERT_FALSE(clip.empty() || sub.empty());

  client->SendSealed(json::Parse(R"({"watch":"files","tag":5,"chat":")" + chat + R"("})").value());
  ASSERT_TRUE(untilView(5, [](const json::Array& rows) { return rows.size() == 2; }, "files"))
      << text(lastFrame);
  EXPECT_EQ(last[0].GetString("id"), clip);
  EXPECT_EQ(last[0].GetString("name"), "clip.mp4");
  EXPECT_EQ(last[0].Get("author").GetString("id"), a.self.did());
  EXPECT_EQ(last[0].Find("deleted"), nullptr);
  EXPECT_EQ(last[1].GetString("id"), sub);
  EXPECT_EQ(last[1].GetString("partOf"), clip);
  EXPECT_EQ(last[1].GetString("role"), "part");

  // B made the chat, so its client may revoke A's clip; the view says so.
  client->SendSealed(json::Parse(R"({"do":"file.delete","tag":6,"chat":")" + chat +
                                 R"(","file":")" + clip + R"("})").value());
  json::Value del = answer(6);
  EXPECT_EQ(del.Get("result").GetString("file"), clip) << text(del);
  // Waits for a push of the files view whose row of the clip says
  // "deleted"; on failure it says what came instead.
  bool deleted = false;
  int pushes = 0;
  std::string lastClipRow = "none";
  for (int i = 0; i < 50 && !deleted; ++i) {
    auto f = next(10s);
    if (!f.ok()) break;
    const json::Value* v = f->Find("view");
    if (v == nullptr || v->AsInt64().value_or(-1) != 5) continue;
    ++pushes;
    const json::Value* rows = f->Get("state").Find("files");
    if (rows == nullptr || !rows->IsArray()) continue;
    for (const json::Value& r : rows->array()) {
      if (r.GetString("id") != clip) continue;
      lastClipRow = text(r);
      deleted = r.Find("deleted") != nullptr;
    }
  }
  const bool deletedInStore = srv->nodeStore()->GetFile(clip).value().value().Deleted;
  EXPECT_TRUE(deleted) << "the revoked clip was not pushed as deleted: " << pushes
                       << " pushes of the files view after the revocation, the clip's last row "
                       << lastClipRow << ", and the store holds it "
                       << (deletedInStore ? "deleted" : "not deleted");
  EXPECT_TRUE(within([&] { return a.store().GetFile(clip).value().value().Deleted; }, 20s))
      << "A never learnt of the revocation";
}

}  // namespace
}  // namespace vox::rerave::testing
