#include "engine/history/asker_epochs.h"

#include <algorithm>

namespace vox::engine {

void askerEpochs::note(const std::string& chat, const std::string& route, const EpochKey& meta,
                       const EpochKey& content) {
  if (route.empty()) return;
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const entry& e) { return e.chat == chat && e.route == route; });
  while (entries_.size() >= kMaxAskerRoutes) entries_.pop_front();
  entries_.push_back(entry{chat, route, meta, content});
}

std::optional<std::pair<EpochKey, EpochKey>> askerEpochs::of(const std::string& chat,
                                                             const std::string& route) {
  std::lock_guard lk(mu_);
  for (const entry& e : entries_) {
    if (e.chat == chat && e.route == route) return std::make_pair(e.meta, e.content);
  }
  return std::nullopt;
}

size_t askerEpochs::kept() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace vox::engine
