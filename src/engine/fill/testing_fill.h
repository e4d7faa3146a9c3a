// For fill, edge and retention tests: the timeline rig on a manual clock,
// so that the fill worker waits for its start delay until a test moves the
// clock, with envelopes logged straight into the journal (as a dropped
// projection or an earlier build leaves them) and a membership port that
// counts chat-key asks.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/history/history_executor.h"
#include "engine/timeline/testing_timeline.h"

namespace vox::engine::testing {

class countingMembership final : public MembershipPort {
 public:
  std::atomic<int> asked{0};
  Result<int> askChatKey(const std::string&) override {
    ++asked;
    return 0;
  }
};

struct fillParts {
  std::shared_ptr<manualExecutor> clock = std::make_shared<manualExecutor>();
  std::shared_ptr<countingMembership> membership = std::make_shared<countingMembership>();
  NodeParts parts() const {
    NodeParts p = kitNodeParts();
    p.executor = clock;
    p.ports.membership = membership;
    return p;
  }
};

struct fillRig : fillParts, timelineRig {
  // Keys of a later epoch that the node does not hold at first.
  static inline const std::string kMeta2 = std::string(32, 'M');
  static inline const std::string kContent2 = std::string(32, 'C');

  fillRig() : timelineRig(fillParts::parts()) {}
  // On layers over the SQL store, as kitNode takes them.
  explicit fillRig(const kitNode::Layers& layers)
      : timelineRig(fillParts::parts(), "default:chat:tl", layers) {}

  timelineFiller& filler() { return node().filler(); }
  timelineFill& record() { return node().filler().record(); }

  // Logs the event without projecting it.
  std::string logged(const built& e) {
    VOX_EXPECT_OK(store().SaveRawEnvelope(e.raw()));
    return e.id();
  }
  static json::Value message(const std::string& text) {
    json::Value f = fields("M");
    f.Set("m", text);
    return f;
  }
  // n messages of Аня and Боря in turn, oldest first.
  std::vector<std::string> logMessages(int n, const std::string& c = "") {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(logged(event(i % 2 == 0 ? a : b, message("m" + std::to_string(i)), 0, c)));
    }
    return ids;
  }
  // n messages sealed under the later epoch.
  std::vector<std::string> logBlind(int n, const std::string& c = "") {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(logged(buildSealed(a, c.empty() ? chat : c, message("b" + std::to_string(i)),
                                       kMeta2, kContent2, next())
                               .value()));
    }
    return ids;
  }
  // The later epoch handed over: stored, and known to the key source.
  void handOverLaterKeys(const std::string& c) {
    for (const char* stream : {"meta", "content"}) {
      storage::ChatKey k;
      k.ID = std::string(stream) + "2";
      k.ChatID = c;
      k.Type = stream;
      k.JWK = "{}";
      k.Version = 2;
      VOX_EXPECT_OK(store().SaveChatKey(k));
    }
    keys->meta[c].push_back({2, "m2", kMeta2});
    keys->content[c].push_back({2, "c2", kContent2});
  }
  int64_t rows(const std::string& c = "") {
    auto m = store().TimelineMarkOf(c.empty() ? chat : c);
    return m.ok() ? m->Rows : -1;
  }
};

}  // namespace vox::engine::testing
