/*
 * Turns a timeline item into the words message search keeps for it. The item's text and file names
 * are joined with what a store-backed lookup finds in each file's record, and the resulting string
 * is split into words. The lookup runs once per file while the string is being built.
 */
#include "engine/search/search_text.h"

#include <algorithm>

#include "engine/search/terms.h"
#include "file/meta.h"

namespace vox::engine {

namespace {

bool isSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && isSpaceByte(s[a])) ++a;
  while (b > a && isSpaceByte(s[b - 1])) --b;
  return s.substr(a, b - a);
}

}  // namespace

std::string searchText(const searchFileLookup& files, const TimelineItem& item) {
  if (item.Deleted || item.Kind == "system" || item.Sticker) return "";
  std::vector<std::string> parts;
  auto add = [&](const std::string& s) {
    // Comparing after trimming lets "a.pdf " from the item and "a.pdf" from the record count as
    // one part.
    std::string t = trimmed(s);
    if (t.empty() || std::find(parts.begin(), parts.end(), t) != parts.end()) return;
    parts.push_back(std::move(t));
  };
  if (!item.Announcement) add(item.Text);
  for (const TimelineFile& f : item.Files) {
    std::optional<searchFile> rec = files ? files(f.ID) : std::nullopt;
    // Skipping before the first add also drops the item's own copy of a deleted file's name.
    if (rec && rec->Deleted) continue;
    add(f.Name);
    if (!rec) continue;
    add(rec->Name);
    add(rec->Title);
    add(rec->Performer);
    add(rec->MetaTitle);
    add(rec->MetaArtist);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

searchFileLookup fileDescribeFrom(storage::Store& st) {
  // The closure holds the store by reference, so it must not outlive st.
  return [&st](const std::string& id) -> std::optional<searchFile> {
    auto rec = st.GetFile(id);
    if (!rec.ok() || !*rec) return std::nullopt;
    const storage::FileRecord& r = **rec;
    searchFile f;
    f.Deleted = r.Deleted;
    f.Name = r.Name;
    f.Title = r.Title;
    f.Performer = r.Performer;
    const file::MediaMeta meta = file::ResolveMeta(r.Info);
    f.MetaTitle = meta.title;
    f.MetaArtist = meta.artist;
    return f;
  };
}

std::vector<std::string> searchWordsOfItem(storage::Store& st, const TimelineItem& item) {
  return searchWordsOf(searchText(fileDescribeFrom(st), item));
}

}  // namespace vox::engine
