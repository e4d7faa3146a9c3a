/*
 * Picks the next track of a queue, lists the coming tracks to fetch ahead, and supplies the random
 * numbers for shuffling. Next and Preload find the current key, then walk from it by a signed
 * step. Random draws go through RandomIndex, which copies a shared pointer to the installed source
 * under a lock and calls the source after releasing it, so SetRandomSource may swap it during a
 * draw.
 */
#include "playqueue/playqueue.h"

#include <memory>
#include <mutex>
#include <random>
#include <utility>

namespace vox::playqueue {

namespace {

// The first track with the key; -1 when there is none.
ptrdiff_t indexOf(const std::vector<Track>& tracks, std::string_view key) {
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].ID == key) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

bool playable(const Track& t, bool hereOnly) {
  return t.State == kHere || (!hereOnly && t.State == kComing);
}

// Wait is set for any state but "here", so mode "one" on an unreachable track also answers Wait.
Pick pickOf(const Track& t) { return Pick{t.ID, t.State != kHere}; }

// A generator with its own lock, shared by the copies of the source made
// from it.
RandomSource generatorSource(uint64_t seed) {
  struct Gen {
    std::mutex mu;
    std::mt19937_64 rng;
  };
  auto gen = std::make_shared<Gen>();
  gen->rng.seed(seed);
  return [gen](size_t n) -> size_t {
    if (n == 0) return 0;
    // Both bounds are inclusive, hence n - 1; with n of 0 it would wrap to the largest size_t,
    // which the check above prevents.
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    std::lock_guard<std::mutex> lock(gen->mu);
    return pick(gen->rng);
  };
}

RandomSource defaultSource() {
  std::random_device entropy;
  uint64_t seed = (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
  return generatorSource(seed);
}

// The installed source, handed out as a shared copy so that a draw never
// runs under this lock.
struct Installed {
  std::mutex mu;
  std::shared_ptr<const RandomSource> source;
};

Installed& installed() {
  // Never deleted, so a thread still drawing at program exit finds it alive.
  static Installed* in = new Installed{{}, std::make_shared<const RandomSource>(defaultSource())};
  return *in;
}

}  // namespace

std::optional<Pick> Next(const std::vector<Track>& tracks, std::string_view current,
                         std::string_view mode, bool hereOnly) {
  const ptrdiff_t at = indexOf(tracks, current);
  if (at < 0 || mode == kStop) return std::nullopt;
  if (mode == kOne) return pickOf(tracks[static_cast<size_t>(at)]);
  if (mode == kShuffle) {
    std::vector<const Track*> candidates;
    for (const Track& t : tracks) {
      // Compares keys, not positions, so a second entry of the current track is left out too.
      if (t.ID != current && playable(t, hereOnly)) candidates.push_back(&t);
    }
    if (candidates.empty()) return std::nullopt;
    return pickOf(*candidates[RandomIndex(candidates.size())]);
  }
  // The index is signed because stepping up from the first track reaches -1, which ends the loop.
  const ptrdiff_t step = mode == kUp ? -1 : 1;
  for (ptrdiff_t i = at + step; i >= 0 && i < static_cast<ptrdiff_t>(tracks.size()); i += step) {
    if (playable(tracks[static_cast<size_t>(i)], hereOnly)) {
      return pickOf(tracks[static_cast<size_t>(i)]);
    }
  }
  return std::nullopt;
}

std::vector<std::string> Preload(const std::vector<Track>& tracks, std::string_view current,
                                 std::string_view mode) {
  std::vector<std::string> keys;
  if (mode != kDown && mode != kUp) return keys;
  const ptrdiff_t at = indexOf(tracks, current);
  if (at < 0) return keys;
  const ptrdiff_t step = mode == kUp ? -1 : 1;
  for (ptrdiff_t i = at + step; i >= 0 && i < static_cast<ptrdiff_t>(tracks.size()) &&
                                keys.size() < 2;
       i += step) {
    const Track& t = tracks[static_cast<size_t>(i)];
    if (t.State == kComing) keys.push_back(t.ID);
  }
  return keys;
}

RandomSource SetRandomSource(RandomSource source) {
  // Built before the lock is taken, so seeding a default source does not hold up draws.
  auto next = std::make_shared<const RandomSource>(source ? std::move(source) : defaultSource());
  Installed& in = installed();
  std::shared_ptr<const RandomSource> prev;
  {
    std::lock_guard<std::mutex> lock(in.mu);
    prev = std::exchange(in.source, std::move(next));
  }
  return *prev;
}

RandomSource SeededSource(uint64_t seed) { return generatorSource(seed); }

size_t RandomIndex(size_t n) {
  if (n == 0) return 0;
  std::shared_ptr<const RandomSource> source;
  {
    Installed& in = installed();
    std::lock_guard<std::mutex> lock(in.mu);
    source = in.source;
  }
  // A replaced source that answers out of range must not index past the end.
  return (*source)(n) % n;
}

void Shuffle(std::vector<std::string>* keys) {
  // Fisher–Yates from the end.
  for (size_t i = keys->size(); i > 1; --i) {
    // For three keys, i = 3 draws from 0 to 2 and fixes the last place, then i = 2 draws from 0 to
    // 1. A key may be swapped with itself; excluding that would make some orders impossible.
    std::swap((*keys)[i - 1], (*keys)[RandomIndex(i)]);
  }
}

}  // namespace vox::playqueue
