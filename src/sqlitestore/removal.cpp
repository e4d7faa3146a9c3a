// Removing and trimming chats.
//
// Both removals run in a transaction of their own, never in a caller's batch:
// the orphan scan and the deletes must see one state with the write lock
// held, so that no file row listing a chunk can appear between the scan and
// the removal of that chunk. Every time compared here is Unix µs.
#include <set>
#include <vector>

#include "sqlitestore/jsonlists.h"
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

namespace {

// The chunk ids of the first set that the second does not hold.
std::set<std::string> Minus(const std::set<std::string>& mine, const std::set<std::string>& others) {
  std::set<std::string> out;
  for (const auto& id : mine) {
    if (others.count(id) == 0) out.insert(id);
  }
  return out;
}

// The chunks that only this chat's files list. Every file row of every chat
// is read, so that a chunk another chat still uses is never taken.
Result<std::set<std::string>> OrphanChunks(Conn& c, const std::string& chatID) {
  auto rows = c.Query("SELECT chat_id, chunks FROM files");
  if (!rows.ok()) return Errorf("sqlitestore: куски чата: %w", rows.error());
  std::set<std::string> mine, others;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) break;
    VOX_ASSIGN_OR_RETURN(std::vector<std::string> chunks, jsonUnmarshalStrings(rows->Text(1)));
    auto& into = rows->Text(0) == chatID ? mine : others;
    into.insert(chunks.begin(), chunks.end());
  }
  return Minus(mine, others);
}

struct OldFiles {
  std::vector<std::string> files;  // in the order found
  std::set<std::string> orphans;
};

// The chat's files recorded before cut, and the chunks that only they list.
Result<OldFiles> OrphanChunksBefore(Conn& c, const std::string& chatID, int64_t cut) {
  auto rows = c.Query("SELECT file_id, chat_id, ts, chunks FROM files");
  if (!rows.ok()) return Errorf("sqlitestore: куски периода: %w", rows.error());
  OldFiles out;
  std::set<std::string> old, others;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) break;
    VOX_ASSIGN_OR_RETURN(std::vector<std::string> chunks, jsonUnmarshalStrings(rows->Text(3)));
    int64_t ts = rows->Int(2);
    bool isOld = rows->Text(1) == chatID && ts > 0 && ts < cut;
    if (isOld) out.files.push_back(rows->Text(0));
    auto& into = isOld ? old : others;
    into.insert(chunks.begin(), chunks.end());
  }
  out.orphans = Minus(old, others);
  return out;
}

// The rows a chat leaves in every table, in the order they are removed.
// Those after kFullDeleteFrom go only when the chat is deleted, not retired.
constexpr const char* kClearStatements[] = {
    "DELETE FROM files WHERE chat_id = ?",
    "DELETE FROM chunk_places WHERE file_id IN (SELECT file_id FROM chunk_sources WHERE chat_id = ?)",
    "DELETE FROM chunk_sources WHERE chat_id = ?",
    "DELETE FROM timeline_events WHERE chat_id = ?",
    "DELETE FROM quarantine WHERE chat_id = ?",
    "DELETE FROM chat_keys WHERE chat_id = ? AND key_type = 'content'",
    "DELETE FROM collection_records WHERE chat_id = ?",
    "DELETE FROM collection_values WHERE chat_id = ?",
    "DELETE FROM collection_set_aside WHERE chat_id = ?",
    // Only for a full delete from here on.
    "DELETE FROM collection_declarations WHERE chat_id = ?",
    "DELETE FROM chat_keys WHERE chat_id = ?",
    "DELETE FROM introductions WHERE chat_id = ?",
    "DELETE FROM membership_events WHERE chat_id = ?",
    "DELETE FROM chats WHERE chat_id = ?",
    // A deleted chat leaves nothing readable behind: its search terms, its
    // receipts, its chat-list row (the last text in clear) and its waiting
    // sends go with it.
    "DELETE FROM timeline_terms WHERE chat_id = ?",
    "DELETE FROM receipts WHERE chat_id = ?",
    "DELETE FROM chat_state WHERE chat_id = ?",
    "DELETE FROM pending_sends WHERE chat_id = ?",
    "INSERT INTO chat_participation (chat_id, state, since, left_at) VALUES (?, 'gone', 0, 0) "
    "ON CONFLICT(chat_id) DO UPDATE SET state = 'gone'",
};
constexpr size_t kFullDeleteFrom = 9;

using KeepFn = std::function<bool(const std::string&)>;

Error ClearInTx(Conn& c, const std::string& chatID, const KeepFn* keep) {
  VOX_ASSIGN_OR_RETURN(std::set<std::string> orphans, OrphanChunks(c, chatID));

  size_t n = keep != nullptr ? kFullDeleteFrom : std::size(kClearStatements);
  for (size_t i = 0; i < n; ++i) {
    if (Error err = c.Exec(kClearStatements[i], {chatID}).error()) {
      return Errorf("sqlitestore: очистка чата: %w", err);
    }
  }

  std::vector<std::string> drop;
  {
    auto rows = c.Query("SELECT envelope_id, COALESCE(event_type, '') FROM raw_envelopes "
                        "WHERE chat_id = ?",
                        {chatID});
    if (!rows.ok()) return Errorf("sqlitestore: очистка журнала: %w", rows.error());
    while (true) {
      VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
      if (!more) break;
      if (keep == nullptr || !(*keep)(rows->Text(1))) drop.push_back(rows->Text(0));
    }
  }
  for (const auto& id : drop) {
    if (Error err =
            c.Exec("DELETE FROM raw_envelopes WHERE chat_id = ? AND envelope_id = ?", {chatID, id})
                .error()) {
      return Errorf("sqlitestore: очистка журнала: %w", err);
    }
  }

  for (const auto& hash : orphans) {
    if (Error err = c.Exec("DELETE FROM blob_chunks WHERE hash = ?", {hash}).error()) {
      return Errorf("sqlitestore: очистка кусков: %w", err);
    }
  }
  return {};
}

// Clears a chat in one transaction of its own; keep null deletes it
// entirely, else the chat stays known and the envelopes that keep selects
// stay in the log.
Error ClearChat(Store& s, const std::string& chatID, const KeepFn* keep) {
  auto c = s.dbWriteConn();
  if (!c.ok()) return Errorf("sqlitestore: очистка чата: %w", c.error());
  Tx tx(**c);
  if (Error err = tx.Begin()) return Errorf("sqlitestore: очистка чата: %w", err);
  // Leaving early rolls the transaction back.
  VOX_RETURN_IF_ERROR(ClearInTx(**c, chatID, keep));
  return tx.Commit();
}

// The event types the retention cut keeps, as arguments: the empty type
// (an envelope whose metadata has not been opened yet may be of a kept
// type) and the listed kept types.
#define VOX_KEPT_PLACES "'', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?"
static_assert(std::size(storage::kRetentionKeptTypes) == 10, "one place per kept type");

Error EraseInTx(Conn& c, const std::string& chatID, int64_t cut, storage::Erased& erased) {
  VOX_ASSIGN_OR_RETURN(OldFiles old, OrphanChunksBefore(c, chatID, cut));

  Args args{chatID, cut};
  for (std::string_view t : storage::kRetentionKeptTypes) args.emplace_back(t);
  auto events = c.Exec("DELETE FROM raw_envelopes WHERE chat_id = ? AND ts > 0 AND ts < ? "
                       "AND COALESCE(event_type, '') NOT IN (" VOX_KEPT_PLACES ")",
                       args);
  if (!events.ok()) return Errorf("sqlitestore: стирание журнала по сроку: %w", events.error());
  erased.Events = *events;

  // The words and receipts of erased rows go with them: nothing older than
  // the cut stays readable on disk.
  if (Error err = c.Exec("DELETE FROM timeline_terms WHERE chat_id = ? AND event_id IN "
                         "(SELECT event_id FROM timeline_events WHERE chat_id = ? AND ts > 0 AND ts < ?)",
                         {chatID, chatID, cut})
                      .error()) {
    return Errorf("sqlitestore: стирание слов по сроку: %w", err);
  }
  if (Error err = c.Exec("DELETE FROM receipts WHERE chat_id = ? AND message_id IN "
                         "(SELECT event_id FROM timeline_events WHERE chat_id = ? AND ts > 0 AND ts < ?)",
                         {chatID, chatID, cut})
                      .error()) {
    return Errorf("sqlitestore: стирание отметок прочтения по сроку: %w", err);
  }
  auto rows = c.Exec("DELETE FROM timeline_events WHERE chat_id = ? AND ts > 0 AND ts < ?",
                     {chatID, cut});
  if (!rows.ok()) return Errorf("sqlitestore: стирание проекции по сроку: %w", rows.error());
  erased.Rows = *rows;

  for (const auto& fileID : old.files) {
    if (Error err = c.Exec("DELETE FROM chunk_places WHERE file_id = ?", {fileID}).error()) {
      return Errorf("sqlitestore: стирание описи места %s: %w", fileID, err);
    }
    if (Error err = c.Exec("DELETE FROM chunk_sources WHERE file_id = ?", {fileID}).error()) {
      return Errorf("sqlitestore: стирание источника %s: %w", fileID, err);
    }
    if (Error err = c.Exec("DELETE FROM files WHERE file_id = ?", {fileID}).error()) {
      return Errorf("sqlitestore: стирание записи файла %s: %w", fileID, err);
    }
    erased.Files++;
  }

  for (const auto& hash : old.orphans) {
    {
      auto size = c.QueryRow("SELECT LENGTH(data) FROM blob_chunks WHERE hash = ?", {hash});
      if (!size.ok()) return Errorf("sqlitestore: стирание куска %s: %w", hash, size.error());
      if (size->found()) erased.Bytes += size->Int(0);
    }
    if (Error err = c.Exec("DELETE FROM blob_chunks WHERE hash = ?", {hash}).error()) {
      return Errorf("sqlitestore: стирание куска %s: %w", hash, err);
    }
    // Counted whether or not the database held its bytes: the chunk may
    // lie in a blob file of the layer above.
    erased.Chunks++;
  }
  return {};
}

}  // namespace

Error Store::DeleteChat(const std::string& chatID) { return ClearChat(*this, chatID, nullptr); }

Error Store::RetireChat(const std::string& chatID,
                        const std::function<bool(const std::string&)>& keep) {
  // A retire without a predicate keeps nothing of the log but still leaves
  // the chat known: it is not a delete.
  KeepFn none = [](const std::string&) { return false; };
  return ClearChat(*this, chatID, keep ? &keep : &none);
}

Error Store::EraseChatBefore(const std::string& chatID, int64_t cutMicros,
                             storage::Erased& erased) {
  erased = {};
  if (chatID.empty() || cutMicros <= 0) return {};
  auto c = dbWriteConn();
  if (!c.ok()) return Errorf("sqlitestore: стирание по сроку: %w", c.error());
  Tx tx(**c);
  if (Error err = tx.Begin()) return Errorf("sqlitestore: стирание по сроку: %w", err);
  // Leaving early rolls the transaction back; the counts gathered so far
  // stay in erased, none of them in effect.
  VOX_RETURN_IF_ERROR(EraseInTx(**c, chatID, cutMicros, erased));
  if (Error err = tx.Commit()) return Errorf("sqlitestore: стирание по сроку: %w", err);
  return {};
}

}  // namespace vox::sqlitestore
