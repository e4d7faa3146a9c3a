/*
 * Decides what to send when a view is redrawn: nothing, a patch or the whole state. rowsOf splits
 * a state into rows with an id, a position and a digest, stateAside keeps the other fields, and
 * choosePatch compares both with the remembered drawing. The seq rises by one with each frame and
 * stays when nothing is sent. The drawing handed back is the base for the next comparison.
 */
#include "rerave/views/patches.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/encoding.h"
#include "crypto/primitives.h"

namespace vox::rerave {

std::string_view rowListKey(std::string_view view) {
  if (view == "timeline") return "messages";
  if (view == "chats") return "chats";
  if (view == "members") return "members";
  if (view == "files") return "files";
  return {};
}

int64_t posOf(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  if (auto i = v->AsInt64()) return *i;
  auto d = v->AsDouble();
  // Casting NaN, an infinity or a value beyond int64, which ends near 9.22e18, would be undefined
  // behaviour.
  if (!d || !std::isfinite(*d)) return 0;
  const double t = std::trunc(*d);
  // Out of range is no usable position.
  if (t < -9.2e18 || t > 9.2e18) return 0;
  return static_cast<int64_t>(t);
}

std::string digestOf(const json::Value& row) {
  std::string text;
  json::WriteOptions o;
  // Sorted keys give rows with the same content but another key order the same digest.
  o.sort_keys = true;
  if (!json::Write(row, &text, o).ok()) return {};
  return HexEncode(crypto::SHA256(text).substr(0, 8));
}

std::optional<std::vector<viewRow>> rowsOf(std::string_view view, const json::Value& state) {
  const std::string_view key = rowListKey(view);
  if (key.empty() || !state.IsObject()) return std::nullopt;
  const json::Value* list = state.Find(key);
  if (list == nullptr || !list->IsArray()) return std::nullopt;
  std::vector<viewRow> rows;
  rows.reserve(list->array().size());
  for (const json::Value& row : list->array()) {
    // One unfit row makes the whole view unpatchable, since the ops address rows by id.
    if (!row.IsObject()) return std::nullopt;
    const json::Value* id = row.Find("id");
    if (id == nullptr || !id->IsString() || id->str().empty()) return std::nullopt;
    rows.push_back(viewRow{id->str(), posOf(row.Find("pos")), digestOf(row), row});
  }
  return rows;
}

json::Value stateAside(std::string_view view, const json::Value& state) {
  json::Value aside = state;
  if (aside.IsObject()) aside.Erase(rowListKey(view));
  return aside;
}

bool sameValue(const json::Value& a, const json::Value& b) {
  std::string ta, tb;
  // A value that cannot be written counts as changed, so it is sent again.
  if (!json::Write(a, &ta).ok() || !json::Write(b, &tb).ok()) return false;
  return ta == tb;
}

// From {"a":1,"b":2} to {"a":1,"c":3} the delta is {"c":3,"b":null}, where null marks a key that
// is gone. Only top-level keys are compared, so a nested change sends that key's whole value.
std::optional<json::Value> asideDelta(const json::Value& old, const json::Value& now) {
  json::Value changes = json::Value::MakeObject();
  if (now.IsObject()) {
    for (const auto& [key, value] : now.object()) {
      const json::Value* was = old.IsObject() ? old.Find(key) : nullptr;
      if (was == nullptr || !sameValue(*was, value)) changes.Set(key, value);
    }
  }
  if (old.IsObject()) {
    for (const auto& [key, value] : old.object()) {
      if (!now.IsObject() || now.Find(key) == nullptr) changes.Set(key, nullptr);
    }
  }
  if (changes.object().empty()) return std::nullopt;
  return changes;
}

namespace {

json::Value rowsOp(std::string_view op, json::Array rows) {
  json::Value v = json::Value::MakeObject();
  v.Set("op", op);
  v.Set("rows", std::move(rows));
  return v;
}

}  // namespace

// No value means the whole state should go out, while an empty array means the rows need no
// change; callers must tell the two apart.
std::optional<json::Array> diffRows(const std::vector<viewRow>& old,
                                    const std::vector<viewRow>& now) {
  if (old.empty() || now.empty()) return std::nullopt;
  std::map<std::string_view, const viewRow*> oldByID;
  for (const viewRow& r : old) oldByID.emplace(r.id, &r);
  std::set<std::string_view> newIDs;
  for (const viewRow& r : now) newIDs.insert(r.id);

  json::Array removed;
  for (const viewRow& r : old) {
    if (!newIDs.contains(r.id)) removed.emplace_back(r.id);
  }
  int64_t highest = 0;
  for (const viewRow& r : old) highest = std::max(highest, r.pos);

  json::Array replaced, appended;
  std::vector<json::Value> ranges;
  size_t entries = removed.size();
  for (size_t i = 0; i < now.size();) {
    auto kept = oldByID.find(now[i].id);
    if (kept != oldByID.end()) {
      if (kept->second->digest != now[i].digest) replaced.push_back(now[i].raw);
      ++i;
      continue;
    }
    // Takes the longest run of new rows. It is an append only if each position lies above every
    // old one: with old positions up to 30, a run at 31 and 32 appends, while one at 29 and 31, or
    // with a row lacking a position, becomes a range.
    const size_t start = i;
    bool appends = true;
    for (; i < now.size() && !oldByID.contains(now[i].id); ++i) {
      if (now[i].pos == 0 || now[i].pos <= highest) appends = false;
    }
    entries += i - start;
    if (appends) {
      for (size_t k = start; k < i; ++k) appended.push_back(now[k].raw);
      continue;
    }
    json::Array run;
    for (size_t k = start; k < i; ++k) run.push_back(now[k].raw);
    json::Value range = rowsOp("range", std::move(run));
    // The row before a run is a kept one, so the client already holds the anchor; without "after"
    // the run belongs at the front.
    if (start > 0) range.Set("after", now[start - 1].id);
    ranges.push_back(std::move(range));
  }
  entries += replaced.size();

  json::Array ops;
  if (!removed.empty()) {
    json::Value v = json::Value::MakeObject();
    v.Set("op", "remove");
    v.Set("ids", std::move(removed));
    ops.push_back(std::move(v));
  }
  if (!replaced.empty()) ops.push_back(rowsOp("replace", std::move(replaced)));
  for (json::Value& r : ranges) ops.push_back(std::move(r));
  if (!appended.empty()) ops.push_back(rowsOp("append", std::move(appended)));
  if (ops.empty()) return ops;
  // A patch with as many entries as the state has rows saves nothing: 4 removed and 6 added
  // against 10 current rows gives the whole state.
  if (entries >= now.size()) return std::nullopt;
  return ops;
}

patchChoice choosePatch(int64_t tag, std::string_view view, json::Value state,
                        const drawnView& drawn) {
  // The caller checked that the state is patchable.
  std::vector<viewRow> rows = *rowsOf(view, state);
  // Has to be taken before the state is moved into a full frame below.
  json::Value aside = stateAside(view, state);
  patchChoice c;
  std::optional<json::Array> ops = diffRows(drawn.rows, rows);
  std::optional<json::Value> changes = asideDelta(drawn.aside, aside);
  const uint64_t next = drawn.seq + 1;
  if (!ops) {
    json::Value f = json::Value::MakeObject();
    f.Set("view", tag);
    f.Set("seq", next);
    f.Set("state", std::move(state));
    c.frame = std::move(f);
    c.remember = drawnView{next, std::move(rows), std::move(aside)};
    return c;
  }
  if (ops->empty() && !changes) {
    c.remember = drawnView{drawn.seq, std::move(rows), std::move(aside)};
    return c;
  }
  json::Value f = json::Value::MakeObject();
  f.Set("patch", tag);
  f.Set("seq", next);
  // Only the other fields changed here, so "fields" alone carries the change.
  if (ops->empty()) {
    f.Set("ops", nullptr);
  } else {
    f.Set("ops", std::move(*ops));
  }
  if (changes) f.Set("fields", std::move(*changes));
  c.frame = std::move(f);
  c.remember = drawnView{next, std::move(rows), std::move(aside)};
  return c;
}

}  // namespace vox::rerave
