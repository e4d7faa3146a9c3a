// The chunks readers marked as wanted for a while (a stream's tail, a
// chunk whose wait ran out): each holds one waiting count on its chunk
// until its time passes. A chunk hinted again while held keeps its one
// count and the later time, so the book never holds a chunk twice; only
// whether a chunk is awaited counts anywhere.
//
// One timer task of its own, started with the first hint, sleeps on the
// transfer's clock towards the earliest release and is joined when the
// book closes. Lock order: mu may be held while count takes the
// transfer's wait lock, never the other way round.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/thread_annotations.h"
#include "internal/steadyclock/steadyclock.h"

namespace vox::filesync {

// Chunks held at once. Readers of the facade's byte endpoint decide what
// is hinted, and each stream hints its tail anew: past the bound a hint
// still asks the download for its chunk but adds no count.
inline constexpr size_t kMaxHintedChunks = 16384;

class hintBook {
 public:
  // count(chunkID, +1 or -1) moves the chunk's waiting count.
  hintBook(std::shared_ptr<steadyclock::Clock> clock,
           std::function<void(const std::string&, int64_t)> count);
  hintBook(const hintBook&) = delete;
  hintBook& operator=(const hintBook&) = delete;
  ~hintBook();

  // Holds the chunk until the time given (or a later one it already has).
  void hold(const std::string& chunkID, steadyclock::TimePoint until);
  // Ends the timer task; later holds do nothing. What is held stays held.
  void close();
  size_t size() const;

 private:
  void run();

  const std::shared_ptr<steadyclock::Clock> clock_;
  const std::function<void(const std::string&, int64_t)> count_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, steadyclock::TimePoint> until_ VOX_GUARDED_BY(mu_);
  std::set<std::pair<steadyclock::TimePoint, std::string>> order_ VOX_GUARDED_BY(mu_);
  // An earlier release came in while the task slept towards a later one.
  bool sooner_ VOX_GUARDED_BY(mu_) = false;
  bool closing_ VOX_GUARDED_BY(mu_) = false;
  bool fullLogged_ VOX_GUARDED_BY(mu_) = false;
  std::thread task_;
};

}  // namespace vox::filesync
