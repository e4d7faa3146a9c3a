// A relay fleet of one loopback network, for tests that put the Server's
// node beside other nodes on a `LoopbackHub`.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/core/node.h"
#include "engine/core/testing_network.h"
#include "rerave/server_parts.h"

namespace vox::rerave::testing {

class loopbackFleet : public relayFleet, public fleetSteps {
 public:
  explicit loopbackFleet(std::shared_ptr<engine::testing::LoopbackNetwork> n) : net(std::move(n)) {}
  std::shared_ptr<relayFleet> makeFleet() override {
    return std::shared_ptr<relayFleet>(std::shared_ptr<relayFleet>{}, this);
  }
  std::shared_ptr<engine::Network> network() override { return net; }
  void Run(const Context&) override {}
  void Wait() override {}
  void Apply(const poolPlan&) override {}
  std::shared_ptr<engine::testing::LoopbackNetwork> net;
};

// The Server's node (its fleet is `fleet`) and one other node (on `net`)
// on one hub.
struct loopbackPair {
  std::shared_ptr<engine::testing::LoopbackHub> hub = std::make_shared<engine::testing::LoopbackHub>();
  std::shared_ptr<loopbackFleet> fleet = std::make_shared<loopbackFleet>(hub->Join());
  std::shared_ptr<engine::testing::LoopbackNetwork> net = hub->Join();

  // Puts other on the hub and has it join, by invite, a new open group
  // chat `title` that host makes; *chat is its id. The join is only sent:
  // a test waits for the seats it needs.
  void shareChat(engine::Node& host, engine::Node& other, const std::string& title,
                 std::string* chat) {
    other.AttachTransport(net);
    fleet->net->Authorise();
    net->Authorise();
    auto made = engine::createChat(host, "default", title, "", "group", "basic", "open", "");
    VOX_ASSERT_OK(made);
    *chat = *made;
    auto link = engine::CreateInvite(host, *chat, "https://vox.example", {"invite", true});
    VOX_ASSERT_OK(link);
    VOX_ASSERT_OK(engine::JoinByInvite(other, *link));
  }
};

}  // namespace vox::rerave::testing
