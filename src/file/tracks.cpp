/*
 * Works out what a media file holds from its container headers alone. The two public functions
 * turn the given type and name into one MIME type, which picks the Matroska or the MP4 path. The
 * Matroska path checks the four magic bytes, then walks the elements, and callbacks copy what they
 * recognise into locals. The MP4 path loads the movie box once and reads its children by offset. A
 * walk that ends in an error gives an empty result, even if values were already collected.
 */
#include "file/tracks.h"

#include <cmath>
#include <cstring>

#include "file/media_walk.h"
#include "file/mime.h"
#include "file/tags_internal.h"
#include "file/tracks_internal.h"

namespace vox::file {
namespace internal {
namespace {

// Track entry elements.
constexpr uint32_t kTrackNumberID = 0xD7;
constexpr uint32_t kTrackTypeID = 0x83;
constexpr uint32_t kNameID = 0x536E;
constexpr uint32_t kLanguageID = 0x22B59C;
constexpr uint32_t kFlagDefaultID = 0x88;
constexpr uint32_t kFlagForcedID = 0x55AA;
constexpr uint32_t kCodecID = 0x86;
// Shape elements.
constexpr uint32_t kVideoID = 0xE0;
constexpr uint32_t kPixelWidthID = 0xB0;
constexpr uint32_t kPixelHeightID = 0xBA;
constexpr uint32_t kDisplayWidthID = 0x54B0;
constexpr uint32_t kDisplayHeightID = 0x54BA;
// Duration is a float count of ticks and the timecode scale is an integer count of nanoseconds per
// tick, so a time needs both.
constexpr uint32_t kDurationID = 0x4489;
constexpr uint32_t kTimecodeScaleID = 0x2AD7B1;

bool OneOf(std::string_view m, std::initializer_list<std::string_view> list) {
  for (std::string_view x : list) {
    if (m == x) return true;
  }
  return false;
}

bool IsMatroska(std::string_view m) {
  return OneOf(m, {"video/x-matroska", "video/webm", "audio/x-matroska", "audio/webm"});
}

// A signed 16.16 fixed-point value.
double Fixed(std::string_view b, size_t at) {
  // The step through uint32_t to int32_t makes the top bit a sign: 0x02800000 gives 640.0 and
  // 0xFFFF0000 gives -1.0. The callers have checked that four bytes exist at this offset.
  return static_cast<int32_t>(static_cast<uint32_t>(BigEndian(b, at, 4))) / 65536.0;
}

// A double truncated toward zero, or 0 when that is not an int64.
int64_t Whole(double v) {
  // 2^63 is the first double past int64, so it is refused with >=, while -2^63 itself fits.
  // Casting a double outside that range is undefined behaviour.
  if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace

std::optional<uint64_t> ebmlUint(std::string_view c) {
  // No value is kept apart from a value of 0, so callers can choose between keeping a field and
  // clearing it.
  if (c.empty() || c.size() > 8) return std::nullopt;
  return BigEndian(c, 0, c.size());
}

std::optional<double> ebmlFloat(std::string_view c) {
  // EBML floats are 4 or 8 bytes long. The bytes are put together as an integer first, so that
  // memcpy gives the right value on any host byte order.
  if (c.size() == 4) {
    const auto bits = static_cast<uint32_t>(BigEndian(c, 0, 4));
    float f;
    std::memcpy(&f, &bits, 4);
    return static_cast<double>(f);
  }
  if (c.size() == 8) {
    const uint64_t bits = BigEndian(c, 0, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  return std::nullopt;
}

std::string ebmlText(std::string_view c) { return std::string(trimText(c)); }

TrackKind trackKindOf(uint64_t type) {
  switch (type) {
    case 1: return "video";
    case 2: return "audio";
    case 17: return "subtitle";
    default: return "other";
  }
}

// Elements may come in any order and a repeated one overwrites the earlier: types 2 and then 17
// give "subtitle".
MediaTrack trackOf(std::string_view entry) {
  MediaTrack t;
  walkEBML(entry, 0, [&t](uint32_t id, std::string_view c, int) {
    switch (id) {
      case kTrackNumberID:
        if (auto n = ebmlUint(c)) t.Number = static_cast<int64_t>(*n);
        break;
      case kTrackTypeID:
        if (auto n = ebmlUint(c)) t.Kind = trackKindOf(*n);
        break;
      case kNameID: t.Name = ebmlText(c); break;
      case kLanguageID: t.Language = ebmlText(c); break;
      case kCodecID: t.Codec = ebmlText(c); break;
      // An empty or oversized flag reads as false, whereas an unreadable number or type leaves its
      // field as it was.
      case kFlagDefaultID: t.Default = ebmlUint(c).value_or(0) != 0; break;
      case kFlagForcedID: t.Forced = ebmlUint(c).value_or(0) != 0; break;
      default: break;
    }
  });
  return t;
}

int64_t millisOf(double units, double perSecond) {
  if (units == 0 || perSecond == 0) return 0;
  // 900000 units at 90000 per second give 10 × 1000 = 10000 ms.
  return Whole(units / perSecond * 1000);
}

int64_t mp4MovieDuration(std::string_view c) {
  if (c.size() < 4) return 0;
  uint64_t scale = 0, duration = 0;
  // Version 1 has two 64-bit times before the scale, which puts it at 4 + 16 = 20. Other versions
  // are read with 32-bit times, so the scale is at 4 + 8 = 12.
  if (c[0] == 1) {
    if (c.size() < 32) return 0;
    scale = BigEndian(c, 20, 4);
    duration = BigEndian(c, 24, 8);
  } else {
    if (c.size() < 20) return 0;
    scale = BigEndian(c, 12, 4);
    duration = BigEndian(c, 16, 4);
  }
  return millisOf(static_cast<double>(duration), static_cast<double>(scale));
}

TrackFrame mp4TrackFrame(std::string_view c) {
  if (c.size() < 4) return {};
  // Offset just past the duration field. The matrix begins 16 bytes later and takes 36 bytes, so
  // the frame width is at o + 52 and the height ends at o + 60.
  const size_t o = c[0] == 1 ? 36 : 24;
  if (c.size() < o + 60) return {};
  // Whole truncates, so adding 0.5 rounds a positive size to the nearest pixel.
  int64_t w = Whole(Fixed(c, o + 52) + 0.5);
  int64_t h = Whole(Fixed(c, o + 56) + 0.5);
  if (w <= 0 || h <= 0) return {};
  const double a = Fixed(c, o + 16), b = Fixed(c, o + 20), cc = Fixed(c, o + 28),
               d = Fixed(c, o + 32);
  // A quarter turn has its weight in b and c instead of a and d: 1920 × 1080 with (0, 1, -1, 0) is
  // shown as 1080 × 1920. A half turn (-1, 0, 0, -1) keeps the sizes.
  if (std::fabs(a) < 0.01 && std::fabs(d) < 0.01 && std::fabs(b) > 0.01 && std::fabs(cc) > 0.01) {
    std::swap(w, h);
  }
  return {w, h, true};
}

VideoShape mp4Shape(ReaderAt& src, int64_t size) {
  const MoovBox moov = moovBytes(src, size, kShapeMoovLimit);
  if (!moov.found) return {};
  const std::string_view b = moov.bytes;
  // The box may claim more than was loaded, so offsets are bounded by the bytes at hand.
  const int64_t mend = std::min<int64_t>(moov.box.size, static_cast<int64_t>(b.size()));
  VideoShape out;
  if (ChildBox mvhd = findChild(b, moov.box.header, mend, "mvhd"); mvhd.found) {
    out.durationMs = mp4MovieDuration(b.substr(mvhd.start, mvhd.end - mvhd.start));
  }
  for (int64_t pos = moov.box.header; pos <= mend - 8;) {
    const Box box = boxAt(b, pos);
    if (!box.ok) break;
    const int64_t end = boxEnd(pos, box);
    if (end < 0) break;
    if (box.type == "trak") {
      const ChildBox tkhd = findChild(b, pos + box.header, std::min(end, mend), "tkhd");
      if (tkhd.found) {
        const TrackFrame f = mp4TrackFrame(b.substr(tkhd.start, tkhd.end - tkhd.start));
        // Audio tracks have a 0 × 0 frame and are passed over; the first track with a usable frame
        // ends the search.
        if (f.ok) {
          out.width = f.width;
          out.height = f.height;
          break;
        }
      }
    }
    pos = end;
  }
  out.found = out.width != 0 || out.height != 0 || out.durationMs != 0;
  return out;
}

VideoShape matroskaShape(ReaderAt& src, int64_t size) {
  auto head = readAt(src, 0, 4, size);
  if (!head.ok() || *head != kEBMLMagic) return {};
  double scale = 1000000, duration = 0;
  uint64_t pw = 0, ph = 0, dw = 0, dh = 0;
  bool seen = false;
  Error err = walkEBMLAt(src, size, 0, 0, [&](uint32_t id, std::string_view c, int) {
    if (id == kVideoID) {
      walkEBML(c, 0, [&](uint32_t vid, std::string_view v, int) {
        uint64_t* field = vid == kPixelWidthID      ? &pw
                          : vid == kPixelHeightID   ? &ph
                          : vid == kDisplayWidthID  ? &dw
                          : vid == kDisplayHeightID ? &dh
                                                    : nullptr;
        // The first nonzero value of each field stays, so a later video track does not replace the
        // size of an earlier one.
        if (field && *field == 0) *field = ebmlUint(v).value_or(0);
      });
      seen = true;
    } else if (id == kDurationID) {
      // NaN fails this comparison. Infinity passes it and becomes 0 in Whole.
      if (auto d = ebmlFloat(c); d && *d > 0) {
        duration = *d;
        seen = true;
      }
    } else if (id == kTimecodeScaleID) {
      if (auto s = ebmlUint(c); s && *s != 0) {
        scale = static_cast<double>(*s);
        seen = true;
      }
    }
  });
  if (err || !seen) return {};
  VideoShape out;
  out.width = static_cast<int64_t>(pw);
  out.height = static_cast<int64_t>(ph);
  // The display size counts only as a pair; a width alone would be mixed with a height in pixels.
  if (dw > 0 && dh > 0) {
    out.width = static_cast<int64_t>(dw);
    out.height = static_cast<int64_t>(dh);
  }
  // Computed after the walk because the scale may follow the duration. 100000 ticks of 1000 ns are
  // 100 ms.
  out.durationMs = duration > 0 ? Whole(duration * scale / 1000000) : 0;
  out.found = out.width != 0 || out.height != 0 || out.durationMs != 0;
  return out;
}

}  // namespace internal

MediaTracks MediaTracksOf(ReaderAt* src, int64_t size, std::string_view name,
                          std::string_view mime) {
  if (src == nullptr || size <= 0) return {};
  if (!internal::IsMatroska(MediaMIMEOf(mime, name))) return {};
  auto head = readAt(*src, 0, 4, size);
  if (!head.ok() || *head != internal::kEBMLMagic) return {};
  MediaTracks out;
  Error err = walkEBMLAt(*src, size, 0, 0, [&out](uint32_t id, std::string_view c, int) {
    if (id == kTrackEntryID && out.tracks.size() < kMediaTrackLimit) {
      out.tracks.push_back(internal::trackOf(c));
    }
  });
  if (err || out.tracks.empty()) return {};
  out.found = true;
  return out;
}

VideoShape VideoShapeOf(ReaderAt* src, int64_t size, std::string_view name,
                        std::string_view mime) {
  if (src == nullptr || size <= 0) return {};
  const std::string m = MediaMIMEOf(mime, name);
  if (internal::OneOf(m, {"video/mp4", "video/quicktime", "video/x-m4v"})) {
    return internal::mp4Shape(*src, size);
  }
  if (internal::IsMatroska(m)) return internal::matroskaShape(*src, size);
  return {};
}

}  // namespace vox::file
