// Timeline search terms. A term is opaque here: a word, a word's beginning,
// or a keyed fingerprint of either under a seal key.
#include <string>
#include <unordered_set>

#include "sqlitestore/store.h"

namespace vox::sqlitestore {

namespace {

// Steps 3 and 4 of a replacement, on a connection already in a transaction.
Error replaceTerms(Conn& c, const storage::TimelineTerms& t) {
  auto del = c.Exec("DELETE FROM timeline_terms WHERE chat_id = ? AND event_id = ?",
                    {t.ChatID, t.EventID});
  if (!del.ok()) return Errorf("sqlitestore: снятие прежних слов %s: %w", t.EventID, del.error());
  for (const auto& term : t.Terms) {
    auto ins = c.Exec(
        "INSERT INTO timeline_terms (chat_id, term, unit_id, event_id, pos) "
        "VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(chat_id, term, unit_id, event_id) DO UPDATE SET pos = excluded.pos",
        {t.ChatID, term, t.UnitID, t.EventID, t.Pos});
    if (!ins.ok()) {
      return Errorf("sqlitestore: запись слова события %s: %w", t.EventID, ins.error());
    }
  }
  return {};
}

}  // namespace

Error Store::PutTimelineTerms(const storage::TimelineTerms& terms) {
  // In a batch the batch's transaction holds the replacement together.
  if (inBatch()) {
    auto c = conn();
    if (!c.ok()) return Errorf("sqlitestore: слова события %s: %w", terms.EventID, c.error());
    return replaceTerms(**c, terms);
  }
  auto c = dbWriteConn();
  if (!c.ok()) return Errorf("sqlitestore: слова события %s: %w", terms.EventID, c.error());
  Tx tx(**c);
  if (Error err = tx.Begin()) return Errorf("sqlitestore: слова события %s: %w", terms.EventID, err);
  // Tx rolls back when it goes out of scope uncommitted: the earlier terms stay.
  VOX_RETURN_IF_ERROR(replaceTerms(**c, terms));
  if (Error err = tx.Commit()) {
    return Errorf("sqlitestore: сделка слов события %s: %w", terms.EventID, err);
  }
  return {};
}

Error Store::DeleteTimelineTerms(const std::string& chatID, const std::string& eventID) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: снятие слов события %s: %w", eventID, c.error());
  auto r = (*c)->Exec("DELETE FROM timeline_terms WHERE chat_id = ? AND event_id = ?",
                      {chatID, eventID});
  if (!r.ok()) return Errorf("sqlitestore: снятие слов события %s: %w", eventID, r.error());
  return {};
}

Error Store::DeleteTimelineTermsOfUnit(const std::string& chatID, const std::string& unitID) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: снятие слов строки %s: %w", unitID, c.error());
  auto r = (*c)->Exec("DELETE FROM timeline_terms WHERE chat_id = ? AND unit_id = ?",
                      {chatID, unitID});
  if (!r.ok()) return Errorf("sqlitestore: снятие слов строки %s: %w", unitID, r.error());
  return {};
}

Error Store::ForgetTimelineTerms(const std::string& chatID) {
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: снос указателя слов чата %s: %w", chatID, c.error());
  auto r = (*c)->Exec("DELETE FROM timeline_terms WHERE chat_id = ?", {chatID});
  if (!r.ok()) return Errorf("sqlitestore: снос указателя слов чата %s: %w", chatID, r.error());
  return {};
}

namespace {

// The units of one term, newest first: its entries walked down the lookup
// index in the answer's order, each unit taken at its first (newest) entry,
// so that the read stops at the limit instead of grouping and sorting every
// entry of a common word. Entries of equal position are ordered by unit
// within the walk; only those are sorted.
Result<std::vector<storage::TermHit>> unitsOfTerm(Conn& c, const std::string& chatID,
                                                  const std::string& term, int limit) {
  std::vector<storage::TermHit> hits;
  auto rows = c.Query(
      "SELECT unit_id, pos FROM timeline_terms INDEXED BY idx_timeline_terms_lookup "
      "WHERE chat_id = ? AND term = ? ORDER BY pos DESC, unit_id DESC",
      {chatID, term});
  if (!rows.ok()) return Errorf("sqlitestore: поиск по слову чата %s: %w", chatID, rows.error());
  std::unordered_set<std::string> seen;
  while (limit <= 0 || hits.size() < static_cast<size_t>(limit)) {
    auto more = rows->Next();
    if (!more.ok()) {
      return Errorf("sqlitestore: обход попаданий чата %s: %w", chatID, more.error());
    }
    if (!*more) break;
    std::string unit = rows->Text(0);
    if (seen.insert(unit).second) hits.push_back({std::move(unit), rows->Int(1)});
  }
  return hits;
}

}  // namespace

Result<std::vector<storage::TermHit>> Store::SearchTermEvents(const std::string& chatID,
                                                              const storage::StringList& terms,
                                                              int limit) {
  std::vector<storage::TermHit> hits;
  if (terms.empty()) return hits;
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: поиск по словам чата %s: %w", chatID, c.error());
  if (terms.size() == 1) return unitsOfTerm(**c, chatID, terms.front(), limit);
  // A unit matches when its events together hold every term. The terms are
  // not made distinct: a list naming one term twice can never reach the
  // count, and matches nothing. With two terms or more the planner would
  // rather walk the chat's whole unit index to group without sorting; the
  // lookup index covers the query and reads only the entries of the terms.
  // Every entry of every term is read: the units holding them all may be
  // few and lie anywhere.
  std::string sql =
      "SELECT unit_id, MAX(pos) AS top FROM timeline_terms INDEXED BY idx_timeline_terms_lookup "
      "WHERE chat_id = ? AND term IN (" +
      Placeholders(terms.size()) +
      ") GROUP BY unit_id HAVING COUNT(DISTINCT term) = ? ORDER BY top DESC, unit_id DESC";
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  Args args;
  args.reserve(terms.size() + 2);
  args.emplace_back(chatID);
  for (const auto& t : terms) args.emplace_back(t);
  args.emplace_back(static_cast<int64_t>(terms.size()));
  auto rows = (*c)->Query(sql, args);
  if (!rows.ok()) return Errorf("sqlitestore: поиск по словам чата %s: %w", chatID, rows.error());
  for (;;) {
    auto more = rows->Next();
    if (!more.ok()) {
      return Errorf("sqlitestore: обход попаданий чата %s: %w", chatID, more.error());
    }
    if (!*more) return hits;
    hits.push_back({rows->Text(0), rows->Int(1)});
  }
}

// Nothing calls it; kept for inspecting the index.
Result<storage::StringList> Store::TimelineTermsOf(const std::string& chatID,
                                                   const std::string& eventID) {
  storage::StringList out;
  auto c = conn();
  if (!c.ok()) return Errorf("sqlitestore: чтение слов события %s: %w", eventID, c.error());
  auto rows = c->Query(
      "SELECT DISTINCT term FROM timeline_terms WHERE chat_id = ? AND event_id = ? ORDER BY term",
      {chatID, eventID});
  if (!rows.ok()) return Errorf("sqlitestore: чтение слов события %s: %w", eventID, rows.error());
  for (;;) {
    VOX_ASSIGN_OR_RETURN(bool more, rows->Next());
    if (!more) return out;
    out.push_back(rows->Text(0));
  }
}

}  // namespace vox::sqlitestore
