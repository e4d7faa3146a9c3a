/*
 * Remembers erased chats in one config entry, which NoteChatErased reads, edits and rewrites
 * whole. The participation code calls it only after deleting the chat. A chat held again stays in
 * the entry and is filtered out on reading by ErasedChatsNotHeld.
 */
#include "engine/participation/erased.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "engine/chats/create.h"
#include "engine/core/node.h"
#include "engine/profile/own_seat.h"

namespace vox::engine {

std::vector<std::string> ErasedChats(storage::ConfigStore& cfg) {
  std::vector<std::string> out;
  auto text = cfg.GetConfig(kErasedChatsKey);
  if (!text.ok() || !text->has_value()) return out;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a newline, nl + 1 would wrap to 0 and the last line would be read forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

void NoteChatErased(Node& n, const std::string& chat) {
  storage::Store& st = *n.store();
  std::vector<std::string> chats = ErasedChats(st);
  chats.erase(std::remove(chats.begin(), chats.end(), chat), chats.end());
  chats.push_back(chat);
  if (chats.size() > kMaxErasedChatsKept) {
    // With 257 ids this drops one from the front, the oldest.
    chats.erase(chats.begin(), chats.end() - static_cast<std::ptrdiff_t>(kMaxErasedChatsKept));
  }
  std::string text;
  for (const auto& c : chats) {
    if (!text.empty()) text += '\n';
    text += c;
  }
  if (Error err = st.SetConfig(kErasedChatsKey, text); !err.ok()) {
    log::Warn("узел: стёртый чат не отмечен", {{"chat", chat}, {"err", err}});
  }
  // Runs even when the list was not saved, and a failure on one key does not stop the other.
  for (const std::string& key : {ownMuteKey(chat), restatedKey(chat)}) {
    if (Error err = st.SetConfig(key, ""); !err.ok()) {
      log::Warn("узел: запись своего места в стёртом чате осталась", {{"chat", chat}, {"err", err}});
    }
  }
}

std::vector<std::string> ErasedChatsNotHeld(Node& n) {
  auto held = n.store()->ListChats();
  // Without the held chats, every noted one would look absent, so none is named.
  if (!held.ok()) {
    log::Warn("узел: список чатов не прочитан", {{"err", held.error()}});
    return {};
  }
  std::set<std::string> ids;
  for (const auto& c : *held) ids.insert(c.ID);
  std::vector<std::string> out;
  for (auto& c : ErasedChats(*n.store())) {
    if (!ids.contains(c)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vox::engine
