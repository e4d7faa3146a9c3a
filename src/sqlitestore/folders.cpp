// Folder links and pending sends.
//
// Units: folder_links.created_at, folder_links.last_run_at and
// pending_sends.pressed_at are Unix microseconds.
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

// ---- Folder links -------------------------------------------------------------

Error Store::SaveFolderLink(const storage::FolderLink& l) {
  // Replacing deletes the row with the same id and inserts a new one, so a column left out of the
  // list would fall back to its default instead of keeping its old value. The fourteen columns,
  // placeholders and values must stay in the same order. Inside a batch conn() is the batch's
  // connection, so the write is undone with it.
  auto c = conn();
  Error err =
      c.ok() ? (*c)
                   ->Exec(
                       "INSERT OR REPLACE INTO folder_links (id, chat_id, path, label, enabled, "
                       "direction, rules_to_chat, rules_to_folder, serve_mode, serve_refusal, "
                       "created_at, last_run_at, totals, rejections) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {l.ID, l.ChatID, l.Path, l.Label, l.Enabled, l.Direction, l.RulesToChat,
                        l.RulesToFolder, l.ServeMode, l.ServeRefusal, l.CreatedAt, l.LastRunAt,
                        l.Totals, l.Rejections})
                   .error()
             : c.error();
  // A failed connection and a failed statement both arrive here, so either one names the link.
  if (err) return Errorf("sqlitestore: связка папки %s: %w", l.ID, err);
  return {};
}

Result<std::vector<storage::FolderLink>> Store::FolderLinks() {
  auto c = conn();
  // The id settles ties between links created in the same microsecond, which keeps the order the
  // same from call to call.
  auto r = c.ok() ? c->Query(
                        "SELECT id, chat_id, path, label, enabled, direction, rules_to_chat, "
                        "rules_to_folder, serve_mode, serve_refusal, created_at, last_run_at, "
                        "totals, rejections FROM folder_links ORDER BY created_at, id")
                  : Result<Rows>(c.error());
  if (!r.ok()) return Errorf("sqlitestore: связки папок: %w", r.error());
  std::vector<storage::FolderLink> out;
  while (true) {
    // A failure partway returns the error and discards the links read so far, so a caller never
    // takes a partial list for the whole.
    VOX_ASSIGN_OR_RETURN(bool more, r->Next());
    if (!more) break;
    storage::FolderLink l;
    // Columns are read by position; a change to the SELECT list has to be matched by the numbers
    // here.
    l.ID = r->Text(0);
    l.ChatID = r->Text(1);
    l.Path = r->Text(2);
    l.Label = r->Text(3);
    // Anything but 0 counts as enabled, so a stored 2 reads as true.
    l.Enabled = r->Int(4) != 0;
    l.Direction = r->Text(5);
    l.RulesToChat = r->Text(6);
    l.RulesToFolder = r->Text(7);
    l.ServeMode = r->Text(8);
    l.ServeRefusal = r->Text(9);
    l.CreatedAt = r->Int(10);
    l.LastRunAt = r->Int(11);
    l.Totals = r->Text(12);
    l.Rejections = r->Text(13);
    out.push_back(std::move(l));
  }
  return out;
}

// The link's chunk places and sources stay: revoking a link's inventory of
// in-place files is its caller's separate step.
Error Store::DeleteFolderLink(const std::string& linkID) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: опись связки %s: %w", linkID, c.error());
  // The seen entries go first. If the second delete then fails outside a batch, the link is still
  // listed and the call can be repeated; in the other order a failure would leave entries that
  // belong to no link. An unknown id matches no rows and succeeds.
  if (Error err = (*c)->Exec("DELETE FROM folder_seen WHERE link_id = ?", {linkID}).error()) {
    return Errorf("sqlitestore: опись связки %s: %w", linkID, err);
  }
  if (Error err = (*c)->Exec("DELETE FROM folder_links WHERE id = ?", {linkID}).error()) {
    return Errorf("sqlitestore: связка %s: %w", linkID, err);
  }
  return {};
}

Error Store::MarkFolderSeen(const std::string& linkID, const std::string& key,
                            const std::string& hash) {
  // An empty hash marks an entry as seeded, known by key but not yet read. Marking the same link
  // and key again replaces the hash, so a later call with a real hash ends the seeded state, and
  // one with an empty hash brings it back.
  auto c = conn();
  Error err = c.ok() ? (*c)
                           ->Exec("INSERT OR REPLACE INTO folder_seen (link_id, key, hash) "
                                  "VALUES (?, ?, ?)",
                                  {linkID, key, hash})
                           .error()
                     : c.error();
  if (err) return Errorf("sqlitestore: опись связки %s: %w", linkID, err);
  return {};
}

Result<storage::FolderSeenSets> Store::FolderSeen(const std::string& linkID) {
  auto c = conn();
  auto r = c.ok() ? c->Query("SELECT key, hash FROM folder_seen WHERE link_id = ?", {linkID})
                  : Result<Rows>(c.error());
  if (!r.ok()) return Errorf("sqlitestore: опись связки %s: %w", linkID, r.error());
  // Sorts the rows into three sets. Entries k1 with h1, k2 with no hash and k3 with h1 give three
  // Keys, the single hash h1, and k2 in Unhashed. Keys therefore holds seeded and read entries
  // alike, and Hashes can be smaller than the number of files.
  storage::FolderSeenSets out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r->Next());
    if (!more) break;
    std::string key = r->Text(0);
    // An entry only seeded has no content hash.
    std::string hash = r->Text(1);
    if (hash.empty()) {
      out.Unhashed.insert(key);
    } else {
      out.Hashes.insert(std::move(hash));
    }
    // Comes last because the move empties key; the insert into Unhashed above needs it whole and
    // takes a copy.
    out.Keys.insert(std::move(key));
  }
  return out;
}

// Removes the entries that have no content hash and returns how many there were. Entries already
// read stay, while the forgotten keys vanish from FolderSeen as if never met.
Result<int64_t> Store::ForgetFolderSeeded(const std::string& linkID) {
  auto c = conn();
  auto n = c.ok() ? (*c)->Exec("DELETE FROM folder_seen WHERE link_id = ? AND hash = ''", {linkID})
                  : Result<int64_t>(c.error());
  if (!n.ok()) return Errorf("sqlitestore: засеянное связки %s: %w", linkID, n.error());
  return *n;
}

// ---- Pending sends ------------------------------------------------------------
//
// A pending send is on disk once accepted, independent of any batch: these
// operations never join a batch's transaction. Writes from a batch callback
// are refused at once (the batch holds the write lock); reads see committed
// state only.

Error Store::PutPendingSend(const storage::PendingSend& p) {
  // Accepted means on disk, as chat keys are: a synced commit.
  Error err = inBatch_ ? kErrOtherConnectionInBatch
                       : durableExec(
                             "INSERT INTO pending_sends (id, chat_id, text, payload, pressed_at) "
                             "VALUES (?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                             "chat_id = excluded.chat_id, text = excluded.text, "
                             "payload = excluded.payload, pressed_at = excluded.pressed_at",
                             {p.ID, p.ChatID, p.Text, p.Payload, p.PressedAt});
  // The refusal inside a batch gets the same prefix as a failed write, but stays wrapped, so
  // callers can still recognise kErrOtherConnectionInBatch with Is.
  if (err) return Errorf("sqlitestore: отложенная отправка %s: %w", p.ID, err);
  return {};
}

Result<std::vector<storage::PendingSend>> Store::ListPendingSends(const std::string& chatID) {
  // Uses dbConn() and not conn(): inside a batch conn() would show the batch's own uncommitted
  // changes, which may yet be rolled back.
  auto c = dbConn();
  auto r = c.ok() ? c->Query(
                        "SELECT id, chat_id, text, payload, pressed_at FROM pending_sends "
                        "WHERE chat_id = ? ORDER BY pressed_at, id",
                        {chatID})
                  : Result<Rows>(c.error());
  if (!r.ok()) return Errorf("sqlitestore: отложенные чата %s: %w", chatID, r.error());
  std::vector<storage::PendingSend> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r->Next());
    if (!more) break;
    // Filled by position, so the SELECT order must follow the field order of PendingSend.
    out.push_back(storage::PendingSend{r->Text(0), r->Text(1), r->Text(2), r->Text(3), r->Int(4)});
  }
  return out;
}

Error Store::DeletePendingSend(const std::string& id) {
  // Inside a batch dbWriteConn() itself returns the refusal, so no test of inBatch_ is needed
  // here. Deleting an id that is not there succeeds.
  auto c = dbWriteConn();
  Error err = c.ok() ? (*c)->Exec("DELETE FROM pending_sends WHERE id = ?", {id}).error()
                     : c.error();
  if (err) return Errorf("sqlitestore: снятие отложенной %s: %w", id, err);
  return {};
}

Result<storage::StringList> Store::PendingSendChats() {
  auto c = dbConn();
  // There is no ORDER BY, so the chats come in no promised order and a caller that needs one has
  // to sort. A chat is listed for as long as it has at least one row.
  auto r = c.ok() ? c->Query("SELECT DISTINCT chat_id FROM pending_sends")
                  : Result<Rows>(c.error());
  if (!r.ok()) return Errorf("sqlitestore: чаты с отложенными: %w", r.error());
  storage::StringList out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r->Next());
    if (!more) break;
    out.push_back(r->Text(0));
  }
  return out;
}

}  // namespace vox::sqlitestore
