/*
 * Turns the raw JSON of an info document into one text for each of five fields. ResolveMeta walks
 * the blocks in document order, finds each block's source in a constant table and offers its
 * values to the fields their keys name. Two arrays indexed by Field carry the state from block to
 * block: the text so far and the rank of the source that gave it. A value is stored only if its
 * source ranks higher and textOf leaves it non-blank, so block order matters only between equal
 * ranks.
 */
#include "file/meta.h"

#include <optional>
#include <vector>

#include "base/casefold.h"
#include "base/json.h"
#include "base/json_raw.h"
#include "base/utf8.h"
#include "file/info.h"

namespace vox::file {
namespace {

// The values index fields and ranks in ResolveMeta, so a new one needs both arrays enlarged.
enum Field { kTitle, kArtist, kAlbum, kYear, kTrack };

struct KeyField {
  std::string_view key;
  Field field;
};

struct Source {
  std::string_view t;
  int rank;
  std::vector<KeyField> keys;
};

const std::vector<Source>& Sources() {
  static const std::vector<Source> kSources = {
      {"id3v1", 0, {{"title", kTitle}, {"artist", kArtist}, {"album", kAlbum}, {"year", kYear},
                    {"track", kTrack}}},
      {"aiff", 1, {{"NAME", kTitle}, {"AUTH", kArtist}}},
      {"riff", 2, {{"INAM", kTitle}, {"IART", kArtist}, {"IPRD", kAlbum}, {"ICRD", kYear},
                   {"IPRT", kTrack}, {"ITRK", kTrack}}},
      {"matroska", 3, {{"TITLE", kTitle}, {"ARTIST", kArtist}, {"ALBUM", kAlbum}, {"DATE", kYear},
                       {"DATE_RELEASED", kYear}, {"PART_NUMBER", kTrack}}},
      {"vorbis", 4, {{"TITLE", kTitle}, {"ARTIST", kArtist}, {"ALBUMARTIST", kArtist},
                     {"ALBUM", kAlbum}, {"TRACKNUMBER", kTrack}, {"DATE", kYear}, {"YEAR", kYear}}},
      {"mp4", 5, {{"\u00A9nam", kTitle}, {"\u00A9ART", kArtist}, {"aART", kArtist},
                  {"\u00A9alb", kAlbum}, {"trkn", kTrack}, {"\u00A9day", kYear}}},
      {"id3", 6, {{"TIT2", kTitle}, {"TPE1", kArtist}, {"TPE2", kArtist}, {"TALB", kAlbum},
                  {"TRCK", kTrack}, {"TYER", kYear}, {"TDRC", kYear}}},
      {"user", 7, {{"title", kTitle}, {"artist", kArtist}, {"album", kAlbum}, {"track", kTrack},
                   {"year", kYear}}},
  };
  return kSources;
}

const Source* SourceOf(std::string_view t) {
  for (const Source& s : Sources()) {
    if (s.t == t) return &s;
  }
  return nullptr;
}

// A member found the way records are read: any case, the last one winning.
std::optional<std::string_view> Member(const std::vector<json::RawPair>& pairs,
                                       std::string_view name) {
  std::optional<std::string_view> raw;
  for (const auto& p : pairs) {
    if (EqualFold(p.key, name)) raw = p.raw;
  }
  return raw;
}

}  // namespace

std::string textOf(std::string_view raw) {
  if (raw.empty()) return {};
  if (raw.front() == '"') {
    std::string s;
    if (json::DecodeRawString(raw, &s)) return s;
    return {};
  }
  // Only a minus sign or a digit can open a JSON number, so true, null, arrays and objects leave
  // without a parse.
  if (raw.front() != '-' && (raw.front() < '0' || raw.front() > '9')) return {};
  auto v = json::Parse(raw);
  if (!v.ok() || !v->IsNumber()) return {};
  // AsInt64 answers only for a whole value that fits, so a number past the
  // int64 range gives nothing rather than a wrapped one.
  const std::optional<int64_t> n = v->AsInt64();
  if (!n || *n == 0) return {};
  return std::to_string(*n);
}

MediaMeta ResolveMeta(std::string_view info) {
  if (info.empty()) return {};
  auto elems = json::RawArray(info, kInfoMaxDepth + 1);
  if (!elems.ok()) return {};
  std::string fields[5];
  // -1 lies below every rank in the table, so even id3v1 with rank 0 can fill an unset field.
  int ranks[5] = {-1, -1, -1, -1, -1};
  for (std::string_view e : *elems) {
    if (e == "null") continue;
    auto members = json::RawObject(e, kInfoMaxDepth);
    // One malformed block discards everything, including fields already taken from earlier blocks.
    if (!members.ok()) return {};
    std::string t;
    if (auto raw = Member(*members, "t"); raw && *raw != "null") {
      if (!json::DecodeRawString(*raw, &t)) return {};
    }
    std::vector<json::RawPair> values;
    if (auto raw = Member(*members, "v"); raw && *raw != "null") {
      auto v = json::RawObject(*raw, kInfoMaxDepth);
      if (!v.ok()) return {};
      values = std::move(*v);
    }
    const Source* src = SourceOf(t);
    // Tested only after "v" has been read, so a bad "v" empties the result even in a block of
    // unknown source.
    if (src == nullptr) continue;
    for (const auto& p : values) {
      for (const KeyField& kf : src->keys) {
        if (kf.key != p.key) continue;
        // Equality also settles repeats within a block: once TPE1 has set the artist at rank 6,
        // TPE2 of that block is turned away.
        if (ranks[kf.field] >= src->rank) break;
        const std::string text(TrimSpace(textOf(p.raw)));
        // A blank text leaves the rank as it was, so a lower source can still fill the field
        // later.
        if (text.empty()) break;
        fields[kf.field] = text;
        ranks[kf.field] = src->rank;
        break;
      }
    }
  }
  return {fields[kTitle], fields[kArtist], fields[kAlbum], fields[kYear], fields[kTrack]};
}

}  // namespace vox::file
