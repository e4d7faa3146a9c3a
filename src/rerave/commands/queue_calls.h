// The engine calls of the play-queue commands and of the "queue" and
// "playlists" views, one seam for all of them so that the commands'
// argument checks and reply codes can be tested against a fake. Each
// default is the node's own operation.
//
// Any thread; no call takes a lock of the facade.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/playlists/playlists.h"
#include "engine/playlists/queue.h"

namespace vox::engine {
class Node;
}

namespace vox::rerave {

class queueCalls {
 public:
  virtual ~queueCalls() = default;

  virtual Result<engine::QueueEntry> start(engine::Node& n, const std::string& from,
                                           const std::string& mode,
                                           const engine::QueueSource& src);
  virtual Result<std::optional<engine::QueueEntry>> next(engine::Node& n,
                                                         const std::string& after,
                                                         const std::string& mode);
  virtual Error at(engine::Node& n, const std::string& key);
  virtual void setMode(engine::Node& n, const std::string& mode);
  virtual void stop(engine::Node& n);
  virtual engine::QueueViewState view(engine::Node& n);
  virtual Result<std::vector<engine::PlaylistRow>> playlists(engine::Node& n);
};

}  // namespace vox::rerave
