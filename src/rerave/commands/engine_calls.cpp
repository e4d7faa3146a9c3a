#include "rerave/commands/engine_calls.h"

#include "engine/chats/invites.h"

namespace vox::rerave {

const Error errEngineCallNotBuilt = Error::New("rerave: вызов узла ещё не собран");

Result<invite::Description> nodeCalls::describeInvite(engine::Node& node, std::string_view link,
                                                      std::string_view password,
                                                      std::string_view asDID) {
  return engine::DescribeInvite(node, std::string(link), std::string(password),
                                std::string(asDID));
}

}  // namespace vox::rerave
