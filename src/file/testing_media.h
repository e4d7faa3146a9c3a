// Test-only: a small byte builder for media containers, shared by the
// tests of the media readers and the seeds of their fuzz targets.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vox::file::testing {

inline std::string BE(uint64_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}
inline std::string LE(uint64_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}
inline std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// ISO boxes: a 32-bit size, or 1 and a 64-bit size.
inline std::string IsoBox(std::string_view type, std::string_view content) {
  return BE(8 + content.size(), 4) + std::string(type) + std::string(content);
}
inline std::string IsoBox64(std::string_view type, std::string_view content, uint64_t size = 0) {
  return BE(1, 4) + std::string(type) + BE(size ? size : 16 + content.size(), 8) + std::string(content);
}
// An "ilst" item holding one "data" child.
inline std::string Item(std::string_view name, uint32_t type, std::string_view payload) {
  return IsoBox(name, IsoBox("data", BE(type, 4) + BE(0, 4) + std::string(payload)));
}
// A movie box with udta/meta (full box)/ilst of the items.
inline std::string MoovWithItems(std::string_view items, std::string_view udtaExtra = {}) {
  return IsoBox("moov", IsoBox("udta", std::string(udtaExtra) +
                                     IsoBox("meta", BE(0, 4) + IsoBox("hdlr", BE(0, 25)) + IsoBox("ilst", items))));
}

// EBML: the id's own bytes, then an 8-byte size (or the unknown size).
inline std::string EBMLId(uint32_t id) {
  int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  return BE(id, n);
}
inline std::string EBML(uint32_t id, std::string_view content) {
  return EBMLId(id) + "\x01" + BE(content.size(), 7) + std::string(content);
}
inline std::string EBMLUnknown(uint32_t id, std::string_view content) {
  return EBMLId(id) + "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF" + std::string(content);
}
inline std::string EBMLUint(uint32_t id, uint64_t v) { return EBML(id, BE(v, 4)); }
inline std::string EBMLHead() { return EBML(0x1A45DFA3, EBML(0x4282, "matroska")); }

// RIFF (little-endian) and IFF (big-endian) chunks with their pad byte.
inline std::string Chunk(std::string_view id, std::string_view content, bool bigEndian) {
  std::string out = std::string(id) + (bigEndian ? BE(content.size(), 4) : LE(content.size(), 4));
  out.append(content);
  if (content.size() % 2) out.push_back('\0');
  return out;
}
inline std::string Wave(std::string_view chunks) {
  return "RIFF" + LE(4 + chunks.size(), 4) + "WAVE" + std::string(chunks);
}
inline std::string Aiff(std::string_view chunks, std::string_view form = "AIFF") {
  return "FORM" + BE(4 + chunks.size(), 4) + std::string(form) + std::string(chunks);
}

// ID3: a v2 tag of the frames (sizes synchsafe from version 4), a v1 tail.
inline std::string Synchsafe(uint32_t v) {
  return BE(((v >> 21) & 0x7F) << 24 | ((v >> 14) & 0x7F) << 16 | ((v >> 7) & 0x7F) << 8 | (v & 0x7F), 4);
}
inline std::string ID3Frame(int major, std::string_view id, std::string_view content) {
  return std::string(id) + (major >= 4 ? Synchsafe(static_cast<uint32_t>(content.size())) : BE(content.size(), 4)) +
         std::string(2, '\0') + std::string(content);
}
inline std::string ID3v2(int major, std::string_view frames, uint8_t flags = 0) {
  return std::string("ID3") + static_cast<char>(major) + '\0' + static_cast<char>(flags) +
         Synchsafe(static_cast<uint32_t>(frames.size())) + std::string(frames);
}
inline std::string ID3v1(std::string_view title, std::string_view artist, uint8_t track, uint8_t genre) {
  auto field = [](std::string_view s, size_t n) {
    std::string f(s.substr(0, n));
    f.resize(n, '\0');
    return f;
  };
  return "TAG" + field(title, 30) + field(artist, 30) + field("", 30) + field("1999", 4) + field("", 28) +
         '\0' + static_cast<char>(track) + static_cast<char>(genre);
}

// Vorbis comments, Ogg pages (CRC left 0) and FLAC metadata blocks.
inline std::string VorbisComment(std::initializer_list<std::string_view> fields) {
  std::string out = LE(3, 4) + "vox" + LE(fields.size(), 4);
  for (auto f : fields) out += LE(f.size(), 4) + std::string(f);
  return out;
}
inline std::string OggPage(std::string_view payload) {
  std::string table;
  size_t left = payload.size();
  do {
    const size_t lace = left >= 255 ? 255 : left;
    table.push_back(static_cast<char>(lace));
    left -= lace;
    if (lace < 255) break;
  } while (true);
  return "OggS" + std::string(22, '\0') + static_cast<char>(table.size()) + table + std::string(payload);
}
inline std::string FlacBlock(int type, std::string_view body, bool last) {
  return std::string(1, static_cast<char>(type | (last ? 0x80 : 0))) + BE(body.size(), 3) + std::string(body);
}
inline std::string FlacPictureBody(std::string_view mime, std::string_view data) {
  return BE(3, 4) + BE(mime.size(), 4) + std::string(mime) + BE(0, 4) + BE(16, 4) + BE(16, 4) + BE(24, 4) +
         BE(0, 4) + BE(data.size(), 4) + std::string(data);
}

// The heads of a JPEG and a PNG, as the sniffers see them.
inline const std::string kJPEGBytes = "\xFF\xD8\xFF\xE0jpeg-bytes";
inline const std::string kPNGBytes = "\x89PNG\r\n\x1A\npng-bytes";

}  // namespace vox::file::testing
