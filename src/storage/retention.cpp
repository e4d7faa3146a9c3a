/*
 * Answers whether retention keeps an event type, by exact match against kRetentionKeptTypes.
 */
#include "storage/store.h"

namespace vox::storage {

bool RetentionKeeps(std::string_view eventType) {
  if (eventType.empty()) return true;
  for (std::string_view t : kRetentionKeptTypes) {
    if (t == eventType) return true;
  }
  return false;
}

}  // namespace vox::storage
