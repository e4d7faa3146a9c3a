/*
 * Turns folder links into JSON rows, joining each stored link record with the state, totals, rules
 * and rejections that come beside it. No link is dropped or reordered.
 */
#include "rerave/views/folders_view.h"

namespace vox::rerave {

namespace {

json::Value folderRow(const engine::FolderLinkView& v) {
  const storage::FolderLink& l = v.Link;
  json::Value row = json::Value::MakeObject();
  row.Set("id", l.ID);
  row.Set("chat", l.ChatID);
  row.Set("path", l.Path);
  row.Set("label", l.Label);
  row.Set("enabled", l.Enabled);
  row.Set("direction", l.Direction);
  row.Set("serveMode", l.ServeMode);
  row.Set("state", v.State);
  row.Set("createdAt", l.CreatedAt);
  // A link without totals gets those of a default Totals, so the key is there in every row.
  row.Set("totals", v.Totals.value_or(foldersync::Totals{}).ToJSON());
  if (l.LastRunAt > 0) row.Set("lastRunAt", l.LastRunAt);
  if (!l.ServeRefusal.empty()) row.Set("serveRefusal", l.ServeRefusal);
  if (v.Rules.ToChat) row.Set("rulesToChat", v.Rules.ToChat->ToJSON());
  if (v.Rules.ToFolder) row.Set("rulesToFolder", v.Rules.ToFolder->ToJSON());
  // Made before the check so that a link without rejections sends an empty array rather than no
  // key.
  json::Value rejections = json::Value::MakeArray();
  if (v.Rejections) {
    for (const foldersync::Rejected& r : *v.Rejections) rejections.Append(r.ToJSON());
  }
  row.Set("recentRejections", std::move(rejections));
  return row;
}

}  // namespace

json::Value foldersState(const std::vector<engine::FolderLinkView>& links) {
  json::Value list = json::Value::MakeArray();
  for (const engine::FolderLinkView& v : links) list.Append(folderRow(v));
  json::Value state = json::Value::MakeObject();
  state.Set("folders", std::move(list));
  return state;
}

}  // namespace vox::rerave
