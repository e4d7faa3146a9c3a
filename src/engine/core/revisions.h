// Revision numbers per view scope. Waiters on the change signal compare a
// view's revision with the one they last sent and rebuild only the views
// that rose. Numbers live in memory only: a restarted node starts again at 1.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/pipeline/event_types.h"

namespace vox::engine {

// The view alone when chat is empty, else the view, one 0x00 byte and the
// chat. A scope's row is not part of the key.
std::string revisionKey(const std::string& view, const std::string& chat);

class revisions {
 public:
  // A general change: every key rises to the new epoch.
  void bumpAll();
  // One epoch step for all the scopes together; urgent also raises their
  // urgent revisions. No scopes is a general change.
  void bumpWith(bool urgent, const std::vector<ViewScope>& scopes);
  // (revision, urgent revision): the revision is at least 1, the urgent one
  // 0 until the key's first own-action bump.
  std::pair<uint64_t, uint64_t> revision(const std::string& view, const std::string& chat) const;

 private:
  mutable std::mutex mu_;
  // A fresh record answers 1 everywhere; starting the count there makes the
  // very first bump rise above that answer instead of repeating it.
  uint64_t epoch_ = 1;
  uint64_t all_ = 1;
  std::map<std::string, uint64_t> byKey_;   // cleared by each general change
  std::map<std::string, uint64_t> urgent_;  // never cleared
};

}  // namespace vox::engine
