// Coming back to a chat the node left by its own "L", while the chat is
// still in its week of "leaving", and re-announcing the node's own seat with
// a fresh "J" (a return, a changed profile, a join proof of the current hot
// key the chat lacks).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace vox::engine {

class Node;

// Why a return is not possible: "not-left", "key-rotated", "no-key" or
// "no-right", with a sentence for people. Text: "возврат в чат: %s (%s)".
class ReturnRefusal : public ErrorNode {
 public:
  ReturnRefusal(std::string code, std::string reason);
  const std::string& Code() const { return code_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string code_, reason_;
};

// The refusal anywhere in err's chain, or null.
const ReturnRefusal* IsReturnRefusal(const Error& err);

// The invite token the chat was joined with; "" without a row.
Result<std::string> chatInviteToken(Node& n, const std::string& chat);

// The refusal of a return now, or success; never stores anything.
Error ReturnCheck(Node& n, const std::string& chat);
Error returnCheck(Node& n, const std::string& chat, const std::string& token);

Error Return(Node& n, const std::string& chat);

// Publishes the own "J" again with the chat's current keys.
Error AnnounceSelf(Node& n, const std::string& chat);

// "membership:join-reissued:" + chat; "1" once the own join proof of the
// current hot key needs no re-issue.
std::string joinReissuedKey(const std::string& chat);
// Publishes the own "J" once more when the chat holds no proof of the
// node's current hot key; the mark is written only once one is there.
Error ReissueJoinProof(Node& n, const std::string& chat);

}  // namespace vox::engine
