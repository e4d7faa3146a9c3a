// The terminal clients' requests that await the node's answer, by tag.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vox::agentclient {

// A member that is there and not null.
bool present(const json::Value& obj, std::string_view key);

// Not locked: the client holds its own lock around every call and around its
// wait, so an answer, a timeout and the forgetting of a tag never cross.
class answerBook {
 public:
  struct slot {
    bool filled = false;
    bool refused = false;
    json::Value frame;
  };

  std::shared_ptr<slot> open(int64_t tag);
  void forget(int64_t tag) { waiting_.erase(tag); }
  size_t size() const { return waiting_.size(); }

  // Takes an "ok" or "err" frame: true when the frame was an answer at all,
  // whether a request still waits for it or not (one given up on, or a tag
  // of no request of ours).
  bool take(json::Value& frame);

  // A filled slot as the request's outcome: the node's refusal as
  // "code: message", else the "result" object (null when there is none).
  static Result<json::Value> outcome(const slot& s);

 private:
  std::map<int64_t, std::shared_ptr<slot>> waiting_;
};

}  // namespace vox::agentclient
