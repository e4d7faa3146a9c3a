#include "filesync/charset_probe.h"

#include <gtest/gtest.h>

#include <string>

#include "base/reader_forms.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

struct Probe {
  std::string info;
  size_t capacity = 0;  // of the buffered source handed back; 0 when not buffered
  std::string rest;     // everything read from the source afterwards
};

Probe ProbeOf(std::string_view mime, std::string_view charset, const std::string& data,
          int64_t size, std::string info = "") {
  auto res = probeCharset(mime, charset, std::make_unique<BytesReader>(data), size, info);
  Probe p;
  p.info = res.info;
  if (auto* b = dynamic_cast<BufferedReader*>(res.source.get())) p.capacity = b->capacity();
  char buf[4096];
  for (;;) {
    auto n = res.source->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    p.rest.append(buf, *n);
  }
  return p;
}

TEST(ProbeCharset, WindowsAndBlocks) {
  // Ten bytes look through a 16-byte buffer; nothing is lost.
  const std::string ten = "0123456789";
  Probe p = ProbeOf("text/plain", "", ten, 10);
  EXPECT_EQ(p.capacity, 16u);
  EXPECT_EQ(p.rest, ten);
  EXPECT_EQ(p.info, R"([{"t":"probe","v":{"charset":"utf-8","sure":1}}])");

  // A million bytes probe 65536: a Cyrillic run just past the window is
  // not seen, so the window is valid UTF-8.
  std::string big(1000000, 'a');
  big[65536] = '\xC0', big[65537] = '\xC1', big[65538] = '\xC2';
  p = ProbeOf("application/json", "", big, static_cast<int64_t>(big.size()));
  EXPECT_EQ(p.capacity, 65537u);
  EXPECT_EQ(p.rest, big);
  EXPECT_EQ(p.info, R"([{"t":"probe","v":{"charset":"utf-8","sure":1}}])");
  // Inside the window it is.
  big[100] = '\xC0', big[101] = '\xC1', big[102] = '\xC2';
  p = ProbeOf("text/csv", "", big, 0);  // an unknown size probes the full window
  EXPECT_EQ(p.info, R"([{"t":"probe","v":{"charset":"windows-1251","sure":0}}])");
  EXPECT_EQ(p.rest, big);

  // An earlier probe block is replaced, others kept.
  p = ProbeOf("text/plain", "", "\xFF\xFE" "a", 3,
          R"([{"t":"probe","v":{"charset":"x"}},{"t":"user","v":{"d":1}}])");
  EXPECT_EQ(p.info,
            R"([{"t":"user","v":{"d":1}},{"t":"probe","v":{"charset":"utf-16le","sure":1}}])");
}

TEST(ProbeCharset, NotProbed) {
  struct Case {
    const char* name;
    const char* mime;
    const char* charset;
    std::string data;
  };
  const Case cases[] = {
      {"declared charset", "text/plain", "utf-8", "abc"},
      {"not text", "image/png", "", "abc"},
      {"empty source", "text/plain", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p = ProbeOf(c.mime, c.charset, c.data, 3, "[]");
    EXPECT_EQ(p.info, "[]");
    EXPECT_EQ(p.rest, c.data);
  }
}

TEST(ProbeCharset, KeepsABufferedSourceWithRoom) {
  auto src = std::make_unique<BufferedReader>(std::make_unique<BytesReader>("hello"), 100);
  Reader* before = src.get();
  auto res = probeCharset("text/plain", "", std::move(src), 5, "");
  EXPECT_EQ(res.source.get(), before);
  // One byte short of n + 1 is wrapped again.
  auto small = std::make_unique<BufferedReader>(std::make_unique<BytesReader>("hello"), 5);
  before = small.get();
  res = probeCharset("text/plain", "", std::move(small), 5, "");
  EXPECT_NE(res.source.get(), before);
}

}  // namespace
}  // namespace vox::filesync
