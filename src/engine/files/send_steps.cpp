/*
 * Supplies the separate steps that sending an attachment is built from: facts read out of a local
 * file, and extra files announced alongside it. The media steps are best effort: they fill in
 * fields still empty, keep values already given, and leave a field as it was when the file can't
 * be read. The announcing steps return errors, and each side file is tied to its owner by the
 * owner's ID. A side file must go first where its ID is to be written into the owner's info, so
 * the owner's ID has to be chosen before either is announced. Losing a full-info file is logged
 * and doesn't stop the owner.
 */
#include "engine/files/send_steps.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/log.h"
#include "base/reader.h"
#include "base/reader_forms.h"
#include "base/utf8.h"
#include "engine/core/node.h"
#include "engine/files/send_files.h"
#include "file/image.h"
#include "file/info.h"
#include "file/mime.h"
#include "file/tags.h"
#include "file/tracks.h"
#include "filesync/image_clean.h"

namespace vox::engine {

// Returned by announceArtworkBytes before an ID is made or anything announced, so a refused cover
// leaves no trace.
const Error ErrCoverKindUnknown = Error::New("узел: обложка неизвестного вида");

namespace {

// The most bytes of a picture's head read for its frame size: enough for
// the metadata segments a camera puts before a JPEG's frame header.
constexpr size_t kFrameHeadBytes = 1 << 20;

// Where a name's extension starts: the last "." after the last "/" or "\",
// npos for none.
size_t extensionAt(std::string_view name) {
  // Both separators count on every platform, since a name may come from another system.
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  // The last dot belongs to a directory: in "a.b/clip" the dot is at 1 and the slash at 3, so the
  // name has no extension.
  if (slash != std::string_view::npos && dot < slash) return std::string_view::npos;
  return dot;
}

// Cuts only the last extension and keeps directories: "x.tar.gz" gives "x.tar", and ".mp3" gives
// an empty string, which the callers replace with a default word.
std::string stemOf(std::string_view name) {
  const size_t at = extensionAt(name);
  return std::string(at == std::string_view::npos ? name : name.substr(0, at));
}

}  // namespace

// Failing to open the file is an error, but a directory gives empty tags. Trouble while reading
// the tags is not a failed result either: it travels inside fileTags next to whatever info and
// cover were found.
Result<fileTags> readFileTags(const std::string& path, const std::string& mime,
                              const std::string& name) {
  auto opened = FileReader::Open(path);
  if (!opened.ok()) return Errorf("узел: открыть файл для меты: %w", opened.error());
  std::unique_ptr<FileReader> f = std::move(*opened);
  if (f->isDirectory()) return fileTags{};
  file::AudioTagsResult r = file::AudioTags(f.get(), f->size(), name, mime);
  return fileTags{std::move(r.info), std::move(r.cover), std::move(r.err)};
}

// ---- Media facts from the file ----

void fillMediaFromFile(filesync::MediaInfo& media, const std::string& path,
                       const std::string& mime, const std::string& name) {
  if (path.empty()) return;
  std::string kind = mime;
  // Only a blank type leads to opening the file here; a type the caller gave is never overruled by
  // the name or the bytes.
  if (TrimSpace(kind).empty()) {
    if (auto f = FileReader::Open(path); f.ok()) {
      kind = mimeByNameOrBytes(kind, name, f->get());
    } else {
      // The file can't be opened, so the name alone is left to decide the type in MediaMIMEOf.
      kind.clear();
    }
  }
  const std::string media_ = file::MediaMIMEOf(kind, name);
  if (filesync::ImageMIME(media_)) {
    fillPictureShape(media, path);
  } else if (media_.starts_with("video/")) {
    fillVideoShape(media, path, kind, name);
  }
}

// Gives {0, 0} for anything that has no usable frame size, so callers can store the pair without
// checking; zero already means unknown in MediaInfo.
std::pair<int64_t, int64_t> frameSizeOf(const std::string& path) {
  auto opened = FileReader::Open(path);
  if (!opened.ok() || (*opened)->isDirectory()) return {0, 0};
  FileReader& f = **opened;
  std::string head(static_cast<size_t>(std::min<int64_t>(f.size(), kFrameHeadBytes)), '\0');
  size_t got = 0;
  // One read may return less than asked, so reading goes on until the head is full. An error or an
  // empty read ends it, and the bytes gathered so far are still tried.
  while (got < head.size()) {
    auto k = f.ReadAt(head.data() + got, head.size() - got, static_cast<int64_t>(got));
    if (!k.ok() || *k == 0) break;
    got += *k;
  }
  head.resize(got);
  const file::ImageSize s = file::ImageDimensions(head);
  if (!s.known || s.width <= 0 || s.height <= 0) return {0, 0};
  return {s.width, s.height};
}

void fillPictureShape(filesync::MediaInfo& media, const std::string& path) {
  // Width and height are taken as a pair: if either one was given, both stay as they are and the
  // file isn't measured.
  if (media.Width == 0 && media.Height == 0) {
    auto [w, h] = frameSizeOf(path);
    media.Width = w;
    media.Height = h;
  }
  if (!media.Thumb.empty()) return;
  std::error_code ec;
  // The error_code form doesn't throw, so a file that has vanished just means no thumbnail.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return;
  auto [thumb, mime] = pictureThumb(path, static_cast<int64_t>(size));
  media.Thumb = std::move(thumb);
  media.ThumbMIME = std::move(mime);
}

std::pair<std::string, std::string> pictureThumb(const std::string& path, int64_t size) {
  // The size is checked before the file is opened for decoding; a file of exactly the limit is
  // still accepted.
  if (size > kThumbFileLimit) {
    log::Info("отправка путём: превью не снято, файл крупнее предела",
              {{"path", path}, {"size", size}, {"предел", kThumbFileLimit}});
    return {};
  }
  auto opened = FileReader::Open(path);
  if (!opened.ok()) return {};
  auto t = file::ThumbnailOf(**opened, size, file::kDefaultThumbnailSide);
  if (!t.ok()) {
    if (Is(t.error(), file::kErrThumbnailFrameTooLarge)) {
      log::Info("отправка путём: превью не снято, кадр крупнее предела",
                {{"path", path}, {"err", t.error()}});
    } else {
      log::Info("отправка путём: превью не снято", {{"path", path}, {"err", t.error()}});
    }
    return {};
  }
  // Avoids returning a type without a picture: both strings are set or both are empty.
  if (t->jpeg.empty()) return {};
  return {std::move(t->jpeg), "image/jpeg"};
}

void fillVideoShape(filesync::MediaInfo& media, const std::string& path, const std::string& mime,
                    const std::string& name) {
  // Stops early only when frame and duration are both known. A 1920×1080 clip with duration 0 is
  // still read, and then just its duration is filled in.
  if ((media.Width != 0 || media.Height != 0) && media.Duration != 0) return;
  auto opened = FileReader::Open(path);
  if (!opened.ok() || (*opened)->isDirectory()) return;
  FileReader& f = **opened;
  // Duration is rounded to whole seconds: 1499 ms gives 1 and 1500 ms gives 2. A clip of 400 ms
  // gives 0, the same as unknown.
  const file::VideoShape s = file::VideoShapeOf(&f, f.size(), name, mime);
  if (!s.found) {
    log::Info("отправка путём: форма ролика не прочитана", {{"file", name}});
    return;
  }
  if (media.Width == 0 && media.Height == 0) {
    media.Width = s.width;
    media.Height = s.height;
  }
  // Whole seconds, halves going up.
  if (media.Duration == 0 && s.durationMs > 0) media.Duration = (s.durationMs + 500) / 1000;
}

// ---- Covers and side files ----

bool coverWorthSending(std::string_view picture) {
  if (picture.empty()) return false;
  const file::ImageSize s = file::ImageDimensions(picture);
  // One side reaching the threshold is enough, so a long narrow picture passes; a picture whose
  // size can't be read doesn't.
  return s.known && (s.width >= kCoverWorthSide || s.height >= kCoverWorthSide);
}

// "song.flac" with "image/png" gives "song.png". Every other type gets ".jpg", which fits because
// the caller in this file passes just JPEG or PNG. A name with an empty stem gives "cover".
std::string coverNameFor(std::string_view name, std::string_view mime) {
  std::string stem = stemOf(name);
  if (stem.empty()) stem = "cover";
  return stem + (mime == "image/png" ? ".png" : ".jpg");
}

std::string fullInfoNameFor(std::string_view name) {
  std::string stem = stemOf(name);
  if (stem.empty()) stem = "file";
  return stem + ".info.json";
}

namespace {

// Announces bytes as a side file of ownerID and publishes it; the new id.
Result<std::string> announceSide(Node& n, const std::string& chat, const std::string& ownerID,
                                 const std::string& name, const std::string& mime,
                                 const std::string& role, std::string_view bytes,
                                 std::string_view notAnnounced, std::string_view notPublished) {
  // Shared by covers and full-info files. The two error formats are the caller's, so a failure
  // tells which file was lost and whether announcing or publishing failed; each format must take
  // exactly one error.
  auto t = n.files();
  filesync::AnnounceOptions opts;
  opts.Size = static_cast<int64_t>(bytes.size());
  opts.Media.Role = role;
  opts.Media.CoverOf = ownerID;
  opts.FileID = t->newFileID();
  // The bytes are copied into the reader because the argument is only a view, and the reader must
  // not depend on how long the caller's buffer lives.
  auto a = t->AnnounceStreamWith(chat, name, mime,
                                 std::make_unique<BytesReader>(std::string(bytes)),
                                 std::move(opts));
  if (!a.ok()) return Errorf(notAnnounced, a.error());
  auto p = publishAnnouncement(n, chat, *a);
  if (!p.ok()) return Errorf(notPublished, p.error());
  return a->FileID;
}

}  // namespace

Result<std::string> announceArtworkBytes(Node& n, const std::string& chat,
                                         const std::string& ownerID, const std::string& ownerName,
                                         std::string_view picture) {
  std::string kind;
  // The type is read from the first two bytes, since no declared type is passed in. The size check
  // comes first so that an empty or one-byte picture falls through to the error.
  if (picture.size() >= 2 && picture[0] == '\xFF' && picture[1] == '\xD8') {
    kind = "image/jpeg";
  } else if (picture.size() >= 2 && picture[0] == '\x89' && picture[1] == 'P') {
    kind = "image/png";
  } else {
    return ErrCoverKindUnknown;
  }
  return announceSide(n, chat, ownerID, coverNameFor(ownerName, kind), kind, "cover", picture,
                      "узел: обложка не объявлена: %w", "узел: объявление обложки не ушло: %w");
}

Result<std::string> announceArtwork(Node& n, const std::string& chat, const std::string& ownerID,
                                    const Attachment& artwork) {
  const std::string id = n.files()->newFileID();
  // Works on a copy, so the role and owner are set without changing the caller's attachment.
  Attachment a = artwork;
  a.Media.Role = "cover";
  a.Media.CoverOf = ownerID;
  const std::string name =
      !a.Name.empty() ? a.Name : std::filesystem::path(a.Path).filename().string();
  VOX_RETURN_IF_ERROR(announceAttachment(n, chat, id, name, a));
  return id;
}

Result<std::string> fullInfoAside(Node& n, const std::string& chat, const std::string& ownerID,
                                  const std::string& name, const std::string& info) {
  // Every way out but the last returns info unchanged, so the owner can always be announced with
  // the result. The side file goes out first because the reference written at the end needs its
  // ID.
  const int dropped = file::FileInfoDroppedCount(info);
  if (dropped == 0) return info;
  const std::string full = file::FullFileInfoBytes(info);
  if (full.empty()) return info;
  auto side = announceFullInfo(n, chat, ownerID, name, full);
  if (!side.ok()) {
    log::Warn("узел: файл полной меты не ушёл", {{"chat", chat},
                                                  {"file", name},
                                                  {"потеряно_пар", dropped},
                                                  {"err", side.error()}});
    return info;
  }
  return file::WithFullFileInfoRef(info, *side, full);
}

Result<std::string> announceFullInfo(Node& n, const std::string& chat,
                                     const std::string& ownerID, const std::string& ownerName,
                                     const std::string& full) {
  return announceSide(n, chat, ownerID, fullInfoNameFor(ownerName), "application/json", "part",
                      full, "узел: файл полной меты не объявлен: %w",
                      "узел: объявление файла полной меты не ушло: %w");
}

// ---- Held files ----

Error announceHeld(Node& n, const std::string& chat, const std::string& newID,
                   const std::string& heldChat, const std::string& heldFile) {
  auto rec = n.store()->GetFile(heldFile);
  if (!rec.ok()) return rec.error();
  if (!rec->has_value()) {
    return Errorf("узел: вложение %s неизвестно — объявлять нечего", heldFile);
  }
  // Refers into rec, which therefore has to stay alive until the function ends.
  const storage::FileRecord& held = **rec;
  // Asks for the bytes under the new ID before announcing; the announcement below doesn't wait for
  // them.
  n.fetchHeldInBackground(heldChat, heldFile, held, chat, newID);

  filesync::ReannounceOptions opts;
  opts.FileID = newID;
  if (const file::FullInfoRef ref = file::FullFileInfoRef(held.Info); ref.found) {
    // The new side file names newID as its owner although that file is announced only further
    // down. If this step fails, the held file still goes out, with FullInfoID left unset.
    auto side = reannounceFullInfo(n, heldChat, chat, newID, ref.id);
    if (side.ok()) {
      opts.FullInfoID = *side;
    } else {
      log::Warn("узел: файл полной меты не переобъявлен",
                {{"chat", chat}, {"file", held.Name}, {"мета", ref.id}, {"err", side.error()}});
    }
  }
  opts.Record = held;
  auto a = n.files()->Reannounce(chat, opts);
  if (!a.ok()) return Errorf("узел: вложение %s не переобъявлено: %w", heldFile, a.error());
  return publishAnnouncement(n, chat, *a).error();
}

Result<std::string> reannounceFullInfo(Node& n, const std::string& heldChat,
                                       const std::string& chat, const std::string& ownerID,
                                       const std::string& sideID) {
  auto rec = n.store()->GetFile(sideID);
  if (!rec.ok()) return rec.error();
  if (!rec->has_value()) return Errorf("узел: файл полной меты %s неизвестен", sideID);
  const std::string id = n.files()->newFileID();
  // The side file gets a new ID and its own fetch, just like its owner: the old ID belongs to the
  // chat it was held in.
  n.fetchHeldInBackground(heldChat, sideID, **rec, chat, id);
  filesync::ReannounceOptions opts;
  opts.Record = **rec;
  opts.FileID = id;
  // Points at the owner's new ID, not at the owner in the old record, so the pair stays linked in
  // the new chat.
  opts.CoverOf = ownerID;
  opts.Role = "part";
  auto a = n.files()->Reannounce(chat, opts);
  if (!a.ok()) return Errorf("узел: файл полной меты не переобъявлен: %w", a.error());
  auto p = publishAnnouncement(n, chat, *a);
  if (!p.ok()) return Errorf("узел: объявление файла полной меты не ушло: %w", p.error());
  return id;
}

}  // namespace vox::engine
