// Tags of FLAC and Ogg files (Vorbis comments), WAV (RIFF INFO), AIFF and
// Matroska or WebM.
#include <string>

#include "base/reader_forms.h"
#include "base/utf8.h"
#include "file/media_walk.h"
#include "file/mime.h"
#include "file/tags_internal.h"

namespace vox::file::internal {
namespace {

// Reads from the highest byte down, so 05 00 00 00 gives 5. The caller must have checked that four
// bytes lie at the offset.
uint64_t LittleEndian32(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

constexpr uint32_t kTitleID = 0x7BA9;
constexpr uint32_t kTagNameID = 0x45A3;
constexpr uint32_t kTagStringID = 0x4487;
constexpr uint32_t kFileDataID = 0x465C;
constexpr uint32_t kFileMimeTypeID = 0x4660;

// The picture an AttachedFile carries, or empty.
std::string attachedPicture(std::string_view content) {
  // Both are views into content and are copied only once the picture is accepted. When an element
  // repeats, its last occurrence counts.
  std::string_view data, mime;
  walkEBML(content, 0, [&](uint32_t id, std::string_view c, int) {
    if (id == kFileDataID) data = c;
    if (id == kFileMimeTypeID) mime = trimText(c);
  });
  if (data.empty()) return {};
  // A declared image type is enough by itself; the bytes are examined only when the declaration
  // says something else, so an attached font is turned away here.
  if (mime.substr(0, 6) != "image/" && sniffImage(data).empty()) return {};
  return std::string(data);
}

// A SimpleTag's own name and value: those of SimpleTags nested in it set
// their own pairs when the walk visits them, and must not take the
// parent's place (an ARTIST with a nested SORT_WITH keeps its ARTIST).
void simpleTag(std::string_view content, tagPairs& pairs) {
  std::string_view name, value;
  walkEBML(content, 0, [&](uint32_t id, std::string_view c, int depth) {
    // Depth 0 means the direct children of this SimpleTag; anything deeper belongs to a nested
    // one.
    if (depth != 0) return;
    if (id == kTagNameID) name = trimText(c);
    if (id == kTagStringID) value = trimText(c);
  });
  // Upper case makes "Artist" and "ARTIST" one key, so the first of them in the file wins. A tag
  // without a name or a value sets nothing.
  if (!name.empty() && !value.empty()) pairs.set(upperText(name), value);
}

}  // namespace

// Expects the vendor string's length, the vendor string, a count, then fields of the form
// NAME=value, each behind its own length. Damage part way through ends the loop but keeps the
// pairs already set.
std::optional<tagPairs> parseVorbisComment(std::string_view d, bool bounded) {
  if (d.size() < 4) return std::nullopt;
  const uint64_t vendor = LittleEndian32(d, 0);
  // The first test keeps the subtraction in the second from wrapping. With 20 bytes and a vendor
  // length of 8, 8 bytes remain, so the count is read at 12 and the fields start at 16.
  if (vendor > d.size() - 4 || d.size() - 4 - vendor < 4) return std::nullopt;
  size_t pos = 4 + vendor;
  const uint64_t count = LittleEndian32(d, pos);
  pos += 4;
  tagPairs pairs(bounded);
  // The count is only an upper limit: each round must find its bytes in the data, so an inflated
  // count ends where the data does.
  for (uint64_t i = 0; i < count; ++i) {
    if (d.size() - pos < 4) break;
    const uint64_t len = LittleEndian32(d, pos);
    pos += 4;
    if (len < 1 || len > static_cast<uint64_t>(kChunkLimit) || len > d.size() - pos) break;
    const std::string_view field = d.substr(pos, len);
    // Moved before the field is examined, so that a skipped field does not stop the walk or get
    // read twice.
    pos += len;
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string key = upperText(TrimSpace(field.substr(0, eq)));
    const std::string_view value = TrimSpace(field.substr(eq + 1));
    if (key.empty() || value.empty()) continue;
    pairs.set(key, value);
  }
  // No pairs is reported as no comment, which lets oggComment go on to the next page and
  // flacComment keep an earlier block.
  if (pairs.empty()) return std::nullopt;
  return pairs;
}

std::optional<tagPairs> vorbisPacketComment(std::string_view p, bool bounded) {
  // More than 7 bytes must be there before the 7-byte Vorbis prefix is cut off; the longer Opus
  // prefix has its own test below.
  if (p.size() <= 7) return std::nullopt;
  if (p[0] == '\x03' && p.substr(1, 6) == "vorbis") return parseVorbisComment(p.substr(7), bounded);
  if (p.size() > 8 && p.substr(0, 8) == "OpusTags") return parseVorbisComment(p.substr(8), bounded);
  return std::nullopt;
}

std::optional<tagPairs> oggComment(std::string_view h, bool bounded) {
  // pos is moved only to the end of a page that fits, so it cannot pass h.size() and the
  // subtraction cannot wrap.
  for (size_t pos = 0; h.size() - pos >= 27;) {
    if (h.substr(pos, 4) != "OggS") break;
    const size_t segments = static_cast<unsigned char>(h[pos + 26]);
    const size_t table = pos + 27;
    if (segments > h.size() - table) break;
    size_t len = 0;
    // The body's length is the sum of the segment table: two segments of 255 and 10 give 265
    // bytes, starting 29 bytes into the page.
    for (size_t i = 0; i < segments; ++i) len += static_cast<unsigned char>(h[table + i]);
    const size_t start = table + segments;
    if (len > h.size() - start) break;
    // Pages without a comment, such as the identification header's, are passed over; the first
    // comment with a pair ends the search.
    if (auto pairs = vorbisPacketComment(h.substr(start, len), bounded)) return pairs;
    pos = start + len;
  }
  return std::nullopt;
}

// Starts behind the four-byte picture type. With the MIME "image/png" and no description, the data
// length is read at 37 and the data begins at 41.
std::string flacPicture(std::string_view b) {
  // Each step checks the field it reads before moving past it.
  uint64_t pos = 4;
  auto u32 = [&](uint64_t* out) {
    // The size is tested first because b.size() - 4 would wrap on a block shorter than four bytes.
    if (b.size() < 4 || pos > b.size() - 4) return false;
    *out = BigEndian(b, pos, 4);
    pos += 4;
    return true;
  };
  auto skip = [&](uint64_t n) {
    if (n > b.size() - pos) return false;
    pos += n;
    return true;
  };
  uint64_t mimeLen = 0, descLen = 0, dataLen = 0;
  // The order of the calls is the order of the fields, and the first failure stops the chain. The
  // 16 bytes skipped are width, height, colour depth and colour count.
  if (!u32(&mimeLen) || !skip(mimeLen) || !u32(&descLen) || !skip(descLen) || !skip(16) ||
      !u32(&dataLen) || dataLen == 0 || dataLen > b.size() - pos) {
    return {};
  }
  const std::string_view data = b.substr(pos, dataLen);
  // The declared MIME was only stepped over; the data's own bytes decide whether this is a
  // picture.
  if (sniffImage(data).empty()) return {};
  return std::string(data);
}

flacTags flacComment(std::string_view h, bool bounded) {
  flacTags out;
  if (h.size() < 8 || h.substr(0, 4) != "fLaC") return out;
  for (size_t pos = 4; h.size() - pos >= 4;) {
    const auto head = static_cast<unsigned char>(h[pos]);
    const size_t len = BigEndian(h, pos + 1, 3);
    // A block that runs past the loaded head ends the walk, and what earlier blocks gave is
    // returned.
    if (len > h.size() - pos - 4) break;
    const std::string_view body = h.substr(pos + 4, len);
    const int type = head & 0x7F;
    if (type == 4) {
      // Replaced only by a comment that has pairs, so a later empty block does not erase an
      // earlier one.
      if (auto pairs = parseVorbisComment(body, bounded)) out.pairs = std::move(pairs);
    } else if (type == 6) {
      out.cover = flacPicture(body);
    }
    // The top bit marks the last block; it is tested after the body has been used, so that block
    // still counts.
    if (head & 0x80) break;
    pos += 4 + len;
  }
  return out;
}

AudioTagsResult vorbisTags(ReaderAt& src, int64_t size, std::string_view mime, bool bounded) {
  auto head = readAt(src, 0, kVorbisHeadLimit, size);
  if (!head.ok()) return {{}, {}, head.take_error()};
  if (head->empty()) return {};
  AudioTagsResult out;
  std::optional<tagPairs> pairs;
  if (mime == "audio/flac" || mime == "audio/x-flac") {
    flacTags f = flacComment(*head, bounded);
    pairs = std::move(f.pairs);
    out.cover = std::move(f.cover);
  } else {
    pairs = oggComment(*head, bounded);
  }
  if (pairs) out.info = clampBlocks({block(*pairs, "vorbis")});
  return out;
}

std::string chunkText(std::string_view content) {
  // Without a zero, find gives npos and the whole content is kept.
  content = content.substr(0, content.find('\0'));
  return std::string(TrimSpace(DecodeText(content, "")));
}

AudioTagsResult riffTags(ReaderAt& src, int64_t size, bool bounded) {
  auto head = readAt(src, 0, 12, size);
  if (!head.ok()) return {{}, {}, head.take_error()};
  if (head->size() < 12 || head->substr(0, 4) != "RIFF" || head->substr(8, 4) != "WAVE") return {};
  tagPairs pairs(bounded);
  Error err = walkChunksAt(src, size, 12, false, [&](std::string_view id, std::string_view c) {
    if (id != "LIST" || c.size() < 4 || c.substr(0, 4) != "INFO") return;
    walkChunks(c.substr(4), false, [&](std::string_view sub, std::string_view text) {
      // The sub-chunk's id is the key as it stands, for example INAM. Text that is empty after
      // trimming does not claim the key.
      pairs.set(sub, chunkText(text));
    });
  });
  if (err) return {{}, {}, err};
  if (pairs.empty()) return {};
  return {clampBlocks({block(pairs, "riff")}), {}, {}};
}

AudioTagsResult aiffTags(ReaderAt& src, int64_t size, bool bounded) {
  auto head = readAt(src, 0, 12, size);
  if (!head.ok()) return {{}, {}, head.take_error()};
  if (head->size() < 12 || head->substr(0, 4) != "FORM" || head->substr(8, 4) != "AIFF") return {};
  tagPairs pairs(bounded);
  std::optional<std::string> id3;
  Error err = walkChunksAt(src, size, 12, true, [&](std::string_view id, std::string_view c) {
    if (id == "NAME" || id == "AUTH" || id == "ANNO" || id == "(c) ") {
      // Trimming the id turns "(c) " into the key "(c)".
      pairs.set(TrimSpace(id), chunkText(c));
    } else if (id == "ID3 " || id == "id3 ") {
      // Copied because it is parsed only after the walk, which also puts its blocks behind the
      // AIFF one. If several such chunks exist, the last is used.
      id3 = std::string(c);
    }
  });
  if (err) return {{}, {}, err};
  AudioTagsResult out;
  std::vector<std::string> blocks;
  if (!pairs.empty()) blocks.push_back(block(pairs, "aiff"));
  if (id3) {
    // The size must be taken before the string is moved into the reader.
    const auto n = static_cast<int64_t>(id3->size());
    BytesReader chunk(std::move(*id3));
    AudioTagsResult inner = id3Tags(chunk, n, bounded);
    if (!inner.err) {
      // The inner document is an array already, so it is split to keep the result one flat list,
      // which is then clamped as a whole.
      for (auto& b : splitBlocks(inner.info)) blocks.push_back(std::move(b));
      out.cover = std::move(inner.cover);
    }
  }
  out.info = clampBlocks(blocks);
  return out;
}

AudioTagsResult matroskaTags(ReaderAt& src, int64_t size, bool bounded) {
  auto head = readAt(src, 0, 4, size);
  if (!head.ok()) return {{}, {}, head.take_error()};
  if (*head != kEBMLMagic) return {};
  AudioTagsResult out;
  tagPairs pairs(bounded);
  Error err = walkEBMLAt(src, size, 0, 0, [&](uint32_t id, std::string_view c, int) {
    if (id == kAttachedFileID) {
      // An attachment that is no picture leaves the cover empty, so the next one is tried; the
      // first accepted picture stays.
      if (out.cover.empty()) out.cover = attachedPicture(c);
    } else if (id == kSimpleTagID) {
      simpleTag(c, pairs);
    } else if (id == kTitleID) {
      // Shares the key TITLE with any SimpleTag of that name; whichever the walk meets first is
      // kept.
      pairs.set("TITLE", trimText(c));
    }
  });
  if (err) return {{}, {}, err};
  if (!pairs.empty()) out.info = clampBlocks({block(pairs, "matroska")});
  return out;
}

}  // namespace vox::file::internal
