// The states of the "profile" and "vault" views and the lock object the
// hello also carries.
#include <filesystem>

#include "rerave/server.h"

namespace vox::rerave {

namespace {

// The node keeps its identity behind its own lock and offers no copy of it;
// this reads one under that lock without changing anything.
identity::Identity identityOf(engine::Node& node) { return node.IdentitySnapshot(); }

}  // namespace

json::Value selfView(engine::Node& node) {
  const identity::Identity id = identityOf(node);
  json::Value v = json::Value::MakeObject();
  v.Set("id", id.DID);
  v.Set("name", id.Name);
  if (!id.Lang.empty()) v.Set("lang", id.Lang);
  if (!id.Image.empty()) v.Set("image", id.Image);
  if (!id.ColdKey.PublicSPKIB64.empty()) v.Set("coldPublicKey", id.ColdKey.PublicSPKIB64);
  return v;
}

json::Value Server::lockState() const {
  json::Value v = json::Value::MakeObject();
  v.Set("pin", access_->hasPin());
  v.Set("pinClosed", access_->pinClosed());
  json::Value methods = json::Value::MakeArray();
  auto file = lock();
  if (file) {
    for (const std::string& kind : file->Kinds()) methods.Append(kind);
  }
  v.Set("methods", std::move(methods));
  v.Set("retryAfterMs",
        std::chrono::duration_cast<std::chrono::milliseconds>(access_->retryAfter()).count());
  if (file) {
    if (auto wrapped = file->DeviceEnvelope()) v.Set("legacyDevice", *wrapped);
  }
  if (orphanLock()) v.Set("orphan", true);
  return v;
}

json::Value Server::vaultState() const {
  const idleSetting idle = access_->idle();
  json::Value v = lockState();
  v.Set("state", State());
  v.Set("profile", hasIdentity());
  json::Value idleLock = json::Value::MakeObject();
  idleLock.Set("enabled", idle.enabled);
  idleLock.Set("minutes", idle.minutes);
  v.Set("idleLock", std::move(idleLock));
  return v;
}

json::Value Server::profileState(opHeld held) {
  std::shared_ptr<engine::Node> node = Node(held);
  json::Value v = json::Value::MakeObject();
  v.Set("self", node ? selfView(*node) : json::Value());
  {
    std::lock_guard lk(mu_);
    if (store_) {
      auto chat = store_->GetConfig("storage:chat");
      if (chat.ok() && chat->has_value() && !(*chat)->empty()) v.Set("storageChat", **chat);
    }
  }
  if (node) {
    v.Set("syncEnabled", node->SyncEnabled());
    if (auto card = parts_.people->ownCard(*node)) v.Set("card", std::move(*card));
    // The chats where this device still signs with a key other than the
    // identity's current one: a rotation that did not hold there.
    if (auto chats = node->ChatsSigningWithEarlierKey(); !chats.empty()) {
      json::Value list = json::Value::MakeArray();
      for (const auto& c : chats) list.Append(c);
      v.Set("earlierKeyChats", std::move(list));
    }
  }
  std::error_code ec;
  if (hasIdentity() && std::filesystem::exists(path(kImportPendingFile), ec)) {
    v.Set("importIncomplete", true);
  }
  return v;
}

}  // namespace vox::rerave
