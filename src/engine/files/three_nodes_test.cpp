// Three devices of one chat on a lossy loopback network, with real stores,
// chunk files, envelopes and the file lane: a file announced on A reaches B
// and C, which fetch it at once while a seeded tenth of the exchange frames
// is lost and a few are duplicated.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/reader.h"
#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/files/testing_files.h"
#include "filesync/frames.h"
#include "filesync/transfer.h"
#include "protocol/envelope.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using namespace std::chrono_literals;

// Drops and duplicates exchange frames from a seeded generator and logs
// every delivery of chunk data by sender and receiver. Chunk data on one
// path is always lost, so that its receiver still misses chunks when the
// other requester holds the whole file and can serve it.
class lossyExchange {
 public:
  lossyExchange(Node& reader, uint32_t seed, const LoopbackNetwork* lagFrom,
                const LoopbackNetwork* lagTo)
      : reader_(reader), rng_(seed), lagFrom_(lagFrom), lagTo_(lagTo) {}

  int copies(const protocol::Envelope& env, const LoopbackNetwork* from,
             const LoopbackNetwork* to) {
    const std::string type = typeOf(env);
    if (filesync::laneOf(type).empty()) return 1;
    std::lock_guard lk(mu_);
    const double roll = std::uniform_real_distribution<double>(0, 1)(rng_);
    const bool lagging = type == "BRS" && from == lagFrom_ && to == lagTo_;
    int n = lagging || roll < 0.10 ? 0 : roll < 0.13 ? 2 : 1;
    if (n == 0) ++dropped_[type];
    if (type == "BRS" && n > 0) ++data_[{from, to}];
    return n;
  }
  int dataFrom(const LoopbackNetwork* from, const LoopbackNetwork* to) {
    std::lock_guard lk(mu_);
    return data_[{from, to}];
  }
  std::map<std::string, int> dropped() {
    std::lock_guard lk(mu_);
    return dropped_;
  }

 private:
  // The frame type, opened with a member's keys; "" when it does not open.
  std::string typeOf(const protocol::Envelope& env) {
    // Only chunk data travels in the bulk class: no need to open megabytes.
    if (env.Class() == filesync::kBulkClass) return std::string(filesync::kFrameData);
    storage::RawEnvelope raw{env.ID, env.C, env.TS, protocol::MarshalEnvelope(env), "recv", "", "", 0};
    auto ev = reader_.engine().decoder().Decode(raw);
    return ev.ok() ? ev->Type : "";
  }

  Node& reader_;
  std::mutex mu_;
  std::mt19937 rng_;
  const LoopbackNetwork* lagFrom_;
  const LoopbackNetwork* lagTo_;
  std::map<std::string, int> dropped_;
  std::map<std::pair<const LoopbackNetwork*, const LoopbackNetwork*>, int> data_;
};

TEST(ThreeNodes, FileReachesEveryDeviceThroughLossAndComesBackAfterReclaiming) {
  auto hub = std::make_shared<LoopbackHub>();
  fileNode a("A"), b("B"), c("C");
  auto netA = hub->Join(), netB = hub->Join(), netC = hub->Join();
  for (auto [n, net] : {std::pair{&a, netA}, std::pair{&b, netB}, std::pair{&c, netC}}) {
    n->node->AttachTransport(net);
    net->Authorise();
  }
  auto chat = createChat(*a.node, "default", "Файлы", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  for (fileNode* n : {&b, &c}) {
    VOX_ASSERT_OK(JoinByInvite(*n->node, CreateInvite(*a.node, *chat, "https://vox.example", kInvite).value()));
  }
  ASSERT_TRUE(within([&] {
    for (fileNode* n : {&a, &b, &c}) {
      if (n->sql->ListIntroductions(*chat).value().size() != 3) return false;
    }
    return true;
  }, 20s));

  // A announces a file of 12 chunks and publishes its "FA".
  std::string plain(12 * 262144 - 1000, '\0');
  std::mt19937 fill(7);
  for (auto& ch : plain) ch = static_cast<char>(fill());
  auto ta = a.node->files();
  filesync::AnnounceOptions ao;
  ao.Size = static_cast<int64_t>(plain.size());
  auto announced = ta->AnnounceStreamWith(*chat, "big.bin", "application/octet-stream",
                                          std::make_unique<StringReader>(plain), std::move(ao));
  VOX_ASSERT_OK(announced);
  const std::string fid = announced->FileID;
  ASSERT_EQ(ta->peer().File(fid)->Chunks.size(), 12u);
  VOX_ASSERT_OK(a.node->Publish(*chat, "FA", announced->Payload));
  ASSERT_TRUE(within([&] {
    return b.store().GetFile(fid).value().has_value() && c.store().GetFile(fid).value().has_value();
  }, 20s));

  // Shared with the filter: a delivery under way when the test returns
  // early still holds it.
  auto loss = std::make_shared<lossyExchange>(*a.node, 20261215, netA.get(), netC.get());
  hub->SetFilter([loss](const protocol::Envelope& env, const LoopbackNetwork* from,
                        const LoopbackNetwork* to) { return loss->copies(env, from, to); });
  struct FilterOff {
    LoopbackHub& hub;
    ~FilterOff() { hub.SetFilter(nullptr); }
  } filterOff{*hub};

  Result<std::string> got[2] = {Error::New("not run"), Error::New("not run")};
  // Every chunk A sends C is lost, and B serves none while it fetches the
  // file itself: C's first chunk comes only after B's whole download, so
  // its patience (which only progress renews) covers B's as well. Both are
  // generous: on a loaded machine B's whole download can take minutes.
  std::thread tb([&] { got[0] = b.node->files()->Download(*chat, fid, 150s); });
  std::thread tc([&] { got[1] = c.node->files()->Download(*chat, fid, 300s); });
  tb.join();
  tc.join();
  for (int i = 0; i < 2; ++i) {
    VOX_ASSERT_OK(got[i]);
    EXPECT_TRUE(*got[i] == plain);
  }
  EXPECT_TRUE(b.store().GetFile(fid).value()->Downloaded);
  EXPECT_TRUE(c.store().GetFile(fid).value()->Downloaded);
  EXPECT_FALSE(loss->dropped().empty());
  EXPECT_GT(loss->dataFrom(netB.get(), netC.get()), 0)
      << "C took nothing from B; from A " << loss->dataFrom(netA.get(), netC.get());

  // A learns that B has enough (a lost "BRC" is said again) and sends it
  // nothing more.
  const std::string keyB = b.self.did() + " " + b.node->Device();
  ASSERT_TRUE(within([&] {
    if (ta->alreadyDone(fid, keyB)) return true;
    b.node->files()->AnnounceComplete(*chat, fid);
    return false;
  }, 20s));

  // B reclaims the chunks' space and asks again: A serves it once more,
  // although it heard B's "BRC". C is gone, so only A can. Nothing is lost
  // now: a beacon never lifts a completion mark, only a request does.
  hub->SetFilter(nullptr);
  c.node->Close();
  auto rec = b.store().GetFile(fid).value().value();
  VOX_ASSERT_OK(b.chunks->DropBlobChunks(rec.Chunks));
  ASSERT_FALSE(b.node->files()->peer().GetChunk(rec.Chunks[0]).has_value());
  auto again = b.node->files()->Download(*chat, fid, 60s);
  VOX_ASSERT_OK(again);
  EXPECT_TRUE(*again == plain);
}

}  // namespace
}  // namespace vox::engine
