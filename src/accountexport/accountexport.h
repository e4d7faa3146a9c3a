// Gathering an account file from a node: the chats with their exported
// keys, titles and membership events (CollectChatKeys), and the whole file
// for one identity (BuildAccount). The node is reached through two small
// interfaces, so the facade hands in its store and its engine node and
// tests hand in fakes. Nothing here writes anything; the only log line is
// the warning about chats left out, which names chats and nothing secret.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accountfile/accountfile.h"
#include "base/error.h"
#include "engine/chatkeys/export.h"
#include "identity/identity.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::accountexport {

using accountfile::ISOMs;
using accountfile::ParseISOMs;

// "rerave: копия без пароля не делается"
extern const Error ErrNoPassword;
// "rerave: копия без личности — копировать нечего"
extern const Error ErrNoIdentity;

// Where the chats are read; missing rows are no error.
class ChatLister {
 public:
  virtual ~ChatLister() = default;
  virtual Result<std::optional<std::string>> GetConfig(const std::string& key) = 0;
  virtual Result<std::vector<storage::Chat>> ListChats() = 0;
  virtual Result<std::vector<storage::MembershipEnvelope>> MembershipEnvelopes(
      const std::string& chat) = 0;
};

// Where the chats' current keys are exported; a chat without a current key
// answers engine::ErrNoChatKey.
class ChatKeyExporter {
 public:
  virtual ~ChatKeyExporter() = default;
  virtual Result<std::string> ExportChatKeyRecord(const std::string& chat,
                                                  const std::string& keyType,
                                                  const engine::KeySharingGrant& grant) = 0;
};

// A lister over a node's store; the store outlives it.
std::unique_ptr<ChatLister> StoreLister(storage::Store& store);

struct Collected {
  std::vector<accountfile::ChatKey> chats;
  // Chats left out (and "<chat> (членство)" for chats kept without their
  // membership events).
  std::vector<std::string> skipped;
};

// Every chat the node holds a meta key for, in the store's order; the keys
// are exported for the node's own copy, which the key-sharing gate never
// refuses.
Result<Collected> CollectChatKeys(ChatLister& lister, ChatKeyExporter& exporter,
                                  const std::string& storageChat);

// The account file of the identity (none: ErrNoIdentity). Without a lister
// or an exporter the file holds no chats.
Result<std::string> BuildAccount(std::string_view password, const identity::Identity* id,
                                 ChatLister* lister, ChatKeyExporter* exporter,
                                 const std::string& storageChat,
                                 const std::vector<accountfile::Pool>& pools,
                                 const std::optional<accountfile::VaultPoolKeys>& vault);
// BuildAccount with the file's test seams.
Result<std::string> TEST_BuildAccountWith(std::string_view password, const identity::Identity* id,
                                          ChatLister* lister, ChatKeyExporter* exporter,
                                          const std::string& storageChat,
                                          const std::vector<accountfile::Pool>& pools,
                                          const std::optional<accountfile::VaultPoolKeys>& vault,
                                          const accountfile::buildSeams& seams);

}  // namespace vox::accountexport
