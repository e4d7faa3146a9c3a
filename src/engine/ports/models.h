// The models the node builds when its parts leave them empty: the key
// source, the membership and chat-key projections and the quarantine. Those
// that must see the node's current hot keys are made by factories that
// receive the node's identity (ChatKeyIdentity), which always answers the
// keys in force, also after a hot-key change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/keysource.h"
#include "engine/pipeline/projection.h"
#include "engine/pipeline/quarantine.h"
#include "storage/store.h"

namespace vox::engine {

// The node's own identity as chat-key models see it; read at each call.
class ChatKeyIdentity {
 public:
  virtual ~ChatKeyIdentity() = default;
  virtual std::string DID() = 0;
  // The current hot private key (PKCS#8, Base64) when set, then the hot-key
  // history from its last entry to its first.
  virtual std::vector<std::string> HotPrivateKeys() = 0;
  // The current hot public key (SPKI, Base64).
  virtual std::string HotPubSPKIB64() = 0;
};

template <class T>
using ModelFactory =
    std::function<std::shared_ptr<T>(storage::Store* store, std::shared_ptr<ChatKeyIdentity> self)>;

// The default key source: StoreKeySource over the store.
std::shared_ptr<KeySource> NewDefaultKeySource(storage::Store* store,
                                               std::shared_ptr<ChatKeyIdentity> self);
// The default membership projection (Membership over the store) and the
// default chat-key projection (ChatKeys over the store), which is also the
// node's ChainRestorer when none is given.
std::shared_ptr<Projection> NewDefaultMembership(storage::Store* store,
                                                 std::shared_ptr<ChatKeyIdentity> self);
std::shared_ptr<Projection> NewDefaultChatKeys(storage::Store* store,
                                               std::shared_ptr<ChatKeyIdentity> self);

// The default quarantine over the store's quarantine rows, stamping times
// from now; a store without quarantine rows is refused ("узел: карантина нет").
// seated answers whether a DID holds an active seat in a chat: those
// senders keep a share of a full chat (StoreQuarantine).
Result<std::shared_ptr<Quarantine>> NewDefaultQuarantine(
    storage::Quarantine* rows, std::function<std::chrono::system_clock::time_point()> now,
    std::function<bool(const std::string& chat, const std::string& did)> seated = {});

}  // namespace vox::engine
