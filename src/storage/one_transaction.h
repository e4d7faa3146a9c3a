// Running a group of store operations as one transaction where the store
// can.
#pragma once

#include <functional>

#include "storage/store.h"

namespace vox::storage {

// Runs fn as one transaction where the store offers OneTransaction (one
// commit, and a failure halfway leaves nothing behind), else as it stands.
inline Error InOneTransaction(Store& st, const std::function<Error()>& fn) {
  if (auto* tx = Port<OneTransaction>(&st)) return tx->RunInOneTransaction(fn);
  return fn();
}

}  // namespace vox::storage
