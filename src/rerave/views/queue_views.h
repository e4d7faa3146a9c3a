// The "queue" view (the play queue) and the "playlists" view (every
// playlist of the chats the node is a member of).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/playlists/playlists.h"
#include "engine/playlists/queue.h"
#include "rerave/views/watch_book.h"

namespace vox::rerave {

// {"chat", "file", "name", "mime", "ready"}; ready when the entry is here.
json::Value queueTrack(const engine::QueueEntry& e);
// "source" and "mode" only while a source is set, "current" when an entry is
// current; "upcoming" always.
json::Value queueViewState(const std::string& state, const std::optional<engine::QueueSource>& src,
                           const std::string& mode, const std::optional<engine::QueueEntry>& current,
                           const std::vector<engine::QueueEntry>& upcoming);
json::Value playlistsState(const std::vector<engine::PlaylistRow>& rows);

class Server;
// The builders: "queue" never fails; "playlists" fails with its read.
Result<json::Value> queueView(Server& srv, engine::Node& node, const subscription& sub);
Result<json::Value> playlistsView(Server& srv, engine::Node& node, const subscription& sub);

}  // namespace vox::rerave
