/*
 * Converts between 16-bit samples and mu-law bytes one sample at a time, with the codec's buffer
 * methods looping over the two per-sample functions, and resolves a codec name to the one shared,
 * stateless instance.
 */
#include "codec/codec.h"

namespace vox::codec {

const PCMUCodec PCMU;

namespace {
constexpr int kBias = 0x84;
constexpr int kClip = 32635;
}  // namespace

// 1000 becomes 1132 with the bias; its highest bit is 10, so the exponent is 3 and the mantissa 1,
// and 0x31 inverted is 0xCE.
uint8_t EncodeMuLaw(int16_t sample) {
  int s = sample;
  const int sign = s < 0 ? 0x80 : 0;
  if (s < 0) s = -s;
  // With the bias added the clipped value is at most 32767, so bit 14 stays the highest the search
  // has to look at.
  if (s > kClip) s = kClip;
  s += kBias;
  // The segment is the position of the highest set bit above bit 7.
  int exponent = 7;
  for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (s >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | exponent << 4 | mantissa));
}

// 0xCE inverts to 0x31: (8 + 132) << 3 is 1120, less the bias 988, the nearest step to 1000.
int16_t DecodeMuLaw(uint8_t byte) {
  const int u = static_cast<uint8_t>(~byte);
  int t = ((u & 0x0F) << 3) + kBias;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>((u & 0x80) ? kBias - t : t - kBias);
}

std::vector<int16_t> PCMUCodec::Decode(std::string_view payload) const {
  std::vector<int16_t> out;
  out.reserve(payload.size());
  for (char c : payload) out.push_back(DecodeMuLaw(static_cast<uint8_t>(c)));
  return out;
}

std::string PCMUCodec::Encode(std::span<const int16_t> samples) const {
  std::string out;
  out.reserve(samples.size());
  for (int16_t s : samples) out.push_back(static_cast<char>(EncodeMuLaw(s)));
  return out;
}

Result<const Codec*> ByName(std::string_view name) {
  if (name.empty() || name == "pcmu") return static_cast<const Codec*>(&PCMU);
  return Errorf("кодек %q этот процесс не умеет", name);
}

}  // namespace vox::codec
