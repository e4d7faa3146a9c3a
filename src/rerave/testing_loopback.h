// A relay fleet of one loopback network, for tests that put the Server's
// node beside other nodes on a `LoopbackHub`.
#pragma once

#include <memory>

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

}  // namespace vox::rerave::testing
