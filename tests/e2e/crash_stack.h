// What the crash writer and the crash test share: the node's store stack
// over a data directory (SQL store, composite chunk store, sealed layer), and
// the content each acknowledged record must read back with, derived from its
// id alone.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "crypto/crypto.h"
#include "seal/sealed_store.h"
#include "store/stack/node_stack.h"

namespace vox::crashtest {

// Every sealed value carries it: finding it in node.db or its log means a
// sealed value reached the disk in clear.
inline constexpr char kClearMark[] = "CLEAR-MARK";

inline seal::Key TestKey() { return seal::Key(std::string(seal::kKeySize, 'k')); }

inline std::string Payload(const std::string& id) {
  return std::string("{\"m\":\"") + kClearMark + " " + id + "\"}";
}
inline std::string KeyJWK(const std::string& id) { return std::string(kClearMark) + "-jwk-" + id; }
inline std::string FileKey(const std::string& id) { return std::string(kClearMark) + "-ek-" + id; }
inline std::string FileIV(const std::string& id) { return std::string(kClearMark) + "-iv-" + id; }
inline std::string EnvelopeJSON(const std::string& id) { return "{\"id\":\"" + id + "\"}"; }
// Chunk bytes: sealed already in real use, so no mark; a few KiB each.
inline std::string ChunkData(const std::string& id) {
  std::string out;
  while (out.size() < 3000) out += "chunk " + id + "\n";
  return out;
}
inline std::string ChunkID(const std::string& id) { return crypto::SHA256Hex(ChunkData(id)); }

// The node's store stack over dir, opened as the node opens it under a seal
// key.
using Stack = store::NodeStack;
inline Result<std::unique_ptr<Stack>> OpenStack(const std::string& dir) {
  return store::OpenNodeStack(dir, TestKey());
}

}  // namespace vox::crashtest
