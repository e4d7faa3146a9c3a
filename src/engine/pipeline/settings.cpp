#include "engine/pipeline/settings.h"

#include "base/log.h"
#include "protocol/envelope.h"

namespace vox::engine {

std::string storeCfg::get(const std::string& key) {
  if (cfg_ == nullptr) return "";
  auto v = cfg_->GetConfig(key);
  if (!v.ok() || !v->has_value()) return "";
  return **v;
}

std::string mapCfg::get(const std::string& key) {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

std::unique_ptr<cfgSource> batchChatCfg(storage::Store* store) {
  auto* prefixed = storage::Port<storage::ConfigPrefixStore>(store);
  if (prefixed == nullptr) return std::make_unique<storeCfg>(store);
  std::map<std::string, std::string> all;
  for (const char* prefix : {"chat:", "membership:", "invite:class-hint:"}) {
    auto got = prefixed->ConfigByPrefix(prefix);
    if (!got.ok()) {
      log::Warn("список чатов: группа ключей не прочитана — читаем по одному",
                {{"приставка", prefix}, {"err", got.error()}});
      return std::make_unique<storeCfg>(store);
    }
    for (auto& [k, v] : *got) all[k] = std::move(v);
  }
  return std::make_unique<mapCfg>(std::move(all));
}

Result<int> RestoreKeyEpochs(storage::EventLog* log, ChainRestorer* keys, const std::string& chat) {
  if (keys == nullptr) return 0;
  // Only the key envelopes: this runs for every member chat at each
  // authorisation.
  auto envs = log->ListRawEnvelopesOfTypes(chat, {"CK"});
  if (!envs.ok()) return Errorf("engine: list envelopes: %w", envs.error());
  std::vector<ChainLink> links;
  for (const auto& raw : *envs) {
    if (raw.EventType != "CK") continue;
    auto env = protocol::UnmarshalEnvelope(raw.JSON);
    if (!env.ok()) continue;
    if (!env->PM.empty()) links.push_back({"meta", env->PM, raw.EnvelopeID});
    if (!env->PC.empty()) links.push_back({"content", env->PC, raw.EnvelopeID});
  }
  if (links.empty()) return 0;
  return keys->RestoreChain(chat, links);
}

RemovalRefusedError::RemovalRefusedError(std::string reason)
    : ErrorNode("исключение не по праву: " + reason, {}), reason_(std::move(reason)) {}

Error NewRemovalRefused(std::string reason) {
  return Error::Make<RemovalRefusedError>(std::move(reason));
}

}  // namespace vox::engine
