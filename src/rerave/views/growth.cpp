/*
 * Extends a remembered timeline drawing at its front without comparing the rows it already has.
 * growable is the gate; growthPatch then builds rows for the page's unknown items, updates the
 * window's other fields and returns a frame with the drawing to remember. The two belong together,
 * as the next patch is worked out from that drawing and its seq.
 */
#include "rerave/views/growth.h"

#include <set>

namespace vox::rerave {

bool growable(const drawnView& drawn, const subscription& sub) {
  if (drawn.rows.empty()) return false;
  if (sub.limit <= static_cast<int64_t>(drawn.rows.size())) return false;
  return !drawn.aside.IsObject() || drawn.aside.Find("filling") == nullptr;
}

patchChoice growthPatch(const subscription& sub, const drawnView& drawn,
                        const TimelineWindowView& page, const std::string& mode,
                        const filesByID& files) {
  std::set<std::string_view> known;
  for (const viewRow& r : drawn.rows) known.insert(r.id);
  std::vector<viewRow> rows;
  json::Array built;
  for (const TimelineItem& item : page.Items) {
    // A row already drawn keeps its old digest even if its item changed, so a later diffRows can
    // still find the change.
    if (known.contains(item.ID)) continue;
    json::Value row = timelineRow(mode, files, item);
    // Copies the row for the drawing first, because the next step moves it into the frame.
    rows.push_back(viewRow{item.ID, posOf(row.Find("pos")), digestOf(row), row});
    built.push_back(std::move(row));
  }
  rows.insert(rows.end(), drawn.rows.begin(), drawn.rows.end());

  // Starting from the old fields keeps those not touched here; an erased one reaches the client as
  // null through asideDelta.
  json::Value aside = drawn.aside.IsObject() ? drawn.aside : json::Value::MakeObject();
  aside.Set("hasOlder", page.HasOlder);
  if (sub.hasWin) {
    aside.Set("win", sub.win);
  } else {
    aside.Erase("win");
  }
  if (!page.OlderEdge.empty()) {
    aside.Set("olderEdge", page.OlderEdge);
  } else {
    aside.Erase("olderEdge");
  }
  if (page.Unreadable >= 1) {
    aside.Set("unreadable", page.Unreadable);
  } else {
    aside.Erase("unreadable");
  }
  std::optional<json::Value> changes = asideDelta(drawn.aside, aside);

  patchChoice c;
  if (built.empty() && !changes) {
    c.remember = drawnView{drawn.seq, std::move(rows), std::move(aside)};
    return c;
  }
  json::Array ops;
  if (!built.empty()) {
    json::Value range = json::Value::MakeObject();
    range.Set("op", "range");
    range.Set("rows", std::move(built));
    ops.push_back(std::move(range));
  }
  const uint64_t next = drawn.seq + 1;
  json::Value f = json::Value::MakeObject();
  f.Set("patch", sub.tag);
  f.Set("seq", next);
  f.Set("ops", std::move(ops));
  if (changes) f.Set("fields", std::move(*changes));
  c.frame = std::move(f);
  c.remember = drawnView{next, std::move(rows), std::move(aside)};
  return c;
}

}  // namespace vox::rerave
