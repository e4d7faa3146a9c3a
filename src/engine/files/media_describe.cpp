/*
 * Describes a media file by its name, type, size, tags, cover, video shape and tracks. A local
 * path is read directly, while an attachment goes through seekReaderAt, which gives its seekable
 * reader the ReadAt form the parsers take. Both ways end in describeFrom, which fills in what it
 * finds; only the attachment's caller is told when no tracks were found.
 */
#include "engine/files/media_describe.h"

#include <filesystem>
#include <memory>

#include "base/log.h"
#include "base/reader_forms.h"
#include "engine/core/node.h"
#include "engine/files/file_port.h"
#include "engine/files/in_place.h"
#include "engine/pipeline/settings.h"
#include "file/mime.h"
#include "file/tags.h"

namespace vox::engine {

const Error ErrMediaNotParsed = Error::New("узел: состав файла не разобран");

// Fills all n bytes or fails, looping because a read may return fewer. With n = 10, an end after 4
// bytes is kErrUnexpectedEOF, while an end before the first byte passes on as kErrEOF. Each call
// moves the reader's position, so calls must not overlap.
Result<size_t> seekReaderAt::ReadAt(char* buf, size_t n, int64_t off) {
  VOX_RETURN_IF_ERROR(r_.Seek(off));
  size_t got = 0;
  while (got < n) {
    auto k = r_.Read(buf + got, n - got);
    if (!k.ok()) {
      if (got > 0 && Is(k.error(), kErrEOF)) return kErrUnexpectedEOF;
      return k.error();
    }
    if (*k == 0) return kErrUnexpectedEOF;
    got += *k;
  }
  return got;
}

namespace {

// Tags, shape and tracks of size bytes of src into d; the track list's
// success.
bool describeFrom(ReaderAt* src, int64_t size, MediaDescription& d, const char* tagsWarning) {
  file::AudioTagsResult tags = file::AudioTags(src, size, d.Name, d.MIME);
  // Unreadable tags cost only a warning; shape and tracks are still tried.
  if (tags.err) log::Warn(tagsWarning, {{"file", d.Name}, {"err", tags.err}});
  d.Info = std::move(tags.info);
  d.Cover = std::move(tags.cover);
  if (file::VideoShape s = file::VideoShapeOf(src, size, d.Name, d.MIME); s.found) {
    d.Width = s.width;
    d.Height = s.height;
    d.Duration = s.durationMs;
  }
  file::MediaTracks t = file::MediaTracksOf(src, size, d.Name, d.MIME);
  if (t.found) d.Tracks = std::move(t.tracks);
  return t.found;
}

}  // namespace

Result<MediaDescription> DescribeMediaAt(const std::string& path, const Context& stop) {
  if (path.empty()) return Error::New("узел: описание файла: не назван путь");
  VOX_ASSIGN_OR_RETURN(std::unique_ptr<FileReader> f, FileReader::Open(path));
  f->StopWith(stop);
  if (f->isDirectory()) {
    return NamedError(ErrIsDirectory, "узел: описание файла: %s — каталог, а не файл", path);
  }
  MediaDescription d;
  d.Name = std::filesystem::path(path).filename().string();
  d.MIME = file::MediaMIMEOf("", d.Name);
  d.Size = f->size();
  // The track result is dropped: a local file without tracks is still described.
  describeFrom(f.get(), d.Size, d, "узел: описание файла: теги не прочитаны");
  return d;
}

DescribedFile DescribeMediaOfFile(Node& n, const std::string& chat, const std::string& fileID) {
  if (chat.empty() || fileID.empty()) {
    return {{}, Error::New("узел: описание вложения: нужны чат и файл")};
  }
  auto opened = OpenFile(n, chat, fileID);
  if (!opened.ok()) {
    // Joins both causes, so a caller can match ErrMediaNotParsed or the opening error.
    return {{}, Join(ErrMediaNotParsed.text() + ": " + opened.error().text(),
                     {ErrMediaNotParsed, opened.error()})};
  }
  MediaDescription d;
  d.Name = opened->record.Name;
  d.MIME = file::MediaMIMEOf(opened->record.MIME, d.Name);
  d.Size = opened->record.Size;
  seekReaderAt at(*opened->reader);
  const bool tracks = describeFrom(&at, d.Size, d, "узел: описание вложения: теги не прочитаны");
  // The description goes back beside the error, so tags and shape already found are kept.
  if (!tracks) return {std::move(d), ErrMediaNotParsed};
  return {std::move(d), Error()};
}

}  // namespace vox::engine
