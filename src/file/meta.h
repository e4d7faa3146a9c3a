// One title, artist, album, year and track for a file, resolved from the
// tag blocks of its info document by a fixed ranking of their sources:
// what a person entered ("user") beats every tag, ID3v2 beats MP4 atoms,
// and so on down to ID3v1. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vox::file {

struct MediaMeta {
  std::string title;
  std::string artist;
  std::string album;
  std::string year;
  std::string track;
  friend bool operator==(const MediaMeta&, const MediaMeta&) = default;
};

// Never fails: an info document that is not an array of blocks, or that
// holds a block whose "v" is not an object, gives five empty texts.
// Within a block the pairs count in document order, the first non-empty
// one of a field winning; a block of equal rank never replaces.
MediaMeta ResolveMeta(std::string_view info);

// The text form of one tag value (raw JSON): a text as it stands, a whole
// non-zero number that fits int64 as its digits, anything else empty.
std::string textOf(std::string_view raw);

}  // namespace vox::file
