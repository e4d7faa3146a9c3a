// The node's one transfer, its file peer and the file projection, on a node
// over a real store with chunk files.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/files/node_files.h"
#include "engine/files/testing_files.h"
#include "file/cipher.h"
#include "filesync/frames.h"
#include "protocol/envelope.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

TEST(NodeFiles, OneTransferPerNodeSharedByTheLaneAndThePorts) {
  fileNode n;
  std::shared_ptr<filesync::Transfer> got[2];
  std::thread a([&] { got[0] = n.node->files(); });
  std::thread b([&] { got[1] = n.node->files(); });
  a.join();
  b.join();
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0]->frameLimit(), filesync::kDefaultFrameLimit);
  // The node's transfer port answers from it: the lane's exchange stops it.
  auto exchange = n.node->ports().transfer->makeTransfer();
  ASSERT_TRUE(exchange);
  EXPECT_EQ(n.node->ports().transfer->newFileID().substr(0, 2), "f_");
  exchange->Stop();
  EXPECT_TRUE(got[0]->stopped());
}

TEST(NodeFiles, CloseStopsTheTransferHoweverItWasBuilt) {
  fileNode n;
  auto t = n.node->files();  // never asked for by the lane
  EXPECT_FALSE(t->stopped());
  n.node->Close();
  EXPECT_TRUE(t->stopped());
  // Asked for only after close, it is born stopped.
  fileNode late;
  late.node->Close();
  EXPECT_TRUE(late.node->files()->stopped());
}

TEST(NodeFiles, FramesLeaveAsUnloggedEnvelopesAndChunkDataInTheBulkClass) {
  auto hub = std::make_shared<LoopbackHub>();
  fileNode n;
  auto chat = createChat(*n.node, "default", "Файлы", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  auto t = n.node->files();
  // Without a network nothing is sent and nothing fails.
  json::Value frame = json::Value::MakeObject();
  frame.Set("T", "BRQ");
  frame.Set("S", n.self.did());
  frame.Set("fid", "f_0000000000000001");
  VOX_EXPECT_OK(t->peer().Publish(*chat, frame, "blob"));

  auto net = hub->Join();
  n.node->AttachTransport(net);
  const int64_t logged = n.sql->CountRawEnvelopes(*chat).value();
  struct Case {
    const char* type;
    const char* lane;
    const char* cls;
  } cases[] = {{"BRQ", "blob", ""}, {"BRA", "bra", ""}, {"BRS", "brs", "b"}, {"BRN", "brn", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lane);
    frame.Set("T", c.type);
    const size_t before = net->sent().size();
    VOX_ASSERT_OK(t->peer().Publish(*chat, frame, c.lane));
    auto sent = net->sent();
    ASSERT_EQ(sent.size(), before + 1);
    auto env = protocol::UnmarshalEnvelope(sent.back());
    VOX_ASSERT_OK(env);
    EXPECT_EQ(env->C, *chat);
    EXPECT_EQ(env->Cl, c.cls);
  }
  EXPECT_TRUE(net->subscribed(*chat));
  EXPECT_EQ(n.sql->CountRawEnvelopes(*chat).value(), logged);  // never logged
}

TEST(NodeFiles, StoreReadFailuresReadAsAbsent) {
  log::CaptureSink logs;
  fileNode n;
  auto t = n.node->files();
  // Chunk files are named by the hash of their bytes.
  const std::string c1 = file::HashEncrypted("sealed");
  const std::string c2 = file::HashEncrypted("other");
  VOX_ASSERT_OK(t->peer().SaveChunk(c1, "sealed"));
  EXPECT_EQ(t->peer().GetChunk(c1).value_or(""), "sealed");
  auto* presence = t->presence();
  ASSERT_NE(presence, nullptr);
  EXPECT_EQ(presence->HasChunks({c1, c2}), (std::map<std::string, bool>{{c1, true}, {c2, false}}));

  n.fault->failing = true;
  EXPECT_FALSE(t->peer().GetChunk(c1).has_value());
  // Every asked id is in the answer, none held.
  EXPECT_EQ(presence->HasChunks({c1, c2}), (std::map<std::string, bool>{{c1, false}, {c2, false}}));
  int warnings = 0;
  for (const auto& r : logs.Records()) {
    if (r.find("узел: чтение куска файла") != std::string::npos ||
        r.find("узел: спрос о кусках файла") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2);
  // Without a recorded creator only a file's sender may change it.
  EXPECT_EQ(t->peer().ChatCreator("some-chat"), "");
  EXPECT_FALSE(t->peer().File("f_missing").has_value());
}

Event fileEvent(const std::string& type, const std::string& chat, const std::string& sender,
                const char* meta, const char* content) {
  Event ev;
  ev.ID = "e1";
  ev.ChatID = chat;
  ev.TS = 1'700'000'000'000'000;
  ev.Type = type;
  ev.Sender = sender;
  ev.Meta = json::Parse(meta).value();
  if (content != nullptr) ev.Content = json::Parse(content).value();
  return ev;
}

TEST(NodeFiles, ProjectionHandsFileEventsOverAndOffersNewFiles) {
  fileNode n;
  fileProjection p(*n.node);
  EXPECT_EQ(p.Types(), (std::vector<std::string>{"FA", "FD", "FI"}));
  const std::string s = "did:key:zSender";
  // An "FA" without "fid" is offered by the content's id, at the event time.
  VOX_ASSERT_OK(p.Apply(fileEvent("FA", "chat", s, R"({"fch":["c1"]})",
                                  R"({"f":{"id":"f_00000000000000a1","chunks":["c1"],"size":3,"chunkSize":262144}})")));
  // A blind "FA" is stored and offered by its metadata id.
  VOX_ASSERT_OK(p.Apply(fileEvent("FA", "chat", s, R"({"fid":"f_00000000000000b2","fch":["c2"]})",
                                  nullptr)));
  // Neither id: applied, offered to nobody.
  VOX_ASSERT_OK(p.Apply(fileEvent("FA", "chat", s, R"({})", nullptr)));
  const int64_t at = 1'700'000'000'000'000;
  EXPECT_EQ(n.files->offers(),
            (std::vector<recordingFiles::offer>{{"chat", "f_00000000000000a1", at},
                                                {"chat", "f_00000000000000b2", at}}));
  auto rec = n.store().GetFile("f_00000000000000a1").value();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->SenderDID, s);
  EXPECT_EQ(rec->AnnouncedTS, at);
  EXPECT_TRUE(n.store().GetFile("f_00000000000000b2").value().has_value());

  // An "FD" without "t" reaches the transfer with an empty "t": nothing
  // changes. With "t", the sender revokes its file.
  VOX_ASSERT_OK(p.Apply(fileEvent("FD", "chat", s, R"({})", nullptr)));
  EXPECT_FALSE(n.store().GetFile("f_00000000000000a1").value()->Deleted);
  // Another member is neither the sender nor a recorded creator.
  VOX_ASSERT_OK(p.Apply(fileEvent("FD", "chat", "did:key:zOther", R"({"t":"f_00000000000000a1"})",
                                  nullptr)));
  EXPECT_FALSE(n.store().GetFile("f_00000000000000a1").value()->Deleted);
  VOX_ASSERT_OK(p.Apply(fileEvent("FD", "chat", s, R"({"t":"f_00000000000000a1"})", nullptr)));
  EXPECT_TRUE(n.store().GetFile("f_00000000000000a1").value()->Deleted);
  EXPECT_EQ(n.files->offers().size(), 2u);
}

}  // namespace
}  // namespace vox::engine
