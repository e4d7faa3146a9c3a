/*
 * Packs control messages and audio into length-prefixed frames and unpacks them again. Writer
 * assembles a frame in one reused buffer and hands it to the sink in a single call. Reader takes
 * the length, checks it, fills its body buffer and then branches on the kind byte. Both directions
 * apply the same body limit.
 */
#include "wire/wire.h"

namespace vox::wire {

// Reader returns these objects themselves, so callers can tell them apart by identity as well as
// by text.
const Error kErrEndOfStream = Error::New("EOF");
const Error kErrShortFrame = Error::New("кадр короче объявленной длины");

namespace {

void putU32(uint32_t v, char* p) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t getU32(const char* p) {
  // Goes through unsigned char because a signed char of 0xff would widen to 0xffffffff and spoil
  // the other bytes.
  auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

Error tooLong(size_t n) {
  return Errorf("кадр в %d байт больше предела %d: поток испорчен", n, kMaxBody);
}

}  // namespace

Error Writer::WriteControl(const Control& c) {
  // Reserves four length bytes and the kind byte, filled in once the JSON length is known, and
  // drops the previous frame.
  buf_.assign(5, '\0');
  if (Error err = AppendControl(c, &buf_)) {
    return Errorf("распоряжение %q не собралось: %w", c.op, err);
  }
  // The length covers the kind byte but not itself: {"op":"bye"} is 12 bytes, the buffer 17 and
  // the body 13.
  const size_t body = buf_.size() - 4;
  if (body > kMaxBody) {
    return Errorf("распоряжение %q не собралось: %w", c.op, tooLong(body));
  }
  putU32(static_cast<uint32_t>(body), buf_.data());
  buf_[4] = static_cast<char>(kKindControl);
  return sink_->Write(buf_);
}

// The limit is reduced by 5 for kind and stream id instead of adding 5 to the size, so the
// comparison cannot overflow.
Error Writer::WriteAudio(uint32_t stream, std::string_view payload) {
  // Refused here rather than sent: the other side would take the stream as
  // corrupt and drop the link.
  if (payload.size() > kMaxBody - 5) return tooLong(payload.size() + 5);
  // Cuts off the previous frame's content; all nine header bytes are then overwritten.
  buf_.resize(9);
  putU32(static_cast<uint32_t>(payload.size() + 5), buf_.data());
  buf_[4] = static_cast<char>(kKindAudio);
  putU32(stream, buf_.data() + 5);
  buf_.append(payload);
  return sink_->Write(buf_);
}

// Loops because a source may return fewer bytes than asked. A source's own error is passed on
// unchanged.
Error Reader::readFull(char* buf, size_t n, bool clean_end) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = source_->ReadSome(buf + got, n - got);
    if (!r.ok()) return r.take_error();
    if (*r == 0) return got == 0 && clean_end ? kErrEndOfStream : kErrShortFrame;
    got += *r;
  }
  return {};
}

Result<Frame> Reader::Read() {
  // Only here, between frames, is an end of stream a clean one.
  VOX_RETURN_IF_ERROR(readFull(header_, 4, true));
  const uint32_t n = getU32(header_);
  if (n == 0) return kErrShortFrame;
  // Checked before the buffer grows, so a corrupt length cannot cause a huge allocation.
  if (n > kMaxBody) return tooLong(n);
  // The buffer grows to the largest body seen and is reused after that.
  if (body_.size() < n) body_.resize(n);
  // The buffer may be longer than n and hold old bytes past it, so everything below is bounded by
  // n, not by body_.size().
  VOX_RETURN_IF_ERROR(readFull(body_.data(), n, false));
  Frame f;
  f.kind = static_cast<uint8_t>(body_[0]);
  switch (f.kind) {
    case kKindControl: {
      Result<Control> c = ParseControl(std::string_view(body_.data() + 1, n - 1));
      if (!c.ok()) return Errorf("распоряжение не разобралось: %w", c.error());
      f.control = std::move(*c);
      return f;
    }
    case kKindAudio:
      // Kind and stream id take 5 bytes; the payload may be empty.
      if (n <= 4) return kErrShortFrame;
      f.stream = getU32(body_.data() + 1);
      f.payload = std::string_view(body_.data() + 5, n - 5);
      return f;
    default:
      return Errorf("неизвестный вид кадра %d", static_cast<int>(f.kind));
  }
}

}  // namespace vox::wire
