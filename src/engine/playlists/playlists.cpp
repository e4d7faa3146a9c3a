/*
 * Builds playlist rows from the collections stored for each chat. Playlists walks the chats the
 * node is a member of, chatPlaylists groups and folds the declarations of one chat into rows, and
 * fillTracks adds the track count, first track and cover from the collection's values. Store
 * errors end the whole listing, except for an unreadable file record or storage chat setting,
 * while declarations that do not parse are skipped.
 */
#include "engine/playlists/playlists.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "engine/core/node.h"

namespace vox::engine {

namespace c = collections;

namespace {

constexpr std::string_view kFilePrefix = "file:";

// The pointer's target wins; without one the key names the file, so "file:abc" gives "abc" and a
// key without the prefix is taken whole.
std::string fileOfValue(const CollectionValueRow& v) {
  if (v.Pointer && !v.Pointer->I.empty()) return v.Pointer->I;
  if (v.Key.starts_with(kFilePrefix)) return v.Key.substr(kFilePrefix.size());
  return v.Key;
}

// A missing or non-string "o" gives the empty order, which sorts ahead of every other.
std::string orderOfValue(const CollectionValueRow& v) {
  if (!v.State) return "";
  const json::Value* o = v.State->Find("o");
  return o != nullptr && o->IsString() ? o->str() : std::string();
}

}  // namespace

bool isPlaylistName(std::string_view name) { return name.starts_with(kPlaylistPrefix); }

// Values without a state are left out. Each track keeps the address of its value, so the vector
// passed in must outlive the result and must not be resized meanwhile.
std::vector<playlistTrack> playlistTracks(const std::vector<CollectionValueRow>& values) {
  std::vector<playlistTrack> out;
  for (const CollectionValueRow& v : values) {
    if (!v.State) continue;
    out.push_back(playlistTrack{v.Key, fileOfValue(v), orderOfValue(v), &v});
  }
  std::stable_sort(out.begin(), out.end(), [](const playlistTrack& a, const playlistTrack& b) {
    if (a.Order != b.Order) return a.Order < b.Order;
    // Equal orders fall back to the key, so the sequence does not depend on how the store listed
    // the values.
    return a.Key < b.Key;
  });
  return out;
}

// Clears the first track and cover before filling them, so an empty playlist ends with a count of
// 0 and both blank.
Error fillTracks(Node& n, PlaylistRow& row) {
  VOX_ASSIGN_OR_RETURN(auto values, n.CollectionValues(row.ChatID, row.Owner, row.Name));
  const std::vector<playlistTrack> tracks = playlistTracks(values);
  row.Tracks = static_cast<int64_t>(tracks.size());
  row.FirstTrack.clear();
  row.Cover.clear();
  if (tracks.empty()) return {};
  row.FirstTrack = tracks.front().File;
  // An unreadable record counts as none, as for the file transfer.
  auto rec = n.store()->GetFile(row.FirstTrack);
  if (rec.ok() && rec->has_value()) {
    const storage::FileRecord& f = **rec;
    // The thumbnail stands in when the file has no cover of its own.
    row.Cover = !f.CoverID.empty() ? f.CoverID : f.ThumbID;
  }
  return {};
}

// Several declarations may share one owner and name; they are gathered first and folded together,
// giving at most one row per pair.
Result<std::vector<PlaylistRow>> chatPlaylists(Node& n, const std::string& chat) {
  storage::Store& st = *n.store();
  VOX_ASSIGN_OR_RETURN(auto declRows, st.CollectionDeclarations(chat));
  using groupKey = std::pair<std::string, std::string>;  // owner, name
  std::map<groupKey, std::vector<c::Declaration>> groups;
  for (const storage::CollectionDeclaration& r : declRows) {
    if (!isPlaylistName(r.Name)) continue;
    auto d = c::ParseDeclaration(r.Declaration);
    if (!d.ok()) continue;
    groups[{r.Owner, r.Name}].push_back(std::move(*d));
  }
  std::vector<PlaylistRow> out;
  // A chat without playlists stops here, before its records, seats and names are read.
  if (groups.empty()) return out;

  VOX_ASSIGN_OR_RETURN(auto records, st.ChatCollectionRecordHeads(chat));
  std::map<groupKey, int64_t> latest;
  for (const auto& [key, decls] : groups) {
    // Indexing creates the entry at 0 even when no declaration carries a time, so every group has
    // one for the lookups below.
    int64_t& at = latest[key];
    for (const c::Declaration& d : decls) {
      if (d.Sat) at = std::max(at, *d.Sat);
    }
  }
  for (const storage::CollectionRecord& r : records) {
    // Records of other collections find no entry and are passed over. With declarations at 100 and
    // 300 and a record at 250, the playlist's time stays 300; a record at 400 would move it to
    // 400.
    auto it = latest.find({r.Owner, r.Name});
    if (it != latest.end()) it->second = std::max(it->second, r.TS);
  }

  const chatSeats seats = collectionRoleAt(st, chat);
  const c::SeatFunc seat = seats.func();
  const std::map<std::string, std::string> names = n.participantNames(chat);
  const int64_t now = n.executor().wallNowMicros();
  for (const auto& [key, decls] : groups) {
    const auto& [owner, name] = key;
    c::Fold f = c::FoldDeclarations(owner, name, decls, seat);
    if (!f.Exists || !f.Description) continue;
    PlaylistRow row;
    row.ChatID = chat;
    row.Owner = owner;
    if (auto it = names.find(owner); it != names.end()) row.OwnerName = it->second;
    row.Name = name;
    // Asks whether a record by this node's own identity would apply at the present moment, under
    // the folded declarations and the chat's seats.
    row.MayWrite = c::CheckRecord(f, n.DID(), now, seat).Kind == c::kApply;
    row.Title = f.Title.value_or("");
    row.UpdatedAt = latest[key];
    if (Error e = fillTracks(n, row)) return e;
    out.push_back(std::move(row));
  }
  // Checked after the loop because the folds and right checks above look seats up through seat; on
  // a failure the rows built from them are dropped.
  VOX_RETURN_IF_ERROR(seats.failure());
  return out;
}

Result<std::vector<PlaylistRow>> Playlists(Node& n) {
  VOX_ASSIGN_OR_RETURN(auto chats, n.store()->ListChats());
  // A storage chat that cannot be read makes every row non-personal.
  std::string storage;
  if (auto v = n.store()->GetConfig("storage:chat"); v.ok() && v->has_value()) storage = **v;
  std::vector<PlaylistRow> out;
  for (const auto& chat : chats) {
    if (n.Participation(chat.ID) != "member") continue;
    VOX_ASSIGN_OR_RETURN(auto rows, chatPlaylists(n, chat.ID));
    if (rows.empty()) continue;
    std::string title = n.displayTitle(chat.ID);
    if (title.empty()) title = chat.ID;
    for (PlaylistRow& r : rows) {
      r.ChatTitle = title;
      r.Personal = !storage.empty() && storage == chat.ID;
      out.push_back(std::move(r));
    }
  }
  // Orders by chat ID, not by the title shown, then by owner and name, so the listing is the same
  // whatever order the chats came in.
  std::sort(out.begin(), out.end(), [](const PlaylistRow& a, const PlaylistRow& b) {
    return std::tie(a.ChatID, a.Owner, a.Name) < std::tie(b.ChatID, b.Owner, b.Name);
  });
  return out;
}

}  // namespace vox::engine
