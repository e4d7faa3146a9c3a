/*
 * Turns stored file records into answers about what the node holds, and starts the work that fills
 * the gaps. The list, the pending files and the fetches join a record with the store's held chunks
 * and the transfer's broken mark into one holding, which decides the state. Background fetches and
 * checks share one set of file ids under a mutex, so a file has at most one such task, and its
 * slot is given back when the task ends. Edits and revocations write no record directly: they
 * check the chat and the asker, then publish an event.
 */
#include "engine/files/file_port.h"

#include "engine/files/send_steps.h"

#include <algorithm>

#include "base/log.h"
#include "engine/chores/activity.h"
#include "engine/core/node.h"
#include "engine/files/holding.h"
#include "engine/files/send_files.h"
#include "engine/files/send_steps.h"
#include "filesync/transfer.h"

namespace vox::engine {

namespace {

// Integer division drops the remainder: 1999 µs gives 1 ms.
int64_t toMillis(int64_t micros) { return micros / 1000; }

// Which of the record's chunks the store holds, in one question.
Result<std::map<std::string, bool>> heldChunks(storage::Store& st,
                                               const storage::FileRecord& rec) {
  return st.HasBlobChunks(rec.Chunks);
}

// What the store holds of the record now, with the transfer's broken mark.
Result<FileHolding> holdingAt(storage::Store& st, filesync::Transfer& t,
                              const storage::FileRecord& rec) {
  // Stays empty for a record without chunks, which needs no question to the store.
  std::map<std::string, bool> held;
  if (!rec.Chunks.empty()) {
    VOX_ASSIGN_OR_RETURN(held, heldChunks(st, rec));
  }
  return HoldingOf(rec, held, t.isBroken(rec));
}

}  // namespace

// The port comes back unbound, with a null node pointer: bind must run before any method that
// reaches the node.
std::shared_ptr<nodeFilesPort> NewNodeFilesPort() { return std::make_shared<nodeFilesPort>(); }

Result<filesync::OpenedFile> OpenFile(Node& n, const std::string& chat,
                                      const std::string& fileID) {
  // Success here does not prove that the record exists, so Open still has to answer for an unknown
  // file.
  VOX_RETURN_IF_ERROR(n.ports().files->ensureFileKnown(chat, fileID));
  return n.files()->Open(fileID);
}

Result<filesync::OpenedFile> OpenFileStream(Node& n, const Context& ctx, const std::string& chat,
                                            const std::string& fileID,
                                            std::chrono::nanoseconds wait) {
  // Returns nothing: when no fetch starts, for want of a slot or of a record, the stream is opened
  // all the same.
  n.ports().files->ensureFetching(chat, fileID);
  return n.files()->OpenStream(ctx, fileID, wait);
}

// Folds a failed read and a missing record into nullopt, logging only the failure. EditFileInfo
// and DeleteFile call GetFile themselves because they hand the store's error to the caller.
std::optional<storage::FileRecord> nodeFilesPort::record(const std::string& fileID) {
  auto rec = n_->store()->GetFile(fileID);
  if (!rec.ok()) {
    log::Warn("узел: запись файла не прочитана", {{"file", fileID}, {"err", rec.error()}});
    return std::nullopt;
  }
  return std::move(*rec);
}

// ---- The list ----

Result<std::vector<FileItem>> nodeFilesPort::Files(const std::string& chat) {
  storage::Store& st = *n_->store();
  VOX_ASSIGN_OR_RETURN(auto records, st.ListFiles(chat));
  std::shared_ptr<filesync::Transfer> t = n_->files();
  std::vector<FileItem> out;
  out.reserve(records.size());
  for (storage::FileRecord& rec : records) {
    FileItem f;
    // One failed chunk question fails the whole list, so a caller never gets a list with rows
    // silently left out.
    VOX_ASSIGN_OR_RETURN(const FileHolding h, holdingAt(st, *t, rec));
    f.ChunksTotal = h.total;
    f.ChunksHave = h.have;
    f.State = std::string(h.state());
    // Held and not yet checked: the check runs in the background, and the
    // file stays "checking" to every road until it ends.
    if (f.State == kFileChecking && !rec.Deleted) ensureChecked(rec.FileID);
    f.Downloading = t->download(rec.FileID) != nullptr;
    f.Holders = t->HoldersOf(rec.FileID);
    f.Stalled = t->StallOf(rec.FileID);
    // The parameter is an optional, so rec is copied into a temporary here. This has to come
    // before the moves below, which empty the MIME type and the chunk owner's strings it reads.
    f.AutoSkip = autoSkipReason(rec, f.State);
    // From here on rec is being emptied: anything that needs its id or other strings must run
    // above this line.
    f.ID = std::move(rec.FileID);
    f.ChatID = std::move(rec.ChatID);
    f.Name = std::move(rec.Name);
    f.MIME = std::move(rec.MIME);
    f.Size = rec.Size;
    f.Role = std::move(rec.Role);
    f.PartOf = std::move(rec.CoverOf);
    f.TS = rec.TS;
    f.MessageID = std::move(rec.MessageID);
    f.Hash = std::move(rec.Hash);
    f.SenderDID = std::move(rec.SenderDID);
    f.Title = std::move(rec.Title);
    f.Artist = std::move(rec.Performer);
    f.Duration = rec.Duration;
    f.Width = rec.Width;
    f.Height = rec.Height;
    f.Waveform = std::move(rec.Waveform);
    f.Info = std::move(rec.Info);
    f.ThumbID = std::move(rec.ThumbID);
    f.CoverID = std::move(rec.CoverID);
    f.Deleted = rec.Deleted;
    f.DeletedTS = rec.DeletedTS;
    out.push_back(std::move(f));
  }
  return out;
}

// Unlike Files, this starts no checks. Revoked records are kept in the result.
Result<std::vector<storage::FileRecord>> nodeFilesPort::PendingFiles(const std::string& chat) {
  storage::Store& st = *n_->store();
  VOX_ASSIGN_OR_RETURN(auto records, st.ListFiles(chat));
  std::vector<storage::FileRecord> out;
  std::shared_ptr<filesync::Transfer> t = n_->files();
  for (storage::FileRecord& rec : records) {
    // With no chunk list there is nothing to ask the store for, so such a record is never pending.
    if (rec.Chunks.empty()) continue;
    VOX_ASSIGN_OR_RETURN(const FileHolding h, holdingAt(st, *t, rec));
    // Held is not enough: a file with every chunk present but not yet checked is not complete and
    // stays pending.
    if (!h.complete()) out.push_back(std::move(rec));
  }
  return out;
}

std::string nodeFilesPort::autoSkipReason(const std::optional<storage::FileRecord>& rec,
                                          const std::string& state) {
  if (!rec || rec->Deleted || state == kFileComplete) return "";
  // Either a chunk list or a non-empty EK counts as a body.
  const bool hasBody = !rec->Chunks.empty() || !rec->EK.empty();
  // Record times are in µs and the node's clock is in ms, so both times are converted first. A
  // file three days old is 259200000 ms behind now, past a one-day limit of 86400000 ms, and gives
  // "age".
  const autodownload::Decision d = autodownload::DecideAt(
      rec->MIME, rec->Size, state, hasBody, toMillis(rec->TS), toMillis(rec->AnnouncedTS),
      n_->nowMS(), autoSettings(), connectionKind());
  if (d.Download) return "";
  if (d.Why == autodownload::kReasonTooBig) return "size";
  if (d.Why == autodownload::kReasonTooOld) return "age";
  // Other refusals also end as "", so an empty reason does not mean that the file will be
  // downloaded.
  return "";
}

// ---- Fetching ----

bool nodeFilesPort::fileHasAllChunks(const std::string& fileID) {
  auto rec = record(fileID);
  if (!rec || rec->Chunks.empty()) return false;
  auto h = holdingAt(*n_->store(), *n_->files(), *rec);
  if (!h.ok()) {
    log::Warn("узел: спрос о кусках файла", {{"file", fileID}, {"err", h.error()}});
    return false;
  }
  // False as well for a file whose chunks are all held but whose check has not run or has failed.
  return h->complete();
}

void nodeFilesPort::ensureFetching(const std::string& chat, const std::string& fileID) {
  auto rec = record(fileID);
  if (!rec || rec->Deleted) return;
  auto h = holdingAt(*n_->store(), *n_->files(), *rec);
  if (!h.ok()) {
    log::Warn("узел: спрос о кусках перед показом", {{"file", fileID}, {"err", h.error()}});
    return;
  }
  // A broken file is not complete either, so it needs its own test, or each ask would fetch it
  // again. A held but unchecked file passes, and the task then runs its check.
  if (h->complete() || h->broken) return;
  // The slot is taken before the task is started, so of several threads asking at once only one
  // goes on.
  if (!takeSlot(fileID)) return;
  started_.fetch_add(1);
  // The ids are captured by value because the caller's strings may be gone when the task runs. The
  // port is captured as a bare pointer and must outlive the task.
  if (!n_->goTask([this, chat, fileID] { backgroundFetch(chat, fileID); })) {
    // The node is closing: nothing runs, so nothing is fetching.
    std::lock_guard lk(fetchMu_);
    fetching_.erase(fileID);
  }
}

// The lookup, the cap and the insert happen under one lock. Split apart, two askers could both
// find the file absent, or both take the last slot.
bool nodeFilesPort::takeSlot(const std::string& fileID) {
  std::lock_guard lk(fetchMu_);
  // Tested before the cap, so asking again for a running file does not log the cap warning.
  if (fetching_.contains(fileID)) return false;
  // With 32 ids in the set the next file is refused. If 35 are asked for and none ends meanwhile,
  // 32 get slots, 3 are refused and one warning is logged.
  if (fetching_.size() >= kMaxBackgroundFetches) {
    if (!capSaid_) {
      capSaid_ = true;
      log::Warn("узел: фоновых привозов слишком много, новый не начат",
                {{"file", fileID}, {"limit", static_cast<int64_t>(kMaxBackgroundFetches)}});
    }
    return false;
  }
  fetching_.insert(fileID);
  return true;
}

void nodeFilesPort::ensureChecked(const std::string& fileID) {
  // Listing the chat again while the check runs stops here. When the slots are full nothing is
  // queued: a later listing that still finds the file unchecked tries again.
  if (!takeSlot(fileID)) return;
  // Shared by the task's end and by the refused start below, so the slot is returned on either
  // road. The task holds its own copy, since this function returns before the task ends.
  auto release = [this, fileID] {
    std::lock_guard lk(fetchMu_);
    fetching_.erase(fileID);
    capSaid_ = false;
  };
  if (!n_->goTask([this, fileID, release] {
        // A file that does not make its announcement is marked and logged
        // by the check itself.
        if (Error err = n_->files()->verifyHeld(fileID); err && !Is(err, filesync::ErrBroken)) {
          log::Warn("узел: проверка собранного файла", {{"file", fileID}, {"err", err}});
        }
        release();
      })) {
    release();
  }
}

Error fetchChecked(filesync::Transfer& t, const std::string& chat, const std::string& fileID,
                   std::chrono::nanoseconds limit, const Context& stop = Context::Background()) {
  // A failed fetch returns before the check, so the whole-file check is not run over chunks that
  // did not all arrive.
  if (Error err = t.Fetch(chat, fileID, limit, stop)) return err;
  // Every chunk is its id's, but only the whole file shows whether the
  // announced hash and size hold: until then it is not complete.
  return t.verifyHeld(fileID);
}

void nodeFilesPort::backgroundFetch(const std::string& chat, const std::string& fileID) {
  // Not tied to the client that asked: the transfer's stop ends it.
  if (Error err = fetchChecked(*n_->files(), chat, fileID, kBackgroundFetchLimit)) {
    log::Warn("узел: привоз кусков для показа", {{"file", fileID}, {"err", err}});
  }
  // Called on success and on failure, and without fetchMu_: an override that asks for another
  // fetch would otherwise lock the same mutex twice. The slot is still held, so asking for this
  // same file from there is refused.
  noteFetchEnded(chat, fileID);
  std::lock_guard lk(fetchMu_);
  fetching_.erase(fileID);
  // A slot is free again, so the next time the cap is met it is worth a new warning.
  capSaid_ = false;
}

size_t nodeFilesPort::TEST_Fetching() {
  std::lock_guard lk(fetchMu_);
  // Counts running checks too, since they sit in the same set.
  return fetching_.size();
}

Error nodeFilesPort::ensureFileKnown(const std::string& chat, const std::string& fileID) {
  auto rec = n_->store()->GetFile(fileID);
  // A failed read falls through to the sweep just like a missing record.
  if (rec.ok() && rec->has_value()) return {};
  // The announcement may be logged but not yet applied (waiting for its key).
  auto swept = n_->Sweep(chat);
  if (!swept.ok()) return Errorf("узел: добивка перед скачиванием %s: %w", fileID, swept.error());
  return {};
}

Result<std::string> nodeFilesPort::DownloadFile(const std::string& chat, const std::string& fileID,
                                                std::chrono::nanoseconds limit) {
  VOX_RETURN_IF_ERROR(ensureFileKnown(chat, fileID));
  // Runs in the caller's own call, takes no background slot and does not report to noteFetchEnded.
  return n_->files()->Download(chat, fileID, limit);
}

Error nodeFilesPort::KeepFile(const std::string& chat, const std::string& fileID,
                              std::chrono::nanoseconds limit, const Context& stop) {
  VOX_RETURN_IF_ERROR(ensureFileKnown(chat, fileID));
  // The error is kept rather than returned at once, so that noteFetchEnded hears of failures too.
  // It can be ErrBroken even though every chunk arrived.
  Error err = fetchChecked(*n_->files(), chat, fileID, limit, stop);
  noteFetchEnded(chat, fileID);
  return err;
}

// ---- Bytes of a file still arriving ----

std::optional<int64_t> nodeFilesPort::FileAvailableEnd(const std::string& fileID, int64_t offset) {
  auto rec = record(fileID);
  if (!rec || rec->Deleted || rec->Chunks.empty() || offset < 0 || offset >= rec->Size) {
    return std::nullopt;
  }
  // A record without a chunk size gets one from its file size: 10485760 bytes gives 262144, one
  // byte more gives 1048576.
  const int64_t chunk = filesync::readerChunkSize(*rec);
  auto held = heldChunks(*n_->store(), *rec);
  if (!held.ok()) {
    log::Warn("узел: спрос о приехавших кусках", {{"file", fileID}, {"err", held.error()}});
    return std::nullopt;
  }
  // An id missing from the answer counts as not held.
  auto isHeld = [&](size_t i) {
    auto it = held->find(rec->Chunks[i]);
    return it != held->end() && it->second;
  };
  // Another member's record need not cover its size with chunks: an offset
  // past the list has nothing held.
  const auto first = static_cast<uint64_t>(offset / chunk);
  if (first >= rec->Chunks.size() || !isHeld(first)) return std::nullopt;
  // Becomes the index just past the held run. With 262144-byte chunks, 0 and 1 held and offset
  // 262149, first is 1, n stops at 2 and the run ends at byte 524287.
  size_t n = first + 1;
  while (n < rec->Chunks.size() && isHeld(n)) ++n;
  // n × chunk cannot overflow: n ≤ chunk count and the run starts inside Size.
  const int64_t runEnd = static_cast<int64_t>(n) > (INT64_MAX / chunk)
                             ? INT64_MAX
                             : static_cast<int64_t>(n) * chunk - 1;
  // The last chunk may be short. A fully held file of 1048476 bytes in four such chunks has a run
  // end of 1048575, and the answer is 1048475, its last byte.
  return std::min(rec->Size - 1, runEnd);
}

std::optional<int64_t> nodeFilesPort::MediaIndexInTail(const std::string& fileID) {
  auto [at, inTail] = n_->files()->IndexInTail(fileID);
  if (!inTail) return std::nullopt;
  return at;
}

// ---- The carrying message ----

Result<std::optional<std::string>> nodeFilesPort::FileMessage(const std::string& chat,
                                                              const std::string& fileID) {
  // Walks the chat's whole timeline, so the cost grows with the chat; the first message naming the
  // file wins.
  VOX_ASSIGN_OR_RETURN(auto items, n_->timelineAll(chat));
  for (const TimelineItem& item : items) {
    for (const TimelineFile& f : item.Files) {
      if (f.ID == fileID) return std::optional<std::string>(item.ID);
    }
  }
  // No carrying message is a normal answer, not an error.
  return std::optional<std::string>();
}

// ---- Info edits and revocation ----

bool nodeFilesPort::mayChange(const std::string& chat, const storage::FileRecord& rec) {
  const std::string& me = n_->DID();
  // The empty test keeps a record without a sender from ever matching by its sender.
  if (!rec.SenderDID.empty() && rec.SenderDID == me) return true;
  const std::string creator = chatCreatorFrom(n_->store(), chat);
  // When the creator is not known, nobody passes by this rule.
  return !creator.empty() && creator == me;
}

Error nodeFilesPort::EditFileInfo(const std::string& chat, const std::string& fileID,
                                  const std::string& info) {
  auto rec = n_->store()->GetFile(fileID);
  if (!rec.ok()) return rec.error();
  // A file of another chat is no file of this one: its edit would go into
  // a chat that holds no such file.
  if (!rec->has_value() || (*rec)->ChatID != chat) return Errorf("узел: файла %s нет", fileID);
  if (!mayChange(chat, **rec)) {
    return Errorf("узел: править опись чужого вложения может только создатель чата");
  }
  // Any JSON value will do, even null; text that does not parse is refused before anything is
  // published.
  auto parsed = json::Parse(info);
  if (!parsed.ok()) return Errorf("узел: правка описи: %w", parsed.error());
  json::Value fields = json::Value::MakeObject();
  fields.Set("t", fileID);
  fields.Set("info", std::move(*parsed));
  return n_->publishAt(chat, "FI", fields, 0).error();
}

Error nodeFilesPort::publishAnnouncement(const std::string& chat, const fileAnnouncement& a) {
  // The engine:: prefix is needed: inside the class the bare name finds this method, not the free
  // function.
  return engine::publishAnnouncement(*n_, chat, filesync::Announced{a.FileID, a.Fields}).error();
}

Error nodeFilesPort::announceHeld(const std::string& chat, const std::string& newID,
                                  const std::string& source, const std::string& heldID) {
  return engine::announceHeld(*n_, chat, newID, source, heldID);
}

Error nodeFilesPort::DeleteFile(const std::string& chat, const std::string& fileID) {
  auto rec = n_->store()->GetFile(fileID);
  if (!rec.ok()) return rec.error();
  if (!rec->has_value() || (*rec)->ChatID != chat) return Errorf("узел: файла %s нет", fileID);
  const storage::FileRecord& r = **rec;
  if (!mayChange(chat, r)) {
    return Errorf("узел: отозвать чужое вложение может только создатель чата");
  }
  // Comes after the right to change is checked, so a stranger gets the refusal even for a revoked
  // file. For those allowed, repeating the call succeeds and publishes nothing.
  if (r.Deleted) return {};
  json::Value fields = json::Value::MakeObject();
  fields.Set("t", fileID);
  // The file goes first: if this fails, the cover is left alone and the caller gets the error.
  VOX_RETURN_IF_ERROR(n_->publishAt(chat, "FD", fields, 0).error());
  // The cover is a file record of its own and needs its own event, so revoking a file with a cover
  // logs two. A failure here is only logged, since the file's own revocation is already published.
  if (!r.CoverID.empty()) {
    json::Value cover = json::Value::MakeObject();
    cover.Set("t", r.CoverID);
    if (Error err = n_->publishAt(chat, "FD", cover, 0).error()) {
      log::Warn("узел: обложка отозванного вложения осталась", {{"file", fileID}, {"err", err}});
    }
  }
  return {};
}

}  // namespace vox::engine
