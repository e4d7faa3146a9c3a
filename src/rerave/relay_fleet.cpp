#include "rerave/relay_fleet.h"

#include "transport/fleet.h"

namespace vox::rerave {

transportFleet::transportFleet(transport::ClientOptions options)
    : fleet_(std::make_shared<transport::Fleet>(std::move(options))) {}

std::shared_ptr<engine::Network> transportFleet::network() { return fleet_; }

void transportFleet::Run(const Context& ctx) { fleet_->Run(ctx); }

void transportFleet::Wait() { fleet_->Wait(); }

void transportFleet::Apply(const poolPlan& plan) {
  std::vector<transport::PoolAt> pools;
  pools.reserve(plan.Pools.size());
  for (const plannedPool& p : plan.Pools) pools.push_back(transport::PoolAt{p.Creds, p.RelayURL});
  fleet_->Apply(pools, plan.HomeRelay);
}

std::shared_ptr<relayFleet> transportFleetSteps::makeFleet() {
  return std::make_shared<transportFleet>(options_);
}

}  // namespace vox::rerave
