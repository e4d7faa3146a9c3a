// The file events of a chat: "FA" announces a file, "FD" revokes it, "FI"
// edits its info document. Malformed and unauthorised events end in
// success (refusals are logged); only the two shape errors of an "FA" and
// storage errors reach the caller.
#include <chrono>

#include "base/log.h"
#include "file/cipher.h"
#include "filesync/frames.h"
#include "file/info.h"
#include "filesync/info_fold.h"
#include "filesync/transfer.h"
#include "internal/microclock/microclock.h"

namespace vox::filesync {

namespace {

// Whether the sender may revoke or edit the record: its own announcer or
// the chat's creator, never an empty sender. The event must come from the
// chat the file was announced in, or the creator of any chat could revoke
// the files of every other chat.
bool mayChange(Peer& peer, const std::string& chatID, const storage::FileRecord& rec,
               const std::string& sender) {
  if (sender.empty()) return false;
  if (!rec.ChatID.empty() && rec.ChatID != chatID) return false;
  if (sender == rec.SenderDID) return true;
  return sender == peer.ChatCreator(chatID);
}

bool sameChat(const storage::FileRecord& rec, const std::string& chatID) {
  return rec.ChatID.empty() || rec.ChatID == chatID;
}

void refuseElsewhere(const std::string& fileID, const std::string& chatID,
                     const storage::FileRecord& stored) {
  log::Warn("обмен файлами: объявление файла другого чата отвергнуто",
            {{"file", shortID(fileID)}, {"chat", shortID(chatID)}, {"owner_chat", shortID(stored.ChatID)}});
}

}  // namespace

std::string Transfer::announcementFault(int64_t size, int64_t chunkSize, size_t chunks) const {
  if (size < 0 || size > file::kMaxFileSize) return Sprintf("size %d", size);
  if (chunkSize < kMinChunkBytes || chunkSize > maxChunkBytes()) {
    return Sprintf("chunkSize %d", chunkSize);
  }
  const int64_t want = std::max<int64_t>(1, (size + chunkSize - 1) / chunkSize);
  if (static_cast<int64_t>(chunks) != want) {
    return Sprintf("chunks %d, size %d / chunkSize %d needs %d", chunks, size, chunkSize, want);
  }
  return "";
}

void Transfer::refuseAnnouncement(const std::string& fileID, const std::string& sender,
                                  const std::string& fault) {
  bool first;
  {
    std::lock_guard lk(refusedMu_);
    if (refusedSenders_.size() >= kMaxRefusedSenders) refusedSenders_.clear();
    first = refusedSenders_.insert(sender).second;
  }
  if (!first) return;
  log::Warn("обмен файлами: объявление не сходится, не принято",
            {{"file", shortID(fileID)}, {"sender", shortID(sender)}, {"fault", fault}});
}

Error Transfer::HandleFA(const std::string& chatID, const json::Value& frame,
                         int64_t announcedAt) {
  const json::Value& f = frame.Get("f");
  if (!f.IsObject()) return handleBlindFA(chatID, frame, announcedAt);
  std::string fileID = str(f.Get("id"));
  if (fileID.empty()) return Error::New("filesync: FA без идентификатора файла");
  std::string sender = str(frame.Get("S"));
  // Read and saved under the record's lock: a mark set on a download
  // thread meanwhile is never undone by this save.
  auto lk = lockRecord(fileID);
  auto stored = peer_->File(fileID);
  if (stored && stored->Downloaded) return {};
  std::vector<std::string> chunks = strList(f.Get("chunks"));
  if (chunks.empty()) return Errorf("filesync: FA файла %s без списка кусков", fileID);
  // Everything downstream (automatic download rules, requests, refusal
  // records, readers) trusts size, chunk size and chunk list: they must
  // add up here, once, or the file is not taken at all.
  const int64_t size = numInt(f.Get("size"));
  const int64_t chunkSize = numInt(f.Get("chunkSize"));
  if (std::string fault = announcementFault(size, chunkSize, chunks.size()); !fault.empty()) {
    refuseAnnouncement(fileID, sender, fault);
    return {};
  }
  // A file not yet downloaded here still belongs to whoever announced it
  // first: another member's "FA" with the same id would put their content
  // under the first message and take over the right to revoke and edit it.
  // A blind record names no sender, so any readable "FA" completes it.
  // Nor is a record bound to one chat taken over from another: file ids
  // are fresh per announcement (a forward announces anew), so an "FA"
  // naming one elsewhere is somebody else's, and a blind record's chunk
  // list and chat would follow it.
  if (stored && !sameChat(*stored, chatID)) {
    refuseElsewhere(fileID, chatID, *stored);
    return {};
  }
  if (stored && !stored->SenderDID.empty() && stored->SenderDID != sender) {
    log::Warn("обмен файлами: чужое объявление файла отвергнуто",
              {{"file", shortID(fileID)},
               {"sender", shortID(sender)},
               {"owner", shortID(stored->SenderDID)}});
    return {};
  }

  storage::FileRecord rec;
  rec.FileID = fileID;
  rec.ChatID = chatID;
  rec.ThumbID = saveInlineThumb(chatID, fileID, f);
  rec.SenderDID = sender;
  // The announcement owns its own fields only: the sender's repeat does
  // not clear what the check found, a revocation, or the carrying message.
  if (stored) {
    rec.Broken = stored->Broken;
    rec.Deleted = stored->Deleted;
    rec.DeletedTS = stored->DeletedTS;
    rec.MessageID = stored->MessageID;
  }
  rec.Name = str(f.Get("name"));
  rec.MIME = str(f.Get("mime"));
  rec.EK = str(f.Get("ek"));
  rec.IV = str(f.Get("iv"));
  rec.Hash = str(f.Get("hash"));
  rec.Performer = str(f.Get("performer"));
  rec.Title = str(f.Get("title"));
  rec.Role = str(f.Get("role"));
  rec.CoverOf = str(f.Get("of"));
  rec.CoverID = str(f.Get("cov"));
  // A link its partner's announcement made stays while this one names
  // none. One made while the record was blind was made without knowing
  // whose the record is: it stays only when the partner is the
  // announcer's own, as linkCover would have asked.
  auto keptLink = [&](const std::string& partnerID) {
    if (partnerID.empty() || !stored->SenderDID.empty()) return true;
    auto partner = peer_->File(partnerID);
    return partner && sameChat(*partner, chatID) && partner->SenderDID == sender;
  };
  if (stored && rec.CoverID.empty() && keptLink(stored->CoverID)) {
    rec.CoverID = stored->CoverID;
  }
  if (stored && rec.Role.empty() && rec.CoverOf.empty() && keptLink(stored->CoverOf)) {
    rec.Role = stored->Role;
    rec.CoverOf = stored->CoverOf;
  }
  rec.Size = size;
  rec.ChunkSize = chunkSize;
  rec.Width = numInt(f.Get("w"));
  rec.Height = numInt(f.Get("h"));
  rec.Duration = numInt(f.Get("dur"));
  rec.Chunks = std::move(chunks);
  rec.TS = microclock::Next();
  rec.AnnouncedTS = announcedAt;
  rec.Waveform = byteList(f.Get("wf"));
  if (const json::Value* info = f.Find("info")) {
    if (auto text = json::MarshalNoHTMLEscape(*info); text.ok()) {
      rec.Info = file::ClampFileInfo(*text);
    }
  }
  if (Error err = peer_->SaveFile(rec)) return err;
  lk.unlock();
  return linkCover(rec);
}

Error Transfer::handleBlindFA(const std::string& chatID, const json::Value& frame,
                              int64_t announcedAt) {
  std::string fileID = str(frame.Get("fid"));
  std::vector<std::string> chunks = strList(frame.Get("fch"));
  if (fileID.empty() || chunks.empty()) {
    log::Debug("обмен файлами: объявление без опоры для слепого хранения",
               {{"chat", shortID(chatID)}});
    return {};
  }
  auto lk = lockRecord(fileID);
  auto stored = peer_->File(fileID);
  if (stored && (stored->Downloaded || !stored->EK.empty())) return {};
  if (stored && !sameChat(*stored, chatID)) {
    refuseElsewhere(fileID, chatID, *stored);
    return {};
  }
  storage::FileRecord rec;
  rec.FileID = fileID;
  rec.ChatID = chatID;
  rec.Chunks = std::move(chunks);
  rec.TS = microclock::Next();
  rec.AnnouncedTS = announcedAt;
  return peer_->SaveFile(rec);
}

Error Transfer::linkCover(const storage::FileRecord& rec) {
  // A member links only files of their own: naming someone else's file as
  // "of" or "cov" would change which picture shows on their message.
  auto othersFile = [&](const storage::FileRecord& partner) {
    // Nor one of another chat, whoever announced it: a blind record names
    // no sender, and even the member's own file is another chat's record.
    if (!sameChat(partner, rec.ChatID)) {
      log::Warn("обмен файлами: обложка из другого чата отвергнута",
                {{"file", shortID(rec.FileID)},
                 {"partner", shortID(partner.FileID)},
                 {"owner_chat", shortID(partner.ChatID)}});
      return true;
    }
    if (partner.SenderDID.empty() || partner.SenderDID == rec.SenderDID) return false;
    log::Warn("обмен файлами: обложка чужого файла отвергнута",
              {{"file", shortID(rec.FileID)},
               {"partner", shortID(partner.FileID)},
               {"sender", shortID(rec.SenderDID)}});
    return true;
  };
  if (rec.Role == "cover" && !rec.CoverOf.empty()) {
    auto lk = lockRecord(rec.CoverOf);
    auto main = peer_->File(rec.CoverOf);
    if (!main || main->CoverID == rec.FileID || othersFile(*main)) return {};
    main->CoverID = rec.FileID;
    return peer_->SaveFile(*main);
  }
  if (rec.CoverID.empty()) return {};
  auto lk = lockRecord(rec.CoverID);
  auto cover = peer_->File(rec.CoverID);
  if (!cover || (cover->Role == "cover" && cover->CoverOf == rec.FileID)) return {};
  if (othersFile(*cover)) return {};
  cover->Role = "cover";
  cover->CoverOf = rec.FileID;
  return peer_->SaveFile(*cover);
}

Error Transfer::HandleFD(const std::string& chatID, const json::Value& frame) {
  std::string fileID = str(frame.Get("t"));
  if (fileID.empty()) return {};
  auto lk = lockRecord(fileID);
  auto rec = peer_->File(fileID);
  if (!rec || rec->Deleted) return {};
  std::string sender = str(frame.Get("S"));
  if (!mayChange(*peer_, chatID, *rec, sender)) {
    log::Warn("обмен файлами: отзыв вложения отвергнут",
              {{"file", shortID(fileID)}, {"sender", shortID(sender)}});
    return {};
  }
  // Our own clock: a member's time stamp never decides when we dropped it.
  return peer_->MarkDeleted(fileID, wallMicros());
}

Error Transfer::HandleFI(const std::string& chatID, const json::Value& frame) {
  std::string fileID = str(frame.Get("t"));
  if (fileID.empty()) return {};
  const json::Value* info = frame.Find("info");
  if (!info) return {};
  auto lk = lockRecord(fileID);
  auto rec = peer_->File(fileID);
  if (!rec) return {};
  std::string sender = str(frame.Get("S"));
  if (!mayChange(*peer_, chatID, *rec, sender)) {
    log::Warn("обмен файлами: правка описи отвергнута",
              {{"file", shortID(fileID)}, {"sender", shortID(sender)}});
    return {};
  }
  auto folded = foldFileInfo(rec->Info, *info);
  if (!folded.ok()) return folded.error();
  rec->Info = std::move(*folded);
  return peer_->SaveFile(*rec);
}

Result<bool> Transfer::ChangeRecord(const std::string& fileID,
                                    const std::function<bool(storage::FileRecord&)>& change) {
  if (fileID.empty()) return false;
  auto lk = lockRecord(fileID);
  auto rec = peer_->File(fileID);
  if (!rec || !change(*rec)) return false;
  if (Error err = peer_->SaveFile(*rec)) return err;
  return true;
}

Error Transfer::MarkRecordDeleted(const std::string& fileID, int64_t atMicros) {
  auto lk = lockRecord(fileID);
  return peer_->MarkDeleted(fileID, atMicros);
}

}  // namespace vox::filesync
