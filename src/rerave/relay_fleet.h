// The node's relay fleet behind the facade's fleet seam: the transport's
// Fleet, handed each pool plan as its pools with their relays.
#pragma once

#include <memory>

#include "rerave/server_parts.h"
#include "transport/client.h"

namespace vox::transport {
class Fleet;
}

namespace vox::rerave {

class transportFleet final : public relayFleet {
 public:
  explicit transportFleet(transport::ClientOptions options = {});
  std::shared_ptr<engine::Network> network() override;
  void Run(const Context& ctx) override;
  void Wait() override;
  void Apply(const poolPlan& plan) override;
  std::optional<Result<std::vector<call::ICEServer>>> homeICEServers(const Context& ctx) override;
  std::optional<bool> warmHomeICE(const Context& ctx) override;
  transport::Fleet& fleet() { return *fleet_; }

 private:
  std::shared_ptr<transport::Fleet> fleet_;
};

// Makes a transport fleet with the given client options for every opening.
class transportFleetSteps final : public fleetSteps {
 public:
  explicit transportFleetSteps(transport::ClientOptions options = {})
      : options_(std::move(options)) {}
  std::shared_ptr<relayFleet> makeFleet() override;

 private:
  transport::ClientOptions options_;
};

}  // namespace vox::rerave
