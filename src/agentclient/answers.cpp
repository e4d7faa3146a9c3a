/*
 * Matches the node's answer frames to waiting requests by tag. open() shares a slot between the
 * map and the caller, take() fills it and drops the map's reference, and outcome() turns a filled
 * slot into a result or an error.
 */
#include "agentclient/answers.h"

#include <utility>

#include "agentclient/link.h"
#include "agentclient/session.h"
#include "base/format.h"

namespace vox::agentclient {

bool present(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v != nullptr && !v->IsNull();
}

std::shared_ptr<answerBook::slot> answerBook::open(int64_t tag) {
  auto s = std::make_shared<slot>();
  waiting_[tag] = s;
  return s;
}

bool answerBook::take(json::Value& frame) {
  for (auto [key, refused] : {std::pair{"ok", false}, std::pair{"err", true}}) {
    if (!present(frame, key)) continue;
    auto it = waiting_.find(numbered(frame, key));
    // The frame is moved from only when a slot waits for its tag; otherwise it stays intact,
    // though true is returned.
    if (it != waiting_.end()) {
      it->second->filled = true;
      it->second->refused = refused;
      it->second->frame = std::move(frame);
      waiting_.erase(it);
    }
    return true;
  }
  return false;
}

Result<json::Value> answerBook::outcome(const slot& s) {
  if (s.refused) {
    return Error::New(Sprintf("%v: %v", defaultText(s.frame.Get("code")),
                              defaultText(s.frame.Get("message"))));
  }
  const json::Value* result = s.frame.Find("result");
  return result != nullptr && result->IsObject() ? *result : json::Value();
}

}  // namespace vox::agentclient
