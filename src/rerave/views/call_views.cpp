// The facade's side of presence asking and of call-view redraws.
#include "engine/safety/safety_port.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

// The open node's own presence; holds the node for as long as the asking
// pass keeps it.
class nodePresenceQuestions final : public presenceQuestions {
 public:
  nodePresenceQuestions(std::shared_ptr<engine::Node> node, engine::presenceBook& book)
      : node_(std::move(node)), book_(book) {}
  bool PresenceAnswerable(const std::string& chat) override {
    return book_.presenceAnswerable(chat);
  }
  Error AskPresenceIn(const std::string& chat) override { return book_.AskPresenceIn(chat); }

 private:
  std::shared_ptr<engine::Node> node_;
  engine::presenceBook& book_;
};

}  // namespace

void Server::wakeCallViews() {
  callWakes_.wake([this](std::function<void()> fn) { return goTask(std::move(fn)); },
                  [this] {
                    for (const auto& conn : live_.liveConns()) conn->snapshotCalls();
                  });
}

std::shared_ptr<presenceQuestions> Server::presenceAsker() {
  auto node = openNode();
  if (!node) return nullptr;
  if (PresenceQuestions) return PresenceQuestions;
  engine::presenceBook* book = engine::presenceOf(*node);
  if (book == nullptr) return nullptr;
  return std::make_shared<nodePresenceQuestions>(std::move(node), *book);
}

void connState::snapshotCalls() { pusher_.snapshotView("call", opHeld::no); }

}  // namespace vox::rerave
