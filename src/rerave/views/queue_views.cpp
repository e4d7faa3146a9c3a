/*
 * Turns the play queue and the playlist rows of the engine into the JSON states of two views. The
 * builders queueView and playlistsView read from the server's queue engine, then pass the result
 * to queueViewState and playlistsState, which work on their arguments alone. Neither builder looks
 * at its subscription, so chat and limit have no effect here. Nothing is kept between calls.
 */
#include "rerave/views/queue_views.h"

#include "rerave/commands/queue_calls.h"
#include "rerave/server.h"

namespace vox::rerave {

json::Value queueTrack(const engine::QueueEntry& e) {
  json::Value v = json::Value::MakeObject();
  v.Set("chat", e.Chat);
  v.Set("file", e.File);
  v.Set("name", e.Name);
  v.Set("mime", e.MIME);
  // The entry's state is reduced to one flag: each state other than kHere reads as not ready.
  v.Set("ready", e.State == playqueue::kHere);
  return v;
}

// Builds the object in a fixed key order; upcoming keeps the order of the engine's list and is an
// empty array when nothing follows.
json::Value queueViewState(const std::string& state, const std::optional<engine::QueueSource>& src,
                           const std::string& mode, const std::optional<engine::QueueEntry>& current,
                           const std::vector<engine::QueueEntry>& upcoming) {
  json::Value v = json::Value::MakeObject();
  v.Set("state", state);
  json::Value next = json::Value::MakeArray();
  for (const engine::QueueEntry& e : upcoming) next.Append(queueTrack(e));
  v.Set("upcoming", std::move(next));
  if (src) {
    json::Value s = json::Value::MakeObject();
    const bool playlist = src->Kind == engine::kQueuePlaylist;
    // A kind other than kQueuePlaylist is written as kQueueChat, so a new kind of source would
    // show up as a chat until it gets a case here.
    s.Set("kind", playlist ? engine::kQueuePlaylist : engine::kQueueChat);
    s.Set("chat", src->Chat);
    if (playlist) {
      s.Set("owner", src->Owner);
      s.Set("name", src->Name);
      // Written only when true, and only for playlists; a missing key means no shuffle.
      if (src->Shuffle) s.Set("shuffle", true);
    }
    v.Set("source", std::move(s));
    v.Set("mode", mode);
  }
  if (current) v.Set("current", queueTrack(*current));
  return v;
}

// One row for each PlaylistRow, in the order given. The flag and the two file keys at the end of a
// row are left out when unset, while mayWrite is written even when false.
json::Value playlistsState(const std::vector<engine::PlaylistRow>& rows) {
  json::Value list = json::Value::MakeArray();
  for (const engine::PlaylistRow& r : rows) {
    json::Value row = json::Value::MakeObject();
    row.Set("chat", r.ChatID);
    row.Set("chatTitle", r.ChatTitle);
    json::Value owner = json::Value::MakeObject();
    owner.Set("id", r.Owner);
    owner.Set("name", r.OwnerName);
    row.Set("owner", std::move(owner));
    row.Set("name", r.Name);
    row.Set("title", r.Title);
    row.Set("tracks", r.Tracks);
    row.Set("updatedAt", r.UpdatedAt);
    row.Set("mayWrite", r.MayWrite);
    if (r.Personal) row.Set("personal", true);
    if (!r.FirstTrack.empty()) row.Set("firstTrack", r.FirstTrack);
    if (!r.Cover.empty()) row.Set("cover", r.Cover);
    list.Append(std::move(row));
  }
  json::Value v = json::Value::MakeObject();
  v.Set("playlists", std::move(list));
  return v;
}

Result<json::Value> queueView(Server& srv, engine::Node& node, const subscription&) {
  engine::QueueViewState v = srv.queueEngine().view(node);
  return queueViewState(v.State, v.Source, v.Mode, v.Current, v.Next);
}

Result<json::Value> playlistsView(Server& srv, engine::Node& node, const subscription&) {
  // A failed read returns its error from here, so no partial list is built.
  VOX_ASSIGN_OR_RETURN(auto rows, srv.queueEngine().playlists(node));
  return playlistsState(rows);
}

}  // namespace vox::rerave
