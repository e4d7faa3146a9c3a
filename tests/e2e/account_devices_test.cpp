// Two devices of one account as node processes on the stand-in relay and
// site: A is a fresh node, B takes A's account export, and C is another
// person. A makes a group with C over its facade; B's chat list learns it
// through the account's storage chat, follows A's pin, and vox-agent
// against B lists the group.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_ok.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/facade_node.h"
#include "tests/e2e/node_process.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rerave::testing::TestClient;

constexpr const char* kCopyPassword = "пароль копии учётки";

// The chat row with the id in a pushed "chats" state; null when absent.
const json::Value* rowOf(const json::Value& frame, const std::string& chat) {
  const json::Value* rows = frame.Get("state").Find("chats");
  if (rows == nullptr || !rows->IsArray()) return nullptr;
  for (const json::Value& row : rows->array()) {
    if (row.GetString("id") == chat) return &row;
  }
  return nullptr;
}

class AccountDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vox-devices-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::string failed = services_.Start(VOX_RELAY_PROGRAM, VOX_SITE_PROGRAM);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    for (facadeNode* n : {&a_, &b_, &c_}) {
      if (HasFailure() && n->proc) std::cerr << "node output:\n" << n->proc->Output() << "\n";
      n->client.reset();
      n->proc.reset();  // killed by its id when still running
    }
    services_.Stop();
    fs::remove_all(root_);
  }

  // A second session of the node watching its chat list.
  std::unique_ptr<TestClient> watchChats(facadeNode& n) {
    auto c = TestClient::Dial(n.port);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    auto opened = (*c)->Open(TestClient::proof("password", &n.key, kFacadePassword));
    EXPECT_TRUE(opened.ok() && opened->Find("ok") != nullptr);
    (*c)->SendSealed(args({{"watch", json::Value("chats")}, {"tag", json::Value(9)}}));
    return std::move(*c);
  }

  // Whether a pushed state of the watch shows the chat's row passing the
  // check within the limit.
  template <class F>
  static bool rowShows(TestClient& watch, const std::string& chat, F check,
                       std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto f = watch.Next(500ms);
      if (!f.ok()) continue;
      const json::Value* row = rowOf(*f, chat);
      if (row != nullptr && check(*row)) return true;
    }
    return false;
  }

  fs::path root_;
  relayAndSite services_;
  facadeNode a_, b_, c_;
};

TEST_F(AccountDevices, AGroupMadeOnOneDeviceAndItsPinReachTheOther) {
  upFacadeNode(a_, root_ / "anna-a", services_.siteURL, "anna");
  if (HasFatalFailure()) return;
  const std::string file(a_.ok("account.export", args({{"password", json::Value(kCopyPassword)},
                                                       {"avatar", json::Value(a_.did)}}))
                             .GetString("file"));
  ASSERT_FALSE(file.empty());
  upFacadeNodeFromAccount(b_, root_ / "anna-b", services_.siteURL, file, kCopyPassword);
  if (HasFatalFailure()) return;
  ASSERT_EQ(b_.did, a_.did) << "B is another device of A's account";
  upFacadeNode(c_, root_ / "vera", services_.siteURL, "vera");
  if (HasFatalFailure()) return;

  auto chats = watchChats(b_);
  ASSERT_NE(chats, nullptr);

  const std::string group(
      a_.ok("chat.create", args({{"title", json::Value("Дача")}})).Get("chat").GetString("id"));
  ASSERT_FALSE(group.empty());
  const std::string link(
      a_.ok("invite.create", args({{"chat", json::Value(group)}})).GetString("url"));
  EXPECT_EQ(c_.ok("chat.join", args({{"invite", json::Value(link)}})).Get("chat").GetString("id"),
            group);

  EXPECT_TRUE(rowShows(
      *chats, group, [](const json::Value& row) { return row.GetString("title") == "Дача"; }, 60s))
      << "B never listed the group A made";

  EXPECT_EQ(text(a_.ok("chat.pin", args({{"chat", json::Value(group)},
                                         {"pinned", json::Value(true)}}))),
            R"({"pinned":true})");
  EXPECT_TRUE(rowShows(
      *chats, group, [](const json::Value& row) { return row.Get("pinned") == json::Value(true); },
      60s))
      << "A's pin never reached B's row";

  // The agent against B: its chat list holds the group.
  std::vector<std::string> words{"-data", (root_ / "agent-b").string(), "-facade",
                                 "ws://127.0.0.1:" + std::to_string(b_.port) + "/rerave",
                                 "-password", kFacadePassword, "chats"};
  Process agent(VOX_AGENT_PROGRAM, words, {{"HOME", root_.string()}});
  agent.CloseStdin();
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Output();
  const std::string listed = agent.Output();
  EXPECT_NE(listed.find(group), std::string::npos) << listed;
  EXPECT_NE(listed.find("Дача"), std::string::npos) << listed;
}

}  // namespace
}  // namespace vox::e2e
