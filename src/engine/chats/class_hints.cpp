/*
 * Stores an invite's class hint in the config under a per-chat key, reads it back only while the
 * class is unknown, and builds a hint from the recorded class afterwards.
 */
#include "engine/chats/class_hints.h"

#include "engine/core/node.h"

namespace vox::engine {

std::string classHintKey(const std::string& chat) { return "invite:class-hint:" + chat; }

Error rememberClassHint(storage::ConfigStore& cfg, const std::string& chat,
                        const std::optional<invite::ClassHint>& hint) {
  // No hint counts as success and leaves one stored earlier untouched.
  if (!hint) return {};
  return cfg.SetConfig(classHintKey(chat), hint->String());
}

std::optional<invite::ClassHint> storedClassHintFrom(cfgSource& cfg, bool classKnown,
                                                     const std::string& chat) {
  if (classKnown) return std::nullopt;
  return invite::ParseClassHint(cfg.get(classHintKey(chat)));
}

std::optional<invite::ClassHint> classHintOf(Node& n, const std::string& chat) {
  if (!n.ChatClassKnown(chat)) return std::nullopt;
  return invite::ClassHint{n.ChatForm(chat), n.ChatMode(chat), n.ChatInviteMode(chat)};
}

}  // namespace vox::engine
