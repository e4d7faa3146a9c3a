/*
 * Checks the frame layout, the JSON form of control messages and the reader's errors using
 * in-memory byte ends. StringSink keeps what a Writer produces, and BytesSource feeds chosen bytes
 * to a Reader in small pieces. Expected frames are spelled out as literal bytes, so a matching
 * mistake in writer and reader would still show. Other tests join the two halves and compare what
 * comes back.
 */
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ok.h"

namespace vox::wire {
namespace VOX_FILE_LOCAL {

// Hands out its bytes a few at a time, so frames split across reads.
class BytesSource : public Source {
 public:
  // The default step of 3 is smaller than the 4-byte length, so even a header takes two reads, 3
  // bytes and then 1.
  explicit BytesSource(std::string bytes, size_t step = 3)
      : bytes_(std::move(bytes)), step_(step) {}
  Result<size_t> ReadSome(char* buf, size_t n) override {
    // The failure appears only after all bytes are handed out, taking the place of the 0 that
    // would mark the end.
    if (fail_ && pos_ == bytes_.size()) return fail_;
    // At the end the remaining count makes this 0, which is the Source signal for end of stream.
    const size_t k = std::min({n, step_, bytes_.size() - pos_});
    bytes_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  Error fail_;

 private:
  std::string bytes_;
  size_t step_;
  size_t pos_ = 0;
};

// Keeps each call as its own element, so a test can count writes as well as compare bytes.
class StringSink : public Sink {
 public:
  Error Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> writes;
};

// Builds the 4-byte length and the kind byte. Since n counts the kind, a complete frame needs n -
// 1 more bytes after this.
std::string Header(uint32_t n, uint8_t kind) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n), static_cast<char>(kind)};
}

// Frames worked out by hand from the link's layout, not from the writer.
TEST(Writer, GoldenBytes) {
  StringSink sink;
  Writer w(&sink);
  Control open{.op = "capture.open", .stream = 1, .device = "device", .codec = "pcmu", .gain = 1.0};
  VOX_ASSERT_OK(w.WriteControl(open));
  VOX_ASSERT_OK(w.WriteControl(Control{.op = "playback.close", .stream = 2}));
  VOX_ASSERT_OK(w.WriteControl(Control{.op = "bye"}));
  VOX_ASSERT_OK(w.WriteAudio(1, std::string(160, '\x7f')));
  ASSERT_EQ(sink.writes.size(), 4u);  // one write per frame

  const std::string openJSON =
      R"({"op":"capture.open","stream":1,"device":"device","codec":"pcmu","gain":1})";
  // Pins the length used in the header below: 74 bytes of JSON and the kind byte make 75, or 0x4b.
  ASSERT_EQ(openJSON.size(), 74u);
  // The explicit length 5 is needed because the literal starts with zero bytes, which would
  // otherwise end the string at once.
  EXPECT_EQ(sink.writes[0], std::string("\x00\x00\x00\x4b\x01", 5) + openJSON);
  const std::string closeJSON = R"({"op":"playback.close","stream":2})";
  ASSERT_EQ(closeJSON.size(), 34u);
  // 34 bytes of JSON plus the kind byte make 35, or 0x23.
  EXPECT_EQ(sink.writes[1], std::string("\x00\x00\x00\x23\x01", 5) + closeJSON);
  EXPECT_EQ(sink.writes[2], std::string("\x00\x00\x00\x0d\x01", 5) + R"({"op":"bye"})");
  // The body is 1 kind byte, 4 of stream id and 160 of payload: 165, or 0xa5.
  EXPECT_EQ(sink.writes[3].substr(0, 9), std::string("\x00\x00\x00\xa5\x02\x00\x00\x00\x01", 9));
  EXPECT_EQ(sink.writes[3].size(), 9u + 160u);
}

// Each message is compared with its exact text and then parsed back, so a field that is written
// but not read, or the reverse, fails here.
TEST(Control, WrittenKeysAndOmissions) {
  struct Case {
    const char* name;
    Control c;
    const char* json;
  };
  const Case cases[] = {
      {"zero fields left out", Control{.op = "capture.close"}, R"({"op":"capture.close"})"},
      {"every key in order",
       Control{.op = "x",
               .v = 1,
               .codecs = {"pcmu"},
               .backends = {"null", "tone"},
               .stream = 7,
               .device = "d",
               .codec = "pcmu",
               .gain = 0.5,
               .forOp = "capture.open",
               .code = "busy",
               .reason = "r",
               .in = {{"i", "In"}},
               .out = {{"o", "Out"}},
               .stats = Stats{1, 2, 3, 4, 0.25}},
       R"({"op":"x","v":1,"codecs":["pcmu"],"backends":["null","tone"],"stream":7,)"
       R"("device":"d","codec":"pcmu","gain":0.5,"for":"capture.open","code":"busy",)"
       R"("reason":"r","in":[{"id":"i","name":"In"}],"out":[{"id":"o","name":"Out"}],)"
       R"("stats":{"captured":1,"played":2,"droppedCapture":3,"droppedPlayback":4,"levelCapture":0.25}})"},
      {"html escaped", Control{.op = "err", .reason = "<a&b>"},
       R"({"op":"err","reason":"\u003ca\u0026b\u003e"})"},
      {"largest stream", Control{.op = "ok", .stream = 4294967295u},
       R"({"op":"ok","stream":4294967295})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    VOX_ASSERT_OK(AppendControl(c.c, &out));
    EXPECT_EQ(out, c.json);
    Result<Control> back = ParseControl(out);
    VOX_ASSERT_OK(back);
    EXPECT_EQ(*back, c.c);
  }
}

// The error must name the op, and nothing may reach the sink, since a partial frame would put the
// peer out of step. Only the prefix is compared; the rest is the encoder's wording.
TEST(Control, UnwritableGainFailsWithTheOp) {
  StringSink sink;
  Writer w(&sink);
  Error err = w.WriteControl(Control{.op = "capture.open", .gain = std::nan("")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("распоряжение \"capture.open\" не собралось: ", 0), 0u) << err.text();
  EXPECT_TRUE(sink.writes.empty());
}

TEST(Control, LenientReading) {
  struct Case {
    const char* json;
    Control want;
  };
  // Covers keys in other letter case, an unknown nested key, a repeated "v" where the last value 2
  // wins, a null list read as empty, and stats with missing counters left at 0.
  const Case cases[] = {
      {R"({"OP":"ok","For":"capture.open","STREAM":3,"extra":{"a":[1]}})",
       Control{.op = "ok", .stream = 3, .forOp = "capture.open"}},
      {R"({"op":"hello","v":1,"v":2,"codecs":null})", Control{.op = "hello", .v = 2}},
      {R"({"op":"stats","stats":{"Captured":5,"levelcapture":0.5}})",
       Control{.op = "stats", .stats = Stats{.captured = 5, .levelCapture = 0.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Control> got = ParseControl(c.json);
    VOX_ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  // Stream 4294967296 is one more than 32 bits hold. The others are a non-object, a number where
  // text is expected, a negative stream, a number in a text list and cut-off JSON.
  for (const char* bad : {"[1]", R"({"op":1})", R"({"op":"ok","stream":4294967296})",
                          R"({"op":"ok","stream":-1})", R"({"op":"hello","codecs":[1]})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseControl(bad).ok());
  }
}

TEST(Reader, ReadsFramesInTurn) {
  StringSink sink;
  Writer w(&sink);
  VOX_ASSERT_OK(w.WriteControl(Control{.op = "hello", .v = 1, .codecs = {"pcmu"}}));
  VOX_ASSERT_OK(w.WriteAudio(9, "abc"));
  VOX_ASSERT_OK(w.WriteAudio(10, ""));
  std::string all;
  // Joined into one run of bytes, so the reader has to find the frame borders from the lengths
  // alone.
  for (const auto& s : sink.writes) all += s;
  BytesSource src(all);
  Reader r(&src);
  Result<Frame> f = r.Read();
  VOX_ASSERT_OK(f);
  EXPECT_EQ(f->kind, kKindControl);
  EXPECT_EQ(f->control, (Control{.op = "hello", .v = 1, .codecs = {"pcmu"}}));
  f = r.Read();
  VOX_ASSERT_OK(f);
  EXPECT_EQ(f->kind, kKindAudio);
  EXPECT_EQ(f->stream, 9u);
  // Checked before the next Read, which reuses the buffer that the payload points into.
  EXPECT_EQ(f->payload, "abc");
  f = r.Read();
  VOX_ASSERT_OK(f);
  EXPECT_EQ(f->stream, 10u);
  // An audio frame with no payload is valid: its body is just the kind and the stream id.
  EXPECT_EQ(f->payload, "");
  f = r.Read();
  EXPECT_TRUE(f.error().SameAs(kErrEndOfStream));
}

// Each row starts a fresh reader on raw bytes and checks its first result. The rows come in pairs
// around a limit: a body of 1048576 passes and 1048577 fails, an audio body of 5 passes and 4
// fails because only three bytes of the stream id fit.
TEST(Reader, ErrorTable) {
  const std::string limit = "кадр в 1048577 байт больше предела 1048576: поток испорчен";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // "" reads one audio frame
  };
  const Case cases[] = {
      {"clean end", "", "EOF"},
      {"1 header byte", std::string(1, '\0'), "кадр короче объявленной длины"},
      {"3 header bytes", std::string(3, '\0'), "кадр короче объявленной длины"},
      {"length 0", std::string(4, '\0'), "кадр короче объявленной длины"},
      {"length at the limit", Header(1048576, 2) + std::string(1048575, 'x'), ""},
      {"length past the limit", Header(1048577, 2), limit},
      {"largest length", std::string(4, '\xff'),
       "кадр в 4294967295 байт больше предела 1048576: поток испорчен"},
      {"body cut short", Header(10, 2) + "abc", "кадр короче объявленной длины"},
      {"audio body of 5", Header(5, 2) + std::string(4, '\0'), ""},
      {"audio body of 4", Header(4, 2) + std::string(3, '\0'), "кадр короче объявленной длины"},
      {"audio body of 1", Header(1, 2), "кадр короче объявленной длины"},
      {"kind 3", Header(1, 3), "неизвестный вид кадра 3"},
      {"kind 255", Header(2, 255) + "x", "неизвестный вид кадра 255"},
      // The parser's own words follow the prefix.
      {"bad control", Header(3, 1) + "{]", "распоряжение не разобралось: json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The step of 65536 lets the body at the limit arrive in 16 reads instead of hundreds of
    // thousands.
    BytesSource src(c.bytes, 1 << 16);
    Reader r(&src);
    Result<Frame> f = r.Read();
    if (c.want.empty()) {
      VOX_ASSERT_OK(f);
      EXPECT_EQ(f->kind, kKindAudio);
      // Both sides are the body length: the payload plus kind and stream id, and all bytes minus
      // the 4-byte length.
      EXPECT_EQ(f->payload.size() + 5, c.bytes.size() - 4);
    } else {
      ASSERT_FALSE(f.ok());
      // An expected text ending in ": " is only a prefix, because the parser's message follows it.
      if (c.want.ends_with(": ")) {
        EXPECT_EQ(f.error().text().rfind(c.want, 0), 0u) << f.error().text();
      } else {
        EXPECT_EQ(f.error().text(), c.want);
      }
    }
  }
  // Cut-off frames are the short-frame sentinel; a clean end is the end of
  // the stream, both by identity.
  BytesSource cut(Header(10, 2) + "x");
  // The header declares 10 bytes but only 2 follow, so the stream ends inside the body.
  EXPECT_TRUE(Is(Reader(&cut).Read().error(), kErrShortFrame));
  BytesSource none("");
  EXPECT_TRUE(Reader(&none).Read().error().SameAs(kErrEndOfStream));
}

// The source fails in the middle of a body, where a plain end would give kErrShortFrame. The
// reader must hand back the very same error, without a prefix, so the cause of a lost link stays
// visible.
TEST(Reader, SourceFailureComesBackUnchanged) {
  BytesSource src(Header(10, 2) + "ab");
  src.fail_ = Error::New("read: Connection reset by peer");
  Error err = Reader(&src).Read().error();
  EXPECT_TRUE(err.SameAs(src.fail_));
}

}  // namespace
}  // namespace vox::wire
