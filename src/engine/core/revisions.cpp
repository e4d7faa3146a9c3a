/*
 * Keeps one epoch counter behind change tracking: a bump steps it under the mutex and stamps it on
 * the named keys or on everything, and a read takes the higher of the two stamps.
 */
#include "engine/core/revisions.h"

#include <algorithm>

namespace vox::engine {

std::string revisionKey(const std::string& view, const std::string& chat) {
  if (chat.empty()) return view;
  std::string key;
  key.reserve(view.size() + 1 + chat.size());
  key += view;
  key += '\0';
  key += chat;
  return key;
}

void revisions::bumpAll() {
  std::lock_guard lk(mu_);
  ++epoch_;
  all_ = epoch_;
  // The new all_ exceeds the stored numbers, so dropping them lowers no answer. From fresh, a bump
  // of A gives A 2 and B 1; bumpAll then gives both 3.
  if (!byKey_.empty()) byKey_.clear();
}

void revisions::bumpWith(bool urgent, const std::vector<ViewScope>& scopes) {
  if (scopes.empty()) {
    bumpAll();
    return;
  }
  std::lock_guard lk(mu_);
  ++epoch_;
  for (const auto& s : scopes) {
    auto key = revisionKey(s.View, s.Chat);
    byKey_[key] = epoch_;
    if (urgent) urgent_[std::move(key)] = epoch_;
  }
}

std::pair<uint64_t, uint64_t> revisions::revision(const std::string& view,
                                                  const std::string& chat) const {
  const auto key = revisionKey(view, chat);
  std::lock_guard lk(mu_);
  uint64_t rev = all_;
  if (auto it = byKey_.find(key); it != byKey_.end()) rev = std::max(rev, it->second);
  uint64_t urg = 0;
  if (auto it = urgent_.find(key); it != urgent_.end()) urg = it->second;
  return {std::max<uint64_t>(rev, 1), urg};
}

}  // namespace vox::engine
