#include "file/media_index.h"

#include "file/media_walk.h"

namespace vox::file {

MediaIndex MediaIndexPlace(std::string_view head, int64_t size) {
  if (size <= 0) return {};
  if (head.size() > static_cast<size_t>(kMediaHeadLength)) head = head.substr(0, kMediaHeadLength);
  const Box first = boxAt(head, 0);
  if (!first.ok || first.type != "ftyp") return {};
  // Every box is at least its 8-byte header long, so the walk ends within
  // the head after at most 32 steps.
  for (int64_t pos = 0;;) {
    const Box box = boxAt(head, pos);
    if (!box.ok) return {};
    const int64_t end = boxEnd(pos, box);
    if (end < 0) return {};
    if (box.type == "mdat") {
      if (end < size) return {end, IndexPlace::kTail};
      return {};
    }
    if (box.type == "moov") return {0, IndexPlace::kHead};
    pos = end;
  }
}

}  // namespace vox::file
