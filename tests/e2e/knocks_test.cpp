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
#include "tests/e2e/two_facade_nodes.h"

namespace vox::e2e {
namespace {

using namespace std::chrono_literals;

class Knocks : public twoFacadeNodes {
 protected:
  Knocks() : twoFacadeNodes("knock") {}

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

  const std::string note = "давай лично";
  const std::string chat = knockAndAccept(note);
  ASSERT_FALSE(chat.empty());
  EXPECT_TRUE(holds(b_, chat, note));
  EXPECT_TRUE(holds(a_, chat, note));
}

}  // namespace
}  // namespace vox::e2e
