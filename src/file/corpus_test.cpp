// The media readers over small files made by common tools (see
// testdata/media/make.sh): only what the readers promise is checked, never
// a tool's own extras.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "base/test_ok.h"
#include "file/meta.h"
#include "file/tags.h"
#include "file/tags_internal.h"
#include "file/tracks.h"

namespace vox::file {
namespace VOX_FILE_LOCAL {

// Read in binary mode so that no line ending is translated. A file that does not open is a failed
// check but not a stop: the caller goes on with an empty string.
std::string Media(const std::string& name) {
  std::ifstream f(std::filesystem::path(VOX_TESTDATA_DIR) / "media" / name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The "t" of each block, in order.
std::string Sources(const std::string& info) {
  std::string out;
  for (const auto& b : internal::splitBlocks(info)) {
    auto v = json::Parse(b);
    if (!out.empty()) out += ',';
    // A block that does not parse still takes its place as "?", so the joined list shows which one
    // broke, for instance "id3v1,?".
    out += v.ok() ? std::string(v->GetString("t")) : "?";
  }
  return out;
}

TEST(MediaCorpus, TagsResolveToTheSameFacts) {
  const MediaMeta full{"Tiny Tone", "Vox Band", "Small Sounds", "2024", "3/12"};
  MediaMeta plainTrack = full;
  // These files give the track number without the total, so "3" is expected where the others
  // resolve to "3/12".
  plainTrack.track = "3";
  struct Case {
    std::string file;
    std::string sources;
    MediaMeta meta;
    std::string cover;  // the file the cover must equal, if any
  };
  const Case cases[] = {
      {"song-v23.mp3", "id3v1,id3", full, "cover.jpg"},
      {"song-v24.mp3", "id3v1,id3", full, "cover.jpg"},
      {"head.mp4", "mp4", full, ""},
      {"tail.mp4", "mp4", full, ""},
      {"tiny.mkv", "matroska", plainTrack, "cover.jpg"},
      {"info.wav", "riff", full, ""},
      {"id3.aiff", "aiff,id3", full, ""},
      {"tone.ogg", "vorbis", full, ""},
      {"tone.opus", "vorbis", full, ""},
      {"tone.flac", "vorbis", plainTrack, "cover.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = Media(c.file);
    BytesReader src(bytes);
    const auto n = static_cast<int64_t>(bytes.size());
    AudioTagsResult got = AudioTags(&src, n, c.file, "");
    VOX_EXPECT_OK(got.err);
    EXPECT_EQ(Sources(got.info), c.sources);
    EXPECT_EQ(ResolveMeta(got.info), c.meta);
    // The cover must match the picture file byte for byte; an empty name means that no cover may
    // be returned.
    EXPECT_EQ(got.cover, c.cover.empty() ? "" : Media(c.cover));
    // The same src goes to both calls, so the first must leave it readable for the second.
    EXPECT_EQ(internal::audioTags(&src, n, c.file, "", false).info, got.info);
  }
}

TEST(MediaCorpus, VideoShape) {
  struct Case {
    std::string file;
    int64_t width, height;
  };
  // The 16 × 16 cases cannot show width and height swapped; the 16 × 32 one does.
  const Case cases[] = {{"head.mp4", 16, 16}, {"tail.mp4", 16, 16}, {"rotated.mp4", 16, 32}, {"tiny.mkv", 16, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = Media(c.file);
    BytesReader src(bytes);
    const VideoShape s = VideoShapeOf(&src, static_cast<int64_t>(bytes.size()), c.file, "");
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    // A fifth of a second of video.
    EXPECT_GE(s.durationMs, 200);
    EXPECT_LT(s.durationMs, 300);
  }
}

TEST(MediaCorpus, MatroskaTracks) {
  const std::string bytes = Media("tiny.mkv");
  BytesReader src(bytes);
  const MediaTracks got = MediaTracksOf(&src, static_cast<int64_t>(bytes.size()), "tiny.mkv", "");
  ASSERT_TRUE(got.found);
  // Fatal, because the lines below index tracks 0 and 1 and would read past the end of a shorter
  // list.
  ASSERT_EQ(got.tracks.size(), 2u);
  EXPECT_EQ(got.tracks[0].Kind, "video");
  EXPECT_EQ(got.tracks[0].Language, "fin");
  EXPECT_EQ(got.tracks[0].Name, "Picture");
  EXPECT_FALSE(got.tracks[0].Forced);
  EXPECT_EQ(got.tracks[1].Kind, "audio");
  EXPECT_EQ(got.tracks[1].Language, "rus");
  EXPECT_EQ(got.tracks[1].Codec, "A_VORBIS");
  // Track 0 expects false, so a reader that gives both tracks the same flag fails one of the two
  // checks.
  EXPECT_TRUE(got.tracks[1].Forced);
  EXPECT_FALSE(got.tracks[1].Default);
  // Just the step between the numbers is fixed: 0 and 1 pass as well as 1 and 2.
  EXPECT_EQ(got.tracks[0].Number + 1, got.tracks[1].Number);
}

}  // namespace
}  // namespace vox::file
