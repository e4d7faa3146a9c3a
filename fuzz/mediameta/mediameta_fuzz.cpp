// Info documents resolved to title, artist, album, year and track: nothing
// may crash, and every field is trimmed text of the document's values.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "common/fuzz_support.h"
#include "file/meta.h"

using vox::fuzz::Die;

namespace {

void WriteSeeds() {
  vox::fuzz::WriteNumberedSeeds({
      R"([{"t":"id3","v":{"TIT2":"x","TPE2":"","TPE1":"a"}},{"t":"mp4","v":{"©nam":"m","trkn":"3/12"}}])",
      R"([{"t":"id3v1","v":{"track":7,"year":1e300,"title":-9223372036854775808}},{"t":"user","v":{"title":" u "}}])",
      R"([{"t":"vorbis","v":{"TITLE":1.5}},null,{"t":"riff","v":null},{"t":"mp4","v":[1]}])",
  });
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const vox::file::MediaMeta m = vox::file::ResolveMeta(in);
  for (const std::string* f : {&m.title, &m.artist, &m.album, &m.year, &m.track}) {
    if (vox::TrimSpace(*f) != *f) Die("field not trimmed", *f);
  }
  (void)vox::file::textOf(in);
  return 0;
}
