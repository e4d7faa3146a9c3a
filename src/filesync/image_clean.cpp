/*
 * Reads an image stream into memory, cuts metadata out of it and hands back a reader over what
 * remains. The stream entry point filters by MIME and declared size; the byte-level one ignores
 * the MIME and picks the JPEG or PNG walk by the leading bytes. Both walks copy kept pieces into a
 * second string, stop at a piece whose length does not fit, and append the remainder verbatim.
 * With no labels collected, that copy is discarded and the original buffer moved out.
 */
#include "filesync/image_clean.h"

#include <array>
#include <utility>

#include "base/reader_forms.h"

namespace vox::filesync {
namespace {

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1A\n";

std::string_view JPEGLabel(unsigned marker) {
  switch (marker) {
    case 0xE1: return "APP1 (EXIF/XMP)";
    case 0xED: return "APP13 (IPTC)";
    case 0xEE: return "APP14 (Ducky)";
    case 0xFE: return "COM (комментарий)";
    default: return {};
  }
}

constexpr std::array<std::string_view, 5> kPNGDropped = {"eXIf", "tEXt", "iTXt", "zTXt", "tIME"};

// Big-endian read of n bytes: 00 0A gives 0, then 0 << 8 | 10 = 10. The caller must have checked
// that at + n lies within d. The unsigned char cast keeps bytes from 0x80 up from sign-extending
// over the higher bits.
uint64_t BE(std::string_view d, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(d[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

bool ImageMIME(std::string_view mime) {
  if (mime.size() < 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    char c = mime[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "image/"[i]) return false;
  }
  return true;
}

StrippedImage stripJPEG(std::string data) {
  StrippedImage out;
  std::string kept = data.substr(0, 2);
  size_t p = 2;
  while (p + 3 < data.size()) {
    if (static_cast<unsigned char>(data[p]) != 0xFF) break;
    const unsigned m = static_cast<unsigned char>(data[p + 1]);
    // These markers are two bytes with no length field; reading one here would take the following
    // bytes for a length.
    if (m >= 0xD0 && m <= 0xD9) {
      kept.append(data, p, 2);
      p += 2;
      continue;
    }
    if (m == 0xDA) break;
    const size_t len = static_cast<size_t>(BE(data, p + 2, 2));
    // The length counts its own two bytes but not the marker: a 7-byte comment has len 9 and moves
    // p by 11. p never passes data.size(), so the subtraction cannot wrap.
    if (len < 2 || 2 + len > data.size() - p) break;
    if (auto label = JPEGLabel(m); !label.empty()) {
      out.labels.emplace_back(label);
    } else {
      kept.append(data, p, 2 + len);
    }
    p += 2 + len;
  }
  if (out.labels.empty()) {
    out.bytes = std::move(data);
    return out;
  }
  kept.append(data, p, std::string::npos);
  out.bytes = std::move(kept);
  return out;
}

StrippedImage stripPNG(std::string data) {
  StrippedImage out;
  std::string kept = data.substr(0, 8);
  size_t p = 8;
  // Needs at least 8 bytes of input, which the signature check ensures: with fewer, the unsigned
  // subtraction would wrap.
  while (data.size() - p >= 8) {
    // 12 + N in 64 bits: N may be up to 2^32 - 1.
    const uint64_t span = 12 + BE(data, p, 4);
    if (span > data.size() - p) break;
    const std::string_view type = std::string_view(data).substr(p + 4, 4);
    bool dropped = false;
    for (std::string_view t : kPNGDropped) dropped = dropped || t == type;
    if (dropped) {
      out.labels.emplace_back(type);
    } else {
      kept.append(data, p, static_cast<size_t>(span));
    }
    // Moved on before the IEND test, so the tail appended below starts after IEND instead of
    // repeating it.
    p += static_cast<size_t>(span);
    if (type == "IEND") break;
  }
  if (out.labels.empty()) {
    out.bytes = std::move(data);
    return out;
  }
  kept.append(data, p, std::string::npos);
  out.bytes = std::move(kept);
  return out;
}

StrippedImage StripImageMetadata(std::string data) {
  if (data.size() > 3 && data[0] == '\xFF' && data[1] == '\xD8') return stripJPEG(std::move(data));
  if (data.size() >= 8 && std::string_view(data).substr(0, 8) == kPNGSignature) {
    return stripPNG(std::move(data));
  }
  return {std::move(data), {}};
}

Result<CleanedSource> cleanImageSource(std::string_view mime, std::unique_ptr<Reader> source,
                                       int64_t size, int64_t limit) {
  if (!ImageMIME(mime) || size > limit) return CleanedSource{std::move(source), size, {}};
  std::string data;
  data.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() >= static_cast<size_t>(limit)) {
        // An image that grows while it is read would be announced cut at
        // the limit, as if complete: the send fails instead.
        char more = 0;
        auto n = source->Read(&more, 1);
        if (n.ok() && *n > 0) {
          return Errorf("обмен: снимок растёт и превысил предел %d байт — не отправлен", limit);
        }
        if (!n.ok() && !Is(n.error(), kErrEOF)) {
          return Errorf("обмен: снимок не прочитан: %w", n.take_error());
        }
        break;
      }
      // A stream longer than declared is read on, up to the limit.
      data.resize(std::min<size_t>(static_cast<size_t>(limit), std::max<size_t>(data.size() * 2, 4096)));
    }
    auto n = source->Read(data.data() + got, data.size() - got);
    if (!n.ok()) {
      if (Is(n.error(), kErrEOF)) break;
      return Errorf("обмен: снимок не прочитан: %w", n.take_error());
    }
    if (*n == 0) break;
    // The clamp keeps got within the buffer even if a reader reports more than was asked.
    got += std::min(*n, data.size() - got);
  }
  data.resize(got);
  StrippedImage s = StripImageMetadata(std::move(data));
  CleanedSource out;
  out.size = static_cast<int64_t>(s.bytes.size());
  out.labels = std::move(s.labels);
  out.source = std::make_unique<BytesReader>(std::move(s.bytes));
  return out;
}

Result<CleanedSource> CleanImageSource(std::string_view mime, std::unique_ptr<Reader> source,
                                       int64_t size) {
  return cleanImageSource(mime, std::move(source), size, kImageStripLimit);
}

}  // namespace vox::filesync
