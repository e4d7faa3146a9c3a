// Small pieces the pipeline and the node share: the source of per-chat
// settings, the restore of older key epochs from a chat's "CK" envelopes,
// and two error kinds of the engine.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/services.h"
#include "storage/store.h"

namespace vox::engine {

// Per-chat settings by configuration key; "" when missing or unreadable.
class cfgSource {
 public:
  virtual ~cfgSource() = default;
  virtual std::string get(const std::string& key) = 0;
};

// Key by key from the store; a read error reads as "".
class storeCfg final : public cfgSource {
 public:
  explicit storeCfg(storage::ConfigStore* cfg) : cfg_(cfg) {}
  std::string get(const std::string& key) override;

 private:
  storage::ConfigStore* cfg_;
};

// A snapshot taken when it was built; never refreshed.
class mapCfg final : public cfgSource {
 public:
  explicit mapCfg(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::string get(const std::string& key) override;

 private:
  std::map<std::string, std::string> values_;
};

// The source for listing many chats at once: every key under "chat:",
// "membership:" and "invite:class-hint:" read in one go when the store can
// read by prefix, else key by key.
std::unique_ptr<cfgSource> batchChatCfg(storage::Store* store);

// Links taken from envelopes not opened yet (logged unread or held for an
// epoch) in one restore; the newest are kept.
inline constexpr int kMaxUnreadChainLinks = 512;

// Recovers the chat's older key epochs from the chain links of its logged
// "CK" envelopes and of those not opened yet (unread rows, and entries held
// for an epoch when held is given); answers how many epochs the model
// newly learnt. Without a model, 0.
Result<int> RestoreKeyEpochs(storage::EventLog* log, ChainRestorer* keys, const std::string& chat,
                             storage::Quarantine* held = nullptr);

// An error with its own text over a list of causes: users see the text,
// callers test the causes.
class namedError : public ErrorNode {
 public:
  namedError(std::string text, std::vector<Error> causes)
      : ErrorNode(std::move(text), std::move(causes)) {}
};

// The formatted text over one fixed cause, e.g. "узел: файл %s неизвестен"
// over "узел: файл неизвестен".
template <class... Args>
[[nodiscard]] Error NamedError(const Error& cause, std::string_view fmt, const Args&... args) {
  return Error::Make<namedError>(Sprintf(fmt, args...), std::vector<Error>{cause});
}

// A member's removal without the right; "исключение не по праву: " + reason.
class RemovalRefusedError : public ErrorNode {
 public:
  explicit RemovalRefusedError(std::string reason);
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

Error NewRemovalRefused(std::string reason);

}  // namespace vox::engine
