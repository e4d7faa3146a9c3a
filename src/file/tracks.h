// Which tracks a Matroska or WebM file carries, and the picture size and
// duration of a video (MP4, QuickTime, Matroska, WebM), read from the
// container without decoding media. Nothing fails: a read error or a
// malformed file gives not found. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/reader_forms.h"

namespace vox::file {

// "video", "audio", "subtitle" or "other".
using TrackKind = std::string;

struct MediaTrack {
  int64_t Number = 0;  // 0 when the file gives none
  TrackKind Kind = "other";
  std::string Name;
  std::string Language;  // as written; no default assumed
  bool Default = false;
  bool Forced = false;
  std::string Codec;  // the codec id as written
  friend bool operator==(const MediaTrack&, const MediaTrack&) = default;
};

// Tracks listed at most; a file naming more keeps its first ones.
inline constexpr size_t kMediaTrackLimit = 1024;
// Movie box loaded for the shape at most.
inline constexpr int64_t kShapeMoovLimit = 8388608;

struct MediaTracks {
  std::vector<MediaTrack> tracks;  // in file order
  bool found = false;              // read without error, at least one track
};
MediaTracks MediaTracksOf(ReaderAt* src, int64_t size, std::string_view name,
                          std::string_view mime);

struct VideoShape {
  int64_t width = 0;       // pixels, 0 when unknown
  int64_t height = 0;      // pixels, 0 when unknown
  int64_t durationMs = 0;  // 0 when unknown (or past the int64 range)
  bool found = false;
};
// MP4 shape for "video/mp4", "video/quicktime" and "video/x-m4v"; Matroska
// shape for Matroska and WebM types; audio MP4 and anything else: not found.
VideoShape VideoShapeOf(ReaderAt* src, int64_t size, std::string_view name,
                        std::string_view mime);

}  // namespace vox::file
