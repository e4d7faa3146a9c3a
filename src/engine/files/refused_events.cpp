#include "engine/files/refused_events.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/log.h"
#include "engine/chores/activity.h"
#include "engine/core/node.h"
#include "engine/files/node_files.h"
#include "file/info.h"
#include "filesync/info_fold.h"
#include "filesync/transfer.h"

namespace vox::engine {

namespace {

std::string fileEventText(const Event& ev, std::string_view key) {
  return std::string(ev.Meta.IsObject() ? ev.Meta.GetString(key) : std::string_view());
}

// The file id an opened "FA" announces: its readable record's, else the
// id a blind one names.
std::string announcedID(const Event& ev) {
  if (ev.Content && ev.Content->IsObject()) {
    if (const json::Value* f = ev.Content->Find("f"); f != nullptr && f->IsObject()) {
      const json::Value& id = f->Get("id");
      if (id.IsString() && !id.str().empty()) return id.str();
    }
  }
  return fileEventText(ev, "fid");
}

// The info document an "FA" carries, as its apply keeps it.
std::string announcedInfo(const Event& ev) {
  if (!ev.Content || !ev.Content->IsObject()) return "";
  const json::Value* f = ev.Content->Find("f");
  if (f == nullptr || !f->IsObject()) return "";
  const json::Value* info = f->Find("info");
  if (info == nullptr) return "";
  auto text = json::MarshalNoHTMLEscape(*info);
  return text.ok() ? file::ClampFileInfo(*text) : "";
}

bool fileEventsByTime(const Event* a, const Event* b) {
  return a->TS != b->TS ? a->TS < b->TS : a->ID < b->ID;
}

}  // namespace

Error RestoreChatFiles(Node& n, const std::string& chat, const chatFileEvents& events) {
  bool refusedFA = false, refusedFD = false, refusedFI = false;
  for (const auto& raw : events.refused) {
    refusedFA = refusedFA || raw.EventType == "FA";
    refusedFD = refusedFD || raw.EventType == "FD";
    refusedFI = refusedFI || raw.EventType == "FI";
  }
  if (!refusedFA && !refusedFD && !refusedFI) return {};

  // The accepted events per file they name, oldest first.
  std::map<std::string, std::vector<const Event*>> fa, fd, fi;
  for (const Event& ev : events.accepted) {
    if (ev.Type == "FA") {
      if (std::string id = announcedID(ev); !id.empty()) fa[id].push_back(&ev);
    } else if (ev.Type == "FD" || ev.Type == "FI") {
      std::string id = fileEventText(ev, "t");
      if (!id.empty()) (ev.Type == "FD" ? fd : fi)[id].push_back(&ev);
    }
  }
  for (auto* m : {&fa, &fd, &fi}) {
    for (auto& [_, list] : *m) std::sort(list.begin(), list.end(), fileEventsByTime);
  }

  storage::Store& st = *n.store();
  auto files = st.ListFiles(chat);
  if (!files.ok()) return Errorf("файлы: записи чата %s: %w", chat, files.error());
  std::shared_ptr<filesync::Transfer> t = n.files();
  fileProjection announce(n);
  const std::string creator = chatCreatorFrom(&st, chat);
  int64_t withdrawn = 0, reannounced = 0, restored = 0, refolded = 0;
  for (storage::FileRecord rec : *files) {
    if (rec.ChatID != chat) continue;
    const auto accepted = fa.find(rec.FileID);
    // What a refused "FA" of this record's sender, at its time, announced.
    const bool thiefs =
        refusedFA && std::any_of(events.refused.begin(), events.refused.end(), [&](const auto& raw) {
          return raw.EventType == "FA" && raw.TS == rec.AnnouncedTS &&
                 (rec.SenderDID.empty() || raw.Sender == rec.SenderDID);
        });
    if (thiefs) {
      if (accepted == fa.end()) {
        if (!rec.Deleted) {
          VOX_RETURN_IF_ERROR(t->MarkRecordDeleted(rec.FileID, n.executor().wallNowMicros()));
          ++withdrawn;
        }
        continue;
      }
      // The honest announcement again, over whatever the refused one
      // brought: its content, if fetched, was the refused one's.
      auto unmarked = t->ChangeRecord(rec.FileID, [](storage::FileRecord& r) {
        r.Downloaded = false;
        return true;
      });
      if (!unmarked.ok()) return Errorf("файлы: запись %s: %w", rec.FileID, unmarked.error());
      VOX_RETURN_IF_ERROR(announce.Apply(*accepted->second.back()));
      ++reannounced;
      auto again = st.GetFile(rec.FileID);
      if (!again.ok()) return Errorf("файлы: запись %s: %w", rec.FileID, again.error());
      if (!again->has_value()) continue;
      rec = std::move(**again);
    }
    // Whether an accepted "FD" by one who may revoke it names the record.
    const auto revokes = fd.find(rec.FileID);
    const bool revoked =
        revokes != fd.end() &&
        std::any_of(revokes->second.begin(), revokes->second.end(), [&](const Event* ev) {
          return !ev->Sender.empty() && (ev->Sender == rec.SenderDID || ev->Sender == creator);
        });
    // Only a file an accepted "FA" still announces stands again: one
    // withdrawn by an earlier rebuild has none left.
    if (refusedFD && rec.Deleted && !revoked && accepted != fa.end()) {
      // Revoked by a refused "FD" alone: the file stands, and what the
      // revocation dropped is fetched again. The chunks are looked at
      // before the record's lock, which covers the record alone.
      bool whole = true;
      if (rec.Downloaded && !rec.Chunks.empty()) {
        auto held = st.HasBlobChunks(rec.Chunks);
        if (!held.ok()) return Errorf("файлы: куски %s: %w", rec.FileID, held.error());
        whole = std::all_of(held->begin(), held->end(), [](const auto& h) { return h.second; }) &&
                held->size() == std::set<std::string>(rec.Chunks.begin(), rec.Chunks.end()).size();
      }
      bool fetch = false;
      auto stood = t->ChangeRecord(rec.FileID, [&](storage::FileRecord& r) {
        if (!r.Deleted) return false;
        r.Deleted = false;
        r.DeletedTS = 0;
        // Chunks looked at were of the record as read before: another
        // list since is fetched as well.
        if (!whole || r.Chunks != rec.Chunks) r.Downloaded = false;
        fetch = !r.Downloaded;
        rec = r;
        return true;
      });
      if (!stood.ok()) return Errorf("файлы: запись %s: %w", rec.FileID, stood.error());
      if (*stood) {
        if (fetch) n.ports().files->offerFileForDownload(chat, rec.FileID, rec.AnnouncedTS);
        ++restored;
      }
    }
    if (refusedFI && accepted != fa.end()) {
      // The info as the newest accepted announcement gave it, with the
      // accepted edits of whoever may edit it folded in, oldest first.
      std::string info = announcedInfo(*accepted->second.back());
      if (auto edits = fi.find(rec.FileID); edits != fi.end()) {
        for (const Event* ev : edits->second) {
          if (ev->Sender.empty() || (ev->Sender != rec.SenderDID && ev->Sender != creator)) continue;
          const json::Value* blocks = ev->Meta.Find("info");
          if (blocks == nullptr) continue;
          auto folded = filesync::foldFileInfo(info, *blocks);
          if (folded.ok()) info = std::move(*folded);
        }
      }
      if (info != rec.Info) {
        auto saved = t->ChangeRecord(rec.FileID, [&](storage::FileRecord& r) {
          if (r.Info == info) return false;
          r.Info = info;
          return true;
        });
        if (!saved.ok()) return Errorf("файлы: опись %s: %w", rec.FileID, saved.error());
        if (*saved) ++refolded;
        rec.Info = std::move(info);
      }
    }
  }
  if (withdrawn + reannounced + restored + refolded > 0) {
    log::Info("файлы чата восстановлены по принятым событиям: часть подписана ключом, от которого "
              "человек отказался",
              {{"chat", chat},
               {"снято", withdrawn},
               {"объявлено_заново", reannounced},
               {"возвращено", restored},
               {"опись_заново", refolded}});
    n.notifyScoped({ViewScope{"files", chat, ""}, ViewScope{"timeline", chat, ""}});
  }
  return {};
}

}  // namespace vox::engine
