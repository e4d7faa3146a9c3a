// A real Server with an open node and a client watching a chat's timeline:
// engine changes arrive as pushed states, an own action after the short gap,
// and the watched chats reach the engine as its foreground.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "rerave/commands/args.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/views/testing_views.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

constexpr std::string_view kChat = "p:kitchen:1";

// Records what the engine hands the automatic-download queue as open chats.
class openChats : public engine::TransferPort {
 public:
  void SetOpen(const std::vector<std::string>& chats) override {
    std::lock_guard lk(mu_);
    seen_.push_back(chats);
    cv_.notify_all();
  }
  // Waits a bounded time for a hand-over equal to want.
  bool saw(const std::vector<std::string>& want) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] {
      return !seen_.empty() && seen_.back() == want;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> seen_;
};

class TimelinePushTest : public FacadeTest {
 protected:
  void SetUp() override {
    models = keyed;
    models->ports.transfer = open;
    serveInitialised();
    VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
    client = opened(first);
    ASSERT_NE(client, nullptr);
    node = srv->Node();
    ASSERT_NE(node, nullptr);
    addChat();
  }
  void TearDown() override {
    node.reset();
    FacadeTest::TearDown();
  }
  void addChat() { keyed->addSoleChat(*srv->nodeStore(), *node, std::string(kChat), "Анна"); }
  json::Value next() {
    auto f = client->Next();
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : json::Value();
  }
  // The texts of the pushed rows, in order.
  static std::vector<std::string> texts(const json::Value& f) {
    std::vector<std::string> out;
    const json::Value* rows = f.Get("state").Find("messages");
    if (rows == nullptr || !rows->IsArray()) return out;
    for (const json::Value& r : rows->array()) out.emplace_back(r.GetString("text"));
    return out;
  }

  // Gaps far enough apart that a loaded machine cannot blur them: the short
  // one is measurable, the long one outlasts any bounded wait of the tests.
  scopedEnv gapMin{"VOX_SNAPSHOT_GAP_MIN", "150ms"};
  scopedEnv gap{"VOX_SNAPSHOT_GAP", "120s"};
  std::shared_ptr<keyedModels> keyed = std::make_shared<keyedModels>();
  std::shared_ptr<openChats> open = std::make_shared<openChats>();
  std::unique_ptr<TestClient> client;
  std::shared_ptr<engine::Node> node;
};

TEST_F(TimelinePushTest, AMessageSentThroughTheEngineIsPushed) {
  using clock = std::chrono::steady_clock;
  const auto watchedAt = clock::now();
  client->SendSealed(json::Parse(R"({"watch":"timeline","tag":5,"chat":"p:kitchen:1","limit":20,"win":0})").value());
  json::Value f = next();
  EXPECT_EQ(f.Get("view"), json::Value(5));
  EXPECT_TRUE(texts(f).empty()) << json::Marshal(f).value();
  EXPECT_EQ(f.Get("state").Get("win"), json::Value(0));
  EXPECT_TRUE(open->saw({std::string(kChat)})) << "the watched chat is in the foreground";

  // The person's own message: an urgent change, pushed after the short gap.
  // Held back by the long gap it would miss the bounded wait, whatever the
  // load of the machine.
  auto sent = node->SendWith(std::string(kChat), "привет", "", "", "");
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  auto pushed = client->Next(std::chrono::seconds(60));
  ASSERT_TRUE(pushed.ok()) << "the urgent push waited for the long gap";
  f = *pushed;
  ASSERT_EQ(texts(f), std::vector<std::string>{"привет"}) << json::Marshal(f).value();
  const json::Value& row = f.Get("state").Get("messages").array()[0];
  EXPECT_EQ(row.GetString("id"), *sent);
  EXPECT_EQ(row.GetString("encryption"), "basic");
  EXPECT_EQ(row.Get("author").GetString("id"), node->DID());
  EXPECT_EQ(f.Get("state").Get("win"), json::Value(0));
  // Every draw of the watch, whichever path made it, came after the watch
  // was sent, so the short gap after it bounds the push from below.
  const auto took = clock::now() - watchedAt;
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(60));

  // A change of another chat pushes nothing to this watch.
  node->notifyScoped({{"timeline", "p:other:1", ""}});
  client->SendSealed(json::Parse(R"({"do":"ping","tag":6})").value());
  EXPECT_EQ(next().Get("ok"), json::Value(6));

  client->SendSealed(json::Parse(R"({"unwatch":5})").value());
  EXPECT_TRUE(open->saw({})) << "the unwatched chat leaves the foreground";
}

}  // namespace
}  // namespace vox::rerave::testing
