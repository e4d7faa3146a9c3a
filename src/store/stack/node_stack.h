// The stores of a node's data directory, bottom up: the SQL store over
// "node.db" (with the cipher and source reader that rebuild chunks of files
// served in place), the composite store keeping chunks as files under
// "blobs", and, under a seal key, the sealed layer on top. The facade opens
// its node on it; tests that must see what a node sees open it the same way.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "seal/sealed_store.h"
#include "sqlitestore/store.h"
#include "storage/store.h"
#include "store/composite.h"

namespace vox::store {

struct NodeStack {
  std::shared_ptr<sqlitestore::DB> db;
  std::unique_ptr<sqlitestore::Store> sql;
  std::unique_ptr<Composite> composite;
  std::unique_ptr<seal::Store> sealed;  // only under a seal key

  // The store the engine runs on: the sealed layer, else the composite.
  storage::Store* top() const;
  // Closes what is still held, top down (the sealed layer hands the SQL
  // store its reader of file keys until it goes, so it goes first). Parts
  // moved out before are the taker's to close.
  void Close();
  ~NodeStack() { Close(); }
};

// Opens the stack over dir; key may be empty (no sealed layer). On failure
// nothing stays open.
Result<std::unique_ptr<NodeStack>> OpenNodeStack(const std::string& dir, const seal::Key& key);

}  // namespace vox::store
