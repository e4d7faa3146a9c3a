// A source of bytes read front to back: files being sent, hashed or read in
// ranges. End of data and a read that stops short are sentinels, found by
// identity with Is(), so a caller can tell "nothing left" from "cut off".
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace vox {

// The end of the data: a read found no byte left.
extern const Error kErrEOF;  // "EOF"
// An exact read that ended after some bytes but before all it needed.
extern const Error kErrUnexpectedEOF;  // "unexpected EOF"

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf and answers how many. At the end of the
  // data the answer is an error that Is kErrEOF; any other failure is its
  // own error. Asked for n > 0, a reader that still has data gives at
  // least one byte.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads exactly n bytes into buf. Nothing there at all: kErrEOF as the
// reader gave it; some bytes but not n: kErrUnexpectedEOF; the reader's own
// failure unchanged. A reader that answers 0 bytes without an error is taken
// as ended, so a faulty reader cannot spin this forever.
Error ReadFull(Reader& r, char* buf, size_t n);

// Reads a byte string that the caller keeps alive while reading.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

}  // namespace vox
