// Two node processes on the stand-in relay and site: A's "presence" watch of
// the direct chat A and B share shows B "here" once B's node answers the
// question the watch asks, and after A blocks B over the facade, B's next
// message in their group never reaches A's timeline while B's leave does,
// and vox-agent lists B among A's blocked.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_ok.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/facade_node.h"
#include "tests/e2e/node_process.h"
#include "tests/e2e/two_facade_nodes.h"

namespace vox::e2e {
namespace {

using namespace std::chrono_literals;

// A second session of the node watching a view under tag 9.
std::unique_ptr<rerave::testing::TestClient> watchView(facadeNode& n, json::Value w) {
  auto c = rerave::testing::TestClient::Dial(n.port);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return nullptr;
  auto opened =
      (*c)->Open(rerave::testing::TestClient::proof("password", &n.key, kFacadePassword));
  EXPECT_TRUE(opened.ok() && opened->Find("ok") != nullptr);
  w.Set("tag", 9);
  (*c)->SendSealed(w);
  return std::move(*c);
}

// Reads the watch's states until one satisfies the wish, within the limit;
// every state read is shown to seen as well.
bool stateUntil(rerave::testing::TestClient& watch, const std::function<bool(const json::Value&)>& wish,
                std::chrono::seconds limit, const std::function<void(const json::Value&)>& seen = {}) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto f = watch.Next(500ms);
    if (!f.ok()) continue;
    const json::Value* state = f->Find("state");
    if (state == nullptr) continue;
    if (seen) seen(*state);
    if (wish(*state)) return true;
  }
  return false;
}

class Safety : public twoFacadeNodes {
 protected:
  Safety() : twoFacadeNodes("safety") {}
};

bool hasRow(const json::Value& state, const char* list, const std::function<bool(const json::Value&)>& is) {
  const json::Value* rows = state.Find(list);
  if (rows == nullptr || !rows->IsArray()) return false;
  for (const json::Value& r : rows->array()) {
    if (is(r)) return true;
  }
  return false;
}

TEST_F(Safety, PresenceAnsweredInADirectChatAndABlockKeepsContentOut) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "anna");
  upFacadeNode(b_, root_ / "boris", services_.siteURL, "boris");
  if (HasFatalFailure()) return;
  const std::string group(
      a_.ok("chat.create", args({{"title", json::Value("Встреча")}})).Get("chat").GetString("id"));
  const std::string link(
      a_.ok("invite.create", args({{"chat", json::Value(group)}})).GetString("url"));
  b_.ok("chat.join", args({{"invite", json::Value(link)}}));

  // Groups are never answered; the direct chat is.
  const std::string direct = knockAndAccept("привет");
  ASSERT_FALSE(direct.empty());
  // The question goes out when the watch starts: both sides must hold the
  // other's seat by then, which the knock's note in both timelines shows.
  auto noteIn = [&](facadeNode& n) {
    auto w = watchView(n, args({{"watch", json::Value("timeline")}, {"chat", json::Value(direct)},
                                {"limit", json::Value(50)}}));
    return w && stateUntil(*w, [](const json::Value& s) {
      return hasRow(s, "messages", [](const json::Value& r) { return r.GetString("text") == "привет"; });
    }, 60s);
  };
  ASSERT_TRUE(noteIn(a_));
  ASSERT_TRUE(noteIn(b_));
  bool here = false;
  const auto hereFrom = [&](const json::Value& s) {
    return hasRow(s, "presence", [&](const json::Value& r) {
      return r.GetString("id") == b_.did && r.GetString("state") == "here";
    });
  };
  // A watch asks once; a question lost on the way is asked again by the next.
  for (int watch = 0; watch < 4 && !here; ++watch) {
    auto presence = watchView(a_, args({{"watch", json::Value("presence")}, {"chat", json::Value(direct)}}));
    ASSERT_NE(presence, nullptr);
    here = stateUntil(*presence, hereFrom, 20s);
  }
  EXPECT_TRUE(here) << "A never saw B here";

  auto timeline = watchView(a_, args({{"watch", json::Value("timeline")}, {"chat", json::Value(group)},
                                      {"limit", json::Value(50)}}));
  ASSERT_NE(timeline, nullptr);
  auto saysFromB = [&](const std::string& words) {
    return [&, words](const json::Value& s) {
      return hasRow(s, "messages", [&](const json::Value& r) {
        return r.GetString("text") == words && r.Get("author").GetString("id") == b_.did;
      });
    };
  };
  b_.ok("send", args({{"chat", json::Value(group)}, {"text", json::Value("до блока")}}));
  ASSERT_TRUE(stateUntil(*timeline, saysFromB("до блока"), 60s)) << "B's message never reached A";

  a_.ok("block.add", args({{"did", json::Value(b_.did)}}));
  b_.ok("send", args({{"chat", json::Value(group)}, {"text", json::Value("после блока")}}));
  b_.ok("chat.leave", args({{"chat", json::Value(group)}}));
  // B's leave travels behind the message: once A shows it, the message
  // was seen and kept out.
  bool blockedShown = false;
  const auto blocked = saysFromB("после блока");
  EXPECT_TRUE(stateUntil(*timeline, [&](const json::Value& s) {
    return hasRow(s, "messages", [&](const json::Value& r) {
      return r.GetString("system") == "leave" && r.Get("author").GetString("id") == b_.did;
    });
  }, 60s, [&](const json::Value& s) { blockedShown = blockedShown || blocked(s); })) << "B's leave never reached A";
  EXPECT_FALSE(blockedShown) << "a blocked person's message reached the timeline";

  agentRun listed = agent(a_, "a", {"get", "blocked"});
  EXPECT_EQ(listed.code, 0) << listed.out;
  EXPECT_NE(listed.out.find(b_.did), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace vox::e2e
