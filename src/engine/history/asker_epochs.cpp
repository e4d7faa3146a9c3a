/*
 * Remembers which pair of epoch keys a request came under, by chat and reply route, and judges
 * whether an answer may be sealed with such a pair. The noted pairs sit in one queue behind a
 * mutex. The judgement uses none of that queue, only the lists and config store it is given, so a
 * pair that was found still has to be judged.
 */
#include "engine/history/asker_epochs.h"

#include <algorithm>

#include "engine/chatkeys/withdrawn.h"

namespace vox::engine {

void askerEpochs::note(const std::string& chat, const std::string& route, const EpochKey& meta,
                       const EpochKey& content) {
  // Requests without a route would all share one entry per chat.
  if (route.empty()) return;
  std::lock_guard lk(mu_);
  // Removing the old entry first keeps one per chat and route and moves a repeated route to the
  // back, so it is evicted later.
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

bool askerEpochSeals(storage::ConfigStore& cfg, const std::string& chat,
                     const std::vector<EpochKey>& metas, const std::vector<EpochKey>& contents,
                     const EpochKey& meta, const EpochKey& content) {
  if (meta.Key.empty() || content.Key.empty()) return false;
  // The same ID with different key material does not count as held.
  auto held = [](const std::vector<EpochKey>& in, const EpochKey& e) {
    return std::any_of(in.begin(), in.end(),
                       [&](const EpochKey& h) { return h.ID == e.ID && h.Key == e.Key; });
  };
  const bool newer = std::any_of(metas.begin(), metas.end(),
                                 [&](const EpochKey& h) { return h.Version > meta.Version; });
  if (!newer || !held(metas, meta) || !held(contents, content)) return false;
  // An epoch only read (not vouched for, or withdrawn) seals nothing.
  bool unread = false;
  const withdrawnEpochs w = withdrawnEpochs::Read(cfg, chat, &unread);
  // If unread is set, the seal is refused whatever w would say.
  return !unread && w.serves(meta.ID, meta.Version) && w.serves(content.ID, content.Version);
}

}  // namespace vox::engine
