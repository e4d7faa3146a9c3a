// The features a chat's creator promises in its genesis (read receipts and
// reactions), where they are kept, and the gate that refuses receipts and
// reactions a chat does not keep before the timeline stores them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/pipeline/projection.h"
#include "engine/pipeline/settings.h"
#include "storage/store.h"

namespace vox::engine {

// The genesis "ft" object and its stored JSON; an absent flag means on.
struct FeatureFields {
  std::optional<bool> ReadReceipts;  // "readReceipts"
  std::optional<bool> Reactions;     // "reactions"
  bool operator==(const FeatureFields&) const = default;
};

inline constexpr int kFeaturesAbsent = 0;
inline constexpr int kFeaturesParsed = 1;
inline constexpr int kFeaturesMalformed = 2;

struct FeatureFieldsOutcome {
  FeatureFields Fields;
  int Outcome = kFeaturesAbsent;
};

// Reads "ft" of a genesis metadata map: absent (or null), parsed, or
// malformed (not an object, or a flag present but not a boolean).
FeatureFieldsOutcome FeatureFieldsFrom(const json::Value& meta);

std::string featuresConfigKey(const std::string& chat);

Error saveFeatures(storage::ConfigStore* cfg, const std::string& chat,
                   std::optional<bool> readReceipts, std::optional<bool> reactions);

struct ChatFeatures {
  bool Known = false;  // the chat's genesis is applied
  bool ReadReceipts = false;
  bool Reactions = false;
};

ChatFeatures chatFeaturesFrom(cfgSource& cfg, const std::string& chat);

// Registered before the timeline for "RR", "RC", "RX".
class featureGate final : public Projection {
 public:
  explicit featureGate(storage::ConfigStore* cfg) : cfg_(cfg) {}
  Error Apply(const Event& ev) override;
  std::vector<std::string> Types() override { return {"RR", "RC", "RX"}; }

 private:
  storage::ConfigStore* cfg_;
};

}  // namespace vox::engine
