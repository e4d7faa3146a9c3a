/*
 * Loads mono 8 kHz WAV files as 16-bit samples and writes such files. ReadWav takes the file into
 * memory, walks its chunks and returns at the first data chunk, which needs a fmt chunk before it.
 * WavWriter runs from Open through any number of Appends to Close; Open puts down the header of an
 * empty file, and Close goes back to fill in the real sizes. Numbers are built byte by byte in
 * little-endian order, so the host's byte order does not matter.
 */
#include "testing/vox-media/wav.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "codec/codec.h"

namespace vox::standin_media {

namespace {

// Larger files are refused rather than read whole: an hour of 16-bit sound.
constexpr size_t kMaxWavBytes = 64u << 20;

uint32_t le32(const char* p) {
  // Goes through unsigned char because a plain char of 0x80 or more could sign-extend and spoil
  // the higher bytes. Bytes 40 1F 00 00 give 0x1F40, or 8000.
  auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
uint16_t le16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1])
                                                                      << 8);
}
void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
}

}  // namespace

Result<std::vector<int16_t>> ReadWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("%s: cannot open", path);
  in.seekg(0, std::ios::end);
  // A failed tellg gives -1, which turns into a huge size_t and is refused by the limit below.
  const auto size = static_cast<size_t>(in.tellg());
  if (size > kMaxWavBytes) return Errorf("%s: larger than %d bytes", path, kMaxWavBytes);
  in.seekg(0);
  std::string data(size, '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  if (size < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) {
    return Errorf("%s: not a WAV file", path);
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  bool haveFmt = false;
  size_t pos = 12;
  while (pos + 8 <= size) {
    const std::string id = data.substr(pos, 4);
    const size_t len = le32(data.data() + pos + 4);
    const size_t body = pos + 8;
    // Compared by subtraction so that a large len cannot overflow; the loop condition ensures body
    // <= size.
    if (len > size - body) return Errorf("%s: chunk %q runs past the end", path, id);
    if (id == "fmt ") {
      if (len < 16) return Errorf("%s: short fmt chunk", path);
      format = le16(data.data() + body);
      channels = le16(data.data() + body + 2);
      rate = le32(data.data() + body + 4);
      bits = le16(data.data() + body + 14);
      haveFmt = true;
    } else if (id == "data") {
      if (!haveFmt) return Errorf("%s: data before fmt", path);
      if (channels != 1 || rate != 8000) {
        return Errorf("%s: want mono 8000 Hz, got %d channels at %d Hz", path, channels, rate);
      }
      std::vector<int16_t> out;
      if (format == 1 && bits == 16) {
        // An odd last byte is ignored: a len of 5 gives two samples.
        for (size_t i = 0; i + 1 < len; i += 2) {
          out.push_back(static_cast<int16_t>(le16(data.data() + body + i)));
        }
      } else if (format == 7 && bits == 8) {
        for (size_t i = 0; i < len; ++i) {
          out.push_back(codec::DecodeMuLaw(static_cast<uint8_t>(data[body + i])));
        }
      } else {
        return Errorf("%s: want 16-bit PCM or mu-law, got format %d with %d bits", path, format,
                      bits);
      }
      return out;
    }
    // RIFF pads chunks to an even length without counting the pad byte, so a 5-byte chunk moves
    // pos by 8 + 5 + 1 = 14.
    pos = body + len + (len & 1);
  }
  return Errorf("%s: no data chunk", path);
}

Error WavWriter::Open(const std::string& path) {
  Close();
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) return Errorf("%s: cannot create", path);
  char header[44] = {};
  std::memcpy(header, "RIFF", 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, 1);         // PCM
  put16(header + 22, 1);         // mono
  put32(header + 24, 8000);      // samples per second
  put32(header + 28, 8000 * 2);  // bytes per second
  put16(header + 32, 2);         // bytes per sample frame
  put16(header + 34, 16);        // bits
  std::memcpy(header + 36, "data", 4);
  // The RIFF size leaves out the first 8 bytes, so a bare 44-byte header counts 36. The data size
  // at offset 40 is still zero.
  put32(header + 4, 36);
  std::fwrite(header, 1, sizeof header, f_);
  bytes_ = 0;
  return {};
}

void WavWriter::Append(const std::vector<int16_t>& samples) {
  if (!f_) return;
  std::string buf(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    put16(buf.data() + 2 * i, static_cast<uint16_t>(samples[i]));
  }
  std::fwrite(buf.data(), 1, buf.size(), f_);
  bytes_ += static_cast<uint32_t>(buf.size());
}

// For 160 samples bytes_ is 320, so offset 4 gets 356 and offset 40 gets 320. Clearing f_ makes a
// second call, such as the destructor's, do nothing.
void WavWriter::Close() {
  if (!f_) return;
  char v[4];
  put32(v, 36 + bytes_);
  std::fseek(f_, 4, SEEK_SET);
  std::fwrite(v, 1, 4, f_);
  put32(v, bytes_);
  std::fseek(f_, 40, SEEK_SET);
  std::fwrite(v, 1, 4, f_);
  std::fclose(f_);
  f_ = nullptr;
}

}  // namespace vox::standin_media
