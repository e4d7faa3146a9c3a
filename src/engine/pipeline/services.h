// What the engine uses of the chat, membership and chat-key models that are
// built elsewhere: the permanent rejection of an envelope, the publishing
// right, and restoring older key epochs from chain links. The models
// implement these; the engine only calls them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/keysource.h"

namespace vox::engine {

// A rule refused an envelope for good. Its message is the wrapped error's;
// byRight marks a refusal for lack of a role permission, which is replayed
// once the sender's rights grow.
class permanentReject : public ErrorNode {
 public:
  permanentReject(Error err, bool byRight);
  const Error& err() const { return err_; }
  bool byRight() const { return byRight_; }

 private:
  Error err_;
  bool byRight_;
};

Error makePermanentReject(Error err, bool byRight);

template <class... Args>
[[nodiscard]] Error PermanentReject(std::string_view fmt, const Args&... args) {
  return makePermanentReject(Errorf(fmt, args...), false);
}
template <class... Args>
[[nodiscard]] Error PermanentRejectByRight(std::string_view fmt, const Args&... args) {
  return makePermanentReject(Errorf(fmt, args...), true);
}

// Through any wrapping.
bool IsPermanentReject(const Error& err);
bool IsRejectByRight(const Error& err);

// The level of a built-in role ("creator" 1000, "admin" 100, "mod" 50,
// "member" 10, "restricted" 5, "viewer" 3); 0 for an unknown name.
int RoleLevel(std::string_view role);

// Whether the sender may publish a durable event in a chat of this form:
// "group": holds an active seat; "direct": is the creator or the target;
// "channel": is the creator, or is seated with a highest role of at least
// "admin" (a seat without roles counts as "member"); other forms: never.
bool MayPublishDurable(std::string_view form, const std::string& sender,
                       const std::string& creator, const std::string& target, bool seated,
                       const std::vector<std::string>& roles);

// A sealed export of an earlier epoch of one key stream, carried by "CK".
struct ChainLink {
  std::string Stream;  // "meta" or "content"
  std::string Sealed;  // AES-GCM text form
  std::string EnvelopeID;  // the "CK" that carried it; may be empty
  bool operator==(const ChainLink&) const = default;
};

// The chat-key model's restore of older epochs from chain links.
class ChainRestorer {
 public:
  virtual ~ChainRestorer() = default;
  // The number of epochs newly learnt: epochs already held count nothing,
  // so that restoring the same chain again answers 0 and the caller does
  // not re-apply the chat's log for it.
  virtual Result<int> RestoreChain(const std::string& chat, const std::vector<ChainLink>& links) = 0;
};

}  // namespace vox::engine
