/*
 * Turns file records into JSON rows in the order they come. Each row opens with keys that are
 * always set and then adds optional ones only when the record has a value for them, so a reader
 * must take an absent key as empty or false.
 */
#include "rerave/views/files_view.h"

#include "rerave/views/seat_views.h"

namespace vox::rerave {

json::Value filesRowOf(const FileItem& f) {
  json::Value row = json::Value::MakeObject();
  row.Set("id", f.ID);
  row.Set("name", f.Name);
  row.Set("mime", f.MIME);
  row.Set("size", f.Size);
  row.Set("state", f.State);
  row.Set("chunksHave", f.ChunksHave);
  row.Set("chunksTotal", f.ChunksTotal);
  row.Set("ts", f.TS);
  if (!f.Hash.empty()) row.Set("hash", f.Hash);
  if (!f.SenderDID.empty()) {
    json::Value author = json::Value::MakeObject();
    author.Set("id", f.SenderDID);
    row.Set("author", std::move(author));
  }
  if (!f.Role.empty()) row.Set("role", f.Role);
  if (!f.PartOf.empty()) row.Set("partOf", f.PartOf);
  if (!f.Holders.empty()) {
    json::Value holders = json::Value::MakeArray();
    for (const engine::FileHolder& h : f.Holders) {
      json::Value v = json::Value::MakeObject();
      v.Set("id", h.DID);
      v.Set("claimed", h.Claimed);
      if (!h.Device.empty()) v.Set("device", h.Device);
      holders.Append(std::move(v));
    }
    row.Set("holders", std::move(holders));
  }
  if (f.Downloading) row.Set("downloading", true);
  if (!f.Stalled.empty()) row.Set("stalled", f.Stalled);
  if (!f.AutoSkip.empty()) row.Set("autoSkip", f.AutoSkip);
  // A deleted file keeps its row; the time goes out only together with the flag.
  if (f.Deleted) {
    row.Set("deleted", true);
    row.Set("deletedAt", f.DeletedTS);
  }
  // Has to stay the last step, since the row is declared to end with these keys.
  addFileDescription(row, f);
  return row;
}

json::Value filesState(const std::vector<FileItem>& files) {
  json::Value rows = json::Value::MakeArray();
  for (const FileItem& f : files) rows.Append(filesRowOf(f));
  json::Value state = json::Value::MakeObject();
  state.Set("files", std::move(rows));
  return state;
}

}  // namespace vox::rerave
