#include "engine/safety/safety_port.h"

#include "engine/core/node.h"
#include "engine/knocks/knocks.h"

namespace vox::engine {

namespace {

class nodeSafetyPort final : public SafetyPort, public knockHooks, public knockHost {
 public:
  explicit nodeSafetyPort(Node& n) : desk_(n, *this) {}
  std::string MailboxChatID() override { return desk_.MailboxChatID(); }
  std::string MailboxPublicKey() override { return desk_.MailboxPublicKey(); }
  void handleKnock(const std::string& envelopeJSON) override { desk_.handleKnock(envelopeJSON); }
  Error sealToReturn(const std::string& did, const std::string& fallbackMailbox,
                     const json::Value& content) override {
    return desk_.sealToReturn(did, fallbackMailbox, content);
  }
  knockService& knocks() override { return desk_; }

 private:
  knockDesk desk_;
};

}  // namespace

std::shared_ptr<SafetyPort> NewNodeSafetyPort(Node& n) {
  return std::make_shared<nodeSafetyPort>(n);
}

knockService* knocksOf(Node& n) {
  auto* host = dynamic_cast<knockHost*>(n.ports().safety.get());
  return host == nullptr ? nullptr : &host->knocks();
}

knockDesk* deskOf(Node& n) { return dynamic_cast<knockDesk*>(knocksOf(n)); }

}  // namespace vox::engine
