/*
 * Sends a message of one chat into another as a new "M" event. ForwardMessage finds the item in
 * the source timeline, has forwardOrigin build the "fw" object and reannounceFiles give the
 * attachments new ids in the target chat, publishes the event, and then writes the envelope's id
 * into the new file records. Files whose bytes are not all held wait in the host's heldRelaysMap
 * under their source id until sayHeldComplete drains that entry and completes each copy in its
 * chat. The Node methods at the end hand the same free functions the node's periphery as their
 * host.
 */
#include "engine/chores/forward.h"

#include <set>

#include "base/log.h"
#include "engine/core/node.h"
#include "engine/pipeline/settings.h"
#include "engine/chores/titles.h"

namespace vox::engine {

// ForwardMessage names this error with a more precise text, so callers should match it with Is and
// not by its wording.
const Error ErrForwardNoMessage = Error::New("узел: такого сообщения в чате нет");

std::vector<std::string> forwardAttachments(const forwardItem& item) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](const std::string& id) {
    // insert answers true in second only for an id not seen before, so the first place wins: Files
    // {a, b, a} with FileID b gives {a, b}.
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  };
  for (const auto& f : item.Files) take(f);
  take(item.FileID);
  return out;
}

void heldRelaysMap::add(const std::string& sourceFile, const std::string& chat,
                        const std::string& newFile) {
  if (sourceFile.empty() || chat.empty() || newFile.empty()) return;
  std::lock_guard g(mu_);
  // Relays keep the order in which they were added, and equal ones are not merged.
  m_[sourceFile].push_back(heldRelay{chat, newFile});
}

std::vector<heldRelay> heldRelaysMap::take(const std::string& sourceFile) {
  std::lock_guard g(mu_);
  auto it = m_.find(sourceFile);
  if (it == m_.end()) return {};
  // Moving the list out and erasing the entry happen under one lock, so of two concurrent callers
  // only one gets the relays.
  auto out = std::move(it->second);
  m_.erase(it);
  return out;
}

json::Value forwardOrigin(forwardHost& host, const forwardItem& item, const std::string& source,
                          const std::string& target) {
  json::Value fw = json::Value::MakeObject();
  if (item.Forwarded) {
    // The first origin travels along a chain of forwards unchanged.
    const auto& o = *item.Forwarded;
    fw.Set("mid", o.MessageID);
    fw.Set("s", o.AuthorID);
    fw.Set("ts", o.TS);
    if (!o.AuthorName.empty()) fw.Set("sn", o.AuthorName);
    // An origin that names its chat is final: source and target are not looked at, and the chat's
    // name is the one stored in the origin, not a fresh lookup.
    if (!o.ChatID.empty()) {
      fw.Set("cid", o.ChatID);
      if (!o.ChatName.empty()) fw.Set("cn", o.ChatName);
      return fw;
    }
    // An origin without a chat was forwarded within its own chat, which is
    // the source: leaving that chat, the forward names it.
  } else {
    fw.Set("mid", item.ID);
    fw.Set("s", item.AuthorID);
    fw.Set("ts", item.TS);
    if (!item.AuthorName.empty()) fw.Set("sn", item.AuthorName);
  }
  // Within one chat the origin carries no "cid"; a later forward out of that chat fills it in
  // through the branch above.
  if (source == target) return fw;
  fw.Set("cid", source);
  std::string form = host.ChatForm(source);
  // A direct chat, or one whose form is unknown, is named by its id alone, without a title.
  if (form.empty() || form == "direct") return fw;
  auto title = host.store().GetConfig(chatTitleKey(source));
  // A failed read, a missing key and an empty title all just leave "cn" out; the forward goes on.
  if (title.ok() && title->has_value() && !(*title)->empty()) fw.Set("cn", **title);
  return fw;
}

namespace {

// Carries a source record and its cover from the checking pass to the announcing pass, so the
// second pass reads nothing from the store. The cover is empty when the file names none or the
// named one has no record.
struct checkedFile {
  std::string id;
  storage::FileRecord rec;
  std::optional<storage::FileRecord> cover;
};

}  // namespace

Result<std::vector<std::string>> reannounceFiles(forwardHost& host, const std::string& source,
                                                 const std::string& target,
                                                 const std::vector<std::string>& files) {
  // Every record is checked before anything is announced, so a missing one
  // leaves no announcement behind in the target chat.
  std::vector<checkedFile> checked;
  for (const auto& id : files) {
    auto rec = host.store().GetFile(id);
    if (!rec.ok()) return Errorf("узел: вложение %s не читается: %w", id, rec.error());
    if (!rec->has_value()) {
      return Errorf("узел: вложение %s неизвестно — пересылать нечего", id);
    }
    checkedFile c{id, **rec, std::nullopt};
    if (!c.rec.CoverID.empty()) {
      auto cover = host.store().GetFile(c.rec.CoverID);
      if (!cover.ok()) {
        return Errorf("узел: обложка %s не читается: %w", c.rec.CoverID, cover.error());
      }
      // Unlike a missing attachment, a missing cover record is no error: the optional stays empty
      // and the file is announced without a cover.
      c.cover = *cover;
    }
    checked.push_back(std::move(c));
  }

  std::vector<std::string> announced;
  for (const auto& c : checked) {
    // The file's id is drawn before its cover is announced, because the cover has to name it in
    // CoverOf. The cover then gets its own id, which the file names in CoverID, so each points to
    // the other.
    std::string newID = host.newFileID();
    std::string coverNewID;
    if (c.cover) {
      reannounceOptions opts;
      opts.CoverOf = newID;
      opts.Role = "cover";
      auto a = host.Reannounce(target, *c.cover, opts);
      if (!a.ok()) {
        return Errorf("узел: обложка %s не переобъявлена: %w", c.rec.CoverID, a.error());
      }
      VOX_RETURN_IF_ERROR(host.publishAnnouncement(target, *a));
      coverNewID = a->FileID;
    }
    reannounceOptions opts;
    opts.NewID = newID;
    opts.CoverID = coverNewID;
    auto a = host.Reannounce(target, c.rec, opts);
    if (!a.ok()) return Errorf("узел: вложение %s не переобъявлено: %w", c.id, a.error());
    VOX_RETURN_IF_ERROR(host.publishAnnouncement(target, *a));
    announced.push_back(a->FileID);
    // Only an announced file may be completed in the target chat.
    fetchHeldInBackground(host, source, c.id, c.rec, target, a->FileID);
  }
  return announced;
}

// Does nothing for a file that is fully held. Otherwise it parks a relay, asks for the fetch in
// the source chat, and completes at once if the bytes have arrived meanwhile.
void fetchHeldInBackground(forwardHost& host, const std::string& source,
                           const std::string& fileID, const storage::FileRecord& rec,
                           const std::string& target, const std::string& newID) {
  if (rec.Downloaded && host.fileHasAllChunks(fileID)) return;
  // The relay must be parked before the fetch starts, or a fetch that ends quickly would find
  // nobody waiting.
  host.heldRelays().add(fileID, target, newID);
  host.ensureFetching(source, fileID);
  // Catches bytes that became complete after the first check. If the fetch's end reports it too,
  // take has emptied the list, so a relay is not completed twice.
  if (host.fileHasAllChunks(fileID)) sayHeldComplete(host, fileID);
}

void sayHeldComplete(forwardHost& host, const std::string& fileID) {
  // take releases its lock before the loop runs, so complete is called with the map unlocked.
  for (const auto& r : host.heldRelays().take(fileID)) host.complete(r.chatID, r.fileID);
}

Result<std::string> ForwardMessage(forwardHost& host, const std::string& source,
                                   const std::string& messageID, const std::string& target) {
  if (source.empty() || messageID.empty() || target.empty()) {
    return Error::New("узел: пересылка требует чат-источник, сообщение и чат-получатель");
  }
  VOX_ASSIGN_OR_RETURN(auto items, host.timeline(source));
  // Points into items, which therefore has to live until the last use of item below.
  const forwardItem* item = nullptr;
  for (const auto& it : items) {
    if (it.ID == messageID) {
      item = &it;
      break;
    }
  }
  if (item == nullptr) {
    return NamedError(ErrForwardNoMessage, "узел: сообщения %s в чате %s нет", messageID, source);
  }

  json::Value fields = json::Value::MakeObject();
  fields.Set("n", host.Name());
  fields.Set("m", item->Text);
  fields.Set("fw", forwardOrigin(host, *item, source, target));
  if (!item->Format.empty()) fields.Set("mf", item->Format);
  if (item->Sticker) {
    json::Value sm = json::Value::MakeObject();
    sm.Set("pk", item->Sticker->Pack);
    sm.Set("sk", item->Sticker->ID);
    if (!item->Sticker->Format.empty()) sm.Set("format", item->Sticker->Format);
    fields.Set("sm", std::move(sm));
  }
  std::vector<std::string> newFiles;
  // Attachments go first because "fr" needs their new ids; if this fails, no message is published.
  auto attachments = forwardAttachments(*item);
  if (!attachments.empty()) {
    VOX_ASSIGN_OR_RETURN(newFiles, reannounceFiles(host, source, target, attachments));
    json::Value fr = json::Value::MakeArray();
    for (const auto& f : newFiles) fr.Append(f);
    fields.Set("fr", std::move(fr));
  }

  VOX_ASSIGN_OR_RETURN(std::string id, host.publishEvent(target, "M", fields));

  // The envelope's id exists only after publishing, so records are linked last. The message is
  // already out by then, so a failure here is logged and the id is still returned. Covers are not
  // in newFiles and stay unlinked.
  for (const auto& f : newFiles) {
    auto rec = host.store().GetFile(f);
    Error err;
    if (!rec.ok()) {
      err = rec.error();
    } else if (rec->has_value()) {
      storage::FileRecord r = **rec;
      r.MessageID = id;
      err = host.store().SaveFile(r);
    }
    if (err) {
      log::Warn("пересылка: связь вложения с конвертом не сохранена", {{"file", f}, {"err", err}});
    }
  }
  return id;
}

}  // namespace vox::engine

// ---- The node's side ----

namespace vox::engine {

// The engine:: prefix is needed here and below: inside the class the bare name would find the
// member itself.
Result<std::string> Node::ForwardMessage(const std::string& source, const std::string& messageID,
                                         const std::string& target) {
  return engine::ForwardMessage(*periphery_, source, messageID, target);
}

void Node::fetchHeldInBackground(const std::string& source, const std::string& fileID,
                                 const storage::FileRecord& rec, const std::string& target,
                                 const std::string& newID) {
  engine::fetchHeldInBackground(*periphery_, source, fileID, rec, target, newID);
}

void Node::sayHeldComplete(const std::string& fileID) {
  engine::sayHeldComplete(*periphery_, fileID);
}

}  // namespace vox::engine
