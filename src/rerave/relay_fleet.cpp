/*
 * Adapts transport::Fleet to the relayFleet interface by passing calls on and converting the types
 * that differ: a pool plan becomes transport pools, and the transport's ICE servers become the
 * call engine's. The fleet is shared with whoever holds the pointer from network().
 */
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

// Has three outcomes: nullopt when there is no home client, an error when its request fails, else
// the list, with the strings moved out of the local result.
std::optional<Result<std::vector<call::ICEServer>>> transportFleet::homeICEServers(
    const Context& ctx) {
  std::shared_ptr<transport::Client> home = fleet_->Home();
  if (!home) return std::nullopt;
  auto got = home->ICEServers(ctx);
  if (!got.ok()) return Result<std::vector<call::ICEServer>>(got.error());
  std::vector<call::ICEServer> out;
  out.reserve(got->size());
  for (transport::ICEServer& s : *got) {
    out.push_back(call::ICEServer{std::move(s.URLs), std::move(s.Username),
                                  std::move(s.Credential)});
  }
  return Result<std::vector<call::ICEServer>>(std::move(out));
}

std::optional<bool> transportFleet::warmHomeICE(const Context& ctx) {
  // The local shared_ptr keeps the client alive through the call.
  std::shared_ptr<transport::Client> home = fleet_->Home();
  if (!home) return std::nullopt;
  return home->WarmICE(ctx);
}

std::shared_ptr<relayFleet> transportFleetSteps::makeFleet() {
  return std::make_shared<transportFleet>(options_);
}

}  // namespace vox::rerave
