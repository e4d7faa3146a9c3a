/*
 * Sends a file whose chunks stay in the person's own file, and hashes a local file as announcing
 * would. SendFileInPlace wraps the path in one attachment and hands it to the general sending
 * path. placeRecorder works in two phases: opts.Place collects a row per chunk in memory, and the
 * returned step writes the source and the rows once the file's record can be read back. Both
 * refuse with ErrInPlaceUnsupported when no store layer keeps places.
 */
#include "engine/files/in_place.h"

#include <memory>
#include <vector>

#include "base/reader_forms.h"
#include "engine/core/node.h"
#include "engine/pipeline/settings.h"
#include "file/cipher.h"
#include "storage/store.h"

namespace vox::engine {

const Error ErrInPlaceUnsupported =
    Error::New("узел: отдача на месте невозможна: хранилище не держит описи мест");
const Error ErrIsDirectory = Error::New("узел: каталог, а не файл");

Result<std::string> SendFileInPlace(Node& n, const std::string& chat, const std::string& path,
                                    const std::string& name, const std::string& mime,
                                    const InPlaceSource& src, const filesync::MediaInfo& media,
                                    const Context& stop) {
  if (chat.empty()) return Error::New("узел: отдача на месте: не назван чат");
  if (path.empty()) return Error::New("узел: отдача на месте: не назван путь к файлу");
  // Refused before anything reads the file: a store without places could
  // never serve it, and the sending path would read it whole first.
  if (storage::Port<storage::ChunkPlaceStore>(n.store()) == nullptr) return ErrInPlaceUnsupported;

  Attachment a;
  a.Path = path;
  a.Name = name;
  a.MIME = mime;
  a.Media = media;
  a.InPlace = src;
  a.Stop = stop;
  VOX_ASSIGN_OR_RETURN(FileSendResult sent,
                       SendFilesWithOptions(n, chat, "", {a}, std::nullopt, "", ""));
  // front() of an empty list is undefined, so a send that succeeded without a file id becomes an
  // error first.
  if (sent.FileIDs.empty()) return Error::New("узел: отдача на месте: вложение не объявлено");
  return sent.FileIDs.front();
}

Result<std::string> PlaintextHashAt(const std::string& path, const Context& stop) {
  if (path.empty()) return Error::New("узел: хеш содержимого: не назван путь к файлу");
  VOX_ASSIGN_OR_RETURN(std::unique_ptr<FileReader> f, FileReader::Open(path));
  // Opening a directory can succeed, so it is turned away here, with ErrIsDirectory kept as the
  // cause and the path in the text.
  if (f->isDirectory()) {
    return NamedError(ErrIsDirectory, "узел: хеш содержимого: %s — каталог, а не файл", path);
  }
  return PlaintextHashOf(*f, stop);
}

Result<std::string> PlaintextHashOf(FileReader& f, const Context& stop) {
  f.StopWith(stop);
  const int64_t size = f.size();
  auto hash = file::PlaintextHashStream(&f, size, file::SelectChunkSize(size));
  if (!hash.ok()) return Errorf("узел: хеш содержимого: %w", hash.error());
  return std::move(*hash);
}

Result<std::function<Error()>> placeRecorder(Node& n, const std::string& chat,
                                             const std::string& fileID, const std::string& path,
                                             const std::string& linkID, int64_t size,
                                             int64_t modMs, filesync::AnnounceOptions& opts) {
  storage::ChunkPlaceStore* places = storage::Port<storage::ChunkPlaceStore>(n.store());
  if (places == nullptr) return ErrInPlaceUnsupported;

  const int64_t chunk = file::SelectChunkSize(size);
  // Rounds up: 307200 bytes in chunks of 262144 give 2, and an empty file still counts as 1.
  const int64_t expected = std::max<int64_t>(1, (size + chunk - 1) / chunk);
  // The recorder runs in this task while the cipher does, and the finishing
  // step after it: the list is shared by the two, never at once.
  auto list = std::make_shared<std::vector<storage::ChunkPlace>>();
  // The count is only a hint, capped at 65536 rows so a huge size takes no large allocation up
  // front; a longer list grows as rows arrive.
  list->reserve(static_cast<size_t>(std::min<int64_t>(expected, 1 << 16)));
  opts.Place = [list, fileID](int64_t index, const std::string& chunkID, int64_t offset,
                              int64_t length) -> Error {
    list->push_back(storage::ChunkPlace{chunkID, fileID, index, offset, length});
    return {};
  };

  storage::Store* st = n.store();
  // Holds the store by raw pointer, so it must run while the node's store is alive; the shared
  // list lives as long as either closure.
  return std::function<Error()>([st, places, list, chat, fileID, path, linkID, size, modMs]()
                                    -> Error {
    auto rec = st->GetFile(fileID);
    if (!rec.ok()) return rec.error();
    if (!rec->has_value()) {
      return Errorf("узел: отдача на месте: записи о файле %s нет сразу после объявления", fileID);
    }
    // The chunk size comes from the saved record, so the source matches what was announced.
    storage::ChunkSource src{fileID, chat, path, linkID, size, modMs, (*rec)->ChunkSize};
    if (Error err = places->SaveChunkSource(src)) {
      return Errorf("узел: отдача на месте: источник описи не сохранён: %w", err);
    }
    // Rows go in after their source, so a failure here leaves a source without places, not places
    // without a source.
    if (Error err = places->SaveChunkPlaces(*list)) {
      return Errorf("узел: отдача на месте: опись мест не сохранена: %w", err);
    }
    return {};
  });
}

}  // namespace vox::engine
