// The charset probe of a text file being announced: its first bytes are
// looked at, without being taken from the stream, and the detected charset
// is noted in the file's info as a "probe" block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/reader.h"

namespace vox::filesync {

inline constexpr int64_t kProbeWindow = 65536;  // bytes looked at, at most

struct ProbedSource {
  std::unique_ptr<Reader> source;  // read the file from here on
  std::string info;
};

// For a text type without a declared charset: looks at the first
// min(size, kProbeWindow) bytes (kProbeWindow when size is unknown) and
// folds {"t":"probe","v":{"charset":…,"sure":1|0}} into info. Never fails:
// an unreadable window adds nothing. The source comes back buffered (or as
// it was, when it already is with room enough) so no byte is lost.
ProbedSource probeCharset(std::string_view baseMIME, std::string_view declaredCharset,
                          std::unique_ptr<Reader> source, int64_t size, std::string info);

}  // namespace vox::filesync
