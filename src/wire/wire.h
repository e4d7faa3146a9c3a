// The link between the node and the audio program: one byte stream of
// frames, each a 4-byte big-endian body length (the kind byte included), a
// kind byte and the body. Kind 1 carries one JSON control message, kind 2 a
// 4-byte big-endian stream id and an audio payload passed through as it is.
//
// Writer and Reader work over the two small byte interfaces below, so the
// same code runs over pipes, sockets and test buffers. Neither is safe for
// concurrent use: the owner serialises writes, and one task reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vox::wire {

inline constexpr uint8_t kKindControl = 1;
inline constexpr uint8_t kKindAudio = 2;
// The largest body a frame may declare. A larger length means the stream
// is out of step (or hostile) and the link ends.
inline constexpr uint32_t kMaxBody = 1048576;
// The link version this side speaks.
inline constexpr int64_t kVersion = 1;

// The end of the stream before a frame began; the peer closed the link.
extern const Error kErrEndOfStream;  // "EOF"
// A frame cut off, or declaring less than its kind needs.
extern const Error kErrShortFrame;  // "кадр короче объявленной длины"

struct Device {
  std::string id{};
  std::string name{};
  friend bool operator==(const Device&, const Device&) = default;
};

struct Stats {
  uint64_t captured = 0;
  uint64_t played = 0;
  uint64_t droppedCapture = 0;
  uint64_t droppedPlayback = 0;
  double levelCapture = 0;
  friend bool operator==(const Stats&, const Stats&) = default;
};

// One control message. Written with its keys in this order, every key but
// "op" left out when zero, false, empty or absent.
struct Control {
  std::string op{};
  int64_t v = 0;
  std::vector<std::string> codecs{};
  std::vector<std::string> backends{};
  uint32_t stream = 0;
  std::string device{};
  std::string codec{};
  double gain = 0;
  std::string forOp{};  // "for": the op a reply answers
  std::string code{};
  std::string reason{};
  std::vector<Device> in{};
  std::vector<Device> out{};
  std::optional<Stats> stats{};
  friend bool operator==(const Control&, const Control&) = default;
};

// The JSON text of a control message, appended to *out (left as it was on
// error: a gain that is not a finite number).
Error AppendControl(const Control& c, std::string* out);
// Reads a control message: keys matched without regard to case, unknown
// keys skipped, a repeated key's last value kept.
Result<Control> ParseControl(std::string_view text);

// Where frames are written; each call writes all of bytes or fails.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// Where frames are read from: up to n bytes into buf; 0 at the end of the
// stream.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> ReadSome(char* buf, size_t n) = 0;
};

class Writer {
 public:
  explicit Writer(Sink* sink, size_t initial = 1024) : sink_(sink) { buf_.reserve(initial); }

  // The whole frame in one write. An encoding failure is
  // "распоряжение %q не собралось: %w"; a write failure comes back as it is.
  Error WriteControl(const Control& c);
  Error WriteAudio(uint32_t stream, std::string_view payload);

 private:
  Sink* sink_;
  std::string buf_{};
};

// One frame read. For audio, payload points into the reader's buffer and is
// valid only until the next Read: keepers copy it.
struct Frame {
  uint8_t kind = 0;
  Control control;
  uint32_t stream = 0;
  std::string_view payload;
};

class Reader {
 public:
  explicit Reader(Source* source) : source_(source) {}

  // The next frame. Every error leaves the stream out of step: the caller
  // ends the link.
  Result<Frame> Read();

 private:
  // Fills buf[0:n]: kErrEndOfStream when the stream ends before the first
  // byte and clean_end is set, kErrShortFrame when it ends later.
  Error readFull(char* buf, size_t n, bool clean_end);

  Source* source_;
  char header_[4];
  std::vector<char> body_{};
};

}  // namespace vox::wire
