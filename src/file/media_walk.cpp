/*
 * Reads the headers of boxes, EBML elements and chunks, and steps from one to the next by the size
 * in the header. The functions on a ReaderAt load through readAt, which clips to the given end,
 * and use the same parsers as the in-memory ones: readMoov relies on boxAt and boxEnd, walkEBMLAt
 * on readElementID and readElementSize, and it passes loaded masters on to walkEBML. A header that
 * does not parse comes back as a value (ok false or length 0), which must be checked before its
 * size is used.
 */
#include "file/media_walk.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/reader.h"
#include "file/mime.h"

namespace vox::file {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Reads four bytes without a bounds check; both callers first make sure that the whole 8-byte
// chunk header is there.
uint32_t Uint32At(std::string_view b, size_t at, bool bigEndian) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  if (bigEndian) return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

bool WantedChunk(std::string_view id) {
  for (std::string_view w : {"LIST", "NAME", "AUTH", "ANNO", "(c) ", "ID3 ", "id3 "}) {
    if (id == w) return true;
  }
  return false;
}

}  // namespace

Result<std::string> readAt(ReaderAt& src, int64_t offset, int64_t count, int64_t size) {
  if (offset < 0 || count <= 0 || offset >= size) return std::string();
  std::string buf(static_cast<size_t>(std::min(count, size - offset)), '\0');
  auto got = src.ReadAt(buf.data(), buf.size(), offset);
  // One read, with no loop for the rest: bytes that arrived count as success, and buf shrinks to
  // them so that the zero fill is not taken for data.
  if (got.ok() && *got > 0) {
    buf.resize(std::min(*got, buf.size()));
    return buf;
  }
  if (!got.ok() && !Is(got.error(), kErrEOF)) {
    return Errorf("file: чтение заголовка: %w", got.take_error());
  }
  return std::string();
}

Box boxAt(std::string_view buf, int64_t pos) {
  Box box;
  if (pos < 0 || static_cast<uint64_t>(pos) + 8 > buf.size()) return box;
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data()) + pos;
  uint64_t size = static_cast<uint64_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  box.type = decodeLatin1(buf.substr(static_cast<size_t>(pos) + 4, 4));
  box.header = 8;
  if (size == 1) {
    // On this return the type and the header length stay filled in while ok is false, so a cut
    // 64-bit header still shows its type.
    if (static_cast<uint64_t>(pos) + 16 > buf.size()) return box;
    size = 0;
    for (int i = 8; i < 16; ++i) size = size << 8 | p[i];
    box.header = 16;
  }
  box.size = static_cast<int64_t>(size);
  // A 64-bit size with the top bit set turns negative in the cast above and fails here, as do 0
  // and 2 to 7 in the 32-bit form.
  box.ok = box.size >= box.header;
  return box;
}

int64_t boxEnd(int64_t pos, const Box& box) {
  if (pos < 0 || box.size < 0 || box.size > kInt64Max - pos) return -1;
  return pos + box.size;
}

ChildBox findChild(std::string_view buf, int64_t start, int64_t end, std::string_view type) {
  end = std::min<int64_t>(end, static_cast<int64_t>(buf.size()));
  for (int64_t pos = start; pos >= 0 && pos <= end - 8;) {
    const Box box = boxAt(buf, pos);
    if (!box.ok) break;
    const int64_t boxStop = boxEnd(pos, box);
    if (boxStop < 0) break;
    if (box.type == type) {
      // A header that reaches past the end leaves an empty content.
      const int64_t cend = std::min(boxStop, end);
      return {std::min(pos + box.header, cend), cend, true};
    }
    // An ok box has a size of at least 8, so pos grows with every step and the loop ends.
    pos = boxStop;
  }
  return {};
}

Result<MoovBox> readMoov(ReaderAt& src, int64_t size, int64_t limit) {
  MoovBox out;
  int64_t offset = 0;
  Box box;
  for (;;) {
    if (offset > size - 8) return out;
    auto head = readAt(src, offset, 16, size);
    if (!head.ok()) return head.take_error();
    box = boxAt(*head, 0);
    if (!box.ok) return out;
    if (box.type == "moov") break;
    offset = boxEnd(offset, box);
    if (offset < 0) return out;
  }
  if (box.size > limit) return out;
  auto bytes = readAt(src, offset, box.size, size);
  if (!bytes.ok()) return bytes.take_error();
  // Parsed again from the loaded bytes, as the read may have delivered less than the header. The
  // size kept in the box is the claimed one and can exceed the length of bytes.
  const Box read = boxAt(*bytes, 0);
  if (!read.ok) return out;
  out.bytes = std::move(*bytes);
  out.box = read;
  out.found = true;
  return out;
}

MoovBox moovBytes(ReaderAt& src, int64_t size, int64_t limit) {
  auto got = readMoov(src, size, limit);
  if (!got.ok()) return {};
  return std::move(*got);
}

ElementID readElementID(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto first = static_cast<unsigned char>(bytes[0]);
  // The count of leading zero bits gives the length, so a first byte below 0x10 would mean more
  // than 4 bytes, too many for the 32-bit id.
  if (first < 0x10) return {};
  const int length = std::countl_zero(first) + 1;
  if (bytes.size() < static_cast<size_t>(length)) return {};
  uint32_t id = 0;
  for (int i = 0; i < length; ++i) id = id << 8 | static_cast<unsigned char>(bytes[i]);
  return {id, length};
}

ElementSize readElementSize(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto first = static_cast<unsigned char>(bytes[0]);
  if (first == 0) return {};
  const int length = std::countl_zero(first) + 1;
  if (bytes.size() < static_cast<size_t>(length)) return {};
  // The mask drops the length marker: for 0x40 0x02 the length is 2, the mask 0x3F and the value
  // 2.
  uint64_t value = first & (0xFFu >> length);
  for (int i = 1; i < length; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  const uint64_t allOnes = (uint64_t{1} << (7 * length)) - 1;
  if (value == allOnes || value > static_cast<uint64_t>(kEBMLMasterLimit)) {
    return {0, length, true};
  }
  return {static_cast<int64_t>(value), length, false};
}

void walkEBML(std::string_view buf, int depth, const EBMLVisitor& visit) {
  if (depth > kEBMLMaxDepth) return;
  size_t pos = 0;
  while (pos < buf.size()) {
    const ElementID id = readElementID(buf.substr(pos));
    if (id.length == 0) return;
    const ElementSize sz = readElementSize(buf.substr(pos + id.length));
    if (sz.length == 0) return;
    const size_t start = pos + id.length + sz.length;
    if (start > buf.size()) return;
    // A known size is clipped to the buffer, so a cut element is still visited with what is there.
    const size_t end = sz.unknown ? buf.size()
                                  : std::min(start + static_cast<size_t>(sz.size), buf.size());
    const std::string_view content = buf.substr(start, end - start);
    visit(id.id, content, depth);
    switch (id.id) {
      case kSegmentID: case kInfoID: case kTracksID: case kTagsID: case kAttachmentsID:
      case kTrackEntryID: case kAttachedFileID: case kTagID: case kSimpleTagID:
        walkEBML(content, depth + 1, visit);
        break;
      default:
        break;
    }
    pos = end;
  }
}

Error walkEBMLAt(ReaderAt& src, int64_t end, int64_t start, int depth, const EBMLVisitor& visit) {
  if (depth > 1) return {};
  int64_t pos = start;
  while (pos >= 0 && pos < end) {
    auto head = readAt(src, pos, 16, end);
    if (!head.ok()) return head.take_error();
    const ElementID id = readElementID(*head);
    if (id.length == 0) return {};
    const ElementSize sz = readElementSize(std::string_view(*head).substr(id.length));
    if (sz.length == 0) return {};
    const int64_t cstart = pos + id.length + sz.length;
    const int64_t cend = sz.unknown ? end : std::min(cstart + sz.size, end);
    switch (id.id) {
      case kTagsID: case kInfoID: case kTracksID: case kAttachmentsID: {
        const int64_t n = cend - cstart;
        // Leaves the switch, not the loop: the walk goes on at cend. For an unknown size cend is
        // end, so nothing follows.
        if (n > kEBMLMasterLimit || n <= 0) break;
        auto content = readAt(src, cstart, n, end);
        if (!content.ok()) return content.take_error();
        // Depth restarts at 0, so the visitor gets the children of the loaded master at depth 0
        // and is not called for the master itself.
        walkEBML(*content, 0, visit);
        break;
      }
      case kSegmentID:
        if (Error err = walkEBMLAt(src, cend, cstart, depth + 1, visit)) return err;
        break;
      default:
        break;
    }
    if (cend <= pos) return {};
    pos = cend;
  }
  return {};
}

Error walkChunksAt(ReaderAt& src, int64_t end, int64_t start, bool bigEndian,
                   const ChunkVisitor& visit) {
  int64_t pos = start;
  while (pos >= 0 && pos <= end - 8) {
    auto head = readAt(src, pos, 8, end);
    if (!head.ok()) return head.take_error();
    if (head->size() < 8) return {};
    const std::string id = head->substr(0, 4);
    const int64_t size = Uint32At(*head, 4, bigEndian);
    // pos + 8 <= end, so this cannot wrap: a chunk past the end stops here.
    if (size > end - pos - 8) return {};
    // An oversized or unwanted chunk is stepped over without loading its content, so a large audio
    // chunk costs one 8-byte read.
    if (size <= kChunkLimit && WantedChunk(id)) {
      auto content = readAt(src, pos + 8, size, end);
      if (!content.ok()) return content.take_error();
      visit(id, *content);
    }
    // Content of odd length is followed by a pad byte that the size does not count: 7 bytes of
    // content move pos by 8 + 7 + 1 = 16.
    pos += 8 + size + (size & 1);
  }
  return {};
}

void walkChunks(std::string_view buf, bool bigEndian, const ChunkVisitor& visit) {
  size_t pos = 0;
  while (pos + 8 <= buf.size()) {
    const size_t size = Uint32At(buf, pos + 4, bigEndian);
    // The loop condition keeps buf.size() - pos - 8 from going below zero in unsigned arithmetic.
    if (size > static_cast<size_t>(kChunkLimit) || size > buf.size() - pos - 8) return;
    visit(buf.substr(pos, 4), buf.substr(pos + 8, size));
    pos += 8 + size + (size & 1);
  }
}

}  // namespace vox::file
