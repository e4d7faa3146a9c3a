/*
 * Checks how ReadFull and StringReader report the end of input. A table of scripted answers is
 * played to ReadFull through a fake reader, and each row states the byte count asked for and the
 * error expected, so that a clean end, a cut-off and a failure stay told apart. StringReader is
 * read directly, with a buffer smaller than its text.
 */
#include "base/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vox {
namespace VOX_FILE_LOCAL {

// Hands out its script one answer per Read: a byte string, or an error.
class scriptReader final : public Reader {
 public:
  struct Step {
    std::string bytes;
    Error err;
  };
  explicit scriptReader(std::vector<Step> steps) : steps_(std::move(steps)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (next_ == steps_.size()) return kErrEOF;
    const Step& s = steps_[next_++];
    // An error wins over any bytes in the same step, which are then not delivered.
    if (s.err) return s.err;
    // What exceeds n is lost, since the step is already used up: "abcdefgh" read with n 3 gives
    // "abc", and the next Read moves on to the next step.
    const size_t take = std::min(n, s.bytes.size());
    s.bytes.copy(buf, take);
    return take;
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

TEST(ReadFull, TellsEndFromCutOffAndPassesFailures) {
  const Error broken = Error::New("disk gone");
  struct Case {
    const char* name;
    std::vector<scriptReader::Step> steps;
    size_t want;
    Error err;  // empty: the read succeeds with the first want bytes "abcdef"
  };
  const Case cases[] = {
      {"pieces add up", {{"ab", {}}, {"c", {}}, {"def", {}}}, 6, {}},
      {"stops at n, leaves the rest", {{"abcdefgh", {}}}, 3, {}},
      {"nothing to read", {}, 4, kErrEOF},
      {"ends after some bytes", {{"ab", {}}}, 4, kErrUnexpectedEOF},
      {"zero bytes without an error counts as the end", {{"", {}}}, 2, kErrEOF},
      {"zero bytes after some", {{"ab", {}}, {"", {}}}, 4, kErrUnexpectedEOF},
      {"a failure is passed as it is", {{"ab", {}}, {"", broken}}, 4, broken},
      {"no bytes asked", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptReader r(c.steps);
    std::string buf(c.want, '\0');
    Error err = ReadFull(r, buf.data(), c.want);
    if (!c.err) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(buf, std::string("abcdef").substr(0, c.want));
    } else {
      EXPECT_TRUE(err.SameAs(c.err)) << err.text();
    }
  }
}

TEST(StringReader, ReadsInPiecesThenEnds) {
  StringReader r("hello");
  char buf[3];
  // On an error value_or gives 0, so a failed read shows up as a wrong count.
  EXPECT_EQ(r.Read(buf, 3).value_or(0), 3u);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(r.Read(buf, 3).value_or(0), 2u);
  EXPECT_EQ(std::string(buf, 2), "lo");
  auto end = r.Read(buf, 3);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(Is(end.error(), kErrEOF));
}

}  // namespace
}  // namespace vox
