/*
 * Wraps a text source in a peekable buffer when it needs one, detects the charset from the peeked
 * bytes and merges it into info; callers must read on from the returned source, since theirs was
 * moved in.
 */
#include "filesync/charset_probe.h"

#include <algorithm>

#include "base/log.h"
#include "base/reader_forms.h"
#include "file/mime.h"
#include "filesync/info_fold.h"

namespace vox::filesync {

ProbedSource probeCharset(std::string_view baseMIME, std::string_view declaredCharset,
                          std::unique_ptr<Reader> source, int64_t size, std::string info) {
  if (!file::MIMEImpliesCharset(baseMIME) || !declaredCharset.empty()) {
    return {std::move(source), std::move(info)};
  }
  // Size 10 gives n = 10; zero, negative or larger sizes give the full 65536.
  const size_t n = static_cast<size_t>(size >= 1 && size < kProbeWindow ? size : kProbeWindow);
  auto* buffered = dynamic_cast<BufferedReader*>(source.get());
  if (!buffered || buffered->capacity() < n + 1) {
    auto wrap = std::make_unique<BufferedReader>(std::move(source), std::max<size_t>(16, n + 1));
    // Taken before the move, which passes on ownership but leaves the object in place, so the
    // pointer stays valid.
    buffered = wrap.get();
    source = std::move(wrap);
  }
  const auto peeked = buffered->Peek(n);
  if (peeked.bytes.empty()) return {std::move(source), std::move(info)};
  const auto cs = file::DetectCharset(peeked.bytes);
  if (cs.ok) {
    json::Value block = json::Object{
        {"t", "probe"},
        {"v", json::Object{{"charset", cs.name}, {"sure", cs.sure ? 1 : 0}}},
    };
    auto folded = foldFileInfo(info, json::Array{std::move(block)});
    // Info is replaced only on success; a failed fold costs the note, not the announcement.
    if (folded.ok()) {
      info = std::move(*folded);
    } else {
      log::Warn("обмен: кодировка в опись не легла", {{"err", folded.error()}});
    }
  }
  return {std::move(source), std::move(info)};
}

}  // namespace vox::filesync
