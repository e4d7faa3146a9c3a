/*
 * Counts a record's chunks against the store's answer and turns the counts and marks into one
 * state word, the first matching test winning.
 */
#include "engine/files/holding.h"

#include "engine/files/file_item.h"

namespace vox::engine {

std::string_view FileHolding::state() const {
  if (complete()) return kFileComplete;
  if (held() && broken) return kFileBroken;
  if (held()) return kFileChecking;
  if (have > 0) return kFilePartial;
  return kFileAnnounced;
}

FileHolding HoldingOf(const storage::FileRecord& rec, const std::map<std::string, bool>& held,
                      bool broken) {
  FileHolding h;
  h.total = static_cast<int64_t>(rec.Chunks.size());
  for (const auto& id : rec.Chunks) {
    // A chunk the record names twice counts twice here and in total, so have can still reach it.
    auto it = held.find(id);
    if (it != held.end() && it->second) ++h.have;
  }
  h.broken = broken || rec.Broken;
  h.checked = rec.Downloaded || rec.EK.empty();
  return h;
}

}  // namespace vox::engine
