// Automatic downloads between two devices of one chat on a loopback
// network, with real stores, chunk files, envelopes and the file lane: A
// announces, B runs the node's own files port (power state, stall book,
// download runtime) and fetches by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/reader.h"
#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/files/node_runtimes.h"
#include "engine/files/testing_files.h"
#include "filesync/transfer.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using namespace std::chrono_literals;

class TwoNodeDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    b.files = nullptr;  // B runs the node's own files port
    b.parts.nowMS = [this] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count() + skewMS.load();
    };
    b.start();
    ASSERT_TRUE(b.node);
    for (auto [n, net] : {std::pair{&a, netA}, std::pair{&b, netB}}) {
      n->node->AttachTransport(net);
      net->Authorise();
    }
    auto c = createChat(*a.node, "default", "Файлы", "", "group", "basic", "open", "");
    VOX_ASSERT_OK(c);
    chat = *c;
    VOX_ASSERT_OK(JoinByInvite(*b.node, CreateInvite(*a.node, chat, "https://vox.example", kInvite).value()));
    ASSERT_TRUE(within([&] {
      return a.sql->ListIntroductions(chat).value().size() == 2 &&
             b.sql->ListIntroductions(chat).value().size() == 2;
    }, 20s));
    rt = fileRuntimesOf(*b.node);
    ASSERT_NE(rt, nullptr);
  }

  // A announces a file of one chunk and publishes its "FA"; B learns of it.
  std::string announce(const std::string& name, const std::string& mime) {
    auto ta = a.node->files();
    filesync::AnnounceOptions ao;
    const std::string plain = name + std::string(3000, 'x');
    ao.Size = static_cast<int64_t>(plain.size());
    auto announced = ta->AnnounceStreamWith(chat, name, mime,
                                            std::make_unique<StringReader>(plain), std::move(ao));
    EXPECT_TRUE(announced.ok());
    if (!announced.ok()) return "";
    EXPECT_TRUE(a.node->Publish(chat, "FA", announced->Payload).ok());
    const std::string fid = announced->FileID;
    EXPECT_TRUE(within([&] { return b.store().GetFile(fid).value().has_value(); }, 20s));
    return fid;
  }
  bool complete(const std::string& fid) { return b.node->ports().files->fileHasAllChunks(fid); }
  autodownload::Row row(const std::string& fid) {
    for (autodownload::Row& r : rt->downloads().Downloads()) {
      if (r.File == fid) return r;
    }
    return {};
  }

  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  fileNode a{"A"};
  fileNode b{"B", false};
  std::shared_ptr<LoopbackNetwork> netA = hub->Join(), netB = hub->Join();
  std::string chat;
  nodeFileRuntimes* rt = nullptr;
  // B's wall clock runs this far ahead of the real one: a test moves it to
  // step over the download runtime's waits instead of sleeping through them.
  std::atomic<int64_t> skewMS{0};
};

TEST_F(TwoNodeDownloads, PhotosArriveByThemselvesAndARequestBringsBackADroppedFile) {
  std::vector<std::string> photos;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) photos.push_back(announce(name, "image/jpeg"));
  for (const std::string& fid : photos) {
    ASSERT_TRUE(within([&] { return complete(fid) && row(fid).State == "done"; }, 30s)) << fid;
    EXPECT_EQ(row(fid).ChunksHave, row(fid).ChunksTotal);
    EXPECT_GT(row(fid).ChunksTotal, 0);
  }
  // A document is not fetched with the default settings.
  const std::string doc = announce("d.pdf", "application/pdf");
  EXPECT_EQ(row(doc).State, "");
  EXPECT_FALSE(complete(doc));

  // Space reclaiming dropped a done file's chunks: an explicit request
  // fetches it again instead of waiting out its time.
  storage::FileRecord rec = b.store().GetFile(photos[0]).value().value();
  VOX_ASSERT_OK(b.chunks->DropBlobChunks(rec.Chunks));
  rec.Downloaded = false;
  VOX_ASSERT_OK(b.store().SaveFile(rec));
  ASSERT_FALSE(complete(photos[0]));
  VOX_EXPECT_OK(rt->downloads().DownloadNow(Context(), chat, photos[0], 20s));
  EXPECT_TRUE(complete(photos[0]));
}

TEST_F(TwoNodeDownloads, ADeepSleepingPhoneWaitsForItsScreen) {
  // A phone that never reported, in power save, dark, nothing active.
  rt->power().assumeUnheardPhone();
  rt->power().SetDevicePowerSave(true);
  ASSERT_EQ(rt->downloads().currentSleepState().name, "deep");
  const std::string fid = announce("night.jpg", "image/jpeg");
  ASSERT_TRUE(within([&] { return row(fid).Reason == "asleep"; }, 20s));
  EXPECT_EQ(row(fid).State, "queued");
  Error late = rt->downloads().DownloadNow(Context(), chat, fid, 200ms);
  EXPECT_NE(late.text().find("остаётся в очереди"), std::string::npos) << late.text();
  EXPECT_FALSE(complete(fid));

  rt->power().SetDeviceAwake(true);
  EXPECT_TRUE(within([&] { return complete(fid) && row(fid).State == "done"; }, 30s));
}

TEST_F(TwoNodeDownloads, StalledFetchesRestartOnPresenceAndOnANewAuthorisation) {
  // B sleeps while A announces two photos and loses their chunks.
  rt->power().assumeUnheardPhone();
  rt->power().SetDevicePowerSave(true);
  std::map<std::string, std::map<std::string, std::string>> kept;
  std::vector<std::string> fids;
  for (const char* name : {"s1.jpg", "s2.jpg"}) {
    const std::string fid = announce(name, "image/jpeg");
    fids.push_back(fid);
    const storage::FileRecord rec = a.store().GetFile(fid).value().value();
    for (const std::string& id : rec.Chunks) {
      kept[fid][id] = a.store().GetBlobChunk(id).value().value();
    }
    std::vector<std::string> ids;
    for (const auto& [id, bytes] : kept[fid]) ids.push_back(id);
    VOX_ASSERT_OK(a.chunks->DropBlobChunks(ids));
  }
  auto restore = [&](const std::string& fid) {
    for (const auto& [id, bytes] : kept[fid]) VOX_ASSERT_OK(a.store().SaveBlobChunk(id, bytes));
  };
  auto stalled = [&](const std::string& fid) {
    return rt->stalls().book().snapshot().contains(fid);
  };

  // Awake, B asks; A refuses; both fetches stall.
  rt->power().SetDeviceAwake(true);
  ASSERT_TRUE(within([&] { return stalled(fids[0]) && stalled(fids[1]); }, 30s));

  // A is seen online with the first file back: both restart once, the
  // first arrives, the second stalls again and its back-off holds.
  restore(fids[0]);
  b.node->ports().files->wakeStalledFor({a.self.did()}, {});
  ASSERT_TRUE(within([&] { return complete(fids[0]) && stalled(fids[1]); }, 30s));
  EXPECT_FALSE(stalled(fids[0]));
  restore(fids[1]);
  b.node->ports().files->wakeStalledFor({a.self.did()}, {});
  EXPECT_TRUE(stalled(fids[1])) << "within 10 s of its last restart";

  // The transport is authorised again: every stall restarts.
  netB->Authorise();
  EXPECT_TRUE(within([&] { return complete(fids[1]); }, 30s));
  EXPECT_TRUE(rt->stalls().book().snapshot().empty());
}

TEST_F(TwoNodeDownloads, AFullDiskRetriesTheFileAndHoldsTheOthersBackForAMinute) {
  const int64_t before = b.node->nowMS();  // the pause starts after this
  b.fault->full = true;
  const std::string first = announce("full1.jpg", "image/jpeg");
  ASSERT_TRUE(within([&] { return row(first).State == "retry"; }, 30s));
  EXPECT_EQ(row(first).Reason, "no-space");
  EXPECT_EQ(row(first).Attempts, 1);
  EXPECT_FALSE(complete(first));

  // The disk has room again, yet a new file waits out the pause.
  b.fault->full = false;
  const std::string second = announce("full2.jpg", "image/jpeg");
  ASSERT_TRUE(within([&] { return row(second).State == "queued"; }, 20s));
  EXPECT_EQ(row(second).Reason, "no-space");
  // Just short of a minute after the pause began, however long the steps
  // above took on a slow machine.
  skewMS += before + std::chrono::milliseconds(59s).count() - b.node->nowMS();
  EXPECT_TRUE(rt->downloads().spacePaused(b.node->nowMS()));
  rt->downloads().poke();
  EXPECT_FALSE(complete(second));

  // A minute on, both come: the new one and the one due for its retry
  // (whose chunk A sent once already, so A skips the first ask again).
  skewMS = std::chrono::milliseconds(61s).count();
  EXPECT_FALSE(rt->downloads().spacePaused(b.node->nowMS()));
  rt->downloads().poke();
  for (const std::string& fid : {first, second}) {
    EXPECT_TRUE(within([&] { return complete(fid) && row(fid).State == "done"; }, 60s)) << fid;
  }
}

TEST_F(TwoNodeDownloads, OnCellularAVideoIsRefusedAtOnceOrWhenItIsTaken) {
  // A phone on Wi-Fi, dark and in power save: nothing is taken meanwhile.
  rt->power().assumeUnheardPhone();
  rt->power().SetDevicePower(false, true);
  rt->power().SetDevicePowerSave(true);
  ASSERT_EQ(rt->downloads().downloadConnection(), "wifi");
  ASSERT_EQ(rt->downloads().currentSleepState().name, "deep");
  const std::string waiting = announce("wifi.mp4", "video/mp4");
  ASSERT_TRUE(within([&] { return row(waiting).State == "queued"; }, 20s));

  rt->power().SetDevicePower(false, false);
  ASSERT_EQ(rt->downloads().downloadConnection(), "cellular");
  // A video learnt of now has no row to wait in: refused at once.
  const std::string fresh = announce("cell.mp4", "video/mp4");
  ASSERT_TRUE(within([&] { return row(fresh).State == "refused"; }, 20s));
  EXPECT_EQ(row(fresh).Reason, "cellular-denied");
  EXPECT_EQ(row(waiting).State, "queued") << "a queued file is decided again when taken";

  // The screen comes on: the queued video is refused as it is taken, while
  // a photo, allowed on cellular, is fetched.
  const std::string photo = announce("cell.jpg", "image/jpeg");
  rt->power().SetDeviceAwake(true);
  ASSERT_TRUE(within([&] { return complete(photo) && row(waiting).State == "refused"; }, 30s));
  EXPECT_EQ(row(waiting).Reason, "cellular-denied");
  EXPECT_FALSE(complete(waiting));
  EXPECT_FALSE(complete(fresh));
}

TEST_F(TwoNodeDownloads, AWatchedChatReachesTheQueuesOpenChats) {
  rt->power().assumeUnheardPhone();
  rt->power().SetDevicePowerSave(true);  // deep: the task takes nothing
  b.node->SetReceivePriority({chat}, false);
  autodownload::Item item;
  item.File = "f_watched";
  item.Chat = chat;
  rt->downloads().queue().Offer(item, 3);
  std::optional<autodownload::Item> got = rt->downloads().queue().NextUpTo(3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->prio, autodownload::kPriorityOpenChat);
}

}  // namespace
}  // namespace vox::engine
