/*
 * Reads a source to an exact length and serves a string as such a source, telling the end by
 * sentinel errors.
 */
#include "base/reader.h"

#include <algorithm>
#include <cstring>

namespace vox {

const Error kErrEOF = Error::New("EOF");
const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

Error ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  // n = 0 succeeds without touching the reader, even at its end.
  while (got < n) {
    auto step = r.Read(buf + got, n - got);
    if (!step.ok()) {
      if (Is(step.error(), kErrEOF)) return got == 0 ? step.take_error() : kErrUnexpectedEOF;
      return step.take_error();
    }
    if (*step == 0) return got == 0 ? kErrEOF : kErrUnexpectedEOF;
    got += std::min(*step, n - got);
  }
  return {};
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  // Tested before n, so once the string is used up even a read of 0 bytes answers kErrEOF.
  if (data_.empty()) return kErrEOF;
  const size_t take = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), take);
  data_.remove_prefix(take);
  return take;
}

}  // namespace vox
