// The low layer of the media readers: bounded reads from a random-access
// source, the boxes of ISO base media files, the elements of EBML
// (Matroska, WebM) and the chunks of RIFF (WAV) and IFF (AIFF). Malformed
// structures never fail here: a header that cannot be read, an invalid
// size or a box running past its parent ends the walk of that level. Only
// a failed read of the source is an error. Every walk is bounded: headers
// are read 16 bytes at a time and only the parts named below are loaded
// whole, each within its limit. Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader_forms.h"

namespace vox::file {

// Sizes above this count as unknown in EBML, and larger Info, Tracks, Tags
// and Attachments elements are skipped.
inline constexpr int64_t kEBMLMasterLimit = 4194304;
// Largest RIFF or IFF chunk (and INFO sub-chunk) loaded.
inline constexpr int64_t kChunkLimit = 1048576;
// Deepest nesting of EBML elements walked in memory.
inline constexpr int kEBMLMaxDepth = 8;

// At most count bytes at offset, never past size: what one read delivered
// (a short result is accepted). Nothing and no error at or past the end, for
// a negative offset or count, and for a read that found the end; an error
// only when no byte came and the cause is not the end of the data.
Result<std::string> readAt(ReaderAt& src, int64_t offset, int64_t count, int64_t size);

struct Box {
  int64_t size = 0;  // header included
  std::string type;  // the four bytes as Latin-1 ("\xA9nam" reads "©nam")
  int header = 0;    // 8, or 16 with a 64-bit size
  bool ok = false;
};
// The box header at pos. A 32-bit size of 1 is followed by a 64-bit signed
// size; a box is ok only when its size covers its header, so a size of 0
// (to the end of the file) or a negative one is not a box. The box's end is
// not checked against the buffer.
Box boxAt(std::string_view buf, int64_t pos);

// The end of the box at pos, or -1 when it lies past the int64 range (a
// walk that meets one stops at that level).
int64_t boxEnd(int64_t pos, const Box& box);

struct ChildBox {
  int64_t start = 0;  // content start
  int64_t end = 0;    // content end, never past the given end
  bool found = false;
};
// The first box of that type among the boxes from start to end of buf.
ChildBox findChild(std::string_view buf, int64_t start, int64_t end, std::string_view type);

struct MoovBox {
  std::string bytes;  // what the read delivered: the box, or its head when the file is cut
  Box box;            // its header as read from bytes
  bool found = false;
};
// The top-level "moov" box read whole when its size is at most limit.
// readMoov reports a failed read of a header or of the box; moovBytes
// takes it as not found.
Result<MoovBox> readMoov(ReaderAt& src, int64_t size, int64_t limit);
MoovBox moovBytes(ReaderAt& src, int64_t size, int64_t limit);

struct ElementID {
  uint32_t id = 0;  // marker bit kept: Segment is 0x18538067
  int length = 0;   // 0: invalid
};
ElementID readElementID(std::string_view bytes);

struct ElementSize {
  int64_t size = 0;  // 0 when unknown
  int length = 0;    // 0: invalid
  bool unknown = false;
};
// Unknown when all value bits are set or the value exceeds kEBMLMasterLimit.
ElementSize readElementSize(std::string_view bytes);

// Master elements whose content the walks enter.
inline constexpr uint32_t kEBMLHeaderID = 0x1A45DFA3;
inline constexpr uint32_t kSegmentID = 0x18538067;
inline constexpr uint32_t kInfoID = 0x1549A966;
inline constexpr uint32_t kTracksID = 0x1654AE6B;
inline constexpr uint32_t kTagsID = 0x1254C367;
inline constexpr uint32_t kAttachmentsID = 0x1941A469;
inline constexpr uint32_t kTrackEntryID = 0xAE;
inline constexpr uint32_t kAttachedFileID = 0x61A7;
inline constexpr uint32_t kTagID = 0x7373;
inline constexpr uint32_t kSimpleTagID = 0x67C8;

using EBMLVisitor = std::function<void(uint32_t id, std::string_view content, int depth)>;
// Every element held in buf, masters entered, depths 0 to kEBMLMaxDepth.
void walkEBML(std::string_view buf, int depth, const EBMLVisitor& visit);
// The top of a Matroska or WebM file: the Segment is entered (depth 0 and
// 1 only, so a nested Segment is not) and the content of its Info, Tracks,
// Tags and Attachments elements, each at most kEBMLMasterLimit, goes to
// walkEBML. Any other element is skipped by its size; one of unknown size
// ends the walk of its level.
Error walkEBMLAt(ReaderAt& src, int64_t end, int64_t start, int depth, const EBMLVisitor& visit);

using ChunkVisitor = std::function<void(std::string_view id, std::string_view content)>;
// RIFF (little-endian sizes) or IFF (big-endian) chunks on the source; only
// the wanted ones ("LIST", "NAME", "AUTH", "ANNO", "(c) ", "ID3 ", "id3 ")
// of at most kChunkLimit bytes are read and visited. A chunk claiming more
// than end holds ends the walk.
Error walkChunksAt(ReaderAt& src, int64_t end, int64_t start, bool bigEndian,
                   const ChunkVisitor& visit);
// Every chunk held in buf; a chunk above kChunkLimit or past the buffer
// ends the walk.
void walkChunks(std::string_view buf, bool bigEndian, const ChunkVisitor& visit);

}  // namespace vox::file
