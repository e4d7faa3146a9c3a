#include "engine/pipeline/settings.h"

#include "base/log.h"
#include "engine/pipeline/quarantine.h"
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

Result<int> RestoreKeyEpochs(storage::EventLog* log, ChainRestorer* keys, const std::string& chat,
                             storage::Quarantine* held) {
  if (keys == nullptr) return 0;
  // Only the key envelopes, and those not opened yet: this runs for every
  // member chat at each authorisation. A newcomer after a rotation holds
  // only the newest epoch, so the rotations that lead back to the first
  // one are still unread; their links are sealed under the epoch they
  // brought, which is how the newcomer walks back to the start.
  auto envs = log->ListRawEnvelopesOfTypes(chat, {"CK", ""});
  if (!envs.ok()) return Errorf("engine: list envelopes: %w", envs.error());
  std::vector<ChainLink> links;
  std::vector<ChainLink> unread;
  auto take = [](std::vector<ChainLink>& into, const std::string& json, const std::string& id) {
    auto env = protocol::UnmarshalEnvelope(json);
    if (!env.ok()) return;
    if (!env->PM.empty()) into.push_back({"meta", env->PM, id});
    if (!env->PC.empty()) into.push_back({"content", env->PC, id});
  };
  for (const auto& raw : *envs) {
    if (raw.EventType == "CK") {
      take(links, raw.JSON, raw.EnvelopeID);
    } else if (raw.EventType.empty()) {
      take(unread, raw.JSON, raw.EnvelopeID);
    }
  }
  if (held != nullptr) {
    auto entries = held->ListQuarantine(chat);
    if (!entries.ok()) return Errorf("engine: list held: %w", entries.error());
    for (const auto& e : *entries) {
      if (e.Reason == kHeldNoEpoch) take(unread, e.JSON, e.EnvelopeID);
    }
  }
  // Anyone on the chat's road can put links on what they send: only so
  // many of the unread are tried, the newest first read last (a rotation
  // chain is short, and the newest links open under the epoch held).
  if (unread.size() > static_cast<size_t>(kMaxUnreadChainLinks)) {
    unread.erase(unread.begin(), unread.end() - kMaxUnreadChainLinks);
  }
  links.insert(links.end(), unread.begin(), unread.end());
  if (links.empty()) return 0;
  return keys->RestoreChain(chat, links);
}

RemovalRefusedError::RemovalRefusedError(std::string reason)
    : ErrorNode("исключение не по праву: " + reason, {}), reason_(std::move(reason)) {}

Error NewRemovalRefused(std::string reason) {
  return Error::Make<RemovalRefusedError>(std::move(reason));
}

}  // namespace vox::engine
