#include "codec/codec.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"

namespace vox::codec {
namespace VOX_FILE_LOCAL {

TEST(ByName, Table) {
  for (const char* name : {"", "pcmu"}) {
    SCOPED_TRACE(name);
    Result<const Codec*> c = ByName(name);
    VOX_ASSERT_OK(c);
    EXPECT_EQ((*c)->Name(), "pcmu");
    EXPECT_EQ((*c)->SampleRate(), 8000);
    EXPECT_EQ((*c)->FrameSamples(), 160);
  }
  for (const char* name : {"opus", "PCMU", "pcmu "}) {
    SCOPED_TRACE(name);
    Result<const Codec*> c = ByName(name);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), Sprintf("кодек %q этот процесс не умеет", name));
  }
}

// Reference values of G.711 mu-law.
TEST(PCMU, MuLawValues) {
  const std::pair<int16_t, uint8_t> enc[] = {{0, 0xFF},    {32767, 0x80}, {-32768, 0x00},
                                             {1000, 0xCE}, {-1000, 0x4E}, {-1, 0x7F}};
  for (auto [s, b] : enc) {
    SCOPED_TRACE(s);
    EXPECT_EQ(EncodeMuLaw(s), b);
  }
  const std::pair<uint8_t, int16_t> dec[] = {{0x80, 32124}, {0x00, -32124}, {0xFF, 0}, {0x7F, 0}};
  for (auto [b, s] : dec) {
    SCOPED_TRACE(b);
    EXPECT_EQ(DecodeMuLaw(b), s);
  }
}

// Every byte decodes to a sample that encodes back to a byte of the same
// value (0x7F and 0xFF are both zero), and the codec's spans agree.
TEST(PCMU, RoundTripAndSpans) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::vector<int16_t> samples = PCMU.Decode(all);
  ASSERT_EQ(samples.size(), 256u);
  std::string back = PCMU.Encode(samples);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(DecodeMuLaw(static_cast<uint8_t>(back[b])), samples[b]);
  }
}

}  // namespace
}  // namespace vox::codec
