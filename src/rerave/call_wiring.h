// The facade's call wiring: the call engine of an opened node with its
// dependencies on that node, the early fetch of the home relay's STUN/TURN
// servers, the servers of one call, and the state of the "call" view.
//
// Nothing here waits for the facade's lock or its operation gate: the
// fleet is taken through callHooks::fleet (a short lock inside) and the
// change callback only hands work to the facade's tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "call/clock.h"
#include "call/engine.h"
#include "rerave/server_parts.h"

namespace vox::rerave {

// The early fetch: at most kWarmAttempts, each limited to kWarmLimit,
// kWarmApart from one to the next. One call's servers: kICELimit.
inline constexpr int kWarmAttempts = 10;
inline constexpr std::chrono::seconds kWarmLimit{15};
inline constexpr std::chrono::seconds kWarmApart{30};
inline constexpr std::chrono::seconds kICELimit{3};

using fleetNow = std::function<std::shared_ptr<relayFleet>()>;

// The call engine's dependencies on the open node: its DID and device, the
// chat's other active members, publishing, the audio program and devices of
// media, the home relay's servers, the stack.
call::Deps callDeps(const std::shared_ptr<engine::Node>& node, const MediaOptions& media,
                    const fleetNow& fleet, std::shared_ptr<call::Stack> stack,
                    std::shared_ptr<call::Clock> clock);

// The home relay's servers for a call in chat; entries without URLs are
// skipped; without a home relay, or when it fails ("звонок: доступ к
// STUN/TURN не получен"), none: the call then gathers host candidates only.
std::vector<call::ICEServer> iceServers(const fleetNow& fleet, const std::string& chat);

// Warms the home relay's STUN/TURN servers: one attempt at once, then one
// every kWarmApart until one succeeds or kWarmAttempts were made. Stop (also
// on destruction) ends it and waits for an attempt under way.
class iceWarmer {
 public:
  iceWarmer(std::shared_ptr<call::Clock> clock, fleetNow fleet);
  ~iceWarmer();
  void Start();
  void Stop();
  int attempts();
  bool warmed();

 private:
  void attempt();

  const std::shared_ptr<call::Clock> clock_;
  const fleetNow fleet_;
  Context stop_;
  CancelFunc cancel_;
  std::mutex mu_;
  int attempts_ = 0;
  bool warmed_ = false;
  bool stopped_ = false;
  std::unique_ptr<call::Ticker> ticker_;
  TaskGroup first_;
};

// The "call" view of one chat: nameOf gives a DID's name in the chat.
json::Value callState(const std::function<std::string(const std::string&)>& nameOf,
                      const call::CallView& v);

// The node's call steps: one call engine per opened node on the stack that
// makeStack gives, registered as the node's call sink.
class nodeCallSteps final : public callSteps {
 public:
  explicit nodeCallSteps(std::function<std::shared_ptr<call::Stack>()> makeStack,
                         std::shared_ptr<call::Clock> clock = nullptr);
  std::shared_ptr<callEngine> startCalls(const std::shared_ptr<engine::Node>& node,
                                         const MediaOptions& media, callHooks hooks) override;

 private:
  std::function<std::shared_ptr<call::Stack>()> makeStack_;
  std::shared_ptr<call::Clock> clock_;
};

}  // namespace vox::rerave
