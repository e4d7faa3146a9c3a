// Frames read from any bytes: every frame read is written again and reads
// back the same; a control message written reads back equal.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_support.h"
#include "wire/wire.h"

using namespace vox;

namespace {

// Reads from a view it does not own, so the bytes behind it must outlive the source. Once the view
// is used up, ReadSome returns 0 with no error.
class Bytes : public wire::Source {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  Result<size_t> ReadSome(char* buf, size_t n) override {
    // Odd-sized reads, so frames split across them.
    const size_t k = std::min({n, b_.size(), size_t{7}});
    b_.copy(buf, k);
    b_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view b_;
};

class Collect : public wire::Sink {
 public:
  Error Write(std::string_view bytes) override {
    out += bytes;
    return {};
  }
  std::string out;
};

void WriteSeeds() {
  Collect c;
  wire::Writer w(&c);
  w.WriteControl(wire::Control{.op = "hello", .v = 1, .codecs = {"pcmu"}, .backends = {"null"}})
      .Ignore();
  w
      .WriteControl(wire::Control{
          .op = "err", .stream = 2, .forOp = "capture.open", .code = "busy", .reason = "<x>"})
      .Ignore();
  w.WriteAudio(1, std::string(160, '\xff')).Ignore();
  // An empty payload is a frame of its own, so the seed covers that edge too.
  w.WriteAudio(7, "").Ignore();
  fuzz::WriteSeed("frames", c.out);
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes src(std::string_view(reinterpret_cast<const char*>(data), size));
  wire::Reader r(&src);
  // Ends when Read fails, be it at the end of the input or on bytes that form no frame.
  for (;;) {
    Result<wire::Frame> f = r.Read();
    if (!f.ok()) return 0;
    // A new sink for each frame, so c.out holds the bytes of this frame alone and r2 has nothing
    // else to read.
    Collect c;
    wire::Writer w(&c);
    // Whatever is not a control frame is written as audio; the kind comparison below would show a
    // frame that came back as the other kind.
    Error err = f->kind == wire::kKindControl ? w.WriteControl(f->control)
                                              : w.WriteAudio(f->stream, f->payload);
    if (err) fuzz::Die("a frame read does not write", err.text());
    // Views c.out without a copy, so nothing may be written to c from here on.
    Bytes again(c.out);
    wire::Reader r2(&again);
    Result<wire::Frame> back = r2.Read();
    if (!back.ok()) fuzz::Die("a frame written does not read", back.error().text());
    if (back->kind != f->kind || back->stream != f->stream || back->payload != f->payload ||
        !(back->control == f->control)) {
      fuzz::Die("a frame changed on the way round", c.out);
    }
  }
}
