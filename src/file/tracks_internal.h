// The pieces behind MediaTracksOf and VideoShapeOf, for their tests.
#pragma once

#include <optional>
#include <string_view>

#include "file/tracks.h"

namespace vox::file::internal {

std::optional<uint64_t> ebmlUint(std::string_view c);
std::optional<double> ebmlFloat(std::string_view c);
std::string ebmlText(std::string_view c);
TrackKind trackKindOf(uint64_t type);
MediaTrack trackOf(std::string_view entry);

// Milliseconds of a duration of units at scale units per second (both
// from the file): 0 when either is 0 or the result is not finite or does
// not fit int64.
int64_t millisOf(double units, double perSecond);
int64_t mp4MovieDuration(std::string_view mvhd);
struct TrackFrame {
  int64_t width = 0, height = 0;
  bool ok = false;
};
TrackFrame mp4TrackFrame(std::string_view tkhd);
VideoShape mp4Shape(ReaderAt& src, int64_t size);
VideoShape matroskaShape(ReaderAt& src, int64_t size);

}  // namespace vox::file::internal
