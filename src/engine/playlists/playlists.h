// Playlists: collections of a chat whose name begins with "x.pl.", each
// value with a state one track pointing at a shared file. This is the read
// of them: the playlists of every chat the node is a member of, with a
// summary of each, for the "playlists" view; the play queue reads the same
// tracks to play one (playlists/queue.h).
//
// Nothing is kept between calls: every call reads the store afresh. No
// lock of its own; any thread, beside writers of the same collections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/collections/node_collections.h"

namespace vox::engine {

class Node;

// The five bytes a playlist collection's name begins with.
inline constexpr std::string_view kPlaylistPrefix = "x.pl.";

bool isPlaylistName(std::string_view name);

struct PlaylistRow {
  std::string ChatID;
  std::string ChatTitle;  // the chat's display title, else its id
  bool Personal = false;  // the chat is the account storage chat
  std::string Owner;
  std::string OwnerName;  // as introduced in the chat; "" when none
  std::string Name;       // the whole collection name, prefix included
  std::string Title;      // the declaration's title; "" when none
  int64_t Tracks = 0;
  int64_t UpdatedAt = 0;  // Unix µs: latest declaration bound time or record stamp
  bool MayWrite = false;  // the own DID may write a record now
  std::string FirstTrack;  // file id of the first track; "" without tracks
  std::string Cover;       // cover, else thumbnail, of the first track's file
  bool operator==(const PlaylistRow&) const = default;
};

// One track of a playlist: a value with a state.
struct playlistTrack {
  std::string Key;
  std::string File;   // the pointer's "i", else the key less one "file:"
  std::string Order;  // the state's "o" when a string, else ""
  const CollectionValueRow* Value = nullptr;
};

// The tracks among the values, in track order (order key, then key, as
// bytes; stable). Values without a state are no tracks. The rows point into
// values, which must outlive them.
std::vector<playlistTrack> playlistTracks(const std::vector<CollectionValueRow>& values);

// Every playlist of every chat whose participation is exactly "member",
// by chat, owner, then name (bytes). Any store failure fails the listing.
Result<std::vector<PlaylistRow>> Playlists(Node& n);
// The playlists of one chat, unsorted, ChatTitle and Personal not set.
// State records are read only when the chat declares a playlist.
Result<std::vector<PlaylistRow>> chatPlaylists(Node& n, const std::string& chat);
// Sets Tracks, FirstTrack and Cover of a row with ChatID, Owner and Name.
Error fillTracks(Node& n, PlaylistRow& row);

}  // namespace vox::engine
