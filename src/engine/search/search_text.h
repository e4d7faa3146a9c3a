// Which text of a timeline item message search reads: the message text, or
// for file items the file names and the media facts of their records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/timeline/items.h"
#include "storage/store.h"

namespace vox::engine {

// What the searchable text reads of a file record.
struct searchFile {
  bool Deleted = false;
  std::string Name;
  std::string Title;
  std::string Performer;
  // The media title and artist the record's info blocks name.
  std::string MetaTitle;
  std::string MetaArtist;
};
// The record of a file id; none when there is no record.
using searchFileLookup = std::function<std::optional<searchFile>(const std::string& fileID)>;

// Deleted items, system lines and stickers have none. Otherwise the item's
// text (not for an announcement), then per file whose record is missing or
// not deleted its name as the item gives it and, with a record, the
// record's name, title, performer and media title and artist: each trimmed,
// empty and repeated strings left out, joined with "\n".
std::string searchText(const searchFileLookup& files, const TimelineItem& item);

// A file lookup through st (a batch's store during projection). A failed
// read counts as no record.
searchFileLookup fileDescribeFrom(storage::Store& st);

// The item's words (searchWordsOf its searchable text), its files looked
// up through st.
std::vector<std::string> searchWordsOfItem(storage::Store& st, const TimelineItem& item);

}  // namespace vox::engine
