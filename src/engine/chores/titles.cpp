/*
 * Works out the title a chat is shown under and fills in titles missing from configuration.
 * Display prefers the peer's seat name in a direct chat and falls back to the stored title; repair
 * decodes genesis envelopes and writes the name found under the key that display reads. The free
 * functions take their stores and decoder as arguments, and the Node methods at the end pass in
 * the node's own.
 */
#include "engine/chores/titles.h"

#include "base/log.h"
#include "engine/core/node.h"
#include "engine/core/publish.h"

namespace vox::engine {

std::string chatTitleKey(const std::string& chat) { return "chat:title:" + chat; }

std::string participantNameFrom(storage::IntroductionStore& seats, const std::string& chat,
                                const std::string& did) {
  if (chat.empty() || did.empty()) return "";
  auto seat = seats.GetIntroduction(chat, did);
  if (!seat.ok() || !seat->has_value()) return "";
  return (*seat)->Name;
}

std::string directPeer(const std::string& self, const std::string& genesisTarget,
                       const std::string& creator) {
  // A node that is itself the target falls through to the creator: self and target "did:me" with
  // creator "did:bob" give "did:bob".
  if (!genesisTarget.empty() && genesisTarget != self) return genesisTarget;
  if (!creator.empty() && creator != self) return creator;
  return "";
}

std::string displayTitleFrom(cfgSource& cfg, storage::IntroductionStore& seats,
                             const std::string& self, const std::string& chat) {
  std::string title = cfg.get(chatTitleKey(chat));
  if (chatFormFrom(cfg, chat) == "direct") {
    const std::string peer = directPeer(self, cfg.get("membership:genesis-target:" + chat),
                                        cfg.get("membership:creator:" + chat));
    // An unknown peer arrives here as "" and yields no name, so the stored title stands.
    if (std::string name = participantNameFrom(seats, chat, peer); !name.empty()) return name;
  }
  return title;
}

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
    // A failed read is not a missing title: writing now could replace one that exists but could
    // not be read.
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
  // The qualifier is needed: inside the class the bare name finds this member, which hides the
  // free function.
  engine::repairChatTitles(ctx_, *store_, *dec);
}

std::string Node::ParticipantName(const std::string& chat, const std::string& did) {
  return participantNameFrom(*store_, chat, did);
}

// Unlike displayTitle, this reads no configuration: a peer without a name gives "", not the stored
// title.
std::string Node::directTitle(const std::string& chat, const std::string& genesisTarget,
                              const std::string& creator) {
  return participantNameFrom(*store_, chat, directPeer(did_, genesisTarget, creator));
}

std::string Node::displayTitle(const std::string& chat) {
  storeCfg cfg(store_);
  return displayTitleFrom(cfg, *store_, did_, chat);
}

std::string Node::genesisChatName(const std::string& chat) {
  auto dec = NewStoreDecoder(keys_);
  return engine::genesisChatName(*store_, *dec, chat);
}

}  // namespace vox::engine
