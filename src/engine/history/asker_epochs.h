// The epoch each asker's history request was sealed under, by the reply
// route the asker named. A newcomer that joined just before a chat-key
// rotation holds only the epoch before it; its request is opened with that
// one, and an answer sealed under the newer epoch would leave it blind:
// the rotation's own "CK" waits for the sender's seat, which only the
// history it cannot open would bring. Answers go under the asker's epoch
// instead. They carry envelopes already sealed each under its own epoch,
// which a holder of the older epoch could fetch from the relay anyway.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/pipeline/keysource.h"
#include "storage/store.h"

namespace vox::engine {

class askerEpochs {
 public:
  // Routes kept at most: a stranger sending requests under ever new
  // routes pushes the oldest out, never the node's memory up.
  static constexpr size_t kMaxAskerRoutes = 256;

  void note(const std::string& chat, const std::string& route, const EpochKey& meta,
            const EpochKey& content);
  // The epoch noted for the route in the chat, if any.
  std::optional<std::pair<EpochKey, EpochKey>> of(const std::string& chat,
                                                  const std::string& route);
  size_t kept();

 private:
  struct entry {
    std::string chat, route;
    EpochKey meta, content;
  };
  std::mutex mu_;
  std::deque<entry> entries_;  // oldest first
};

// Whether an answer may go under the asker's epoch (meta, content): both
// are held as metas and contents list them, vouched for and not withdrawn,
// and a newer meta epoch is held (else the newest serves as ever).
bool askerEpochSeals(storage::ConfigStore& cfg, const std::string& chat,
                     const std::vector<EpochKey>& metas, const std::vector<EpochKey>& contents,
                     const EpochKey& meta, const EpochKey& content);

}  // namespace vox::engine
