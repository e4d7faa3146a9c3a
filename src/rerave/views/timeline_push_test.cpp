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
namespace {

constexpr std::string_view kChat = "p:kitchen:1";

// The chat's timeline as the test writes it.
class fakeTimeline : public timelineSteps {
 public:
  Result<TimelineWindowView> window(engine::Node&, const std::string& chat, int64_t limit,
                                    const std::string&, int64_t) override {
    std::lock_guard lk(mu_);
    TimelineWindowView w;
    if (chat != kChat) return w;
    const size_t from = items_.size() > static_cast<size_t>(limit) ? items_.size() - limit : 0;
    w.Items.assign(items_.begin() + static_cast<std::ptrdiff_t>(from), items_.end());
    w.HasOlder = from > 0;
    return w;
  }
  void add(std::string id, std::string text, int64_t ts) {
    TimelineItem it;
    it.ID = std::move(id);
    it.Kind = "message";
    it.Text = std::move(text);
    it.TS = ts;
    std::lock_guard lk(mu_);
    items_.push_back(std::move(it));
  }

 private:
  std::mutex mu_;
  std::vector<TimelineItem> items_;
};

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
    models->ports.transfer = open;
    serverOptions o = options();
    o.parts.timeline = timeline;
    auto s = newServer(std::move(o));
    ASSERT_NE(s, nullptr);
    auto c = s->Init(kPassword, "первый", first.text, device.text);
    ASSERT_TRUE(c.ok()) << c.error().text();
    VOX_ASSERT_OK(s->openNodeWith("Анна", "ru"));
    serve(std::move(s));
    client = opened(first);
    ASSERT_NE(client, nullptr);
    node = srv->Node();
    ASSERT_NE(node, nullptr);
  }
  void TearDown() override {
    node.reset();
    FacadeTest::TearDown();
  }
  json::Value next() {
    auto f = client->Next();
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : json::Value();
  }
  static std::vector<std::string> ids(const json::Value& f) {
    std::vector<std::string> out;
    const json::Value* rows = f.Get("state").Find("messages");
    if (rows == nullptr || !rows->IsArray()) return out;
    for (const json::Value& r : rows->array()) out.emplace_back(r.GetString("id"));
    return out;
  }
  void changeTimeline(bool own) {
    const std::vector<engine::ViewScope> scopes{{"timeline", std::string(kChat), ""}};
    own ? node->notifyOwn(scopes) : node->notifyScoped(scopes);
  }

  // Gaps long enough to tell apart, short enough for a test.
  scopedEnv gapMin{"VOX_SNAPSHOT_GAP_MIN", "150ms"};
  scopedEnv gap{"VOX_SNAPSHOT_GAP", "3s"};
  std::shared_ptr<fakeTimeline> timeline = std::make_shared<fakeTimeline>();
  std::shared_ptr<openChats> open = std::make_shared<openChats>();
  std::unique_ptr<TestClient> client;
  std::shared_ptr<engine::Node> node;
};

TEST_F(TimelinePushTest, ChangesArriveAsPushedStates) {
  using clock = std::chrono::steady_clock;
  timeline->add("m0", "раньше", 1000);
  // Client-side times bound the node's pushes from below only when taken
  // before the push they follow was made.
  const auto watchedAt = clock::now();
  client->SendSealed(json::Parse(R"({"watch":"timeline","tag":5,"chat":"p:kitchen:1","limit":20,"win":0})").value());
  json::Value f = next();
  EXPECT_EQ(f.Get("view"), json::Value(5));
  EXPECT_EQ(ids(f), std::vector<std::string>{"m0"});
  EXPECT_EQ(f.Get("state").Get("win"), json::Value(0));
  EXPECT_EQ(f.Get("state").Get("messages").array()[0].GetString("text"), "раньше");
  EXPECT_TRUE(open->saw({std::string(kChat)})) << "the watched chat is in the foreground";

  // An engine change: pushed once its gap (at least the short one) passed.
  timeline->add("m1", "привет", 2000);
  const auto changedAt = clock::now();
  changeTimeline(false);
  f = next();
  EXPECT_EQ(ids(f), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_GE(clock::now() - watchedAt, std::chrono::milliseconds(150));

  // An own action waits the short gap itself, not the long one.
  timeline->add("m2", "моё", 3000);
  changeTimeline(true);
  f = next();
  EXPECT_EQ(ids(f), (std::vector<std::string>{"m0", "m1", "m2"}));
  const auto ownAt = clock::now() - changedAt;
  EXPECT_GE(ownAt, std::chrono::milliseconds(150));
  EXPECT_LT(ownAt, std::chrono::milliseconds(2500));

  // A change of another chat pushes nothing to this watch.
  node->notifyScoped({{"timeline", "p:other:1", ""}});
  client->SendSealed(json::Parse(R"({"do":"ping","tag":6})").value());
  EXPECT_EQ(next().Get("ok"), json::Value(6));

  client->SendSealed(json::Parse(R"({"unwatch":5})").value());
  EXPECT_TRUE(open->saw({})) << "the unwatched chat leaves the foreground";
}

}  // namespace
}  // namespace vox::rerave::testing
