/*
 * Gives the node's callers the chat-key export functions with its own collections and store filled
 * in.
 */
#include "engine/chatkeys/export.h"
#include "engine/core/node.h"

namespace vox::engine {

Result<std::string> Node::ExportChatKeyRecord(const std::string& chat, const std::string& stream,
                                              const KeySharingGrant& grant) {
  // The namespace must be spelled out: inside the member, the bare name would find the member
  // itself and hide the free function.
  return vox::engine::ExportChatKeyRecord(*ports_.collections, *store_, *store_, chat, stream, grant);
}

Error Node::allowKeySharing(const KeySharingPurpose& purpose, bool confirmed) {
  return vox::engine::allowKeySharing(*ports_.collections, purpose, confirmed);
}

std::string Node::exportedKeyOrRaw(const std::string& chat, const std::string& stream,
                                   const std::string& name, std::string_view raw) {
  return vox::engine::exportedKeyOrRaw(*store_, *store_, chat, stream, name, raw);
}

}  // namespace vox::engine
