// Three members' devices of one chat, each a real node over a store of its
// own with chunk files and a relay client, against a stand-in relay
// process: a file announced on A reaches B and C through the relay, whose
// frame log shows the chunk data travelling in the bulk class.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/reader.h"
#include "base/test_ok.h"
#include "base/testing_temp_dir.h"
#include "filesync/transfer.h"
#include "store/composite.h"
#include "tests/e2e/member_device.h"
#include "tests/e2e/node_process.h"
#include "tests/e2e/relay_log.h"
#include "transport/client.h"

namespace vox::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;

constexpr const char* kRelay = VOX_RELAY_PROGRAM;

// A stand-in relay process with a frame log.
class relayProcess {
 public:
  // Port 0 lets the system pick a free port, so the address is known only from the line the relay
  // prints. Without that line `url_` stays empty, which the test checks before it starts a device.
  explicit relayProcess(const fs::path& dir) : log_(dir / "relay.log") {
    proc_ = std::make_unique<e2e::Process>(
        kRelay, std::vector<std::string>{"-listen", "127.0.0.1:0", "-log", log_.string(),
                                         "-pool", "default:k"});
    if (auto line = proc_->WaitLine("RELAY ws://")) url_ = line->substr(line->find("ws://"));
  }
  // Asks the relay to end and expects exit code 0, so a relay that crashed during the test fails
  // it here, with its output shown.
  ~relayProcess() {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(), 0) << proc_->Output();
  }
  const std::string& url() const { return url_; }

  // Envelopes of the bulk class that devices handed to the relay.
  int bulkIn() const {
    // Each call reads the log again from the start, so the count covers the relay's whole run. A
    // line that does not parse is skipped.
    std::ifstream in(log_);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      auto entry = json::Parse(line);
      if (!entry.ok() || entry->GetString("dir") != "in") continue;
      if (entry->GetString("type") == "data" && entry->GetString("cl") == "b") ++n;
    }
    return n;
  }

 private:
  fs::path log_;
  std::unique_ptr<e2e::Process> proc_;
  std::string url_;
};

// A member's device whose node keeps chunk files beside its SQL store.
struct fileDevice {
  explicit fileDevice(const std::string& name) : self(newMember(name)) {}
  // The order matters: the node closes first, then stopping the client lets `Run` return so that
  // the thread can be joined; destroying a joinable thread would end the program. The node holds a
  // bare pointer to `chunks`, so it goes before them. The null checks cover a `join` that stopped
  // halfway.
  ~fileDevice() {
    if (node) node->Close();
    if (client) client->Stop();
    if (runner.joinable()) runner.join();
    node.reset();
    if (chunks) (void)chunks->Close();
  }

  // Opens the node with the chat's membership in, then connects it.
  void join(const std::string& chat, const std::vector<const kitMember*>& members,
            const std::vector<built>& membership, const std::string& url) {
    // Every device gets its own key source with the same fixed keys, so what one seals the others
    // can open with no key exchange.
    keys = std::make_shared<FakeKeySource>();
    keys->form[chat] = "group";
    keys->meta[chat] = {{1, "m1", std::string(32, 'm')}};
    keys->content[chat] = {{1, "c1", std::string(32, 'c')}};
    for (const kitMember* m : members) {
      keys->hotPubs[{chat, m->did()}] = m->hotPub();
      keys->seats[{chat, m->did()}] = SeatInfo{true, {"member"}};
    }
    storage::Chat c;
    c.ID = chat;
    VOX_ASSERT_OK(sql->UpsertChat(c));
    VOX_ASSERT_OK(sql->SetParticipation(chat, {"member", 1, 0}));
    auto composite = store::Composite::OpenNode(&sql.store(), sql.dir().File("blobs"));
    VOX_ASSERT_OK(composite);
    chunks = std::move(composite).value();
    NodeParts parts = kitNodeParts();
    parts.keys = keys;
    auto n = Node::New(self.id, chunks.get(), std::move(parts));
    VOX_ASSERT_OK(n);
    node = std::move(n).value();
    // Membership is handed in directly, not through the relay, and the wait ends once the store
    // marks every event delivered. A failed lookup counts as not yet delivered.
    for (const auto& m : membership) node->Receive(m.json);
    ASSERT_TRUE(waitFor([&] {
      return std::all_of(membership.begin(), membership.end(), [&](const built& b) {
        auto done = sql->IsEnvelopeDelivered(b.env.C, b.id());
        return done.ok() && *done;
      });
    }, 10s));
    keys->SetEncryption(chat, "basic");
    client = transport::NewClient(url, {kDevicePool});
    // The thread holds its own reference to the client, so the client lives as long as `Run` does.
    runner = std::thread([cl = client] { cl->Run(Context::Background()).Ignore(); });
    node->AttachTransport(client);
  }

  bool subscribed(const std::string& chat) {
    auto s = client->Status();
    return s.Connected && std::find(s.Serving.begin(), s.Serving.end(), chat) != s.Serving.end();
  }

  // Fields are destroyed in reverse order, so `sql` outlives `chunks`, which are opened over its
  // store.
  kitMember self;
  sqlitestore::testing::TempStore sql;
  std::unique_ptr<store::Composite> chunks;
  std::shared_ptr<FakeKeySource> keys;
  std::unique_ptr<Node> node;
  std::shared_ptr<transport::Client> client;
  std::thread runner;
};

// Restores the former log level on every way out of the test, including an early return from a
// failed assertion.
struct quietLogs {
  log::Level was = log::GetLevel();
  quietLogs() { log::SetLevel(log::Level::kWarn); }
  ~quietLogs() { log::SetLevel(was); }
};

TEST(FileDevices, AnnouncedFileReachesTheOtherDevicesThroughTheRelay) {
  quietLogs quiet;
  ::vox::testing::TempDir dir("vox-file-devices");
  // Declared before the devices and so destroyed after them: their clients have stopped by the
  // time the relay is told to end.
  relayProcess relay(dir.path());
  ASSERT_FALSE(relay.url().empty());

  fileDevice a("A"), b("B"), c("C");
  const std::vector<const kitMember*> members{&a.self, &b.self, &c.self};
  const std::vector<built> membership = basicGroup(a.self, {&b.self, &c.self});
  const std::string chat = membership[0].env.C;
  for (fileDevice* d : {&a, &b, &c}) {
    // A fatal assertion inside `join` returns only from `join`; this wrapper makes it end the test
    // too.
    ASSERT_NO_FATAL_FAILURE(d->join(chat, members, membership, relay.url()));
  }
  // The relay runs without `-replay`, so nothing is announced until all three devices are
  // subscribed.
  ASSERT_TRUE(waitFor([&] { return a.subscribed(chat) && b.subscribed(chat) && c.subscribed(chat); },
                      10s));

  // Five chunks of 256 KiB: several data frames, each under the relay's
  // frame limit.
  std::string plain(5 * 262144 - 100, '\0');
  // The fixed seed gives the same bytes on every run.
  std::mt19937 fill(71);
  for (auto& ch : plain) ch = static_cast<char>(fill());
  auto ta = a.node->files();
  filesync::AnnounceOptions ao;
  ao.Size = static_cast<int64_t>(plain.size());
  auto announced = ta->AnnounceStreamWith(chat, "photo.raw", "application/octet-stream",
                                          std::make_unique<StringReader>(plain), std::move(ao));
  VOX_ASSERT_OK(announced);
  const std::string fid = announced->FileID;
  // The size is 1310720 - 100 = 1310620 bytes: four full chunks of 262144 and a last one of
  // 262044.
  ASSERT_EQ(ta->peer().File(fid)->Chunks.size(), 5u);
  // Announcing only prepares the file on A; the others learn of it from this published payload.
  VOX_ASSERT_OK(a.node->Publish(chat, "FA", announced->Payload));
  ASSERT_TRUE(waitFor([&] {
    return b.sql->GetFile(fid).value().has_value() && c.sql->GetFile(fid).value().has_value();
  }, 20s));

  // Both downloads run at once, each thread writing only its own slot. The slots are read after
  // both joins, so a failed assertion cannot leave a thread running.
  Result<std::string> got[2] = {Error::New("not run"), Error::New("not run")};
  std::thread tb([&] { got[0] = b.node->files()->Download(chat, fid, 60s); });
  std::thread tc([&] { got[1] = c.node->files()->Download(chat, fid, 60s); });
  tb.join();
  tc.join();
  for (int i = 0; i < 2; ++i) {
    VOX_ASSERT_OK(got[i]);
    // Compared inside `EXPECT_TRUE` so that a mismatch does not print over a megabyte of binary
    // data.
    EXPECT_TRUE(*got[i] == plain);
  }
  EXPECT_TRUE(b.sql->GetFile(fid).value()->Downloaded);
  EXPECT_TRUE(c.sql->GetFile(fid).value()->Downloaded);
  EXPECT_GT(relay.bulkIn(), 0) << "no chunk data in the bulk class went through the relay";
}

}  // namespace
}  // namespace vox::engine
