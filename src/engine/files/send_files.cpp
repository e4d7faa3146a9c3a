/*
 * Turns a batch of attachments into published file announcements and one message carrying them.
 * Each attachment first gets an id, a name and a size; parts given by index are then tied to an
 * earlier whole, and only after that do tracker rows appear. The send loop fills in media facts on
 * the batch's own copy, announces the file from that copy, and notes a failure without stopping.
 * Afterwards wholes are told of their parts, the message goes out, and the rows finish last, so a
 * failed message can still mark them failed.
 */
#include "engine/files/send_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/reader_forms.h"
#include "base/utf8.h"
#include "engine/core/node.h"
#include "engine/core/publish.h"
#include "engine/files/in_place.h"
#include "engine/files/send_steps.h"
#include "file/image.h"
#include "file/mime.h"
#include "protocol/build.h"

namespace vox::engine {

const Error ErrNoAttachments = Error::New("узел: отправка вложений без вложений");
const Error ErrNoCarriedFiles = Error::New("узел: сообщение с вложениями без вложений");
const Error ErrNothingSent = Error::New("узел: ни одно вложение не ушло");
const Error ErrWholeNotSent = Error::New("узел: вложение, частью которого это является, не ушло");

namespace {

constexpr int kCoverThumbSide = 320;

// The last element of a path, as the file system would name the file.
std::string lastElement(const std::string& path) {
  // A path ending in a slash has no file name: "/a/b.txt" gives "b.txt", while "/a/b/" gives an
  // empty string.
  if (path.empty()) return "";
  return std::filesystem::path(path).filename().string();
}

// A part given by index counts here only once its Of has been filled in, so the check gives the
// right answer on the tied copy of the batch, not on the caller's list.
bool isPart(const Attachment& a) { return a.Part.has_value() && !a.Part->Of.empty(); }

// What the batch recorded: the first failure that is not the roster's, and
// apart from it the first roster failure, which callers answer differently
// (the send may simply be early).
struct batchErrors {
  Error other;
  Error roster;
  // Keeps the first error of each kind; later ones reach only the tracker rows and the log.
  void note(const Error& err) {
    if (!err) return;
    if (Is(err, ErrRosterPending)) {
      if (!roster) roster = err;
    } else if (!other) {
      other = err;
    }
  }
  // An ordinary failure wins over a roster one, even when the roster failure came first: the
  // roster error is reported only if nothing else went wrong.
  Error nothingSent() const {
    if (other) return Errorf("узел: ни одно вложение не ушло: %w", other);
    if (roster) return Errorf("узел: ни одно вложение не ушло: %w", roster);
    return ErrNothingSent;
  }
};

// Where the sending reads an attachment's bytes: its open file when it
// came opened, else its path.
std::string readPath(const Attachment& a) {
  // The descriptor path keeps stat, the tag reader and the cipher on the same open file, even if
  // Path has been renamed or replaced since.
  return a.Opened ? a.Opened->descriptorPath() : a.Path;
}

// A prepared attachment: its id, name, declared size and the failure met
// while preparing it.
struct prepared {
  std::string id;
  std::string name;
  int64_t size = 0;
  Error err;
};

// Does not fail by itself: an error is kept in the result, so the attachment still has an id and a
// tracker row that can show the failure, and the rest of the batch goes on.
prepared prepare(Node& n, const Attachment& a) {
  prepared p;
  p.id = n.files()->newFileID();
  p.name = !a.Name.empty() ? a.Name : lastElement(a.Path);
  if (a.Held) {
    // A held attachment has no file to stat, so its size comes from the stored record. So does its
    // name, but only when neither Name nor Path gave one.
    auto rec = n.store()->GetFile(a.Held->FileID);
    if (!rec.ok()) {
      p.err = rec.error();
    } else if (!rec->has_value()) {
      p.err = Errorf("вложение %s неизвестно", a.Held->FileID);
    } else {
      if (p.name.empty()) p.name = (*rec)->Name;
      p.size = (*rec)->Size;
    }
    return p;
  }
  // What the file system reports, directories included: a directory is
  // refused when it is opened, with its own text.
  struct stat st {};
  // The stat goes to the open file when there is one, yet the error names Path, which means more
  // to the reader than a descriptor path.
  if (::stat(readPath(a).c_str(), &st) != 0) {
    p.err = PathError("stat", a.Path, errno);
  } else {
    p.size = static_cast<int64_t>(st.st_size);
  }
  return p;
}

// The media steps before the announce: role and owner of a part, tags,
// media facts, the embedded cover's thumbnail and file, the full info and
// the sender's artwork. None of them fails the attachment.
void describeMedia(Node& n, const std::string& chat, const std::string& id,
                   const std::string& name, Attachment& a) {
  // A reference into the batch's copy: announceAttachment later takes its media from the same
  // attachment, so all that is written here has to be in place before that call.
  filesync::MediaInfo& m = a.Media;
  if (isPart(a)) {
    m.Role = a.Part->Role.empty() ? "part" : a.Part->Role;
    m.CoverOf = a.Part->Of;
  }
  std::string cover;
  // Info given by the caller is kept and the tags are not read at all. The embedded cover comes
  // from this read only, so in that case there is no cover thumbnail or cover file either.
  if (!a.Held && !a.Path.empty() && m.Info.empty()) {
    auto tags = readFileTags(readPath(a), a.MIME, name);
    if (!tags.ok()) {
      log::Warn("узел: мета вложения не прочитана", {{"file", name}, {"err", tags.error()}});
    } else {
      // What the reader got before failing still counts.
      if (tags->err) {
        log::Warn("узел: мета вложения не прочитана", {{"file", name}, {"err", tags->err}});
      }
      if (!tags->info.empty()) m.Info = tags->info;
      cover = std::move(tags->cover);
    }
  }
  if (!a.Held && !a.Path.empty()) fillMediaFromFile(m, readPath(a), a.MIME, name);
  if (m.Thumb.empty() && !cover.empty()) {
    auto thumb = file::Thumbnail(cover, kCoverThumbSide);
    if (!thumb.ok()) {
      log::Warn("узел: превью обложки не собрано", {{"file", name}, {"err", thumb.error()}});
    } else if (!thumb->jpeg.empty()) {
      m.Thumb = thumb->jpeg;
      // Only audio takes its width and height from the cover thumbnail, and only where they are
      // still 0. For other types the cover's size would pass for the size of the picture or video
      // itself.
      if (file::AudioMIMEOf(a.MIME, name).starts_with("audio/")) {
        if (m.Width == 0) m.Width = thumb->width;
        if (m.Height == 0) m.Height = thumb->height;
      }
    }
  }
  // The embedded cover goes out as its own file only when the sender gave no artwork, so at most
  // one of the two cover announcements is made and CoverID has one source.
  if (!a.Artwork && !cover.empty() && coverWorthSending(cover)) {
    auto coverID = announceArtworkBytes(n, chat, id, name, cover);
    if (!coverID.ok()) {
      log::Warn("узел: своя обложка не ушла",
                {{"chat", chat}, {"file", name}, {"err", coverID.error()}});
    } else if (!coverID->empty()) {
      m.CoverID = *coverID;
    }
  }
  // Runs after the tags have filled Info, since it replaces Info with what it returns. On failure
  // Info stays as it was and the attachment still goes out.
  if (auto info = fullInfoAside(n, chat, id, name, m.Info); info.ok()) {
    m.Info = std::move(*info);
  } else {
    log::Warn("узел: полная мета вложения не отложена",
              {{"file", name}, {"err", info.error()}});
  }
  if (a.Artwork) {
    auto coverID = announceArtwork(n, chat, id, *a.Artwork);
    if (!coverID.ok()) {
      log::Warn("узел: обложка не ушла",
                {{"chat", chat}, {"file", a.Path}, {"err", coverID.error()}});
    } else if (!coverID->empty()) {
      m.CoverID = *coverID;
    }
  }
}

}  // namespace

std::string mimeByNameOrBytes(std::string_view mime, std::string_view name, ReaderAt* head) {
  // Trimming only decides whether the value is blank: "  " falls through to guessing, while "
  // image/png" is returned with its space.
  if (!TrimSpace(mime).empty()) return std::string(mime);
  if (std::string byName = file::MIMEOfName(name); !byName.empty()) return byName;
  if (head != nullptr) {
    std::string buf(kSniffBytes, '\0');
    size_t got = 0;
    // A read may return less than asked, so the loop goes on until the buffer is full or a read
    // gives 0. For a 300-byte file it gets 300, then 0, and the resize below cuts the buffer to
    // 300, so the guess does not see 212 padding zeros.
    while (got < buf.size()) {
      auto n = head->ReadAt(buf.data() + got, buf.size() - got, static_cast<int64_t>(got));
      if (!n.ok() || *n == 0) break;  // what was read still counts
      got += *n;
    }
    buf.resize(got);
    if (std::string byBytes = file::MIMEOfBytes(buf); !byBytes.empty()) return byBytes;
  }
  return "application/octet-stream";
}

Result<FileSendResult> SendFilesWithOptions(Node& n, const std::string& chat,
                                            const std::string& text,
                                            const std::vector<Attachment>& atts,
                                            const std::optional<StickerInfo>& sticker,
                                            const std::string& poolSlug,
                                            const std::string& poolKey) {
  if (atts.empty()) return ErrNoAttachments;

  std::vector<prepared> prep;
  prep.reserve(atts.size());
  std::vector<SendingStart> rows;
  rows.reserve(atts.size());
  // All ids are drawn before anything is sent, because a part given by index needs the id of its
  // whole and the tracker takes the rows of the batch together.
  for (const Attachment& a : atts) {
    prep.push_back(prepare(n, a));
    rows.push_back({prep.back().id, chat, prep.back().name, prep.back().size});
  }

  // Parts given by place are tied to their whole on a copy, and refused
  // before any row or announcement exists.
  std::vector<Attachment> batch = atts;
  for (size_t j = 0; j < batch.size(); ++j) {
    auto& part = batch[j].Part;
    if (!part || !part->OfIndex) continue;
    const int64_t t = *part->OfIndex;
    // The whole must stand strictly earlier and not be a part itself, so there are no chains or
    // cycles. With a video at 0 and a subtitle at 1, OfIndex 0 passes; 1 (itself), 2 and -1 are
    // refused. The send loop relies on this order: by the time it reaches a part, the fate of its
    // whole is known.
    if (!part->Of.empty() || t < 0 || t >= static_cast<int64_t>(j) ||
        atts[static_cast<size_t>(t)].Part.has_value()) {
      return Errorf("узел: часть %d ссылается на вложение %d, а нужно обычное вложение раньше неё",
                    static_cast<int64_t>(j), t);
    }
    part->Of = prep[static_cast<size_t>(t)].id;
  }

  SendingTracker& tracker = n.sending();
  tracker.Accept(rows);

  batchErrors errs;
  std::vector<std::string> sent;
  std::set<std::string> wentOut;
  for (size_t j = 0; j < batch.size(); ++j) {
    Attachment& a = batch[j];
    const prepared& p = prep[j];
    if (p.err) {
      tracker.Fail(p.id, Sprintf("узел: открыть файл: %v", p.err));
      errs.note(Errorf("узел: открыть файл: %w", p.err));
      continue;
    }
    // Only parts given by index are checked against this batch. A part given by id names a file
    // that need not be in it, so its whole is not looked for here.
    if (a.Part && a.Part->OfIndex && !wentOut.contains(a.Part->Of)) {
      tracker.Fail(p.id, ErrWholeNotSent.text());
      errs.note(ErrWholeNotSent);
      continue;
    }
    tracker.Start(p.id);
    describeMedia(n, chat, p.id, p.name, a);
    Error err = a.Held ? announceHeld(n, chat, p.id, a.Held->ChatID, a.Held->FileID)
                       : announceAttachment(n, chat, p.id, p.name, a);
    if (!err) {
      sent.push_back(p.id);
      wentOut.insert(p.id);
      continue;
    }
    tracker.Fail(p.id, err.text());
    errs.note(err);
    if (a.Held) {
      log::Warn("узел: вложение не переобъявлено", {{"chat", chat},
                                                     {"from", a.Held->ChatID},
                                                     {"file", a.Held->FileID},
                                                     {"err", err}});
    } else {
      log::Warn("узел: вложение не ушло", {{"chat", chat}, {"file", a.Path}, {"err", err}});
    }
  }
  if (sent.empty()) return errs.nothingSent();

  std::vector<std::string> ids;
  ids.reserve(prep.size());
  // Failed attachments keep their place, so that ids[j] belongs to batch[j] both here and in
  // describeBatchParts; wentOut tells which of them really went.
  for (const prepared& p : prep) ids.push_back(p.id);
  describeBatchParts(n, chat, batch, ids, wentOut);

  std::vector<std::string> carried;
  for (size_t j = 0; j < batch.size(); ++j) {
    // Index parts have their Of set by now, so both kinds of part are left out. If only parts went
    // out, carried is empty, no message is sent, and the call succeeds with an empty MessageID.
    if (wentOut.contains(ids[j]) && !isPart(batch[j])) carried.push_back(ids[j]);
  }
  FileSendResult out;
  if (!carried.empty()) {
    auto msg = sendWithFiles(n, chat, text, carried, sticker, poolSlug, poolKey);
    if (!msg.ok()) {
      // The files are already announced at this point and are not withdrawn; only their rows turn
      // to failed.
      for (const auto& id : sent) tracker.Fail(id, msg.error().text());
      return msg.error();
    }
    out.MessageID = std::move(*msg);
  }
  for (const auto& id : sent) tracker.Finish(id);
  out.FileIDs = std::move(sent);
  return out;
}

Result<FileRef> SendFile(Node& n, const std::string& chat, const std::string& name,
                         const std::string& mime, std::string bytes, filesync::MediaInfo media) {
  auto t = n.files();
  const std::string id = t->newFileID();
  if (auto info = fullInfoAside(n, chat, id, name, media.Info); info.ok()) {
    media.Info = std::move(*info);
  } else {
    log::Warn("узел: полная мета вложения не отложена", {{"file", name}, {"err", info.error()}});
  }
  filesync::AnnounceOptions opts;
  // The size has to be taken before bytes is moved into the reader below.
  opts.Size = static_cast<int64_t>(bytes.size());
  opts.Media = std::move(media);
  opts.FileID = id;
  VOX_ASSIGN_OR_RETURN(filesync::Announced a,
                       t->AnnounceStreamWith(chat, name, mime,
                                             std::make_unique<BytesReader>(std::move(bytes)),
                                             std::move(opts)));
  return publishAnnouncement(n, chat, a);
}

Error announceAttachment(Node& n, const std::string& chat, const std::string& fileID,
                         const std::string& name, const Attachment& a) {
  // The reader is the only handle on the file: it closes when the
  // transfer is done with it or when this returns early.
  auto opened = FileReader::Open(readPath(a));
  if (!opened.ok()) return Errorf("узел: открыть файл: %w", opened.error());
  std::unique_ptr<FileReader> src = std::move(*opened);
  // prepare lets a directory through, since stat succeeds on it; this is where it is refused.
  if (src->isDirectory()) return Errorf("узел: %s — каталог, а не файл", a.Path);
  src->StopWith(a.Stop);
  // Read while src is still owned here: the announce below moves it away, and the place recorder
  // needs the same number.
  const int64_t size = src->size();

  filesync::AnnounceOptions opts;
  opts.Size = size;
  opts.Media = a.Media;
  opts.FileID = fileID;
  SendingTracker* tracker = &n.sending();
  // Captures a copy of the id and a pointer to the node's tracker, not references to locals, so
  // the callback does not depend on this frame.
  opts.Progress = [tracker, fileID](int64_t done) { tracker->Progress(fileID, done); };

  // The witness is the open file's, so the places describe exactly the
  // bytes the cipher reads from it.
  std::function<Error()> finish;
  // Set up before opts is moved into the transfer. finish stays empty for an attachment that is
  // not served in place.
  if (a.InPlace) {
    VOX_ASSIGN_OR_RETURN(finish, placeRecorder(n, chat, fileID, a.Path, a.InPlace->LinkID, size,
                                               src->modMs(), opts));
  }
  // May read the head of the file through src, so it must come before src is handed over.
  const std::string mime = mimeByNameOrBytes(a.MIME, a.Name, src.get());
  VOX_ASSIGN_OR_RETURN(filesync::Announced announced,
                       n.files()->AnnounceStreamWith(chat, name, mime, std::move(src),
                                                     std::move(opts)));
  // The places are recorded after the announce has succeeded but before anything is published; if
  // recording fails, no "FA" goes out for the file.
  if (finish) VOX_RETURN_IF_ERROR(finish());
  tracker->Announcing(fileID);
  return publishAnnouncement(n, chat, announced).error();
}

Result<FileRef> publishAnnouncement(Node& n, const std::string& chat,
                                    const filesync::Announced& a) {
  VOX_ASSIGN_OR_RETURN(protocol::BuildParams params, n.envelopeArgs(chat, a.Payload, 0));
  auto env = protocol::BuildEnvelope(std::move(params));
  if (!env.ok()) return Errorf("узел: сборка объявления файла: %w", env.error());
  VOX_RETURN_IF_ERROR(n.ingestAndPublish(chat, *env, "FA"));
  // The record is read after the ingest, so the save builds on whatever the ingest left in it.
  // From here on the envelope is out, so a failed save is logged and not returned.
  if (auto rec = n.store()->GetFile(a.FileID); rec.ok() && rec->has_value()) {
    storage::FileRecord r = std::move(**rec);
    r.MessageID = env->ID;
    if (Error err = n.store()->SaveFile(r)) {
      log::Warn("узел: связь файла с конвертом не сохранена", {{"file", a.FileID}, {"err", err}});
    }
  }
  return FileRef{a.FileID, env->ID, env->TS};
}

json::Value packEntry(Node& n, const std::string& packChat, const std::string& poolSlug,
                      const std::string& poolKey) {
  if (packChat.empty() || poolSlug.empty() || poolKey.empty()) return json::Value();
  json::Value pi = json::Value::MakeObject();
  pi.Set("chatId", packChat);
  pi.Set("pool", poolSlug);
  pi.Set("poolKey", poolKey);
  const std::optional<std::string> meta = n.keys().MetaKey(packChat);
  // The content key is added only alongside the meta key. Without a meta key the entry holds just
  // the chat, the pool and the pool key.
  if (meta) {
    pi.Set("metaKey", n.exportedKeyOrRaw(packChat, "meta", "meta", *meta));
    if (const std::optional<std::string> content = n.keys().ContentKey(packChat)) {
      pi.Set("key", n.exportedKeyOrRaw(packChat, "content", "content", *content));
    }
  }
  return pi;
}

Result<std::string> sendWithFiles(Node& n, const std::string& chat, const std::string& text,
                                  const std::vector<std::string>& ids,
                                  const std::optional<StickerInfo>& sticker,
                                  const std::string& poolSlug, const std::string& poolKey) {
  if (ids.empty()) return ErrNoCarriedFiles;
  json::Value fields = json::Value::MakeObject();
  fields.Set("n", n.Name());
  fields.Set("m", text);
  json::Array fr;
  fr.reserve(ids.size());
  for (const auto& id : ids) fr.emplace_back(id);
  fields.Set("fr", json::Value(std::move(fr)));
  // A sticker lacking its pack or id is left out, and the message still goes with its files. The
  // same holds for "pi": packEntry's null is not an object, so the field is not set.
  if (sticker && !sticker->Pack.empty() && !sticker->ID.empty()) {
    json::Value sm = json::Value::MakeObject();
    sm.Set("pk", sticker->Pack);
    sm.Set("sk", sticker->ID);
    if (!sticker->Format.empty()) sm.Set("format", sticker->Format);
    if (json::Value pi = packEntry(n, sticker->Pack, poolSlug, poolKey); pi.IsObject()) {
      sm.Set("pi", std::move(pi));
    }
    fields.Set("sm", std::move(sm));
  }
  VOX_ASSIGN_OR_RETURN(Published p, n.publishAt(chat, "M", fields, 0));
  for (const auto& id : ids) {
    auto rec = n.store()->GetFile(id);
    if (!rec.ok() || !rec->has_value()) continue;
    storage::FileRecord r = std::move(**rec);
    // Replaces the "FA" envelope id that publishAnnouncement stored. Parts are not among ids, so
    // their records are not retied to the message.
    r.MessageID = p.ID;
    if (Error err = n.store()->SaveFile(r)) {
      log::Warn("узел: связь вложения с конвертом не сохранена", {{"file", id}, {"err", err}});
    }
  }
  return p.ID;
}

namespace {

// The "v" and "r" of the last "chat" block of a record's info, or an empty
// object and list.
std::pair<json::Value, json::Array> chatBlockOf(const std::string& info) {
  // Unreadable info or info that is not an array gives the empty pair. Each "chat" block resets r,
  // even to an empty list, whereas v changes only when the block has one: a block with "v"
  // followed by one with only "r" yields the first's v and the second's r.
  json::Value v = json::Value::MakeObject();
  json::Array r;
  if (info.empty()) return {v, r};
  auto blocks = json::Parse(info);
  if (!blocks.ok() || !blocks->IsArray()) return {v, r};
  for (const json::Value& b : blocks->array()) {
    if (!b.IsObject()) continue;
    const json::Value* t = b.Find("t");
    if (t == nullptr || !t->IsString() || t->str() != "chat") continue;
    if (const json::Value* bv = b.Find("v")) v = *bv;
    const json::Value* br = b.Find("r");
    r = br != nullptr && br->IsArray() ? br->array() : json::Array{};
  }
  return {v, r};
}

// The language is not compared, so a reference with the same kind and id but another "lang" counts
// as the same one and gets replaced.
bool sameRef(const json::Value& a, const json::Value& b) {
  if (!a.IsObject() || !b.IsObject()) return false;
  return a.Get("k") == b.Get("k") && a.Get("id") == b.Get("id");
}

}  // namespace

void describeBatchParts(Node& n, const std::string& chat, const std::vector<Attachment>& batch,
                        const std::vector<std::string>& ids, const std::set<std::string>& wentOut) {
  // Keeps the wholes in the order their first part appears in the batch; walking the map would
  // order them by id.
  std::vector<std::string> wholes;
  std::map<std::string, std::vector<json::Value>> refs;
  for (size_t j = 0; j < batch.size() && j < ids.size(); ++j) {
    const auto& part = batch[j].Part;
    // Parts tied by id are skipped, as are those that failed. A part by index that went out
    // implies its whole did too, as the send loop requires it.
    if (!part || !part->OfIndex || part->Of.empty() || !wentOut.contains(ids[j])) continue;
    json::Value ref = json::Value::MakeObject();
    ref.Set("k", part->Role.empty() ? "part" : part->Role);
    ref.Set("id", ids[j]);
    if (!part->Lang.empty()) ref.Set("lang", part->Lang);
    auto [it, fresh] = refs.try_emplace(part->Of);
    if (fresh) wholes.push_back(part->Of);
    it->second.push_back(std::move(ref));
  }
  for (const std::string& whole : wholes) {
    std::string info;
    // If the record cannot be read, info stays empty and the block is built from this batch's
    // parts alone.
    if (auto rec = n.store()->GetFile(whole); rec.ok() && rec->has_value()) info = (*rec)->Info;
    auto [v, r] = chatBlockOf(info);
    for (json::Value& ref : refs[whole]) {
      // An old entry for the same part is dropped before the new one is appended, so repeats do
      // not pile up: with parts 1 and 2 listed, a new reference to 1 gives 2, 1.
      std::erase_if(r, [&ref](const json::Value& old) { return sameRef(old, ref); });
      r.push_back(std::move(ref));
    }
    json::Value block = json::Value::MakeObject();
    block.Set("t", "chat");
    // The block's "v" is carried over from the record, so that publishing the parts does not send
    // it out emptied.
    block.Set("v", std::move(v));
    block.Set("r", json::Value(std::move(r)));
    json::Value fields = json::Value::MakeObject();
    fields.Set("t", whole);
    fields.Set("info", json::Value(json::Array{std::move(block)}));
    if (auto p = n.publishAt(chat, "FI", fields, 0); !p.ok()) {
      log::Warn("узел: ссылки на части из пачки не объявлены",
                {{"chat", chat}, {"file", whole}, {"err", p.error()}});
    }
  }
}

}  // namespace vox::engine
