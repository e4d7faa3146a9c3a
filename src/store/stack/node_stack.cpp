/*
 * Builds a node's stores from the database up and takes them down in reverse, since the composite
 * and sealed layers are opened on raw pointers to the layer below.
 */
#include "store/stack/node_stack.h"

#include <filesystem>

#include "base/log.h"
#include "inplace/inplace.h"

namespace vox::store {

// Borrowed pointer, null once Close() has run.
storage::Store* NodeStack::top() const {
  if (sealed) return sealed.get();
  return composite.get();
}

// Safe to run twice, as happens when the destructor follows an explicit call: each step accepts a
// null member.
void NodeStack::Close() {
  sealed.reset();
  if (composite) {
    // An error is only logged, so the layers below still get closed.
    if (Error err = composite->Close()) {
      log::Warn("хранилище кусков закрыто с ошибкой", {{"err", err}});
    }
    composite.reset();
  }
  sql.reset();
  // Closed explicitly because reset() drops just this reference to the shared handle.
  if (db) db->Close();
  db.reset();
}

Result<std::unique_ptr<NodeStack>> OpenNodeStack(const std::string& dir, const seal::Key& key) {
  const std::filesystem::path root(dir);
  auto s = std::make_unique<NodeStack>();
  // From here on an early return destroys s, whose destructor closes the layers opened so far.
  VOX_ASSIGN_OR_RETURN(s->db, sqlitestore::Open((root / "node.db").string()));
  VOX_ASSIGN_OR_RETURN(s->sql, sqlitestore::Store::New(s->db));
  // Both, always: without the cipher a chunk served in place cannot be
  // rebuilt at all, without the reader every rebuild fails.
  s->sql->SetChunkCipher(std::make_shared<inplace::Cipher>());
  s->sql->SetPlaceSource(std::make_shared<inplace::FileSource>());
  VOX_ASSIGN_OR_RETURN(s->composite, Composite::OpenNode(s->sql.get(), (root / "blobs").string()));
  if (!key.empty()) {
    VOX_ASSIGN_OR_RETURN(s->sealed, seal::Wrap(s->composite.get(), key));
  }
  return s;
}

}  // namespace vox::store
