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
#include "sqlitestore/store.h"
#include "store/composite.h"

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

// The node's store stack over dir, opened as the node opens it.
struct Stack {
  std::shared_ptr<sqlitestore::DB> db;
  std::unique_ptr<sqlitestore::Store> sql;
  std::unique_ptr<store::Composite> composite;
  std::unique_ptr<seal::Store> sealed;

  static Result<std::unique_ptr<Stack>> Open(const std::string& dir) {
    auto s = std::make_unique<Stack>();
    VOX_ASSIGN_OR_RETURN(s->db, sqlitestore::Open(dir + "/node.db"));
    VOX_ASSIGN_OR_RETURN(s->sql, sqlitestore::Store::New(s->db));
    VOX_ASSIGN_OR_RETURN(s->composite, store::Composite::OpenNode(s->sql.get(), dir + "/blobs"));
    VOX_ASSIGN_OR_RETURN(s->sealed, seal::Wrap(s->composite.get(), TestKey()));
    return s;
  }
  ~Stack() {
    sealed.reset();
    if (composite) composite->Close().Ignore();
    composite.reset();
    sql.reset();
    if (db) db->Close();
  }
};

}  // namespace vox::crashtest
