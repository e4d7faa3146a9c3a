// Media files: the first byte picks the type declared for the rest, which
// goes through AudioTags, MediaTracksOf and VideoShapeOf and, as raw bytes,
// through the in-memory walkers. Nothing may crash or read out of bounds;
// a tag document is valid JSON and the same as the plain gathering (every
// pair, then the clamp) builds; a cover is bytes of the file; tracks stay
// within their limit. Inputs above 1 MiB are skipped.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/reader_forms.h"
#include "common/fuzz_support.h"
#include "file/media_walk.h"
#include "file/meta.h"
#include "file/tags.h"
#include "file/tags_internal.h"
#include "file/testing_media.h"
#include "file/tracks.h"

using vox::fuzz::Die;
namespace file = vox::file;

namespace {

// An input of exactly 1048576 bytes is still run. The type byte counts towards the limit, so the
// media bytes number at most 1048575.
constexpr size_t kMaxInput = 1 << 20;

// The order is part of the input format, because the first byte selects by position. Reordering or
// inserting a type changes what saved inputs mean, while the seeds below look their position up
// and follow.
constexpr std::string_view kTypes[] = {
    "audio/mp4",  "video/mp4",         "video/quicktime", "audio/mpeg", "audio/flac", "audio/ogg",
    "audio/opus", "audio/wav",         "audio/aiff",      "video/webm", "audio/webm", "video/x-matroska",
};
constexpr size_t kTypeCount = std::size(kTypes);

// An unknown type falls back to 0, so a misspelt one in a seed is not reported but runs as
// "audio/mp4".
size_t TypeIndex(std::string_view mime) {
  for (size_t i = 0; i < kTypeCount; ++i) {
    if (kTypes[i] == mime) return i;
  }
  return 0;
}

// Puts the type's position before the bytes. It is below kTypeCount, so the modulo in the fuzz
// target gives the same type back.
void Seed(const std::string& name, std::string_view mime, const std::string& bytes) {
  vox::fuzz::WriteSeed(name, std::string(1, static_cast<char>(TypeIndex(mime))) + bytes);
}

void WriteSeeds() {
  using namespace file::testing;
  using namespace std::string_literals;
  const struct {
    const char* file;
    const char* mime;
  } corpus[] = {
      {"head.mp4", "video/mp4"},    {"tail.mp4", "audio/mp4"},   {"rotated.mp4", "video/mp4"},
      {"song-v23.mp3", "audio/mpeg"}, {"song-v24.mp3", "audio/mpeg"}, {"info.wav", "audio/wav"},
      {"id3.aiff", "audio/aiff"},   {"tone.ogg", "audio/ogg"},   {"tone.opus", "audio/opus"},
      {"tone.flac", "audio/flac"},  {"tiny.mkv", "video/x-matroska"},
  };
  // A missing corpus file stops the run instead of quietly leaving its format without a seed.
  for (const auto& c : corpus) {
    std::ifstream f(std::filesystem::path(VOX_TESTDATA_DIR) / "media" / c.file, std::ios::binary);
    if (!f) Die("corpus file missing", c.file);
    Seed(c.file, c.mime, {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()});
  }
  // The size given to the "free" box is 15 below the largest int64_t, so adding an offset of 16 or
  // more no longer fits. The literal "\x02" "Ch" is split because C is a hex digit and would be
  // read into the escape.
  Seed("mp4_items", "audio/mp4",
       MoovWithItems(Item("\xA9nam", 1, "T<&>") + Item("trkn", 0, BE(3, 4) + BE(9, 2)) + Item("tmpo", 21, "\x01") +
                         Item("covr", 13, kJPEGBytes) + IsoBox64("free", "", 0x7FFFFFFFFFFFFFF0),
                     IsoBox("chpl", BE(0, 8) + "\x01" + BE(10000, 8) + "\x02" "Ch")));
  // The s suffix keeps the zero bytes inside these literals, where a plain C string would end. The
  // title is UTF-16 with a little-endian mark, split before "a" because that is a hex digit too.
  Seed("id3v22", "audio/mpeg",
       ID3v2(2, ID3Frame(2, "TT2\0"s, "\x01\xFF\xFE" "a\0b\0"s) + ID3Frame(2, "APIC", "\0JPG\0\3\0"s + kJPEGBytes)) +
           ID3v1("t", "a", 1, 0));
  Seed("flac", "audio/flac",
       "fLaC" + FlacBlock(4, VorbisComment({"title=x", "ARTIST=y"}), false) +
           FlacBlock(6, FlacPictureBody("image/png", kPNGBytes), true));
  Seed("opus", "audio/opus", OggPage("OpusHead") + OggPage("OpusTags" + VorbisComment({"TITLE=o"})));
  // AIFF chunk sizes are big-endian and WAV ones little-endian, hence true here and false in the
  // next seed.
  Seed("aiff", "audio/aiff", Aiff(Chunk("(c) ", "me", true) + Chunk("ID3 ", ID3v2(3, ID3Frame(3, "TIT2", "\3x")), true)));
  Seed("wav", "audio/wav", Wave(Chunk("LIST", "INFO" + Chunk("INAM", "n", false), false)));
  // Info, tracks and tags share one segment, so a single seed leads to the title, the video track
  // and a tag, the last reached through Tags, Tag and SimpleTag.
  Seed("mkv", "video/webm",
       EBMLHead() + EBMLUnknown(file::kSegmentID,
                                EBML(file::kInfoID, EBML(0x7BA9, "T") + EBML(0x4489, BE(0x40C38800, 4))) +
                                    EBML(file::kTracksID, EBML(file::kTrackEntryID, EBMLUint(0xD7, 1) + EBMLUint(0x83, 1) +
                                                                                        EBML(0xE0, EBMLUint(0xB0, 2)))) +
                                    EBML(file::kTagsID, EBML(file::kTagID, EBML(file::kSimpleTagID,
                                                                                EBML(0x45A3, "A") + EBML(0x4487, "b"))))));
}

// The same bytes come in twice: src and n feed the readers, and body is what the cover is compared
// with. They must describe the same input.
void CheckTags(vox::BytesReader& src, int64_t n, std::string_view mime, std::string_view body) {
  file::AudioTagsResult got = file::AudioTags(&src, n, "", mime);
  // The source is memory, so no read has an outside cause to fail and an error here is the
  // reader's own.
  if (got.err) Die("a byte source failed", got.err.text());
  if (!got.info.empty() && !vox::json::Parse(got.info).ok()) Die("info is not JSON", got.info);
  // The cover has to occur in the input as one unbroken run. One joined from separate pieces or
  // altered while being read fails, even if its size is plausible.
  if (got.cover.size() > body.size() || (!got.cover.empty() && body.find(got.cover) == std::string_view::npos)) {
    Die("cover is not bytes of the file", got.cover);
  }
  // The two documents are compared as text, so the order of pairs and the point where they are cut
  // must agree as well as the values.
  if (file::internal::audioTags(&src, n, "", mime, false).info != got.info) {
    Die("bounded and plain tags differ", got.info);
  }
  (void)file::ResolveMeta(got.info);
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  // With twelve types, byte 14 gives 14 % 12 = 2, "video/quicktime".
  const std::string_view mime = kTypes[data[0] % kTypeCount];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  vox::BytesReader src(body);
  const auto n = static_cast<int64_t>(body.size());

  CheckTags(src, n, mime, body);
  const file::MediaTracks tracks = file::MediaTracksOf(&src, n, "", mime);
  if (tracks.tracks.size() > file::kMediaTrackLimit) Die("too many tracks", mime);
  const file::VideoShape shape = file::VideoShapeOf(&src, n, "", mime);
  // A shape reported as found must carry at least one non-zero value; a duration alone is enough.
  if (shape.found && shape.width == 0 && shape.height == 0 && shape.durationMs == 0) Die("found nothing", mime);

  // The walkers over the raw bytes.
  (void)file::findChild(body, 0, n, "moov");
  file::walkEBML(body, 0, [](uint32_t, std::string_view, int) {});
  // The flags reuse the type byte. As 12 is a multiple of 4, its two low bits equal those of the
  // type's position, so each type runs with one fixed setting: byte 21 picks position 9, and both
  // have bit 0 set and bit 1 clear.
  file::walkChunks(body, data[0] & 1, [](std::string_view, std::string_view) {});
  (void)file::walkChunksAt(src, n, 0, data[0] & 2, [](std::string_view, std::string_view) {});
  (void)file::walkEBMLAt(src, n, 0, 0, [](uint32_t, std::string_view, int) {});
  return 0;
}
