// The facade's side of presence asking and of call-view redraws.
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

void Server::wakeCallViews() {
  callWakes_.wake([this](std::function<void()> fn) { return goTask(std::move(fn)); },
                  [this] {
                    for (const auto& conn : live_.liveConns()) conn->snapshotCalls();
                  });
}

std::shared_ptr<presenceQuestions> Server::presenceAsker() {
  if (!openNode()) return nullptr;
  return PresenceQuestions;
}

void connState::snapshotCalls() { pusher_.snapshotView("call", opHeld::no); }

}  // namespace vox::rerave
