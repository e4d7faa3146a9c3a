// The low layer of the media readers: bounded reads from a random-access
// source and the boxes of ISO base media files. Malformed structures never
// fail here; only a failed read of the source is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader_forms.h"

namespace vox::file {

// At most count bytes at offset, never past size: what one read delivered
// (a short result is accepted). Nothing and no error at or past the end, for
// a negative offset or count, and for a read that found the end; an error
// only when no byte came and the cause is not the end of the data.
Result<std::string> readAt(ReaderAt& src, int64_t offset, int64_t count, int64_t size);

struct Box {
  int64_t size = 0;  // header included
  std::string type;  // the four bytes as Latin-1 ("\xA9nam" reads "©nam")
  int header = 0;    // 8, or 16 with a 64-bit size
  bool ok = false;
};
// The box header at pos. A 32-bit size of 1 is followed by a 64-bit signed
// size; a box is ok only when its size covers its header, so a size of 0
// (to the end of the file) or a negative one is not a box. The box's end is
// not checked against the buffer.
Box boxAt(std::string_view buf, int64_t pos);

}  // namespace vox::file
