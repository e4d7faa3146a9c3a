// The pieces behind AudioTags, shared by its readers and their tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "file/tags.h"

namespace vox::file::internal {

// n bytes of b from at, most significant first; the caller has checked
// that they are there.
inline uint64_t BigEndian(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The first four bytes of a Matroska or WebM file.
inline constexpr std::string_view kEBMLMagic("\x1A\x45\xDF\xA3", 4);

// The pairs of one info block, the first value of a key winning and empty
// texts never set. Bounded pairs gather with the clamp's own arithmetic
// (ClampFileInfo: every kept pair costs its key and its value as they read
// back after the writer's repairs, a string over the limit is always
// dropped) starting from the cost of the blocks written before this one:
// a pair the clamp would refuse keeps only its key, so that its value
// still wins over later ones, and once no pair can fit nothing more is
// taken. The document then equals the plain one (everything gathered, then
// clamped) while a file of millions of keys costs no more than its read.
// A block that refuses more than kTagRefusedKeyLimit distinct keys takes
// no further pairs, so a file walked whole (RIFF, Matroska) cannot grow the
// set of refused keys without end.
inline constexpr size_t kTagRefusedKeyLimit = 65536;
class tagPairs {
 public:
  using value = std::variant<std::string, int64_t>;
  explicit tagPairs(bool bounded = true, size_t startCost = 0)
      : bounded_(bounded), cost_(startCost) {}

  void set(std::string_view key, std::string_view text);
  void setInt(std::string_view key, int64_t n);
  // No key was set.
  bool empty() const { return !any_; }
  // The running cost after this block's kept pairs.
  size_t cost() const { return cost_; }
  const std::vector<std::pair<std::string, value>>& kept() const { return kept_; }

 private:
  void put(std::string_view key, value v);

  bool bounded_;
  bool any_ = false;
  bool closed_ = false;
  size_t refused_ = 0;
  size_t cost_;
  std::unordered_set<std::string> seen_;
  std::vector<std::pair<std::string, value>> kept_;
};

// {"t": source, "v": {...}} by the default JSON writer: <, > and & escaped,
// invalid UTF-8 replaced.
std::string block(const tagPairs& pairs, std::string_view source);
// One JSON array of the blocks through ClampFileInfo; empty for no block.
std::string clampBlocks(const std::vector<std::string>& blocks);
// The blocks of an info document as their JSON texts.
std::vector<std::string> splitBlocks(std::string_view info);

// Trailing zero characters, then surrounding white space, removed.
std::string_view trimText(std::string_view s);
// Unicode upper case, invalid bytes kept.
std::string upperText(std::string_view s);

// The readers; bounded false gathers every pair before the clamp (the
// plain form the bounded one must equal).
AudioTagsResult mp4Tags(ReaderAt& src, int64_t size, bool bounded = true);
AudioTagsResult id3Tags(ReaderAt& src, int64_t size, bool bounded = true);
AudioTagsResult vorbisTags(ReaderAt& src, int64_t size, std::string_view mime,
                           bool bounded = true);
AudioTagsResult riffTags(ReaderAt& src, int64_t size, bool bounded = true);
AudioTagsResult aiffTags(ReaderAt& src, int64_t size, bool bounded = true);
AudioTagsResult matroskaTags(ReaderAt& src, int64_t size, bool bounded = true);
AudioTagsResult audioTags(ReaderAt* src, int64_t size, std::string_view name,
                          std::string_view mime, bool bounded);

// MP4 pieces.
using chapterList = std::vector<std::pair<std::string, std::string>>;  // ms key, title
chapterList mp4Chapters(std::string_view chpl);
int64_t metaChildren(std::string_view buf, int64_t start, int64_t end);
void applyMP4Tag(tagPairs& pairs, std::string_view name, uint32_t type, std::string_view payload);

// ID3 pieces.
Error id3v1Tags(ReaderAt& src, int64_t size, tagPairs& pairs);
std::string decodeByEncoding(std::string_view text, uint8_t enc);
std::string id3Text(std::string_view content);
std::string id3LongText(std::string_view content);
std::optional<size_t> skipTerminator(std::string_view content, size_t start, bool wide);
std::optional<std::string> apicImage(std::string_view content);

// Vorbis comments, RIFF, AIFF and Matroska pieces.
std::optional<tagPairs> parseVorbisComment(std::string_view data, bool bounded = true);
std::optional<tagPairs> vorbisPacketComment(std::string_view payload, bool bounded = true);
std::optional<tagPairs> oggComment(std::string_view head, bool bounded = true);
// The comment of the last VORBIS_COMMENT block that has one, and the
// picture of the last PICTURE block.
struct flacTags {
  std::optional<tagPairs> pairs;
  std::string cover;
};
flacTags flacComment(std::string_view head, bool bounded = true);
std::string flacPicture(std::string_view block);
std::string chunkText(std::string_view content);

}  // namespace vox::file::internal
