// The media index in the tail: where an ISO base media file keeps its
// index, read from the held head of the file, and the early fetch of the
// tail's chunks when the index lies there. Every failure is "unplaced":
// nothing here is an error or is logged but the hint itself.
#include <algorithm>

#include "base/log.h"
#include "filesync/frames.h"
#include "filesync/transfer.h"

namespace vox::filesync {

std::optional<std::string> Transfer::tailIndexHead(const storage::FileRecord& rec) {
  if (rec.Size <= 0 || rec.Chunks.empty()) return std::nullopt;
  auto opened = reader(rec, nullptr);
  if (!opened.ok()) return std::nullopt;
  fileReader& r = *opened->reader;
  std::string head(static_cast<size_t>(file::kMediaHeadLength), '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = r.Read(head.data() + got, head.size() - got);
    if (!n.ok()) {
      if (Is(n.error(), kErrEOF)) break;
      return std::nullopt;
    }
    got += *n;
  }
  if (got == 0) return std::nullopt;
  head.resize(got);
  return head;
}

file::MediaIndex Transfer::tailIndexStart(const std::optional<storage::FileRecord>& rec) {
  if (!rec) return {};
  auto head = tailIndexHead(*rec);
  if (!head) return {};
  return file::MediaIndexPlace(*head, rec->Size);
}

std::vector<std::string> Transfer::tailIndexChunks(const storage::FileRecord& rec, int64_t start) {
  std::vector<std::string> out;
  const int64_t cs = rec.ChunkSize;
  if (cs <= 0 || start < 0 || rec.Size <= 0 || rec.Chunks.empty()) return out;
  const int64_t first = start / cs;
  const int64_t limit = tailIndexLimit();
  const int64_t end = start > rec.Size - limit ? rec.Size : start + limit;
  if (end <= 0) return out;
  const int64_t last =
      std::min<int64_t>((end - 1) / cs, static_cast<int64_t>(rec.Chunks.size()) - 1);
  if (first > last) return out;
  std::vector<std::string> ids(rec.Chunks.begin() + first, rec.Chunks.begin() + last + 1);
  const auto held = hasChunks(ids);
  for (const auto& id : ids) {
    auto h = held.find(id);
    if (h == held.end() || !h->second) out.push_back(id);
  }
  return out;
}

bool Transfer::hintTailIndex(const storage::FileRecord& rec) {
  return hintTailIndexAt(rec, tailIndexStart(rec));
}

bool Transfer::hintTailIndexAt(const storage::FileRecord& rec, const file::MediaIndex& at) {
  if (at.kind == file::IndexPlace::kHead) return true;
  if (at.kind == file::IndexPlace::kUnplaced) return false;
  const std::vector<std::string> ids = tailIndexChunks(rec, at.offset);
  for (const auto& id : ids) hintChunk(rec.FileID, id, hintDuration());
  if (!ids.empty()) {
    log::Info("обмен файлами: хвост с индексом записи вперёд",
              {{"file", shortID(rec.FileID)},
               {"индекс_с", at.offset},
               {"кусков", static_cast<int64_t>(ids.size())}});
  }
  return true;
}

// Once the head is held its verdict is final for this download, whatever
// it is: most files are not media, and re-opening their first chunk after
// every later chunk frame would cost a chunk read and decrypt per frame.
void Transfer::hintTailIndexOnHead(const std::string& fileID) {
  DownloadPtr dl = download(fileID);
  if (!dl) return;
  {
    std::lock_guard<std::mutex> g(dl->mu);
    if (dl->tailHinted) return;
  }
  auto rec = peer_->File(fileID);
  if (!rec) return;
  auto head = tailIndexHead(*rec);
  if (!head) return;
  hintTailIndexAt(*rec, file::MediaIndexPlace(*head, rec->Size));
  std::lock_guard<std::mutex> g(dl->mu);
  dl->tailHinted = true;
}

std::pair<int64_t, bool> Transfer::IndexInTail(const std::string& fileID) {
  auto rec = peer_->File(fileID);
  if (!rec) return {0, false};
  const file::MediaIndex at = tailIndexStart(rec);
  return {at.offset, at.kind == file::IndexPlace::kTail};
}

}  // namespace vox::filesync
