#include "file/media_walk.h"

#include "base/reader.h"
#include "file/mime.h"

namespace vox::file {

Result<std::string> readAt(ReaderAt& src, int64_t offset, int64_t count, int64_t size) {
  if (offset < 0 || count <= 0 || offset >= size) return std::string();
  std::string buf(static_cast<size_t>(std::min(count, size - offset)), '\0');
  auto got = src.ReadAt(buf.data(), buf.size(), offset);
  if (got.ok() && *got > 0) {
    buf.resize(std::min(*got, buf.size()));
    return buf;
  }
  if (!got.ok() && !Is(got.error(), kErrEOF)) {
    return Errorf("file: чтение заголовка: %w", got.take_error());
  }
  return std::string();
}

Box boxAt(std::string_view buf, int64_t pos) {
  Box box;
  if (pos < 0 || static_cast<uint64_t>(pos) + 8 > buf.size()) return box;
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data()) + pos;
  uint64_t size = static_cast<uint64_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  box.type = decodeLatin1(buf.substr(static_cast<size_t>(pos) + 4, 4));
  box.header = 8;
  if (size == 1) {
    if (static_cast<uint64_t>(pos) + 16 > buf.size()) return box;
    size = 0;
    for (int i = 8; i < 16; ++i) size = size << 8 | p[i];
    box.header = 16;
  }
  box.size = static_cast<int64_t>(size);
  box.ok = box.size >= box.header;
  return box;
}

}  // namespace vox::file
