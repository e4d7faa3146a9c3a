// Two nodes of one chat on the loopback network, with real stores, chunk
// files and the real transfer: A announces a clip with its subtitle as a
// part and a message carrying the clip; B lists, fetches and reads it, and
// sees A's revocation. A file B holds only in part, sent by B into another
// chat, is fetched in its own chat and then said complete in the new one.
// Chunks B fetched in a direct chat are only B's to lose: reclaiming
// passes them by unless asked to take them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "base/reader.h"
#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/files/file_port.h"
#include "engine/files/send_files.h"
#include "engine/files/space.h"
#include "engine/files/testing_files.h"
#include "file/cipher.h"
#include "filesync/transfer.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using namespace std::chrono_literals;

// Publishes announcements as the sending side does, which this port
// leaves to it.
class announcingFiles final : public nodeFilesPort {
 public:
  Error publishAnnouncement(const std::string& chat, const fileAnnouncement& a) override {
    return node().Publish(chat, "FA", a.Fields).error();
  }
};

struct pair2 {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  fileNode a{"A", false}, b{"B", false};
  std::string chat;

  // With ownPort, B runs the node's own files port (stall book, automatic
  // download) in place of the recording one.
  explicit pair2(bool ownPort = false) {
    a.parts.ports.files = std::make_shared<announcingFiles>();
    a.start();
    if (ownPort) b.files = nullptr;
    b.start();
    for (auto [n, net] : {std::pair{&a, hub->Join()}, std::pair{&b, hub->Join()}}) {
      n->node->AttachTransport(net);
      net->Authorise();
    }
    auto c = createChat(*a.node, "default", "Файлы", "", "group", "basic", "open", "");
    EXPECT_TRUE(c.ok()) << c.error().text();
    chat = c.value_or("");
    auto link = CreateInvite(*a.node, chat, "https://vox.example", kInvite);
    EXPECT_TRUE(link.ok());
    EXPECT_TRUE(JoinByInvite(*b.node, link.value_or("")).ok());
    EXPECT_TRUE(within([&] {
      for (fileNode* n : {&a, &b}) {
        if (n->sql->ListIntroductions(chat).value().size() != 2) return false;
      }
      return true;
    }, 20s));
  }

  // A chat of A's that B joined.
  std::string joinedChat(const std::string& name) {
    auto c = createChat(*a.node, "default", name, "", "group", "basic", "open", "");
    EXPECT_TRUE(c.ok()) << c.error().text();
    auto link = CreateInvite(*a.node, c.value_or(""), "https://vox.example", kInvite);
    EXPECT_TRUE(link.ok());
    EXPECT_TRUE(JoinByInvite(*b.node, link.value_or("")).ok());
    EXPECT_TRUE(within([&] {
      for (fileNode* n : {&a, &b}) {
        if (n->sql->ListIntroductions(c.value_or("")).value().size() != 2) return false;
      }
      return true;
    }, 20s));
    return c.value_or("");
  }

  // Announces bytes on A and publishes the announcement; the file id.
  std::string announce(const std::string& name, const std::string& mime, const std::string& bytes,
                       filesync::MediaInfo media = {}) {
    return announceIn(chat, name, mime, bytes, std::move(media));
  }
  std::string announceIn(const std::string& where, const std::string& name,
                         const std::string& mime, const std::string& bytes,
                         filesync::MediaInfo media = {}) {
    filesync::AnnounceOptions o;
    o.Size = static_cast<int64_t>(bytes.size());
    o.Media = std::move(media);
    auto an = a.node->files()->AnnounceStreamWith(where, name, mime,
                                                 std::make_unique<StringReader>(bytes), std::move(o));
    EXPECT_TRUE(an.ok()) << an.error().text();
    if (!an.ok()) return "";
    EXPECT_TRUE(a.node->Publish(where, "FA", an->Payload).ok());
    return an->FileID;
  }
  Result<Published> carry(const std::vector<std::string>& ids, const std::string& text) {
    json::Value m = json::Value::MakeObject();
    m.Set("m", text);
    json::Value fr = json::Value::MakeArray();
    for (const auto& id : ids) fr.Append(id);
    m.Set("fr", std::move(fr));
    return a.node->Publish(chat, "M", m);
  }
  std::optional<FileItem> itemOn(fileNode& n, const std::string& id) { return itemOn(n, id, chat); }
  std::optional<FileItem> itemOn(fileNode& n, const std::string& id, const std::string& in) {
    auto list = n.files->Files(in);
    if (!list.ok()) return std::nullopt;
    for (auto& f : *list) {
      if (f.ID == id) return f;
    }
    return std::nullopt;
  }
};

TEST(TwoNodes, ClipWithPartIsListedFetchedOnceReadAndRevoked) {
  pair2 p;
  const std::string bytes = seeded(3 * 1048576, 76);
  const std::string clip = p.announce("clip.mp4", "video/mp4", bytes);
  filesync::MediaInfo part;
  part.Role = "part";
  part.CoverOf = clip;
  const std::string sub = p.announce("clip.srt", "application/x-subrip", "1\n00:00 --> 00:01\nhi\n", part);
  auto sent = p.carry({clip}, "смотри");
  VOX_ASSERT_OK(sent);

  // B learns both files and the message.
  ASSERT_TRUE(within([&] { return p.itemOn(p.b, clip) && p.itemOn(p.b, sub); }, 20s));
  auto sf = p.itemOn(p.b, sub);
  EXPECT_EQ(sf->PartOf, clip);
  EXPECT_EQ(sf->Role, "part");
  auto cf = p.itemOn(p.b, clip);
  EXPECT_EQ(cf->State, "announced");
  EXPECT_EQ(cf->ChunksTotal, 12);  // 3 MiB in 256 KiB chunks
  EXPECT_EQ(cf->SenderDID, p.a.self.did());
  // The carrying "M" names the clip once it is on B's timeline; another
  // row may name it first while the message is on its way.
  EXPECT_TRUE(within([&] {
    auto m = p.b.files->FileMessage(p.chat, clip);
    return m.ok() && m->has_value() && **m == sent->ID;
  }, 20s));
  EXPECT_EQ(p.b.files->FileMessage(p.chat, sub).value(), std::nullopt);

  // Eight readers open streams at once: one background fetch, every reader
  // gets A's bytes, and the held run from 0 only grows meanwhile.
  std::atomic<bool> reading{true};
  std::atomic<bool> shrank{false};
  std::thread watcher([&] {
    int64_t seen = -1;
    while (reading) {
      const int64_t end = p.b.files->FileAvailableEnd(clip, 0).value_or(-1);
      if (end < seen) shrank = true;
      seen = std::max(seen, end);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::string read[8];
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      auto opened = OpenFileStream(*p.b.node, Context::Background(), p.chat, clip, 30s);
      if (!opened.ok()) {
        read[i] = opened.error().text();
        return;
      }
      std::string buf(65536, '\0');
      for (;;) {
        auto n = opened->reader->Read(buf.data(), buf.size());
        if (!n.ok()) {
          if (!Is(n.error(), kErrEOF)) read[i] += "!" + n.error().text();
          return;
        }
        read[i].append(buf.data(), *n);
      }
    });
  }
  for (auto& t : readers) t.join();
  reading = false;
  watcher.join();
  EXPECT_EQ(p.b.files->TEST_FetchesStarted(), 1u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(read[i] == bytes) << "reader " << i << ": " << read[i].size() << " bytes "
                                  << read[i].substr(0, 200);
  }
  ASSERT_TRUE(within([&] { return p.itemOn(p.b, clip)->State == "complete"; }, 60s));
  EXPECT_FALSE(shrank);
  EXPECT_EQ(p.b.files->FileAvailableEnd(clip, 0), static_cast<int64_t>(bytes.size()) - 1);
  EXPECT_EQ(p.b.files->TEST_FetchesStarted(), 1u);
  auto got = p.b.files->DownloadFile(p.chat, clip, 30s);
  VOX_ASSERT_OK(got);
  EXPECT_TRUE(*got == bytes);

  // A forwards the message into a second chat; B reads the clip there.
  const std::string chat2 = p.joinedChat("Пересылка");
  auto forwarded = p.a.node->ForwardMessage(p.chat, sent->ID, chat2);
  VOX_ASSERT_OK(forwarded);
  std::string clip2;
  ASSERT_TRUE(within([&] {
    auto list = p.b.files->Files(chat2);
    if (!list.ok() || list->empty()) return false;
    clip2 = list->front().ID;
    return true;
  }, 20s));
  EXPECT_NE(clip2, clip);
  auto again = p.b.files->DownloadFile(chat2, clip2, 30s);
  VOX_ASSERT_OK(again);
  EXPECT_TRUE(*again == bytes);

  // B is neither the clip's sender nor the chat's creator.
  const int64_t logged = p.b.store().CountRawEnvelopes(p.chat).value();
  Error e = p.b.files->EditFileInfo(p.chat, clip, R"({"chat":[]})");
  EXPECT_EQ(e.text(), "узел: править опись чужого вложения может только создатель чата");
  EXPECT_EQ(p.b.store().CountRawEnvelopes(p.chat).value(), logged);

  // A revokes the clip: B lists it deleted, with no bytes and no new fetch.
  VOX_ASSERT_OK(p.a.node->ports().files->DeleteFile(p.chat, clip));
  ASSERT_TRUE(within([&] { return p.itemOn(p.b, clip)->Deleted; }, 20s));
  EXPECT_EQ(p.b.files->FileAvailableEnd(clip, 0), std::nullopt);
  p.b.files->ensureFetching(p.chat, clip);
  EXPECT_EQ(p.b.files->TEST_FetchesStarted(), 1u);

  // Deleting a message revokes its attachment through the file port.
  const std::string note = p.announce("note.txt", "text/plain", "заметка");
  auto carried = p.carry({note}, "удалю");
  VOX_ASSERT_OK(carried);
  VOX_ASSERT_OK(p.a.node->DeleteMessage(p.chat, carried->ID));
  EXPECT_TRUE(p.a.store().GetFile(note).value()->Deleted);
  ASSERT_TRUE(within([&] {
    auto f = p.itemOn(p.b, note);
    return f && f->Deleted;
  }, 20s));
}

TEST(TwoNodes, HeldFileIsFetchedInItsChatAndSaidCompleteInTheNewOne) {
  pair2 p(true);
  auto& bFiles = dynamic_cast<nodeFilesPort&>(*p.b.node->ports().files);
  const std::string y = p.joinedChat("Другой");
  auto stateIn = [&](const std::string& chat, const std::string& id) {
    auto list = bFiles.Files(chat);
    if (list.ok()) {
      for (const auto& f : *list) {
        if (f.ID == id) return f.State;
      }
    }
    return std::string("?");
  };
  const std::string bytes = seeded(600 * 1024, 78);  // three chunks
  const std::string held = p.announce("held.bin", "application/octet-stream", bytes);
  ASSERT_TRUE(within([&] { return stateIn(p.chat, held) == "announced"; }, 20s));
  const storage::FileRecord heldRec = p.b.store().GetFile(held).value().value();
  ASSERT_EQ(heldRec.Chunks.size(), 3u);
  const std::string bOnNet = p.b.self.did() + " " + p.b.node->Device();
  auto sendHeld = [&] {
    Attachment att;
    att.Held = HeldBytes{p.chat, held};
    auto sent = SendFilesWithOptions(*p.b.node, y, "", {att}, std::nullopt, "", "");
    EXPECT_TRUE(sent.ok()) << sent.error().text();
    return sent.ok() && sent->FileIDs.size() == 1 ? sent->FileIDs[0] : std::string();
  };

  // B holds none of it: the copy in Y goes out with the same chunks, the
  // fetch runs in X, and its end is announced in Y for the copy ("BRC"),
  // which A hears.
  const std::string copy = sendHeld();
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(p.b.store().GetFile(copy).value()->Chunks, heldRec.Chunks);
  EXPECT_EQ(bFiles.TEST_FetchesStarted(), 1u);
  ASSERT_TRUE(within([&] { return p.a.node->files()->alreadyDone(copy, bOnNet); }, 60s));
  EXPECT_EQ(stateIn(p.chat, held), "complete");
  // The copy holds the same chunks under the same claims: the view checks
  // it once they are here.
  EXPECT_TRUE(within([&] { return stateIn(y, copy) == "complete"; }, 20s));
  ASSERT_TRUE(within([&] {
    auto list = p.a.node->ports().files->Files(y);
    return list.ok() && list->size() == 1 && list->front().ID == copy;
  }, 20s));
  auto got = bFiles.DownloadFile(y, copy, 30s);
  VOX_ASSERT_OK(got);
  EXPECT_TRUE(*got == bytes);

  // Now that B holds it all, another copy starts no fetch.
  const std::string again = sendHeld();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(p.b.store().GetFile(again).value()->Chunks, heldRec.Chunks);
  EXPECT_EQ(stateIn(y, again), "complete");
  EXPECT_EQ(bFiles.TEST_FetchesStarted(), 1u);
}

// A chunk file torn on B's disk (cut short, its index row kept, as a
// crash could leave it) is found broken when the file is put together and
// counted missing; the next download fetches it from A again.
TEST(TwoNodes, ATornChunkIsFoundAndFetchedAgain) {
  pair2 p;
  std::string bytes(600 << 10, '\0');
  std::mt19937 gen(7);
  for (char& c : bytes) c = static_cast<char>(gen());
  const std::string fid = p.announce("torn.bin", "application/octet-stream", bytes);
  ASSERT_TRUE(within([&] { return p.b.store().GetFile(fid).value().has_value(); }, 20s));
  auto got = p.b.node->files()->Download(p.chat, fid, 60s);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(*got, bytes);

  const std::string torn = p.b.store().GetFile(fid).value()->Chunks.at(1);
  std::filesystem::resize_file(p.b.chunks->blobs()->PathOf(torn), 1000);
  auto broken = p.b.node->files()->Download(p.chat, fid, 60s);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "filesync: пропал кусок " + torn);

  auto again = p.b.node->files()->Download(p.chat, fid, 60s);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, bytes);
  auto chunk = p.b.chunks->blobs()->Get(torn);
  ASSERT_TRUE(chunk.ok()) << chunk.error().text();
  EXPECT_EQ(file::HashEncrypted(*chunk), torn);
}

TEST(TwoNodes, ReclaimingPassesByChunksOfDirectChatsUnlessAskedTo) {
  pair2 p;
  // A direct chat with B, which B joins: B pins its form from the genesis.
  auto direct = CreateDirect(*p.a.node, "default", "Личка", p.b.self.did());
  VOX_ASSERT_OK(direct);
  auto link = CreatePersonalInvite(*p.a.node, *direct, p.b.self.did(), "", "https://vox.example",
                                   kInvite);
  VOX_ASSERT_OK(link);
  VOX_ASSERT_OK(JoinByInvite(*p.b.node, *link));
  ASSERT_TRUE(within([&] {
    for (fileNode* n : {&p.a, &p.b}) {
      if (n->sql->ListIntroductions(*direct).value().size() != 2) return false;
    }
    return true;
  }, 20s));
  const std::string bytes = seeded(300 * 1024, 80);  // two chunks
  const std::string id = p.announceIn(*direct, "note.bin", "application/octet-stream", bytes);
  ASSERT_TRUE(within([&] { return p.b.store().GetFile(id).value().has_value(); }, 20s));
  auto got = p.b.files->DownloadFile(*direct, id, 30s);
  VOX_ASSERT_OK(got);
  ASSERT_TRUE(*got == bytes);

  // B's chunks are all in the direct chat, whose form it pinned: only
  // here, none recoverable.
  EXPECT_EQ(p.b.store().GetConfig("membership:genesis-form:" + *direct).value(), "direct");
  spaceAnswer a = Space(*p.b.node);
  ASSERT_TRUE(a.kept);
  VOX_ASSERT_OK(a.err);
  ASSERT_EQ(a.report.Chats.size(), 1u);
  EXPECT_EQ(a.report.Chats[0].ChatID, *direct);
  EXPECT_GT(a.report.UsedBytes, 0);
  EXPECT_EQ(a.report.OnlyHereBytes, a.report.UsedBytes);
  EXPECT_EQ(a.report.RecoverableBytes, 0);

  reclaimed r = ReclaimSpace(*p.b.node, 1000, false);
  VOX_ASSERT_OK(r.err);
  EXPECT_EQ(r.freed, 0);
  EXPECT_EQ(r.missing, 1000);
  EXPECT_EQ(Space(*p.b.node).report.UsedBytes, a.report.UsedBytes);

  // Asked to, B drops the first chunk; the file is partial and comes back
  // from A.
  const storage::FileRecord rec = p.b.store().GetFile(id).value().value();
  r = ReclaimSpace(*p.b.node, 1, true);
  VOX_ASSERT_OK(r.err);
  EXPECT_GT(r.freed, 0);
  EXPECT_EQ(r.missing, 0);
  EXPECT_FALSE(p.b.store().HasBlobChunks({rec.Chunks[0]}).value()[rec.Chunks[0]]);
  EXPECT_EQ(p.itemOn(p.b, id, *direct)->State, "partial");
  got = p.b.files->DownloadFile(*direct, id, 30s);
  VOX_ASSERT_OK(got);
  EXPECT_TRUE(*got == bytes);
}

}  // namespace
}  // namespace vox::engine
