// Where the media index of an ISO base media file (MP4, M4A, MOV, 3GP)
// lies, told from the file's first bytes alone: a player streaming a file
// that arrives in order would otherwise wait for nearly all of it when the
// "moov" box comes after "mdat". Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vox::file {

// Only this many bytes from the start of the file are looked at.
inline constexpr int64_t kMediaHeadLength = 256;

enum class IndexPlace : int {
  kUnplaced = 0,  // not such a file, or its boxes before the index lie past the head
  kHead = 1,      // "moov" comes before "mdat"
  kTail = 2,      // "mdat" comes first and ends before the end of the file
};

struct MediaIndex {
  int64_t offset = 0;  // where "mdat" ends, for kTail; 0 otherwise
  IndexPlace kind = IndexPlace::kUnplaced;
  bool operator==(const MediaIndex&) const = default;
};

// Walks the top-level box headers that lie within the first
// kMediaHeadLength bytes of head (the file must begin with "ftyp") for a
// file of size bytes.
MediaIndex MediaIndexPlace(std::string_view head, int64_t size);

}  // namespace vox::file
