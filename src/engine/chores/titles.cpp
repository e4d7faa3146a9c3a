#include "engine/chores/titles.h"

#include "base/log.h"
#include "engine/core/node.h"

namespace vox::engine {

std::string chatTitleKey(const std::string& chat) { return "chat:title:" + chat; }

std::string genesisChatName(storage::Store& store, Decoder& dec, const std::string& chat) {
  auto raws = store.ListRawEnvelopesOfTypes(chat, {"G"});
  if (!raws.ok()) return "";
  for (const auto& raw : *raws) {
    auto ev = dec.Decode(raw);
    if (!ev.ok()) continue;
    const json::Value* cn = ev->Meta.IsObject() ? ev->Meta.Find("cn") : nullptr;
    if (cn != nullptr && cn->IsString() && !cn->str().empty()) return cn->str();
  }
  return "";
}

void repairChatTitles(const Context& ctx, storage::Store& store, Decoder& dec) {
  auto chats = store.ListChats();
  if (!chats.ok()) {
    log::Error("восстановление имён: список чатов", {{"err", chats.error()}});
    return;
  }
  for (const auto& c : *chats) {
    if (ctx.Done()) return;
    auto title = store.GetConfig(chatTitleKey(c.ID));
    if (!title.ok()) continue;
    if (title->has_value() && !(*title)->empty()) continue;
    std::string name = genesisChatName(store, dec, c.ID);
    if (name.empty()) continue;
    if (auto err = store.SetConfig(chatTitleKey(c.ID), name)) {
      log::Error("восстановление имён: запись", {{"chat", c.ID}, {"err", err}});
      continue;
    }
    log::Info("имя чата восстановлено из genesis", {{"chat", c.ID}, {"name", name}});
  }
}

}  // namespace vox::engine

// ---- The node's side ----

namespace vox::engine {

void Node::repairChatTitles() {
  auto dec = NewStoreDecoder(keys_);
  engine::repairChatTitles(ctx_, *store_, *dec);
}

std::string Node::genesisChatName(const std::string& chat) {
  auto dec = NewStoreDecoder(keys_);
  return engine::genesisChatName(*store_, *dec, chat);
}

}  // namespace vox::engine
