// For tests and benchmarks: the least a timeline does with a message, one
// row written in the open batch when there is one, so that a run measures
// or checks the store's write path without the whole timeline projection.
#pragma once

#include <string>
#include <vector>

#include "engine/pipeline/projection.h"
#include "storage/store.h"

namespace vox::engine::testing {

class messageRows final : public BatchProjection {
 public:
  // rows false writes nothing (the engine's own cost alone).
  explicit messageRows(storage::Store* store, bool rows = true) : store_(store), rows_(rows) {}
  Error Apply(const Event& ev) override { return ApplyWith(*store_, ev); }
  Error ApplyWith(storage::Store& tx, const Event& ev) override {
    if (!rows_) return {};
    storage::TimelineEvent row;
    row.ChatID = ev.ChatID;
    row.EventID = ev.ID;
    row.Pos = ev.TS;
    row.TS = ev.TS;
    row.Type = ev.Type;
    row.Sender = ev.Sender;
    row.InTimeline = true;
    row.Payload = ev.Text;
    return tx.PutTimelineEvent(row);
  }
  std::vector<std::string> Types() override { return {"M"}; }

 private:
  storage::Store* store_;
  bool rows_;
};

}  // namespace vox::engine::testing
