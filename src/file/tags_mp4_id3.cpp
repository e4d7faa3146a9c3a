// Tags of MP4 and QuickTime files (the "ilst" items and "chpl" chapters of
// the movie box) and of MP3 files (ID3v2 and ID3v1).
#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "file/media_walk.h"
#include "file/mime.h"
#include "file/tags_internal.h"

namespace vox::file::internal {
namespace {

// Needs 0 <= start <= end with start inside buf, since substr throws for a start past the end; an
// end past the buffer is cut to it.
std::string_view Slice(std::string_view buf, int64_t start, int64_t end) {
  return buf.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// The chapters as the last block, gathered after the cost of those before.
void AddChapters(const chapterList& chapters, bool bounded, size_t startCost,
                 std::vector<std::string>* blocks) {
  // Without this an empty chapters block would be written.
  if (chapters.empty()) return;
  tagPairs pairs(bounded, startCost);
  for (const auto& [k, title] : chapters) pairs.set(k, title);
  blocks->push_back(block(pairs, "chapters"));
}

}  // namespace

// The count is the single byte at offset 8, so at most 255 entries are read. An entry is an 8-byte
// start, a length byte and the title.
chapterList mp4Chapters(std::string_view c) {
  chapterList out;
  if (c.size() < 9) return out;
  const int count = static_cast<unsigned char>(c[8]);
  std::unordered_set<std::string> seen;
  size_t pos = 9;
  for (int i = 0; i < count; ++i) {
    if (c.size() - pos < 9) break;
    const uint64_t start = BigEndian(c, pos, 8);
    const size_t len = static_cast<unsigned char>(c[pos + 8]);
    // An empty or overlong title ends the list; the entries before it are kept.
    if (len == 0 || len > c.size() - pos - 9) break;
    const std::string_view title = TrimSpace(c.substr(pos + 9, len));
    pos += 9 + len;
    // Skipped before the key is recorded, so a blank title does not block a later one at the same
    // time.
    if (title.empty()) continue;
    // Starts count units of 100 nanoseconds, 10000 to the millisecond: 75000000 becomes "7500",
    // which is 7.5 seconds.
    std::string key = std::to_string(start / 10000);
    // Two starts within the same millisecond give the same key, and the first title stays.
    if (seen.insert(key).second) out.emplace_back(std::move(key), std::string(title));
  }
  return out;
}

// In MP4 four bytes of version and flags stand before the children of "meta"; in QuickTime the
// children may start at once. A plausible box at start + 4 decides for the first form, otherwise
// start is returned unchanged.
int64_t metaChildren(std::string_view buf, int64_t start, int64_t end) {
  const Box inner = boxAt(buf, start + 4);
  if (inner.ok) {
    const int64_t innerEnd = boxEnd(start + 4, inner);
    if (innerEnd >= 0 && innerEnd <= end + 8) return start + 4;
  }
  return start;
}

void applyMP4Tag(tagPairs& pairs, std::string_view name, uint32_t type, std::string_view payload) {
  // Type 1 is UTF-8 text. It is tested first, so a "trkn" or "disk" item marked as text is stored
  // as that text.
  if (type == 1) {
    pairs.set(name, TrimSpace(payload));
  } else if ((name == "trkn" || name == "disk") && payload.size() >= 4) {
    // The number is in bytes 2 and 3, the total in bytes 4 and 5: 00 00 00 03 00 0C gives "3/12",
    // and a total of 0 gives "3". Number 0 sets nothing, even beside a total.
    const uint64_t number = BigEndian(payload, 2, 2);
    const uint64_t total = payload.size() >= 6 ? BigEndian(payload, 4, 2) : 0;
    if (number == 0) return;
    pairs.set(name, total != 0 ? Sprintf("%d/%d", number, total) : Sprintf("%d", number));
  } else if (type == 21 && !payload.empty() && payload.size() <= 4) {
    // The payload's own length, one to four bytes, sets the width of the number: 00 78 gives 120.
    pairs.setInt(name, static_cast<int64_t>(BigEndian(payload, 0, payload.size())));
  }
}

AudioTagsResult mp4Tags(ReaderAt& src, int64_t size, bool bounded) {
  auto moov = readMoov(src, size, kTagMoovLimit);
  if (!moov.ok()) return {{}, {}, moov.take_error()};
  if (!moov->found) return {};
  const std::string_view b = moov->bytes;
  // The box may claim more than was loaded, so the search ends at whichever limit comes first.
  const int64_t mend = std::min<int64_t>(moov->box.size, static_cast<int64_t>(b.size()));
  const ChildBox udta = findChild(b, moov->box.header, mend, "udta");
  if (!udta.found) return {};

  chapterList chapters;
  // Read before the tags are looked for, because chapters can exist without an "ilst"; their block
  // is still written last.
  if (ChildBox chpl = findChild(b, udta.start, udta.end, "chpl"); chpl.found) {
    chapters = mp4Chapters(Slice(b, chpl.start, chpl.end));
  }
  AudioTagsResult out;
  std::vector<std::string> blocks;
  const ChildBox meta = findChild(b, udta.start, udta.end, "meta");
  const ChildBox ilst = meta.found ? findChild(b, metaChildren(b, meta.start, meta.end), meta.end, "ilst")
                                   : ChildBox{};
  if (!ilst.found) {
    // No block comes before this one, so the cost starts at 0.
    AddChapters(chapters, bounded, 0, &blocks);
    out.info = clampBlocks(blocks);
    return out;
  }

  tagPairs pairs(bounded);
  // An item needs at least its 8-byte header inside the list.
  for (int64_t pos = ilst.start; pos <= ilst.end - 8;) {
    const Box item = boxAt(b, pos);
    if (!item.ok) break;
    const int64_t itemEnd = boxEnd(pos, item);
    if (itemEnd < 0) break;
    const ChildBox data =
        findChild(b, pos + item.header, std::min(itemEnd, ilst.end), "data");
    // Moved before the tests below, so an item without usable data is stepped over and the walk
    // goes on.
    pos = itemEnd;
    // The data box opens with four bytes of type and four of locale; the value starts after them.
    if (!data.found || data.end - data.start < 8) continue;
    const std::string_view content = Slice(b, data.start, data.end);
    // Only the low 24 bits hold the type; the byte above them is dropped.
    const uint32_t type = static_cast<uint32_t>(BigEndian(content, 0, 4)) & 0xFFFFFF;
    const std::string_view payload = content.substr(8);
    if (item.type == "covr") {
      // Types 13 (JPEG) and 14 (PNG) are taken at their word, any other must be recognised by its
      // bytes. The first accepted picture stays.
      if (out.cover.empty() && !payload.empty() &&
          (type == 13 || type == 14 || !sniffImage(payload).empty())) {
        out.cover = std::string(payload);
      }
      // Picture bytes stay out of the pairs, whether or not they became the cover.
      continue;
    }
    applyMP4Tag(pairs, item.type, type, payload);
  }
  if (!pairs.empty()) blocks.push_back(block(pairs, "mp4"));
  // Continues from the tags' cost, because the clamp counts the blocks in the order they are
  // written.
  AddChapters(chapters, bounded, pairs.cost(), &blocks);
  out.info = clampBlocks(blocks);
  return out;
}

// ---- ID3 ----

Error id3v1Tags(ReaderAt& src, int64_t size, tagPairs& pairs) {
  // A shorter file would make the offset of the read negative.
  if (size < 128) return {};
  auto tail = readAt(src, size - 128, 128, size);
  if (!tail.ok()) return tail.take_error();
  const std::string_view t = *tail;
  if (t.size() < 128 || t.substr(0, 3) != "TAG") return {};
  struct Field {
    const char* key;
    size_t at, len;
  };
  // Fixed places in the 128-byte tag: the fields follow "TAG" without gaps, up to the comment's
  // end at 127, where the genre byte stands.
  static constexpr Field kFields[] = {
      {"title", 3, 30}, {"artist", 33, 30}, {"album", 63, 30}, {"year", 93, 4}, {"comment", 97, 30}};
  for (const Field& f : kFields) {
    std::string_view raw = t.substr(f.at, f.len);
    // Text ends at its first zero, which also keeps the track byte out of a comment that gives up
    // its last two bytes for it.
    raw = raw.substr(0, raw.find('\0'));
    pairs.set(f.key, TrimSpace(DecodeText(raw, "")));
  }
  const auto b = [&t](size_t i) { return static_cast<unsigned char>(t[i]); };
  // A zero at 125 followed by a nonzero byte marks the form with a track number; 00 07 sets track
  // 7.
  if (b(125) == 0 && b(126) != 0) pairs.setInt("track", b(126));
  // 255 stands for no genre, while 0 is a genre of its own and is set.
  if (b(127) != 255) pairs.setInt("genre", b(127));
  return {};
}

// Encoding 0 is Latin-1 and 3 is UTF-8, passed on unchecked. The rest is read as UTF-16,
// big-endian for 2 and little-endian otherwise, unless a byte-order mark decides.
std::string decodeByEncoding(std::string_view text, uint8_t enc) {
  if (enc == 0) return decodeLatin1(text);
  if (enc == 3) return std::string(text);
  bool bigEndian = enc == 2;
  if (!text.empty()) {
    const auto first = static_cast<unsigned char>(text[0]);
    if (first == 0xFE || first == 0xFF) {
      bigEndian = first == 0xFE;
      // The mark is removed so it does not become part of the text: FF FE 41 00 leaves 41 00, read
      // little-endian as "A". The minimum covers a text of one byte.
      text.remove_prefix(std::min<size_t>(2, text.size()));
    }
  }
  return decodeUTF16(text, bigEndian);
}

std::string id3Text(std::string_view content) {
  if (content.size() < 2) return {};
  const std::string text = decodeByEncoding(content.substr(1), static_cast<uint8_t>(content[0]));
  return std::string(trimText(text));
}

// Returns the offset just past the terminator, which may equal c.size(), so callers test it before
// reading on.
std::optional<size_t> skipTerminator(std::string_view c, size_t start, bool wide) {
  if (start >= c.size()) return std::nullopt;
  if (wide) {
    // Steps by whole units from start, so the zeros that meet inside 01 00 00 41 are not taken for
    // an end.
    for (size_t i = start; i + 1 < c.size(); i += 2) {
      if (c[i] == '\0' && c[i + 1] == '\0') return i + 2;
    }
    return std::nullopt;
  }
  const size_t z = c.find('\0', start);
  if (z == std::string_view::npos) return std::nullopt;
  return z + 1;
}

// Byte 0 is the encoding, bytes 1 to 3 the language, and the description starts at 4. With
// encoding 0 and the description "x", its zero is at 5 and the text begins at 6.
std::string id3LongText(std::string_view content) {
  if (content.size() < 5) return {};
  const auto enc = static_cast<uint8_t>(content[0]);
  const auto at = skipTerminator(content, 4, enc == 1 || enc == 2);
  if (!at || *at >= content.size()) return {};
  return std::string(trimText(decodeByEncoding(content.substr(*at), enc)));
}

std::optional<std::string> apicImage(std::string_view c) {
  if (c.size() < 4) return std::nullopt;
  const auto enc = static_cast<uint8_t>(c[0]);
  const size_t mimeEnd = c.find('\0', 1);
  if (mimeEnd == std::string_view::npos) return std::nullopt;
  const std::string mime = decodeLatin1(c.substr(1, mimeEnd - 1));
  // The picture type follows the MIME's zero byte; the description after it.
  const auto at = skipTerminator(c, mimeEnd + 2, enc == 1 || enc == 2);
  if (!at || *at >= c.size()) return std::nullopt;
  const std::string_view pic = c.substr(*at);
  // A MIME with a slash is accepted without looking at the data; a bare or empty one needs bytes
  // that sniffImage knows.
  if (TrimSpace(mime).find('/') == std::string_view::npos && sniffImage(pic).empty()) {
    return std::nullopt;
  }
  return std::string(pic);
}

AudioTagsResult id3Tags(ReaderAt& src, int64_t size, bool bounded) {
  // Gathered first so that its block leads the document and survives an ID3v2 tag that is absent,
  // skipped or unreadable.
  tagPairs v1(bounded);
  if (Error err = id3v1Tags(src, size, v1)) return {{}, {}, err};
  std::vector<std::string> blocks;
  if (!v1.empty()) blocks.push_back(block(v1, "id3v1"));
  auto head = readAt(src, 0, 10, size);
  if (!head.ok()) return {{}, {}, head.take_error()};
  const std::string_view h = *head;
  if (h.size() < 10 || h.substr(0, 3) != "ID3") return {clampBlocks(blocks), {}, {}};
  const auto byte = [&h](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(h[i])); };
  const int major = static_cast<int>(byte(3));
  // The size bytes are combined as they stand; a tag that sets their top
  // bits is read at the size they give.
  const uint64_t tagSize = byte(6) << 21 | byte(7) << 14 | byte(8) << 7 | byte(9);
  // A set 0x40 flag announces an extended header, which is not parsed, so such a tag is passed
  // over and only the ID3v1 block is returned.
  if (tagSize == 0 || tagSize > static_cast<uint64_t>(kID3TagLimit) || (byte(5) & 0x40) != 0) {
    return {clampBlocks(blocks), {}, {}};
  }
  auto body = readAt(src, 10, static_cast<int64_t>(tagSize), size);
  if (!body.ok()) return {clampBlocks(blocks), {}, body.take_error()};
  if (body->empty()) return {clampBlocks(blocks), {}, {}};

  AudioTagsResult out;
  // Starts from the ID3v1 cost because both blocks share one budget and that one is written first.
  tagPairs v2(bounded, v1.cost());
  const std::string_view f = *body;
  for (size_t pos = 0; f.size() - pos >= 10;) {
    const std::string_view id = f.substr(pos, 4);
    // Four zero bytes in place of an id mean padding, so no frames follow.
    if (id == std::string_view("\0\0\0\0", 4)) break;
    // Synchsafe from version 4 on, its bytes combined without masking as in
    // the tag header; plain big-endian before.
    const uint64_t frameSize = major < 4 ? BigEndian(f, pos + 4, 4)
                                         : BigEndian(f, pos + 4, 1) << 21 | BigEndian(f, pos + 5, 1) << 14 |
                                               BigEndian(f, pos + 6, 1) << 7 | BigEndian(f, pos + 7, 1);
    if (frameSize == 0) break;
    const size_t start = pos + 10;
    // A last frame that claims more than is left is read as far as it goes: with 500 claimed and
    // 200 left, content is 200 bytes and the check at the loop's end stops the walk.
    const size_t stop = frameSize > f.size() - start ? f.size() : start + frameSize;
    const std::string_view content = f.substr(start, stop - start);
    if (content.empty()) break;
    if (id == "APIC") {
      if (out.cover.empty()) {
        if (auto pic = apicImage(content)) out.cover = std::move(*pic);
      }
    } else if (id == "COMM" || id == "USLT") {
      // Among several frames with the same id the first that yields text is kept, since an empty
      // result does not claim the key.
      v2.set(id, id3LongText(content));
    } else if (id[0] == 'T') {
      // Takes every id starting with T without a list of known ones; the id itself becomes the
      // key.
      v2.set(id, id3Text(content));
    }
    if (frameSize > f.size() - start) break;
    pos = start + frameSize;
  }
  if (!v2.empty()) blocks.push_back(block(v2, "id3"));
  out.info = clampBlocks(blocks);
  return out;
}

}  // namespace vox::file::internal
