// The client side of a facade session: entry with the identity file, the
// node-key pin and the node's signature, key agreement, the proof, the
// vault and the agent's device envelope; then the sealed channel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agentclient/identity.h"
#include "agentclient/messages.h"
#include "base/error.h"
#include "base/json.h"
#include "rerave/session/session_keys.h"

namespace vox::agentclient {

struct credentials {
  std::string IdentityPath;
  std::string Name;
  std::string Password;
  std::string Pin;
  bool Plain = false;  // not read in this build
  bool Device = false;
};

// Two direction keys and their counters.
class session {
 public:
  explicit session(std::shared_ptr<rerave::sessionKeys> keys) : keys_(std::move(keys)) {}
  // The base64 payload of one outgoing {"enc": ...} frame.
  Result<std::string> seal(std::string_view plaintext);
  // The plaintext of one incoming "enc" text; the counter stays on failure.
  Result<std::string> open(std::string_view text);
  uint64_t sendSeq() const { return keys_->sendSeq(); }
  uint64_t recvSeq() const { return keys_->recvSeq(); }

 private:
  std::shared_ptr<rerave::sessionKeys> keys_;
};

using writeFrameFn = std::function<Error(const json::Value&)>;
using readFrameFn = std::function<Result<json::Value>()>;

Result<std::shared_ptr<session>> openSession(const json::Value& hello, const writeFrameFn& write,
                                             const readFrameFn& read, const credentials& cred,
                                             const messages& m = english());

// The parts of the entry, each testable on its own.
bool verifyNode(std::string_view nodeKey, std::string_view sig, std::string_view nodePoint);
Result<std::string> signClient(const crypto::PrivateKey& key, std::string_view nodePoint,
                               std::string_view clientPoint);
Result<std::string> chooseProof(std::string_view state, bool hasId, const credentials& cred,
                                const messages& m = english());
Result<json::Value> readAnswer(session& s, const readFrameFn& read, const messages& m = english());
// Standard base64 of HKDF-SHA-256 over the envelope's shared secret, empty
// salt, the device label as info, 32 bytes.
Result<std::string> deviceUnsealFromSecret(std::string_view shared);
// Standard base64 of HKDF over ECDH(device key, epk) with the device label.
Result<std::string> deviceWrapping(const crypto::PrivateKey& device, std::string_view epk);

// Values in the default text form of error messages: objects as
// "map[k:v ...]" with sorted keys, arrays as "[a b]", null as "<nil>".
std::string defaultText(const json::Value& v);

}  // namespace vox::agentclient
