// One-shot view questions: watch a view once, take its first full state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentclient/link.h"

namespace vox::agentclient {

struct viewRequest {
  std::string view;
  // In the order given; a later key of the same name wins.
  std::vector<std::pair<std::string, json::Value>> params;
  // "view_required" or "bad_param"; empty when well formed.
  std::string code;

  // {"watch": view, "tag": tag, ...params}.
  json::Value watchFrame(int64_t tag) const;
};

// A decimal int64 with an optional sign, exactly "true"/"false", or text.
json::Value typed(std::string_view value);

// A "tag" parameter is refused with "bad_param": the node would answer
// under a tag the question does not wait for.
viewRequest ParseGet(const std::vector<std::string>& words);

// Prints the first state of the view (0), or the refusal or a
// "disconnected" line (1).
int RunGet(client& c, const viewRequest& req);
Result<json::Value> Snapshot(client& c, const viewRequest& req);
// RunGet on links from dial; a window of rows (a "limit" above one) that
// the link cannot read in one message is asked again on a new link with
// half the rows, each time said through say. An error only when dialling
// failed.
Result<int> RunGetFitting(const std::function<Result<std::unique_ptr<client>>()>& dial,
                          viewRequest req, const std::function<void(const std::string&)>& say);

}  // namespace vox::agentclient
