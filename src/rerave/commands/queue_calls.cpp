/*
 * Forwards the play-queue and playlist operations of a node to the matching engine functions,
 * without checks, state or locks of its own, so results and errors reach the commands just as the
 * engine gave them.
 */
#include "rerave/commands/queue_calls.h"

namespace vox::rerave {

Result<engine::QueueEntry> queueCalls::start(engine::Node& n, const std::string& from,
                                             const std::string& mode,
                                             const engine::QueueSource& src) {
  return engine::QueueStart(n, from, mode, src);
}
// Success may hold no entry: that means nothing follows, and is distinct from an error.
Result<std::optional<engine::QueueEntry>> queueCalls::next(engine::Node& n,
                                                           const std::string& after,
                                                           const std::string& mode) {
  return engine::QueueNext(n, after, mode);
}
Error queueCalls::at(engine::Node& n, const std::string& key) { return engine::QueueAt(n, key); }
void queueCalls::setMode(engine::Node& n, const std::string& mode) { engine::QueueMode(n, mode); }
void queueCalls::stop(engine::Node& n) { engine::QueueStop(n); }
engine::QueueViewState queueCalls::view(engine::Node& n) { return engine::QueueView(n); }
Result<std::vector<engine::PlaylistRow>> queueCalls::playlists(engine::Node& n) {
  return engine::Playlists(n);
}

}  // namespace vox::rerave
