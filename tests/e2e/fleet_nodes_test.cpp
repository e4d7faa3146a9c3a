// Two engine nodes, each with a relay fleet as its network, on one stand-in
// relay process. The relay replays a chat's earlier frames to every new
// subscriber, so the joiner gets the genesis and the creator's join without
// history sync. The relay is then killed and started again on its port: both
// fleets must reconnect, the engine must re-authorise and resubscribe, and
// what was written meanwhile must arrive.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/chats/testing_chats.h"
#include "tests/e2e/member_device.h"
#include "tests/e2e/node_process.h"
#include "transport/fleet.h"

namespace vox::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using e2e::Process;

constexpr const char* kRelay = VOX_RELAY_PROGRAM;
const KeySharingGrant kInvite{"invite", true};

// The relay on listen; its URL once it prints it, "" when it does not.
std::string startRelay(std::unique_ptr<Process>& relay, const std::string& listen) {
  relay = std::make_unique<Process>(
      kRelay, std::vector<std::string>{"-listen", listen, "-pool", "default:k", "-replay", "200"});
  if (!relay->started()) return "";
  auto line = relay->WaitLine("RELAY ", 10s);
  if (!line) return "";
  return line->substr(line->find("ws://"));
}

// The item's status in the node's newest window, "" when it is not there.
std::string statusOf(chatNode& n, const std::string& chat, const std::string& id) {
  auto page = n.node->TimelineWindow(chat, 100, "", 0, "");
  if (!page.ok()) return "";
  for (const auto& it : page->Items) {
    if (it.ID == id) return it.Status.empty() ? "-" : it.Status;
  }
  return "";
}

bool shows(chatNode& n, const std::string& chat, const std::string& text) {
  auto page = n.node->TimelineWindow(chat, 100, "", 0, "");
  if (!page.ok()) return false;
  for (const auto& it : page->Items) {
    if (it.Text == text) return true;
  }
  return false;
}

bool serving(transport::Fleet& f, const std::string& chat) {
  for (const auto& s : f.Statuses()) {
    if (s.Connected && std::find(s.Serving.begin(), s.Serving.end(), chat) != s.Serving.end()) {
      return true;
    }
  }
  return false;
}

bool connected(transport::Fleet& f) {
  auto st = f.Statuses();
  return !st.empty() && st[0].Connected;
}

TEST(FleetNodes, ChatThroughOneRelayOutlivesItsRestart) {
  const log::Level was = log::GetLevel();
  log::SetLevel(log::Level::kWarn);
  std::unique_ptr<Process> relay;
  const std::string url = startRelay(relay, "127.0.0.1:0");
  ASSERT_FALSE(url.empty()) << "the relay did not start";
  const std::string hostPort = url.substr(5, url.size() - 6);  // ws://HOST:PORT/

  chatNode a("A"), b("B");
  transport::ClientOptions fast;
  fast.BackoffMin = 50ms;
  fast.BackoffMax = 300ms;
  fast.RefusalRetryMin = 50ms;
  fast.RefusalRetryMax = 300ms;
  // Declared after the nodes: the fleets end first, while their hooks still
  // have a node to call.
  auto fleetA = std::make_shared<transport::Fleet>(fast);
  auto fleetB = std::make_shared<transport::Fleet>(fast);
  auto [ctx, cancel] = WithCancel(Context::Background());
  const std::vector<transport::PoolAt> plan{{{"default", "k", "", ""}, ""}};
  for (auto& [n, f] : {std::pair{&a, fleetA}, std::pair{&b, fleetB}}) {
    n->node->AttachTransport(f);
    f->Apply(plan, url);
    f->Run(ctx);
  }
  ASSERT_TRUE(waitFor([&] { return connected(*fleetA) && connected(*fleetB); }, 10s));

  auto chat = createChat(*a, "default", "Флот", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  ASSERT_TRUE(waitFor([&] { return serving(*fleetA, *chat); }, 10s));
  auto link = CreateInvite(*a, *chat, "https://vox.example", kInvite);
  VOX_ASSERT_OK(link);
  auto joined = JoinByInvite(*b, *link);
  VOX_ASSERT_OK(joined);
  EXPECT_EQ(*joined, *chat);
  ASSERT_TRUE(waitFor([&] { return serving(*fleetB, *chat); }, 10s));

  auto first = a.node->SendWith(*chat, "через флот", "", "", "");
  VOX_ASSERT_OK(first);
  EXPECT_TRUE(waitFor([&] { return shows(b, *chat, "через флот"); }, 10s))
      << "B never showed A's message";
  EXPECT_TRUE(waitFor([&] { return statusOf(a, *chat, *first) == "relayed"; }, 10s))
      << "A's row stays " << statusOf(a, *chat, *first);

  // The relay dies; what A writes meanwhile waits in its fleet.
  relay->Signal(SIGKILL);
  (void)relay->Wait(10s);  // reaped: ended by the signal, so no exit code
  ASSERT_TRUE(waitFor([&] { return !connected(*fleetA) && !connected(*fleetB); }, 10s));
  auto during = a.node->SendWith(*chat, "пока реле нет", "", "", "");
  VOX_ASSERT_OK(during);
  EXPECT_NE(statusOf(a, *chat, *during), "relayed");

  const std::string again = startRelay(relay, hostPort);
  ASSERT_EQ(again, url) << "the relay did not come back on its port";
  EXPECT_TRUE(waitFor([&] { return serving(*fleetA, *chat) && serving(*fleetB, *chat); }, 15s))
      << "the nodes did not resubscribe";
  EXPECT_TRUE(waitFor([&] { return shows(b, *chat, "пока реле нет"); }, 15s))
      << "what A wrote during the outage never reached B";
  EXPECT_TRUE(waitFor([&] { return statusOf(a, *chat, *during) == "relayed"; }, 15s))
      << "A's row stays " << statusOf(a, *chat, *during);

  // And the road works both ways after the restart.
  VOX_ASSERT_OK(b.node->SendWith(*chat, "снова на связи", "", "", ""));
  EXPECT_TRUE(waitFor([&] { return shows(a, *chat, "снова на связи"); }, 10s));

  cancel();
  fleetA->Stop();
  fleetB->Stop();
  fleetA->Wait();
  fleetB->Wait();
  relay->Signal(SIGTERM);
  EXPECT_TRUE(relay->Wait(10s).has_value());
  log::SetLevel(was);
}

}  // namespace
}  // namespace vox::engine
