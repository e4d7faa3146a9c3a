// Chats, participation, chat states and journal marks.
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

namespace {

// Runs a "chat_id, count" query and hands each row to add.
template <class F>
Error ForEachCount(Conn& c, std::string_view sql, F add) {
  // An error from the query or from a step ends the walk, but rows already given to add keep their
  // effect, so the caller must discard what it has gathered.
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query(sql));
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return {};
    add(r);
  }
}

}  // namespace

// Builds the marks from the source tables with four grouped queries merged by chat id. Indexing
// the map creates a mark on first sight, so a chat that has only keys, for example, still gets
// one, with its other counts left at their defaults.
Result<std::map<std::string, storage::ChatJournalMark>> Store::recountJournalMarks() {
  std::map<std::string, storage::ChatJournalMark> marks;
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // SUM gives NULL when every rejected value of a chat is NULL, hence the COALESCE to 0.
  VOX_RETURN_IF_ERROR(ForEachCount(
      *c,
      "SELECT chat_id, COUNT(*), COALESCE(MAX(ts), 0), COALESCE(SUM(rejected), 0) "
      "FROM raw_envelopes GROUP BY chat_id",
      [&](const Rows& r) {
        auto& m = marks[r.Text(0)];
        m.Envelopes = r.Int(1);
        m.LastTS = r.Int(2);
        m.Rejected = r.Int(3);
      }));
  VOX_RETURN_IF_ERROR(ForEachCount(
      *c, "SELECT chat_id, COUNT(*) FROM membership_events GROUP BY chat_id",
      [&](const Rows& r) { marks[r.Text(0)].Membership = r.Int(1); }));
  VOX_RETURN_IF_ERROR(ForEachCount(*c, "SELECT chat_id, COUNT(*) FROM chat_keys GROUP BY chat_id",
                                   [&](const Rows& r) { marks[r.Text(0)].Keys = r.Int(1); }));
  VOX_RETURN_IF_ERROR(ForEachCount(
      *c, "SELECT chat_id, COUNT(*) FROM timeline_events GROUP BY chat_id",
      [&](const Rows& r) { marks[r.Text(0)].TimelineRows = r.Int(1); }));
  return marks;
}

// Rebuilds chat_marks from the source tables. When the marks table did not exist before, the
// recount always runs; otherwise it runs only if the check below asks for it. The old rows are
// then replaced and the history columns filled within one transaction.
Error Store::refillJournalMarks(bool marksExisted) {
  if (marksExisted) {
    // The triggers keep existing marks; only marks lost while the log is
    // not empty are counted again.
    auto need = [&]() -> Result<bool> {
      // The check is a lambda called on the spot, so that a failure to connect and a failure to
      // query both come out through the single wrapped error below.
      VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
      VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT NOT EXISTS(SELECT 1 FROM chat_marks), "
                                               "EXISTS(SELECT 1 FROM raw_envelopes)"));
      // Both must hold: no marks at all, and at least one envelope. An empty log with no marks
      // needs no recount, and a single surviving mark is enough to skip it.
      return r.Int(0) != 0 && r.Int(1) != 0;
    }();
    if (!need.ok()) return Errorf("sqlitestore: отпечатки журнала: %w", need.error());
    if (!*need) return {};
  }
  VOX_ASSIGN_OR_RETURN(auto marks, recountJournalMarks());

  VOX_ASSIGN_OR_RETURN(ConnRef c, dbWriteConn());
  Tx tx(*c);
  if (Error err = tx.Begin()) return Errorf("sqlitestore: отпечатки журнала: %w", err);
  // The inserts below have no conflict clause, so the old rows must go first. The map holds each
  // chat id once, so the inserts cannot clash with one another.
  if (Error err = c->Exec("DELETE FROM chat_marks").error()) {
    return Errorf("sqlitestore: отпечатки журнала: %w", err);
  }
  for (const auto& [chatID, m] : marks) {
    Error err = c->Exec("INSERT INTO chat_marks (chat_id, envelopes, last_ts, rejected, membership, "
                        "keys, timeline_rows) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        {chatID, m.Envelopes, m.LastTS, m.Rejected, m.Membership, m.Keys,
                         m.TimelineRows})
                    .error();
    if (err) return Errorf("sqlitestore: отпечаток чата %s: %w", chatID, err);
  }
  // Must follow the inserts, since it only updates rows that exist. It counts envelopes that are
  // not rejected and have an event type, reading a NULL rejected as 0 and a NULL type as empty. Of
  // three envelopes, one rejected and one without a type, envelopes is 3 and history is 1. A chat
  // without envelopes gets 0 and 0, because an aggregate without GROUP BY still returns a row.
  if (Error err = c->Exec("UPDATE chat_marks SET (history, history_ts) = "
                          "(SELECT COUNT(*), COALESCE(MAX(ts), 0) FROM raw_envelopes r "
                          "WHERE r.chat_id = chat_marks.chat_id AND COALESCE(r.rejected, 0) = 0 "
                          "AND COALESCE(r.event_type, '') <> '')")
                      .error()) {
    return Errorf("sqlitestore: метка истории: %w", err);
  }
  return tx.Commit();
}

// ---- Chats
//
// Units: chats.joined_at is Unix µs; chat_participation.since and left_at
// are Unix ms, as the participation logic sets them.

namespace {

// ReadChat takes these columns by position, so any change to the list or its order must be made
// there too. It is a macro so that it can join the neighbouring string literals into one
// statement.
#define VOX_CHAT_COLUMNS                                                                     \
  "chat_id, is_owner, joined_at, COALESCE(invite_token, ''), COALESCE(inviter_did, ''), "     \
  "COALESCE(encryption_mode, ''), read_at"

storage::Chat ReadChat(const Rows& r) {
  storage::Chat c;
  c.ID = r.Text(0);
  c.IsOwner = r.Int(1) == 1;
  c.JoinedAt = storage::FromUnixMicro(r.Int(2));
  c.InviteToken = r.Text(3);
  c.InviterDID = r.Text(4);
  c.EncryptionMode = r.Text(5);
  c.ReadAt = r.Int(6);
  return c;
}

}  // namespace

// Does two separate writes: the chat row first, then its participation. If the second fails, the
// chat row is already written and the error is returned; calling again with the same chat is fine,
// since both statements are upserts. In the first one, a stored token "abc" survives an incoming
// empty one: NULLIF turns the empty text into NULL, and COALESCE falls back to the stored value.
// JoinedAt counts only when the row is first inserted.
Error Store::UpsertChat(const storage::Chat& chat) {
  // The chat row is rewritten for many reasons; an empty token, inviter or
  // encryption class means "not known here", never "erase it". The join
  // time and the read mark are not this write's to change.
  VOX_RETURN_IF_ERROR(durableExec(
      "INSERT INTO chats (chat_id, is_owner, joined_at, invite_token, inviter_did, "
      "encryption_mode) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(chat_id) DO UPDATE SET is_owner = excluded.is_owner, "
      "invite_token = COALESCE(NULLIF(excluded.invite_token, ''), invite_token), "
      "inviter_did = COALESCE(NULLIF(excluded.inviter_did, ''), inviter_did), "
      "encryption_mode = COALESCE(NULLIF(excluded.encryption_mode, ''), encryption_mode)",
      {chat.ID, chat.IsOwner, storage::UnixMicro(chat.JoinedAt), NullIfEmpty(chat.InviteToken),
       NullIfEmpty(chat.InviterDID), chat.EncryptionMode}));

  // A chat known again after being purged is joined again; a chat being
  // left keeps its state.
  auto c = conn();
  // A chat without a participation row becomes a member with since 0. On conflict the WHERE lets
  // only a 'gone' row be reset; a row in another state is left as it is, times included.
  Error err = c.ok() ? (*c)->Exec("INSERT INTO chat_participation (chat_id, state, since, left_at) "
                                  "VALUES (?, 'member', 0, 0) ON CONFLICT(chat_id) DO UPDATE SET "
                                  "state = 'member', since = 0, left_at = 0 WHERE state = 'gone'",
                                  {chat.ID})
                           .error()
                     : c.error();
  if (err) return Errorf("sqlitestore: участие заведённого чата: %w", err);
  return {};
}

// An unknown chat is an empty optional, not an error, so callers must check both the result and
// the optional inside it.
Result<std::optional<storage::Chat>> Store::GetChat(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(
      Rows r, c.QueryRow("SELECT " VOX_CHAT_COLUMNS " FROM chats WHERE chat_id = ?", {chatID}));
  if (!r.found()) return std::optional<storage::Chat>();
  return std::optional<storage::Chat>(ReadChat(r));
}

// No caller: the earliest joined chat that the node created.
Result<std::optional<storage::Chat>> Store::GetOwnerChat() {
  // Chats with the same joined_at are ordered by chat_id, so the choice does not vary between
  // calls.
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT " VOX_CHAT_COLUMNS
                                           " FROM chats WHERE is_owner = 1 "
                                           "ORDER BY joined_at, chat_id LIMIT 1"));
  if (!r.found()) return std::optional<storage::Chat>();
  return std::optional<storage::Chat>(ReadChat(r));
}

// Sorted as in GetOwnerChat, so the first chat here with IsOwner set is the one that method
// returns.
Result<std::vector<storage::Chat>> Store::ListChats() {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r,
                       c.Query("SELECT " VOX_CHAT_COLUMNS " FROM chats ORDER BY joined_at, chat_id"));
  std::vector<storage::Chat> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    out.push_back(ReadChat(r));
  }
}

// The read mark only moves forward: with 500 stored, a mark of 300 changes nothing and 700 is
// written. An unknown chatID matches no row, and no chat is created for it.
Error Store::SetChatRead(const std::string& chatID, int64_t mark) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c->Exec("UPDATE chats SET read_at = MAX(read_at, ?) WHERE chat_id = ?", {mark, chatID})
      .error();
}

// ---- Participation

Result<std::optional<storage::ChatParticipation>> Store::GetParticipation(
    const std::string& chatID) {
  // Holds the database read alone and is handed to ReadThrough as the way to load the value. A
  // chat without a row loads as an empty optional, which is a value like any other and not a
  // failure.
  auto read = [&]() -> Result<std::optional<storage::ChatParticipation>> {
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT state, since, left_at FROM chat_participation "
                                             "WHERE chat_id = ?",
                                             {chatID}));
    if (!r.found()) return std::optional<storage::ChatParticipation>();
    return std::optional<storage::ChatParticipation>(
        storage::ChatParticipation{r.Text(0), r.Int(1), r.Int(2)});
  };
  using participation = std::optional<storage::ChatParticipation>;
  // The last argument sizes a value as 64 plus the length of its state text: 70 for 'member', 64
  // for a chat without a row.
  auto res = ReadThrough<participation>(
      cacheFor(Watched::kParticipation), Watched::kParticipation, chatID, read,
      [](const participation& p) { return 64 + (p ? p->State.size() : 0); });
  if (!res.ok()) return Errorf("sqlitestore: участие: %w", res.error());
  return res;
}

// Overwrites state, since and left_at together, whatever the stored state is, unlike UpsertChat,
// which resets only a 'gone' row. Callers must therefore pass all three values, with the times in
// milliseconds.
Error Store::SetParticipation(const std::string& chatID, const storage::ChatParticipation& p) {
  auto c = conn();
  Error err = c.ok() ? (*c)->Exec("INSERT INTO chat_participation (chat_id, state, since, left_at) "
                                  "VALUES (?, ?, ?, ?) ON CONFLICT(chat_id) DO UPDATE SET "
                                  "state = excluded.state, since = excluded.since, "
                                  "left_at = excluded.left_at",
                                  {chatID, p.State, p.Since, p.LeftAt})
                           .error()
                     : c.error();
  if (err) return Errorf("sqlitestore: запись участия: %w", err);
  return {};
}

// ---- Chat states and journal marks

#define VOX_STATE_COLUMNS                                                                       \
  "chat_id, last_ts, last_text, last_author, last_item, unread, read_at, receipt_read, "         \
  "m_envelopes, m_last_ts, m_rejected, m_membership, m_keys, m_timeline_rows, unread_from"

// Fields are read by their position in VOX_STATE_COLUMNS. The m_ columns, 8 to 13, hold the
// journal mark saved with the state, and unread_from comes after them at 14, so a new column is
// best added at the end.
Result<std::map<std::string, storage::ChatState>> Store::ChatStates() {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_STATE_COLUMNS " FROM chat_state"));
  std::map<std::string, storage::ChatState> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    storage::ChatState s;
    s.ChatID = r.Text(0);
    s.LastTS = r.Int(1);
    s.LastText = r.Text(2);
    s.LastAuthor = r.Text(3);
    s.LastItem = r.Text(4);
    s.Unread = r.Int(5);
    s.ReadAt = r.Int(6);
    s.ReceiptRead = r.Int(7);
    s.Mark.Envelopes = r.Int(8);
    s.Mark.LastTS = r.Int(9);
    s.Mark.Rejected = r.Int(10);
    s.Mark.Membership = r.Int(11);
    s.Mark.Keys = r.Int(12);
    s.Mark.TimelineRows = r.Int(13);
    s.UnreadFrom = r.Int(14);
    // The key is taken from s before the move assignment empties it, because std::move by itself
    // moves nothing.
    out[s.ChatID] = std::move(s);
  }
}

// Writes the whole state: on conflict every column but the key is replaced, so a field left at its
// default erases the stored value. Here read_at can also go down, unlike in SetChatRead, which
// works on the chats table. The fifteen values must stay in the order of VOX_STATE_COLUMNS, and a
// new column also needs a placeholder and a line in the update list.
Error Store::PutChatState(const storage::ChatState& s) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c
      ->Exec("INSERT INTO chat_state (" VOX_STATE_COLUMNS
             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(chat_id) DO UPDATE SET last_ts = excluded.last_ts, "
             "last_text = excluded.last_text, last_author = excluded.last_author, "
             "last_item = excluded.last_item, unread = excluded.unread, "
             "read_at = excluded.read_at, receipt_read = excluded.receipt_read, "
             "m_envelopes = excluded.m_envelopes, m_last_ts = excluded.m_last_ts, "
             "m_rejected = excluded.m_rejected, m_membership = excluded.m_membership, "
             "m_keys = excluded.m_keys, m_timeline_rows = excluded.m_timeline_rows, "
             "unread_from = excluded.unread_from",
             {s.ChatID, s.LastTS, s.LastText, s.LastAuthor, s.LastItem, s.Unread, s.ReadAt,
              s.ReceiptRead, s.Mark.Envelopes, s.Mark.LastTS, s.Mark.Rejected, s.Mark.Membership,
              s.Mark.Keys, s.Mark.TimelineRows, s.UnreadFrom})
      .error();
}

// Returns the marks as stored in chat_marks, without counting anything again; recountJournalMarks
// is the one that counts. The history columns are not part of the result.
Result<std::map<std::string, storage::ChatJournalMark>> Store::ChatJournalMarks() {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT chat_id, envelopes, last_ts, rejected, membership, "
                                        "keys, timeline_rows FROM chat_marks"));
  std::map<std::string, storage::ChatJournalMark> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    // The braces fill ChatJournalMark by position, so the selected columns must follow the order
    // in which its fields are declared.
    out[r.Text(0)] = storage::ChatJournalMark{r.Int(1), r.Int(2), r.Int(3),
                                              r.Int(4), r.Int(5), r.Int(6)};
  }
}

}  // namespace vox::sqlitestore
