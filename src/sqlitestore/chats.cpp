// Chats, participation, chat states and journal marks.
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

namespace {

// Runs a "chat_id, count" query and hands each row to add.
template <class F>
Error ForEachCount(Conn& c, std::string_view sql, F add) {
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query(sql));
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return {};
    add(r);
  }
}

}  // namespace

Result<std::map<std::string, storage::ChatJournalMark>> Store::recountJournalMarks() {
  std::map<std::string, storage::ChatJournalMark> marks;
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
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

Error Store::refillJournalMarks(bool marksExisted) {
  if (marksExisted) {
    // The triggers keep existing marks; only marks lost while the log is
    // not empty are counted again.
    auto need = [&]() -> Result<bool> {
      VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
      VOX_ASSIGN_OR_RETURN(Rows r, c->QueryRow("SELECT NOT EXISTS(SELECT 1 FROM chat_marks), "
                                               "EXISTS(SELECT 1 FROM raw_envelopes)"));
      return r.Int(0) != 0 && r.Int(1) != 0;
    }();
    if (!need.ok()) return Errorf("sqlitestore: отпечатки журнала: %w", need.error());
    if (!*need) return {};
  }
  VOX_ASSIGN_OR_RETURN(auto marks, recountJournalMarks());

  VOX_ASSIGN_OR_RETURN(ConnRef c, dbWriteConn());
  Tx tx(*c);
  if (Error err = tx.Begin()) return Errorf("sqlitestore: отпечатки журнала: %w", err);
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
  return tx.Commit();
}

Result<std::map<std::string, storage::ChatJournalMark>> Store::ChatJournalMarks() { return kErrNotImplemented; }
Result<std::map<std::string, storage::ChatState>> Store::ChatStates() { return kErrNotImplemented; }
Result<std::optional<storage::Chat>> Store::GetChat(const std::string&) { return kErrNotImplemented; }
Result<std::optional<storage::Chat>> Store::GetOwnerChat() { return kErrNotImplemented; }
Result<std::optional<storage::ChatParticipation>> Store::GetParticipation(const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::Chat>> Store::ListChats() { return kErrNotImplemented; }
Error Store::PutChatState(const storage::ChatState&) { return kErrNotImplemented; }
Error Store::SetChatRead(const std::string&, int64_t) { return kErrNotImplemented; }
Error Store::SetParticipation(const std::string&, const storage::ChatParticipation&) { return kErrNotImplemented; }
Error Store::UpsertChat(const storage::Chat&) { return kErrNotImplemented; }

}  // namespace vox::sqlitestore
