// Two node processes on one stand-in relay that asks knocks for proof of
// work: A and B meet in a group made over their facades, A knocks on B
// with vox-agent, B's agent lists the knock and accepts it, and both
// timelines of the direct chat hold the note.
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

struct agentRun {
  std::optional<int> code;
  std::string out;
};

class Knocks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vox-knock-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::string failed =
        services_.Start(VOX_RELAY_PROGRAM, VOX_SITE_PROGRAM, {"-knock-difficulty", "8"});
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    for (facadeNode* n : {&a_, &b_}) {
      if (HasFailure() && n->proc) std::cerr << "node output:\n" << n->proc->Output() << "\n";
      n->client.reset();
      n->proc.reset();
    }
    services_.Stop();
    fs::remove_all(root_);
  }

  // vox-agent against the node's facade, entering with the facade password.
  agentRun agent(facadeNode& n, const std::string& who, const std::vector<std::string>& words) {
    std::vector<std::string> args{"-data", (root_ / ("agent-" + who)).string(), "-facade",
                                  "ws://127.0.0.1:" + std::to_string(n.port) + "/rerave",
                                  "-password", kFacadePassword};
    args.insert(args.end(), words.begin(), words.end());
    Process p(VOX_AGENT_PROGRAM, args, {{"HOME", root_.string()}});
    p.CloseStdin();
    agentRun r;
    r.code = p.Wait(60s);
    r.out = p.Output();
    return r;
  }

  // Whether the chat's timeline on the node holds the text within the limit.
  static bool holds(facadeNode& n, const std::string& chat, const std::string& what) {
    auto watch = watchTimeline(n, chat);
    if (!watch) return false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto f = watch->Next(500ms);
      if (f.ok() && text(*f).find(what) != std::string::npos) return true;
    }
    return false;
  }

  fs::path root_;
  relayAndSite services_;
  facadeNode a_, b_;
};

TEST_F(Knocks, AKnockFromTheAgentEndsInADirectChatWithTheNote) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "anna");
  upFacadeNode(b_, root_ / "boris", services_.siteURL, "boris");
  if (HasFatalFailure()) return;
  const std::string group(
      a_.ok("chat.create", args({{"title", json::Value("Встреча")}})).Get("chat").GetString("id"));
  const std::string link(
      a_.ok("invite.create", args({{"chat", json::Value(group)}})).GetString("url"));
  b_.ok("chat.join", args({{"invite", json::Value(link)}}));

  // A finds B's mailbox once B's join reached it: until then the knock is
  // refused for want of one, and tried again.
  const std::string note = "давай лично";
  agentRun sent;
  const auto until = std::chrono::steady_clock::now() + 60s;
  do {
    sent = agent(a_, "a", {"direct", b_.did, "-text", note});
  } while (sent.code != 0 && std::chrono::steady_clock::now() < until &&
           (sent.out.find("нет личного ящика") != std::string::npos ||
            sent.out.find("неизвестен ключ печати") != std::string::npos));
  ASSERT_EQ(sent.code, 0) << sent.out;

  std::string id;
  const auto listUntil = std::chrono::steady_clock::now() + 30s;
  while (id.empty() && std::chrono::steady_clock::now() < listUntil) {
    agentRun listed = agent(b_, "b", {"knocks"});
    ASSERT_EQ(listed.code, 0) << listed.out;
    const size_t at = listed.out.find("knock-");
    if (at != std::string::npos && listed.out.find(a_.did) != std::string::npos) {
      id = listed.out.substr(at, 6 + 16);
    }
  }
  ASSERT_FALSE(id.empty()) << "B never listed A's knock";
  agentRun accepted = agent(b_, "b", {"accept", id});
  ASSERT_EQ(accepted.code, 0) << accepted.out;
  const size_t at = accepted.out.find("default:");
  ASSERT_NE(at, std::string::npos) << accepted.out;
  std::string chat = accepted.out.substr(at);
  chat = chat.substr(0, chat.find_first_of("\"\n "));
  EXPECT_TRUE(holds(b_, chat, note));
  EXPECT_TRUE(holds(a_, chat, note));
}

}  // namespace
}  // namespace vox::e2e
