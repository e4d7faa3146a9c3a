// Files, legacy chunks, chunk places and sources.
//
// Units: files.ts, files.announced_ts and blob_chunks.stored_at are Unix
// microseconds; chunk_sources.src_mod_ms is Unix milliseconds (the source
// file's modification time as the file system gives it); files.deleted_at is
// kept as the caller gives it.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "sqlitestore/jsonlists.h"
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

namespace {

// Wrapped into the error of rebuildPlacedChunk when chunkCipher() gives nothing. The place row is
// kept in that case, so the same chunk can be rebuilt once a cipher is set.
const Error kErrNoChunkCipher = Error::New("sqlitestore: шифра кусков на месте нет");

// The columns of a file row in statement order; reads default what older rows
// may lack.
constexpr std::string_view kFileColumns =
    "file_id, chat_id, COALESCE(message_id, ''), name, mime, size, ek, iv, hash, chunks, "
    "chunk_size, downloaded, ts, COALESCE(announced_ts, 0), COALESCE(width, 0), "
    "COALESCE(height, 0), COALESCE(duration, 0), COALESCE(waveform, ''), "
    "COALESCE(thumb_id, ''), COALESCE(performer, ''), COALESCE(title, ''), "
    "COALESCE(role, ''), COALESCE(cover_of, ''), COALESCE(cover_id, ''), COALESCE(info, ''), "
    "COALESCE(sender_did, ''), COALESCE(deleted, 0), COALESCE(deleted_at, 0), "
    "COALESCE(broken, 0)";

// The tail is spliced into the SQL as it stands, so values belong in bound parameters, as the
// callers do with "?". The column order set here is what scanFile reads by position.
std::string selectFiles(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kFileColumns;
  sql += " FROM files ";
  sql += tail;
  return sql;
}

// The waveform as a JSON array of its byte values; none when empty.
Arg waveformArg(const std::string& waveform) {
  if (waveform.empty()) return nullptr;
  std::vector<int64_t> values;
  values.reserve(waveform.size());
  // Going through unsigned char keeps high bytes positive: byte 0xFF is written as 255. As a
  // signed char it could become -1, which readWaveform would clamp to 0.
  for (unsigned char b : waveform) values.push_back(b);
  return jsonMarshalInts(values);
}

// A waveform text that does not parse reads as no waveform; values outside a
// byte are clamped into it.
std::string readWaveform(const std::string& text) {
  if (text.empty()) return {};
  auto values = jsonUnmarshalInts(text);
  if (!values.ok()) return {};
  std::string out;
  out.reserve(values->size());
  // For example, 300 reads as 255 and -5 as 0.
  for (int64_t v : *values) out.push_back(static_cast<char>(std::clamp<int64_t>(v, 0, 255)));
  return out;
}

// Stores "not known" as NULL. The COALESCE(..., 0) in kFileColumns turns it back into 0, so a zero
// width, height or duration survives the round trip.
Arg nullIfZero(int64_t v) { return v == 0 ? Arg(nullptr) : Arg(static_cast<long long>(v)); }

// Reads a row selected with kFileColumns, by position from 0 (file_id) to 28 (broken). A column
// added in the middle shifts every index after it, so the list and this function must change
// together.
Result<storage::FileRecord> scanFile(const Rows& r) {
  storage::FileRecord f;
  f.FileID = r.Text(0);
  f.ChatID = r.Text(1);
  f.MessageID = r.Text(2);
  f.Name = r.Text(3);
  f.MIME = r.Text(4);
  f.Size = r.Int(5);
  f.EK = r.Text(6);
  f.IV = r.Text(7);
  f.Hash = r.Text(8);
  // Unlike the waveform, a chunk list that does not parse fails the whole record: without the list
  // the file could not be put together, while a missing waveform costs nothing but the picture.
  VOX_ASSIGN_OR_RETURN(f.Chunks, jsonUnmarshalStrings(r.Text(9)));
  f.ChunkSize = r.Int(10);
  f.Downloaded = r.Int(11) == 1;
  f.TS = r.Int(12);
  f.AnnouncedTS = r.Int(13);
  f.Width = r.Int(14);
  f.Height = r.Int(15);
  f.Duration = r.Int(16);
  f.Waveform = readWaveform(r.Text(17));
  f.ThumbID = r.Text(18);
  f.Performer = r.Text(19);
  f.Title = r.Text(20);
  f.Role = r.Text(21);
  f.CoverOf = r.Text(22);
  f.CoverID = r.Text(23);
  f.Info = r.Text(24);
  f.SenderDID = r.Text(25);
  f.Deleted = r.Int(26) == 1;
  f.DeletedTS = r.Int(27);
  f.Broken = r.Int(28) == 1;
  return f;
}

// Wall-clock time, which can step backwards when the system clock is set; it is used for stored_at
// and not for measuring intervals.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs a held one-row lookup again with a new key: whether a row exists.
Result<bool> lookup(Stmt& st, const std::string& key) {
  // SQLite refuses to bind to a statement that has been stepped and not reset. Resetting first
  // also clears up after an earlier call that left early on an error.
  sqlite3_reset(st.raw());
  sqlite3_clear_bindings(st.raw());
  VOX_RETURN_IF_ERROR(st.Bind({key}));
  VOX_ASSIGN_OR_RETURN(bool row, st.Step());
  // The reset ends the read at once; otherwise a statement that stopped on a row would keep its
  // read open until the next key or until it is destroyed.
  sqlite3_reset(st.raw());
  return row;
}

}  // namespace

// ---- Files ------------------------------------------------------------------

Error Store::SaveFile(const storage::FileRecord& f) {
  // The whole row is replaced, flags included. Saving a record that was read before
  // MarkFileDownloaded, MarkFileDeleted or MarkFileBroken puts the old flag back, so callers must
  // save a fresh record.
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c
      ->Exec(
          "INSERT OR REPLACE INTO files (file_id, chat_id, message_id, name, mime, size, ek, iv, "
          "hash, chunks, chunk_size, downloaded, ts, announced_ts, width, height, duration, "
          "waveform, thumb_id, performer, title, role, cover_of, cover_id, info, sender_did, "
          "deleted, deleted_at, broken) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {f.FileID, f.ChatID, f.MessageID, f.Name, f.MIME, static_cast<long long>(f.Size), f.EK,
           f.IV, f.Hash, jsonMarshalStrings(f.Chunks), static_cast<long long>(f.ChunkSize),
           f.Downloaded, static_cast<long long>(f.TS), static_cast<long long>(f.AnnouncedTS),
           nullIfZero(f.Width), nullIfZero(f.Height), nullIfZero(f.Duration),
           waveformArg(f.Waveform), NullIfEmpty(f.ThumbID), NullIfEmpty(f.Performer),
           NullIfEmpty(f.Title), f.Role, f.CoverOf, f.CoverID, f.Info, f.SenderDID, f.Deleted,
           static_cast<long long>(f.DeletedTS), f.Broken})
      .error();
}

// A missing file is an empty optional and not an error. Deleted and broken files are returned like
// others; the caller looks at the flags.
Result<std::optional<storage::FileRecord>> Store::GetFile(const std::string& fileID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow(selectFiles("WHERE file_id = ?"), {fileID}));
  if (!r.found()) return std::optional<storage::FileRecord>();
  VOX_ASSIGN_OR_RETURN(storage::FileRecord f, scanFile(r));
  return std::optional<storage::FileRecord>(std::move(f));
}

// Oldest first, with deleted and broken files included. Files with equal ts come in no fixed
// order, and one unreadable record fails the whole list.
Result<std::vector<storage::FileRecord>> Store::ListFiles(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  auto rows = c.Query(selectFiles("WHERE chat_id = ? ORDER BY ts ASC"), {chatID});
  if (!rows.ok()) return Errorf("sqlitestore: список файлов: %w", rows.error());
  std::vector<storage::FileRecord> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) break;
    VOX_ASSIGN_OR_RETURN(storage::FileRecord f, scanFile(*rows));
    out.push_back(std::move(f));
  }
  return out;
}

// Reads just the five columns needed to tie chunks to files, across all chats. Deleted files are
// included with their flag set, so the caller decides whether their chunks still count.
Result<std::vector<storage::FileChunks>> Store::AllFileChunks() {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // A row that SaveFile replaces is deleted and inserted anew, so it normally moves to the end of
  // this order.
  auto rows = c.Query(
      "SELECT file_id, chat_id, ts, COALESCE(deleted, 0), chunks FROM files ORDER BY rowid");
  if (!rows.ok()) return Errorf("sqlitestore: куски всех файлов: %w", rows.error());
  std::vector<storage::FileChunks> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) break;
    storage::FileChunks f;
    f.FileID = rows->Text(0);
    f.ChatID = rows->Text(1);
    f.TS = rows->Int(2);
    f.Deleted = rows->Int(3) != 0;
    VOX_ASSIGN_OR_RETURN(f.Chunks, jsonUnmarshalStrings(rows->Text(4)));
    out.push_back(std::move(f));
  }
  return out;
}

// The record is marked first, so a failure in the later deletes still leaves the file marked.
// Repeating the call is harmless: it sets the flag again, takes the new deletedTS and deletes
// whatever is left. Rows in blob_chunks are not touched.
Error Store::MarkFileDeleted(const std::string& fileID, int64_t deletedTS) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_RETURN_IF_ERROR(c->Exec("UPDATE files SET deleted = 1, deleted_at = ? WHERE file_id = ?",
                              {static_cast<long long>(deletedTS), fileID})
                          .error());
  // A withdrawn file is no longer served: its in-place inventory goes too,
  // also when the record itself is missing.
  if (Error err = c->Exec("DELETE FROM chunk_places WHERE file_id = ?", {fileID}).error()) {
    return Errorf("sqlitestore: снятие описи отозванного файла %s: %w", fileID, err);
  }
  if (Error err = c->Exec("DELETE FROM chunk_sources WHERE file_id = ?", {fileID}).error()) {
    return Errorf("sqlitestore: снятие источника отозванного файла %s: %w", fileID, err);
  }
  return {};
}

// An unknown fileID changes no row and is not reported as an error; the same holds for
// MarkFileBroken.
Error Store::MarkFileDownloaded(const std::string& fileID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c->Exec("UPDATE files SET downloaded = 1 WHERE file_id = ?", {fileID}).error();
}

Error Store::MarkFileBroken(const std::string& fileID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c->Exec("UPDATE files SET broken = 1 WHERE file_id = ?", {fileID}).error();
}

// ---- Legacy chunks ----------------------------------------------------------

Error Store::SaveBlobChunk(const std::string& chunkID, const std::string& data) {
  // A repeated save succeeds without writing, so stored_at keeps the time of the first save.
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // The id is the hash of the bytes: a stored chunk is never overwritten.
  return c
      ->Exec("INSERT OR IGNORE INTO blob_chunks (hash, data, stored_at) VALUES (?, ?, ?)",
             {chunkID, Blob{data}, static_cast<long long>(nowMicros())})
      .error();
}

// Stored bytes win; the chunk is recomputed from its source file just when blob_chunks has no row.
// An empty optional means that neither way gave the chunk.
Result<std::optional<std::string>> Store::GetBlobChunk(const std::string& chunkID) {
  {
    // The connection goes back before a rebuild, which reads files and may
    // ask an outer layer for the file record.
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT data FROM blob_chunks WHERE hash = ?",
                                             {chunkID}));
    if (r.found()) return std::optional<std::string>(r.Bytes(0));
  }
  return rebuildPlacedChunk(chunkID);
}

// Goes from the chunk's place to the file's source row, then to the file's keys, and has the
// cipher recompute the sealed bytes. There are three outcomes: the bytes; empty, when there is no
// place or a stale one was dropped; or an error, which leaves the place for a later try.
Result<std::optional<std::string>> Store::rebuildPlacedChunk(const std::string& h) {
  using Found = std::optional<std::string>;
  VOX_ASSIGN_OR_RETURN(std::optional<storage::ChunkPlace> place, ChunkPlace(h));
  if (!place) return Found();

  // A stale inventory entry is dropped, so that the chunk is fetched again
  // from others instead of asked here forever.
  auto dropStale = [&]() -> Result<Found> {
    // If the delete itself fails, that error is returned instead of "not found", since the stale
    // entry is still there.
    VOX_RETURN_IF_ERROR(DropChunkPlace(h));
    return Found();
  };

  VOX_ASSIGN_OR_RETURN(std::optional<storage::ChunkSource> src, ChunkSourceOf(place->FileID));
  if (!src) return dropStale();

  std::optional<storage::FileRecord> rec;
  // A key reader, when set, takes precedence over this store's own table, so an outer layer can
  // supply the record with its keys.
  if (storage::FileKeyReader* keys = fileKeyReader()) {
    VOX_ASSIGN_OR_RETURN(rec, keys->GetFile(place->FileID));
  } else {
    VOX_ASSIGN_OR_RETURN(rec, GetFile(place->FileID));
  }
  // Sealing needs both EK and IV; with either one missing the chunk cannot be recomputed, so the
  // entry counts as stale.
  if (!rec || rec->EK.empty() || rec->IV.empty()) return dropStale();

  // The local shared_ptr keeps the cipher alive until the recompute ends, even if the store is
  // given another one meanwhile. The reader below is held for the same reason.
  std::shared_ptr<storage::PlaceChunkCipher> cipher = chunkCipher();
  if (!cipher) return Errorf("sqlitestore: кусок на месте %s: %w", h, kErrNoChunkCipher);
  auto fileKeys = cipher->KeysOf(*rec);
  if (!fileKeys.ok()) return Errorf("sqlitestore: кусок на месте %s: %w", h, fileKeys.error());

  std::shared_ptr<storage::PlaceSource> reader = placeSource();
  auto sealed = cipher->Recompute(reader.get(), *place, *src, *fileKeys);
  if (sealed.ok()) return Found(std::move(sealed).value());
  // This is the one Recompute error that drops the place: the source file no longer matches what
  // the inventory describes, so trying again would not help.
  if (Is(sealed.error(), storage::kErrSourceChanged)) return dropStale();
  // Anything else (the source unreachable for now among it) may pass: the
  // place stays.
  return Errorf("sqlitestore: кусок на месте %s: %w", h, sealed.error());
}

// True means the chunk is stored or listed in the inventory. The source file is not checked here,
// so GetBlobChunk may still come back empty or fail for a chunk reported as held.
Result<std::map<std::string, bool>> Store::HasBlobChunks(const storage::StringList& chunkIDs) {
  std::map<std::string, bool> out;
  if (chunkIDs.empty()) return out;
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  {
    VOX_ASSIGN_OR_RETURN(Stmt st, c->Prepare("SELECT 1 FROM blob_chunks WHERE hash = ?"));
    for (const std::string& id : chunkIDs) {
      VOX_ASSIGN_OR_RETURN(bool held, lookup(st, id));
      // Gives each asked id an entry, false when not stored, and the second pass relies on that. A
      // repeated id shares one entry.
      out[id] = out[id] || held;
    }
  }
  auto st = c->Prepare("SELECT 1 FROM chunk_places WHERE hash = ?");
  if (!st.ok()) return Errorf("sqlitestore: наличие в описи: %w", st.error());
  // Walks the map and not the request, so duplicates cost one lookup: for ids a, a, b with a alone
  // stored, this pass asks about b only.
  for (auto& [id, held] : out) {
    if (held) continue;
    auto placed = lookup(*st, id);
    if (!placed.ok()) return Errorf("sqlitestore: наличие в описи %s: %w", id, placed.error());
    held = *placed;
  }
  return out;
}

Result<storage::StringList> Store::ListBlobChunkHashes(int limit) {
  // SQLite takes a negative LIMIT as no limit at all, so 0 and -1 both become 256 and the answer
  // stays bounded.
  if (limit <= 0) limit = 256;
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // With no ORDER BY the choice of rows is up to SQLite, so repeated calls cannot be used as
  // pages. Chunks known only by their place are not listed.
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT hash FROM blob_chunks LIMIT ?", {limit}));
  storage::StringList out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) break;
    out.push_back(r.Text(0));
  }
  return out;
}

// Removes the stored bytes only. If the chunk also has a place, HasBlobChunks still reports it and
// GetBlobChunk can still rebuild it.
Error Store::DeleteBlobChunk(const std::string& chunkID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c->Exec("DELETE FROM blob_chunks WHERE hash = ?", {chunkID}).error();
}

// ---- Chunk places and sources -----------------------------------------------

Error Store::SaveChunkSource(const storage::ChunkSource& src) {
  // file_id is the conflict key below, so sources without an id would overwrite one another in a
  // single row.
  if (src.FileID.empty()) {
    return Errorf("sqlitestore: исходный файл описи без идентификатора (путь %s)", src.Source);
  }
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: исходный файл описи %s: %w", src.FileID, c.error());
  // A file has one source: saving again replaces every other column. The file's rows in
  // chunk_places stay as they are and are from then on recomputed against the new source.
  Error err = (*c)
                  ->Exec(
                      "INSERT INTO chunk_sources (file_id, chat_id, source, link_id, src_size, "
                      "src_mod_ms, chunk_size) VALUES (?, ?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT(file_id) DO UPDATE SET chat_id = excluded.chat_id, "
                      "source = excluded.source, link_id = excluded.link_id, "
                      "src_size = excluded.src_size, src_mod_ms = excluded.src_mod_ms, "
                      "chunk_size = excluded.chunk_size",
                      {src.FileID, src.ChatID, src.Source, src.LinkID,
                       static_cast<long long>(src.SrcSize), static_cast<long long>(src.SrcModMs),
                       static_cast<long long>(src.ChunkSize)})
                  .error();
  if (err) return Errorf("sqlitestore: исходный файл описи %s: %w", src.FileID, err);
  return {};
}

Result<std::optional<storage::ChunkSource>> Store::ChunkSourceOf(const std::string& fileID) {
  auto fail = [&](const Error& err) {
    return Errorf("sqlitestore: исходный файл описи %s: %w", fileID, err);
  };
  auto c = conn();
  if (!c.ok()) return fail(c.error());
  auto r = c->QueryRow(
      "SELECT file_id, chat_id, source, link_id, src_size, src_mod_ms, chunk_size "
      "FROM chunk_sources WHERE file_id = ?",
      {fileID});
  if (!r.ok()) return fail(r.error());
  // No row is not an error; rebuildPlacedChunk takes it as a sign that the place is stale.
  if (!r->found()) return std::optional<storage::ChunkSource>();
  storage::ChunkSource s;
  s.FileID = r->Text(0);
  s.ChatID = r->Text(1);
  s.Source = r->Text(2);
  s.LinkID = r->Text(3);
  s.SrcSize = r->Int(4);
  s.SrcModMs = r->Int(5);
  s.ChunkSize = r->Int(6);
  return std::optional<storage::ChunkSource>(std::move(s));
}

Error Store::SaveChunkPlaces(const std::vector<storage::ChunkPlace>& places) {
  if (places.empty()) return {};
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: запись мест: %w", c.error());
  // A hash has one place, and the last save wins. If a chunk is saved for file A at index 0 and
  // then for file B at index 3, the row points to B, and DropChunkPlaces(A) no longer removes it.
  auto st = (*c)->Prepare(
      "INSERT INTO chunk_places (hash, file_id, chunk_index, plain_off, plain_len) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(hash) DO UPDATE SET file_id = excluded.file_id, "
      "chunk_index = excluded.chunk_index, plain_off = excluded.plain_off, "
      "plain_len = excluded.plain_len");
  if (!st.ok()) return Errorf("sqlitestore: запись мест: %w", st.error());
  // Places are written one by one and the first error ends the loop; nothing here undoes the rows
  // before it. Saving the same list again is harmless, because existing rows are updated.
  for (const storage::ChunkPlace& p : places) {
    if (p.Hash.empty()) {
      return Errorf("sqlitestore: запись места без имени куска (файл %s, кусок %d)", p.FileID,
                    p.Index);
    }
    Error err = st->Exec({p.Hash, p.FileID, static_cast<long long>(p.Index),
                          static_cast<long long>(p.Offset), static_cast<long long>(p.Length)})
                    .error();
    if (err) return Errorf("sqlitestore: запись места %s: %w", p.Hash, err);
  }
  return {};
}

Result<std::optional<storage::ChunkPlace>> Store::ChunkPlace(const std::string& chunkID) {
  auto fail = [&](const Error& err) {
    return Errorf("sqlitestore: запись места %s: %w", chunkID, err);
  };
  auto c = conn();
  if (!c.ok()) return fail(c.error());
  auto r = c->QueryRow(
      "SELECT hash, file_id, chunk_index, plain_off, plain_len FROM chunk_places WHERE hash = ?",
      {chunkID});
  if (!r.ok()) return fail(r.error());
  if (!r->found()) return std::optional<storage::ChunkPlace>();
  storage::ChunkPlace p;
  p.Hash = r->Text(0);
  p.FileID = r->Text(1);
  p.Index = r->Int(2);
  p.Offset = r->Int(3);
  p.Length = r->Int(4);
  return std::optional<storage::ChunkPlace>(std::move(p));
}

// Dropping a hash that has no place succeeds. The file's source row stays, as its other chunks may
// still need it.
Error Store::DropChunkPlace(const std::string& chunkID) {
  auto c = conn();
  Error err = c.ok() ? (*c)->Exec("DELETE FROM chunk_places WHERE hash = ?", {chunkID}).error()
                     : c.error();
  if (err) return Errorf("sqlitestore: снятие записи места %s: %w", chunkID, err);
  return {};
}

// Counts placed chunks, not files: a file with ten placed chunks adds ten.
Result<int64_t> Store::CountChunkPlaces() {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT COUNT(*) FROM chunk_places"));
  return r.found() ? r.Int(0) : int64_t{0};
}

// Clears the places of one file but leaves its row in chunk_sources, whereas MarkFileDeleted
// removes both.
Result<int64_t> Store::DropChunkPlaces(const std::string& fileID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c->Exec("DELETE FROM chunk_places WHERE file_id = ?", {fileID});
}

}  // namespace vox::sqlitestore
