/*
 * Stores the feature flags promised in a chat's genesis and refuses receipts or reactions where
 * the chat turned them off. Flags parsed from the metadata are saved as JSON under one key per
 * chat, and the gate reads them back for each event. A separate creator key tells whether the chat
 * is known at all; without it saved flags are ignored and events are turned away for now, not for
 * good.
 */
#include "engine/pipeline/feature_gate.h"

namespace vox::engine {

namespace {

const std::string kCreatorPrefix = "membership:creator:";
const std::string kFeaturesPrefix = "membership:genesis-features:";

// The flag of an "ft" member: absent or null gives none; false when present
// but not a boolean.
bool readFlag(const json::Value& ft, std::string_view name, std::optional<bool>* out) {
  const json::Value* v = ft.FindFold(name);
  // Success with *out untouched: the caller's empty optional stands and later reads as on.
  if (v == nullptr || v->IsNull()) return true;
  auto b = v->AsBool();
  if (!b) return false;
  *out = *b;
  return true;
}

}  // namespace

FeatureFieldsOutcome FeatureFieldsFrom(const json::Value& meta) {
  FeatureFieldsOutcome out;
  const json::Value* ft = meta.Find("ft");
  if (ft == nullptr || ft->IsNull()) return out;
  if (!ft->IsObject()) {
    out.Outcome = kFeaturesMalformed;
    return out;
  }
  // Filled apart from the result, so that a bad second flag does not leave the first one behind in
  // Fields.
  FeatureFields f;
  if (!readFlag(*ft, "readReceipts", &f.ReadReceipts) || !readFlag(*ft, "reactions", &f.Reactions)) {
    out.Outcome = kFeaturesMalformed;
    return out;
  }
  out.Fields = f;
  out.Outcome = kFeaturesParsed;
  return out;
}

std::string featuresConfigKey(const std::string& chat) { return kFeaturesPrefix + chat; }

// Replaces the whole stored value and omits unset flags. Saving (false, unset) and then (unset,
// false) leaves {"reactions":false}, which turns receipts back on.
Error saveFeatures(storage::ConfigStore* cfg, const std::string& chat,
                   std::optional<bool> readReceipts, std::optional<bool> reactions) {
  json::Value v = json::Value::MakeObject();
  if (readReceipts) v.Set("readReceipts", *readReceipts);
  if (reactions) v.Set("reactions", *reactions);
  auto text = json::Marshal(v);
  if (!text.ok()) return Errorf("обещания чата: свёртка: %w", text.error());
  if (Error err = cfg->SetConfig(featuresConfigKey(chat), *text)) {
    return Errorf("обещания чата: запись: %w", err);
  }
  return {};
}

// A known chat starts with both features on, and missing or unreadable JSON leaves them so; one
// malformed flag discards the other too.
ChatFeatures chatFeaturesFrom(cfgSource& cfg, const std::string& chat) {
  ChatFeatures f;
  if (cfg.get(kCreatorPrefix + chat).empty()) return f;
  f.Known = true;
  f.ReadReceipts = true;
  f.Reactions = true;
  std::string stored = cfg.get(featuresConfigKey(chat));
  if (stored.empty()) return f;
  auto v = json::Parse(stored);
  if (!v.ok() || !v->IsObject()) return f;
  FeatureFields ff;
  if (!readFlag(*v, "readReceipts", &ff.ReadReceipts) || !readFlag(*v, "reactions", &ff.Reactions)) {
    return f;
  }
  f.ReadReceipts = ff.ReadReceipts.value_or(true);
  f.Reactions = ff.Reactions.value_or(true);
  return f;
}

Error featureGate::Apply(const Event& ev) {
  storeCfg cfg(cfg_);
  ChatFeatures f = chatFeaturesFrom(cfg, ev.ChatID);
  // A plain error, not a permanent reject, so the event stays open to a later sweep once the
  // genesis is in.
  if (!f.Known) {
    return Errorf("обещания чата %s ещё не известны: genesis не разобран (retry)", ev.ChatID);
  }
  if (ev.Type == "RR" && !f.ReadReceipts) {
    return PermanentReject("квитанции: чат %s их не ведёт (genesis ft.readReceipts=false)",
                           ev.ChatID);
  }
  if ((ev.Type == "RC" || ev.Type == "RX") && !f.Reactions) {
    return PermanentReject("реакции: чат %s их не ведёт (genesis ft.reactions=false)", ev.ChatID);
  }
  return {};
}

}  // namespace vox::engine
