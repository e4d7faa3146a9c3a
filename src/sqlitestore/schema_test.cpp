#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"
#include "sqlitestore/timeline_refs.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using testing::StoreTest;
using testing::TempDir;

// type -> names, SQLite's own automatic indexes left out.
std::map<std::string, std::vector<std::string>> SchemaObjects(DB& db) {
  std::map<std::string, std::vector<std::string>> out;
  auto c = db.Acquire();
  EXPECT_TRUE(c.ok());
  auto r = (*c)->Query(
      "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex_%' ORDER BY name");
  EXPECT_TRUE(r.ok());
  while (*r->Next()) out[r->Text(0)].push_back(r->Text(1));
  return out;
}

std::string DumpMaster(DB& db) {
  auto c = db.Acquire();
  auto r = (*c)->Query("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  std::string out;
  while (*r->Next()) out += r->Text(0) + "|" + r->Text(1) + "|" + r->Text(2) + "|" + r->Text(3) + "\n";
  return out;
}

std::vector<std::string> Columns(DB& db, const std::string& table) {
  auto c = db.Acquire();
  auto r = (*c)->Query("SELECT name FROM pragma_table_info(?)", {table});
  std::vector<std::string> out;
  while (*r->Next()) out.push_back(r->Text(0));
  return out;
}

std::string IndexSQL(DB& db, const std::string& name) {
  auto c = db.Acquire();
  auto r = (*c)->QueryRow("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", {name});
  return r->found() ? r->Text(0) : "";
}

// Closes the store and its file, opens them again and expects the same
// layout; store and db are the reopened ones afterwards.
void ReopenUnchanged(const std::string& path, std::shared_ptr<DB>& db,
                     std::unique_ptr<Store>& store) {
  const std::string before = DumpMaster(*db);
  store.reset();
  db->Close();
  auto db2 = Open(path);
  ASSERT_TRUE(db2.ok());
  auto store2 = Store::New(*db2);
  ASSERT_TRUE(store2.ok()) << store2.error().text();
  EXPECT_EQ(DumpMaster(**db2), before);
  db = std::move(*db2);
  store = std::move(*store2);
}

class SchemaTest : public StoreTest {};

// What the planner does with each statement of the store on the receipts,
// whose key (chat, message, reader) serves every lookup by chat and
// message: each is a search through it, never a scan.
TEST_F(SchemaTest, ReceiptStatementsSearchThroughTheKey) {
  const struct {
    const char* sql;
    Args args;
  } statements[] = {
      {"SELECT chat_id, message_id, reader, read_at, event_id FROM receipts "
       "WHERE chat_id = ? AND message_id IN (?, ?) ORDER BY read_at, message_id, reader",
       {"c", "m1", "m2"}},
      {"DELETE FROM receipts WHERE chat_id = ? AND message_id IN "
       "(SELECT event_id FROM timeline_events WHERE chat_id = ? AND ts > 0 AND ts < ?)",
       {"c", "c", 5}},
      {"DELETE FROM receipts WHERE chat_id = ?", {"c"}},
  };
  auto c = db().Acquire();
  ASSERT_TRUE(c.ok());
  for (const auto& [sql, args] : statements) {
    SCOPED_TRACE(sql);
    auto r = (*c)->Query(std::string("EXPLAIN QUERY PLAN ") + sql, args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::string plan;
    while (*r->Next()) plan += r->Text(3) + "\n";
    EXPECT_NE(plan.find("SEARCH receipts USING INDEX sqlite_autoindex_receipts_1"),
              std::string::npos)
        << plan;
    EXPECT_EQ(plan.find("SCAN receipts"), std::string::npos) << plan;
  }
}

TEST_F(SchemaTest, FreshDatabaseHasTheWholeLayout) {
  auto objs = SchemaObjects(db());
  // timeline_refs with its index and two triggers counted in, the history
  // days with their summaries and three triggers, marks_deferred, and the
  // superseded collection records set aside with their key index.
  EXPECT_EQ(objs["table"].size(), 28u);
  EXPECT_EQ(objs["index"].size(), 26u);
  EXPECT_EQ(objs["trigger"].size(), 14u);
  EXPECT_EQ(objs.size(), 3u);

  auto c = db().Acquire();
  auto mode = (*c)->QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->Text(0), "wal");

  // The added columns sit at the ends of their tables, in migration order.
  EXPECT_EQ(Columns(db(), "chats"),
            (std::vector<std::string>{"chat_id", "is_owner", "joined_at", "invite_token",
                                      "inviter_did", "encryption_mode", "read_at", "pinned"}));
  auto files = Columns(db(), "files");
  ASSERT_EQ(files.size(), 29u);
  EXPECT_EQ(std::vector<std::string>(files.end() - 9, files.end()),
            (std::vector<std::string>{"role", "cover_of", "cover_id", "info", "sender_did",
                                      "deleted", "deleted_at", "announced_ts", "broken"}));
  EXPECT_EQ(Columns(db(), "chat_state").back(), "sealed");
  EXPECT_EQ(Columns(db(), "chat_state").size(), 16u);
  EXPECT_EQ(Columns(db(), "membership_events").back(), "role");
  EXPECT_EQ(Columns(db(), "introductions").size(), 16u);
}

TEST_F(SchemaTest, SecondOpenChangesNothing) {
  std::string before = DumpMaster(db());
  temp().Reopen();
  EXPECT_EQ(DumpMaster(db()), before);
}

TEST_F(SchemaTest, JournalMarksFollowTheLog) {
  ExecSQL("INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope) VALUES ('e1', 'c', 10, '{}')");
  ExecSQL("INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope) VALUES ('e2', 'c', 30, '{}')");
  auto mark = [&](const char* col) {
    return QueryInt(std::string("SELECT ") + col + " FROM chat_marks WHERE chat_id = 'c'");
  };
  EXPECT_EQ(mark("envelopes"), 2);
  EXPECT_EQ(mark("last_ts"), 30);
  ExecSQL("UPDATE raw_envelopes SET rejected = 1 WHERE envelope_id = 'e2'");
  EXPECT_EQ(mark("rejected"), 1);
  ExecSQL("DELETE FROM raw_envelopes WHERE envelope_id = 'e2'");
  EXPECT_EQ(mark("envelopes"), 1);
  EXPECT_EQ(mark("rejected"), 0);
  EXPECT_EQ(mark("last_ts"), 10);
  ExecSQL("DELETE FROM raw_envelopes WHERE envelope_id = 'e1'");
  EXPECT_EQ(mark("last_ts"), 0);

  ExecSQL("INSERT INTO chat_keys (id, chat_id, key_type, jwk, created_at) VALUES ('k', 'd', 'meta', '{}', 1)");
  ExecSQL("INSERT INTO membership_events (chat_id, event_id, ts, type, sender, subject) VALUES ('d', 'm', 1, 'J', 'a', 'a')");
  ExecSQL("INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, payload) VALUES ('d', 't', 1, 1, 'M', 'a', '')");
  EXPECT_EQ(QueryInt("SELECT keys + membership * 10 + timeline_rows * 100 FROM chat_marks WHERE chat_id = 'd'"), 111);
  ExecSQL("DELETE FROM chat_keys");
  ExecSQL("DELETE FROM membership_events");
  ExecSQL("DELETE FROM timeline_events");
  EXPECT_EQ(QueryInt("SELECT keys + membership + timeline_rows FROM chat_marks WHERE chat_id = 'd'"), 0);
}

TEST_F(SchemaTest, LostMarksAreRecountedOnOpen) {
  ExecSQL("INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope, rejected) VALUES ('e1', 'c', 10, '{}', 0)");
  ExecSQL("INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope, rejected) VALUES ('e2', 'c', 20, '{}', 1)");
  ExecSQL("INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, payload) VALUES ('c', 't', 1, 1, 'M', 'a', '')");
  ExecSQL("INSERT INTO chat_keys (id, chat_id, key_type, jwk, created_at) VALUES ('k', 'keysonly', 'meta', '{}', 1)");
  ExecSQL("DELETE FROM chat_marks");
  temp().Reopen();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chat_marks"), 2);
  EXPECT_EQ(QueryInt("SELECT envelopes FROM chat_marks WHERE chat_id = 'c'"), 2);
  EXPECT_EQ(QueryInt("SELECT last_ts FROM chat_marks WHERE chat_id = 'c'"), 20);
  EXPECT_EQ(QueryInt("SELECT rejected FROM chat_marks WHERE chat_id = 'c'"), 1);
  EXPECT_EQ(QueryInt("SELECT timeline_rows FROM chat_marks WHERE chat_id = 'c'"), 1);
  EXPECT_EQ(QueryInt("SELECT keys FROM chat_marks WHERE chat_id = 'keysonly'"), 1);
  EXPECT_EQ(QueryInt("SELECT envelopes FROM chat_marks WHERE chat_id = 'keysonly'"), 0);
}

TEST_F(SchemaTest, IndexRecheck) {
  // Old column list: dropped and made again.
  ExecSQL("DROP INDEX idx_timeline_events_pos");
  ExecSQL("CREATE INDEX idx_timeline_events_pos ON timeline_events(chat_id, in_timeline, pos, event_id)");
  // Spacing and IF NOT EXISTS only: left alone.
  ExecSQL("DROP INDEX idx_timeline_events_target");
  const std::string spaced =
      "CREATE INDEX IF NOT EXISTS idx_timeline_events_target ON timeline_events(chat_id,target,   type)"
      "  WHERE target <> ''";
  ExecSQL(spaced);
  std::string storedTarget = IndexSQL(db(), "idx_timeline_events_target");
  // The whole-table form of an older layout: made partial.
  ExecSQL("DROP INDEX idx_timeline_events_type");
  ExecSQL("CREATE INDEX idx_timeline_events_type ON timeline_events(chat_id, type)");
  temp().Reopen();
  EXPECT_EQ(IndexSQL(db(), "idx_timeline_events_pos"),
            "CREATE INDEX idx_timeline_events_pos ON timeline_events(chat_id, in_timeline, pos, "
            "event_id, type, sender)");
  EXPECT_EQ(IndexSQL(db(), "idx_timeline_events_target"), storedTarget);
  EXPECT_EQ(IndexSQL(db(), "idx_timeline_events_type"),
            "CREATE INDEX idx_timeline_events_type ON timeline_events(chat_id, type, target) "
            "WHERE type <> 'M'");
}

TEST_F(SchemaTest, TheSenderIndexOfAnOlderLayoutHoldsMembershipTypesOnly) {
  ExecSQL("DROP INDEX idx_raw_envelopes_sender");
  ExecSQL("CREATE INDEX idx_raw_envelopes_sender ON raw_envelopes(chat_id, sender, event_type, ts)");
  temp().Reopen();
  EXPECT_EQ(IndexSQL(db(), "idx_raw_envelopes_sender"),
            "CREATE INDEX idx_raw_envelopes_sender ON raw_envelopes(chat_id, sender, event_type, ts) "
            "WHERE event_type IN ('J', 'L')");
}

TEST_F(SchemaTest, TheTargetIndexOfAnOlderLayoutBecomesPartialAndStillAnswers) {
  ExecSQL("DROP INDEX idx_timeline_events_target");
  ExecSQL("CREATE INDEX idx_timeline_events_target ON timeline_events(chat_id, target, type)");
  ExecSQL("INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, target, payload) "
          "VALUES ('c', 'm1', 1, 1, 'M', 's', '', '{}'), ('c', 'r1', 2, 2, 'R', 's', 'm1', '{}')");
  temp().Reopen();
  EXPECT_EQ(IndexSQL(db(), "idx_timeline_events_target"),
            "CREATE INDEX idx_timeline_events_target ON timeline_events(chat_id, target, type) "
            "WHERE target <> ''");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_events"), 2);
  auto rows = store().TimelineByTargets("c", {"m1"}, {});
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].EventID, "r1");
}

TEST(SameIndexDDL, Normalisation) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"CREATE INDEX i ON t(a, b)", "CREATE INDEX i ON t(a,b)", true},
      {"CREATE INDEX IF NOT EXISTS i ON t(a, b)", "CREATE INDEX i ON t(a, b)", true},
      {"  CREATE   INDEX\n i ON t(a,\tb) ", "CREATE INDEX i ON t(a, b)", true},
      {"CREATE INDEX i ON t(a, b)", "CREATE INDEX i ON t(a, b, c)", false},
      {"CREATE INDEX i ON t(a, b)", "CREATE INDEX i ON t(b, a)", false},
      {"create index i on t(a, b)", "CREATE INDEX i ON t(a, b)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameIndexDDL(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(SchemaTest, GenesisPositionFix) {
  ExecSQL("INSERT INTO chat_state (chat_id) VALUES ('c')");
  ExecSQL("INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, payload) VALUES ('c', 'g', 0, 1, 'G', 'a', '')");
  temp().Reopen();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chat_state"), 1);  // all G rows at 0: kept

  ExecSQL("UPDATE timeline_events SET pos = 7 WHERE event_id = 'g'");
  temp().Reopen();
  EXPECT_EQ(QueryInt("SELECT pos FROM timeline_events WHERE event_id = 'g'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chat_state"), 0);
}

// Every open looks for moved genesis rows: through the type index, which
// holds no message rows, never by reading the whole timeline.
TEST_F(SchemaTest, GenesisLookupAtOpenReadsNoMessageRows) {
  auto c = db().Acquire();
  ASSERT_TRUE(c.ok());
  auto plan = (*c)->Query("EXPLAIN QUERY PLAN UPDATE timeline_events SET pos = 0 WHERE type = 'G' AND "
                          VOX_TYPE_INDEXED_ROWS " AND pos <> 0");
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  std::string detail;
  while (*plan->Next()) detail += plan->Text(3) + "\n";
  EXPECT_NE(detail.find("USING INDEX idx_timeline_events_type"), std::string::npos) << detail;
}

TEST_F(SchemaTest, KnownChatsGetParticipation) {
  ExecSQL("INSERT INTO chats (chat_id, joined_at) VALUES ('a', 1), ('b', 2)");
  ExecSQL("INSERT INTO chat_participation (chat_id, state, since, left_at) VALUES ('a', 'leaving', 5, 6)");
  temp().Reopen();
  EXPECT_EQ(QueryInt("SELECT since * 10 + left_at FROM chat_participation WHERE chat_id = 'a' AND state = 'leaving'"), 56);
  EXPECT_EQ(QueryInt("SELECT since + left_at FROM chat_participation WHERE chat_id = 'b' AND state = 'member'"), 0);
}

// A database from an older layout: tables without the columns added since,
// an older timeline index, a genesis row off position 0, and journal marks
// that lack timeline_rows and were lost while the log has rows.
constexpr const char kOldLayout[] = R"sql(
CREATE TABLE chats (chat_id TEXT PRIMARY KEY, is_owner INTEGER NOT NULL DEFAULT 0, joined_at INTEGER NOT NULL, invite_token TEXT, inviter_did TEXT);
CREATE TABLE raw_envelopes (envelope_id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, ts INTEGER NOT NULL, envelope TEXT NOT NULL, origin TEXT NOT NULL DEFAULT 'recv');
CREATE TABLE chat_marks (chat_id TEXT PRIMARY KEY, envelopes INTEGER NOT NULL DEFAULT 0, last_ts INTEGER NOT NULL DEFAULT 0, rejected INTEGER NOT NULL DEFAULT 0, membership INTEGER NOT NULL DEFAULT 0, keys INTEGER NOT NULL DEFAULT 0);
CREATE TABLE timeline_events (chat_id TEXT NOT NULL, event_id TEXT NOT NULL, pos INTEGER NOT NULL, ts INTEGER NOT NULL, type TEXT NOT NULL, sender TEXT NOT NULL, target TEXT NOT NULL DEFAULT '', refs TEXT NOT NULL DEFAULT '', in_timeline INTEGER NOT NULL DEFAULT 1, payload TEXT NOT NULL, PRIMARY KEY (chat_id, event_id));
CREATE INDEX idx_timeline_events_pos ON timeline_events(chat_id, in_timeline, pos);
CREATE TABLE chat_state (chat_id TEXT PRIMARY KEY, last_ts INTEGER NOT NULL DEFAULT 0, last_text TEXT NOT NULL DEFAULT '', last_author TEXT NOT NULL DEFAULT '', unread INTEGER NOT NULL DEFAULT 0, read_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE files (file_id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, message_id TEXT, name TEXT NOT NULL, mime TEXT NOT NULL, size INTEGER NOT NULL, ek TEXT NOT NULL, iv TEXT NOT NULL, hash TEXT NOT NULL, chunks TEXT NOT NULL, chunk_size INTEGER NOT NULL, downloaded INTEGER NOT NULL DEFAULT 0, ts INTEGER NOT NULL, width INTEGER, height INTEGER, duration INTEGER, waveform TEXT, thumb_id TEXT, performer TEXT, title TEXT);
INSERT INTO chats (chat_id, joined_at) VALUES ('c', 1);
INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope, origin) VALUES ('r1', 'c', 10, '{}', 'recv'), ('s1', 'c', 20, '{}', 'sent');
INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, payload) VALUES ('c', 'g', 7, 1, 'G', 'a', ''), ('c', 'm', 9, 2, 'M', 'a', '');
INSERT INTO chat_state (chat_id, unread) VALUES ('c', 3);
)sql";

TEST(Migration, OldLayoutComesUpToDate) {
  TempDir dir;
  const std::string path = dir.File("node.db");
  {
    auto c = Conn::Open(path, false);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->ExecScript(kOldLayout)) << "fixture";
  }
  auto db = Open(path);
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto store = Store::New(*db);
  ASSERT_TRUE(store.ok()) << store.error().text();

  auto objs = SchemaObjects(**db);
  // timeline_refs with its index and two triggers counted in, the history
  // days with their summaries and three triggers, marks_deferred, and the
  // superseded collection records set aside with their key index.
  EXPECT_EQ(objs["table"].size(), 28u);
  EXPECT_EQ(objs["index"].size(), 26u);
  EXPECT_EQ(objs["trigger"].size(), 14u);
  EXPECT_EQ(Columns(**db, "chat_marks").back(), "history_ts");
  EXPECT_EQ(Columns(**db, "raw_envelopes").size(), 10u);

  auto c = (*db)->Acquire();
  auto q = [&](const std::string& sql) {
    auto r = (*c)->QueryRow(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
    return r.ok() && r->found() ? r->Int(0) : -1;
  };
  // delivered arrives set for received envelopes only.
  EXPECT_EQ(q("SELECT delivered FROM raw_envelopes WHERE envelope_id = 'r1'"), 1);
  EXPECT_EQ(q("SELECT delivered FROM raw_envelopes WHERE envelope_id = 's1'"), 0);
  // Marks recounted with every counter, timeline rows included.
  EXPECT_EQ(q("SELECT envelopes FROM chat_marks WHERE chat_id = 'c'"), 2);
  EXPECT_EQ(q("SELECT last_ts FROM chat_marks WHERE chat_id = 'c'"), 20);
  EXPECT_EQ(q("SELECT timeline_rows FROM chat_marks WHERE chat_id = 'c'"), 2);
  // Genesis back at 0, chat states dropped, participation made.
  EXPECT_EQ(q("SELECT pos FROM timeline_events WHERE event_id = 'g'"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chat_state"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chat_participation WHERE chat_id = 'c' AND state = 'member'"), 1);
  EXPECT_EQ(IndexSQL(**db, "idx_timeline_events_pos"),
            "CREATE INDEX idx_timeline_events_pos ON timeline_events(chat_id, in_timeline, pos, "
            "event_id, type, sender)");

  // The triggers work on the migrated tables.
  ASSERT_TRUE((*c)->Exec("INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, payload) VALUES ('c', 'n', 11, 3, 'M', 'a', '')").ok());
  EXPECT_EQ(q("SELECT timeline_rows FROM chat_marks WHERE chat_id = 'c'"), 3);
  c = Lease();

  // And the next open changes nothing.
  ASSERT_NO_FATAL_FAILURE(ReopenUnchanged(path, *db, *store));
}

// Collection rows of files keyed by id alone come over whole into the
// (chat, id) layout, and the next open leaves them as they are.
TEST(Migration, CollectionRowsAreRekeyedByChat) {
  TempDir dir;
  const std::string path = dir.File("node.db");
  {
    auto c = Conn::Open(path, false);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->ExecScript(R"sql(
CREATE TABLE collection_records (id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, owner TEXT NOT NULL,
  name TEXT NOT NULL, rkey TEXT NOT NULL, chunk INTEGER NOT NULL, ts INTEGER NOT NULL,
  author TEXT NOT NULL, envelope TEXT NOT NULL);
CREATE INDEX idx_collection_records_coll ON collection_records(chat_id, owner, name);
CREATE TABLE collection_declarations (id TEXT PRIMARY KEY, chat_id TEXT NOT NULL,
  owner TEXT NOT NULL, name TEXT NOT NULL, declaration TEXT NOT NULL);
CREATE INDEX idx_collection_declarations_chat ON collection_declarations(chat_id);
INSERT INTO collection_records VALUES ('r1', 'c1', 'o', 'read', 'k1', 3, 10, 'o', 'e1');
INSERT INTO collection_records VALUES ('r2', 'c2', 'o', 'x.n', 'k2', -1, 20, 'a', 'e2');
INSERT INTO collection_declarations VALUES ('d1', 'c1', 'o', 'x.n', '{"id":"d1"}');
)sql")) << "fixture";
  }
  auto db = Open(path);
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto store = Store::New(*db);
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ((*store)->CollectionRecordsByIDs("c1", {"r1"}).value(),
            (std::vector<storage::CollectionRecord>{{"c1", "r1", "o", "read", "k1", 3, 10, "o", "e1", ""}}));
  EXPECT_EQ((*store)->CollectionRecordsByIDs("c2", {"r2"}).value().size(), 1u);
  EXPECT_EQ((*store)->CollectionDeclarations("c1").value().size(), 1u);
  // The same ids now fit beside them in another chat.
  ASSERT_FALSE((*store)->PutCollectionRecord({"c9", "r1", "o", "read", "k1", 3, 10, "o", "e9", "-"}));
  ASSERT_FALSE((*store)->PutCollectionDeclaration({"c9", "d1", "o", "x.n", "{}"}));
  EXPECT_EQ((*store)->CollectionRecordsByIDs("c1", {"r1"}).value()[0].Envelope, "e1");
  EXPECT_EQ(IndexSQL(**db, "idx_collection_records_coll"), "");

  ASSERT_NO_FATAL_FAILURE(ReopenUnchanged(path, *db, *store));
  EXPECT_EQ((*store)->CollectionRecordsByIDs("c9", {"r1"}).value().size(), 1u);
}

// Marks that lack timeline_rows, with marks present: only the column is
// added and the marks are recounted once, as for a new table.
TEST(Migration, MarksWithoutTimelineRowsAreRecounted) {
  TempDir dir;
  const std::string path = dir.File("node.db");
  {
    auto c = Conn::Open(path, false);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->ExecScript(kOldLayout));
    ASSERT_FALSE((*c)->ExecScript("INSERT INTO chat_marks (chat_id, envelopes) VALUES ('c', 99)"));
  }
  auto db = Open(path);
  ASSERT_TRUE(db.ok());
  auto store = Store::New(*db);
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto c = (*db)->Acquire();
  auto r = (*c)->QueryRow("SELECT envelopes, timeline_rows FROM chat_marks WHERE chat_id = 'c'");
  ASSERT_TRUE(r.ok() && r->found());
  EXPECT_EQ(r->Int(0), 2);
  EXPECT_EQ(r->Int(1), 2);
}

// What the previous release's layout had in place of the current one: its
// timeline target index and its log sender index covered every row.
constexpr const char kPreviousReleaseIndexes[] = R"sql(
DROP INDEX idx_timeline_events_target;
CREATE INDEX idx_timeline_events_target ON timeline_events(chat_id, target, type);
DROP INDEX idx_raw_envelopes_sender;
CREATE INDEX idx_raw_envelopes_sender ON raw_envelopes(chat_id, sender, event_type, ts);
CREATE INDEX idx_timeline_events_unread ON timeline_events(chat_id, in_timeline, sender, pos);
DROP INDEX idx_timeline_events_type;
CREATE INDEX idx_timeline_events_type ON timeline_events(chat_id, type, target);
CREATE INDEX idx_receipts_message ON receipts(chat_id, message_id);
)sql";

// Every row of every table, as text, sorted per table: what a migration
// must not lose or change.
std::vector<std::string> EveryRow(DB& db) {
  auto c = db.Acquire();
  EXPECT_TRUE(c.ok());
  std::vector<std::string> tables;
  {
    auto r = (*c)->Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    while (*r->Next()) tables.push_back(r->Text(0));
  }
  std::vector<std::string> out;
  for (const auto& table : tables) {
    std::string row = "'" + table + "'";
    auto cols = (*c)->Query("SELECT name FROM pragma_table_info(?)", {table});
    while (*cols->Next()) row += " || '|' || quote(" + cols->Text(0) + ")";
    auto r = (*c)->Query("SELECT " + row + " FROM " + table);
    EXPECT_TRUE(r.ok()) << table;
    std::vector<std::string> rows;
    while (*r->Next()) rows.push_back(r->Text(0));
    std::sort(rows.begin(), rows.end());
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

std::string Shown(const Result<std::vector<storage::TimelineEvent>>& rows) {
  if (!rows.ok()) return "error: " + rows.error().text();
  std::string out;
  for (const auto& ev : *rows) {
    out += ev.EventID + "@" + std::to_string(ev.Pos) + " " + ev.Type + " " + ev.Sender + " ->" +
           ev.Target + " [";
    for (const auto& ref : ev.Refs) out += ref + ",";
    out += "] " + std::to_string(ev.InTimeline) + std::to_string(ev.Blind) + " " + ev.Payload + "\n";
  }
  return out;
}

// The answers the store gives from its indexes and its timeline windows.
std::vector<std::string> Answers(Store& s) {
  std::vector<std::string> out;
  for (const std::string chat : {"c", "d"}) {
    out.push_back("targets " + Shown(s.TimelineByTargets(chat, {"m1", "m2", "x"}, {})));
    out.push_back("targets R " + Shown(s.TimelineByTargets(chat, {"m1", "m2"}, {"R"})));
    out.push_back("refs " + Shown(s.TimelineByRefs(chat, {"f1", "f2", "f9"})));
    out.push_back("types " + Shown(s.TimelineByTypes(chat, {"M", "R"})));
    // Without messages: read through the type index, which leaves them out.
    out.push_back("types R D " + Shown(s.TimelineByTypes(chat, {"R", "D"})));
    out.push_back("tail " + Shown(s.TimelineTail(chat, 3)));
    out.push_back("around " + Shown(s.TimelineAround(chat, 30, "m2", 1, 1)));
    out.push_back("since " + Shown(s.TimelineSincePos(chat, 20, "")));
    auto mark = s.TimelineMarkOf(chat);
    out.push_back(mark.ok() ? "mark " + std::to_string(mark->From) + " " + std::to_string(mark->To) + " " +
                                  std::to_string(mark->Rows)
                            : "mark error");
    auto edges = s.TimelineEdges(chat, 20, 30, "m1", "m2");
    out.push_back(edges.ok() ? "edges " + std::to_string(edges->Older) + std::to_string(edges->Newer) : "edges error");
    for (const std::string sender : {"did:a", "did:b"}) {
      // Deleted messages are subtracted through the target index.
      auto unread = s.TimelineCountSince(chat, 0, {"M"}, sender);
      out.push_back(unread.ok() ? "unread " + std::to_string(*unread) : "unread error");
      auto newest = s.NewestTimesOfTypesBy(chat, sender, {"J", "L", "M"});
      std::string line = "newest " + sender;
      if (newest.ok()) {
        for (const auto& [type, ts] : *newest) line += " " + type + "=" + std::to_string(ts);
      }
      out.push_back(line);
    }
    auto joins = s.ListRawEnvelopesOfTypes(chat, {"J", "L"});
    std::string line = "joins";
    if (joins.ok()) {
      for (const auto& raw : *joins) line += " " + raw.EnvelopeID;
    }
    out.push_back(line);
  }
  return out;
}

// A data directory the previous release wrote: the rows of two chats
// (joins, leaves, messages listing files, reactions and a deletion naming
// their targets, a rejected and an unread envelope), with that release's
// indexes. Opened by this one, it keeps every row, every index answer and
// every window, and goes on taking rows.
TEST(Migration, PreviousReleaseDataDirectoryKeepsRowsAnswersAndWindows) {
  testing::TempStore temp;
  Store& s = temp.store();
  struct logged {
    const char *chat, *id, *type, *sender;
    int64_t ts;
    const char* fate;  // "delivered", "rejected" or "" (unread)
  };
  const logged log[] = {
      {"c", "j-a", "J", "did:a", 10, "delivered"}, {"c", "m1", "M", "did:a", 20, "delivered"},
      {"c", "m2", "M", "did:b", 30, "delivered"},  {"c", "j-b", "J", "did:b", 25, "delivered"},
      {"c", "r1", "R", "did:b", 40, "delivered"},  {"c", "l-b", "L", "did:b", 50, "delivered"},
      {"c", "x1", "M", "did:z", 60, "rejected"},   {"c", "u1", "", "", 70, ""},
      {"d", "j-a2", "J", "did:a", 5, "delivered"}, {"d", "m1", "M", "did:a", 15, "delivered"},
  };
  for (const auto& e : log) {
    storage::RawEnvelope raw{e.id, e.chat, e.ts, "{}", "recv", e.type, e.sender};
    if (std::string(e.chat) == "d") raw.EnvelopeID = std::string(e.id) + "-d";
    ASSERT_FALSE(s.SaveRawEnvelope(raw));
    if (std::string(e.fate) == "delivered") { ASSERT_FALSE(s.MarkEnvelopeDelivered(raw.ChatID, raw.EnvelopeID)); }
    if (std::string(e.fate) == "rejected") { ASSERT_FALSE(s.MarkEnvelopeRejected(raw.ChatID, raw.EnvelopeID, "нет места")); }
  }
  auto row = [](const char* chat, const char* id, int64_t pos, const char* type,
                const char* sender, const char* target, std::vector<std::string> refs,
                bool inTimeline) {
    return storage::TimelineEvent{chat, id, pos, pos, type, sender, target, std::move(refs),
                                  inTimeline, 0, std::string("{\"id\":\"") + id + "\"}", false};
  };
  const storage::TimelineEvent rows[] = {
      row("c", "g", 0, "G", "did:a", "", {}, true),
      row("c", "m1", 20, "M", "did:a", "", {"f1", "f2"}, true),
      row("c", "m2", 30, "M", "did:b", "", {"f2"}, true),
      row("c", "r1", 40, "R", "did:b", "m1", {}, false),
      row("c", "d1", 45, "D", "did:a", "m2", {}, true),
      row("c", "m3", 50, "M", "did:a", "", {}, true),
      row("d", "m1", 15, "M", "did:a", "", {"f1"}, true),
  };
  for (const auto& r : rows) ASSERT_FALSE(s.PutTimelineEvent(r)) << r.EventID;

  const std::vector<std::string> answers = Answers(s);
  {
    auto c = temp.db().Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->ExecScript(kPreviousReleaseIndexes)) << "fixture";
  }
  const std::vector<std::string> everyRow = EveryRow(temp.db());

  temp.Reopen();
  Store& now = temp.store();
  EXPECT_EQ(EveryRow(temp.db()), everyRow);
  EXPECT_EQ(Answers(now), answers);
  EXPECT_EQ(IndexSQL(temp.db(), "idx_timeline_events_target"),
            "CREATE INDEX idx_timeline_events_target ON timeline_events(chat_id, target, type) "
            "WHERE target <> ''");
  EXPECT_EQ(IndexSQL(temp.db(), "idx_raw_envelopes_sender"),
            "CREATE INDEX idx_raw_envelopes_sender ON raw_envelopes(chat_id, sender, event_type, ts) "
            "WHERE event_type IN ('J', 'L')");
  EXPECT_EQ(IndexSQL(temp.db(), "idx_timeline_events_unread"), "");
  EXPECT_EQ(IndexSQL(temp.db(), "idx_receipts_message"), "");
  EXPECT_EQ(IndexSQL(temp.db(), "idx_timeline_events_type"),
            "CREATE INDEX idx_timeline_events_type ON timeline_events(chat_id, type, target) "
            "WHERE type <> 'M'");

  // New rows land beside the old ones and are found by the same lookups.
  ASSERT_FALSE(now.PutTimelineEvent(row("c", "r2", 55, "R", "did:a", "m3", {}, false)));
  ASSERT_FALSE(now.SaveRawEnvelope({"j-c", "c", 80, "{}", "recv", "J", "did:c"}));
  EXPECT_EQ(Shown(now.TimelineByTargets("c", {"m3"}, {})), Shown(std::vector{row("c", "r2", 55, "R", "did:a", "m3", {}, false)}));
  auto newest = now.NewestTimesOfTypesBy("c", "did:c", {"J"});
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(*newest, (std::map<std::string, int64_t>{{"J", 80}}));
}

// What the release before the kept history mark had: the fingerprint
// triggers alone, no history columns, no index of the node's own rows.
constexpr const char kBeforeKeptHistoryMark[] = R"sql(
DROP TRIGGER trg_history_days_insert;
DROP TRIGGER trg_history_days_update;
DROP TRIGGER trg_history_days_delete;
DROP TABLE history_days;
DROP TABLE history_day_summaries;
DROP TRIGGER trg_chat_marks_timeline_insert;
CREATE TRIGGER trg_chat_marks_timeline_insert AFTER INSERT ON timeline_events
BEGIN
  INSERT INTO chat_marks (chat_id, timeline_rows) VALUES (NEW.chat_id, 1)
  ON CONFLICT(chat_id) DO UPDATE SET timeline_rows = timeline_rows + 1;
END;
DROP TABLE marks_deferred;
DROP TRIGGER trg_chat_marks_log_insert;
DROP TRIGGER trg_chat_marks_log_update;
DROP TRIGGER trg_chat_marks_log_delete;
DROP INDEX idx_raw_envelopes_own;
ALTER TABLE chat_marks DROP COLUMN history_ts;
ALTER TABLE chat_marks DROP COLUMN history;
CREATE TRIGGER trg_chat_marks_envelope_insert AFTER INSERT ON raw_envelopes
BEGIN
  INSERT INTO chat_marks (chat_id, envelopes, last_ts, rejected)
  VALUES (NEW.chat_id, 1, NEW.ts, COALESCE(NEW.rejected, 0))
  ON CONFLICT(chat_id) DO UPDATE SET
    envelopes = envelopes + 1,
    last_ts = MAX(last_ts, NEW.ts),
    rejected = rejected + COALESCE(NEW.rejected, 0);
END;
CREATE TRIGGER trg_chat_marks_envelope_rejected AFTER UPDATE OF rejected ON raw_envelopes
WHEN COALESCE(OLD.rejected, 0) <> COALESCE(NEW.rejected, 0)
BEGIN
  UPDATE chat_marks SET rejected = rejected + COALESCE(NEW.rejected, 0) - COALESCE(OLD.rejected, 0)
  WHERE chat_id = NEW.chat_id;
END;
CREATE TRIGGER trg_chat_marks_envelope_delete AFTER DELETE ON raw_envelopes
BEGIN
  UPDATE chat_marks SET
    envelopes = envelopes - 1,
    rejected = rejected - COALESCE(OLD.rejected, 0),
    last_ts = COALESCE((SELECT MAX(ts) FROM raw_envelopes WHERE chat_id = OLD.chat_id), 0)
  WHERE chat_id = OLD.chat_id;
END;
)sql";

// A store the earlier release wrote, with rows it logged under its own
// triggers: opened by this one, every row stays as it was, the history
// marks are counted once from the rows, and the kept marks and the index of
// own rows then follow new writes; the next open changes nothing.
TEST(Migration, EarlierStoreGetsItsHistoryMarksCounted) {
  testing::TempStore temp;
  {
    auto c = temp.db().Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->ExecScript(kBeforeKeptHistoryMark)) << "fixture";
  }
  const storage::RawEnvelope rows[] = {
      {"a", "c", 10, "{}", "recv", "M", "did:a"}, {"s", "c", 20, "{}", "sent", "M", "did:me"},
      {"u", "c", 90, "{}", "recv", "", ""},       {"x", "c", 80, "{}", "recv", "M", "did:z"},
      {"d", "d", 5, "{}", "recv", "J", "did:a"},
  };
  {
    // Logged as the earlier release logged them, under its triggers.
    auto c = temp.db().Acquire();
    ASSERT_TRUE(c.ok());
    for (const auto& r : rows) {
      ASSERT_FALSE((*c)->Exec("INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope, "
                              "origin, event_type, sender) VALUES (?, ?, ?, ?, ?, ?, ?)",
                              {r.EnvelopeID, r.ChatID, r.TS, r.JSON, r.Origin, r.EventType, r.Sender})
                       .error())
          << r.EnvelopeID;
    }
    ASSERT_FALSE((*c)->Exec("UPDATE raw_envelopes SET rejected = 1, reject_reason = 'bad', "
                            "delivered = 1 WHERE envelope_id = 'x'")
                     .error());
  }
  std::vector<std::string> before;
  for (const auto& row : EveryRow(temp.db())) {
    if (row.rfind("chat_marks|", 0) != 0) before.push_back(row);
  }

  temp.Reopen();
  Store& now = temp.store();
  std::vector<std::string> after;
  for (const auto& row : EveryRow(temp.db())) {
    if (row.rfind("chat_marks|", 0) != 0 && row.rfind("history_days|", 0) != 0) {
      after.push_back(row);
    }
  }
  EXPECT_EQ(after, before);
  // The days of the history are listed once from the rows, none with a
  // summary yet: the first reader reads each once.
  for (const std::string chat : {"c", "d"}) {
    auto days = now.HistoryDays(chat);
    ASSERT_TRUE(days.ok()) << days.error().text();
    ASSERT_EQ(days->size(), 1u) << chat;
    EXPECT_EQ((*days)[0].Day, 0);
    EXPECT_NE((*days)[0].SummaryGen, (*days)[0].Gen);
  }
  EXPECT_EQ(*now.ChatLogMark("c"), (storage::LogMark{2, 20}));
  EXPECT_EQ(*now.ChatLogMark("d"), (storage::LogMark{1, 5}));
  {
    auto c = temp.db().Acquire();
    ASSERT_TRUE(c.ok());
    auto fp = (*c)->QueryRow("SELECT envelopes, last_ts, rejected FROM chat_marks WHERE chat_id = 'c'");
    ASSERT_TRUE(fp.ok() && fp->found());
    EXPECT_EQ(fp->Int(0), 4);
    EXPECT_EQ(fp->Int(1), 90);
    EXPECT_EQ(fp->Int(2), 1);
  }

  ASSERT_FALSE(now.SaveRawEnvelope({"u", "c", 90, "{}", "recv", "M", "did:b"}));
  ASSERT_FALSE(now.SaveRawEnvelope({"s2", "c", 95, "{}", "sent", "M", "did:me"}));
  EXPECT_EQ(*now.ChatLogMark("c"), (storage::LogMark{4, 95}));
  auto own = now.NewestOwnEnvelopes("c", 10);
  ASSERT_TRUE(own.ok()) << own.error().text();
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[0].EnvelopeID, "s");
  EXPECT_EQ((*own)[1].EnvelopeID, "s2");
  EXPECT_NE(IndexSQL(temp.db(), "idx_raw_envelopes_own"), "");

  const std::string layout = DumpMaster(temp.db());
  const auto rowsNow = EveryRow(temp.db());
  temp.Reopen();
  EXPECT_EQ(DumpMaster(temp.db()), layout);
  EXPECT_EQ(EveryRow(temp.db()), rowsNow);
}

// The earlier release's insert triggers, as its open makes them when they
// are missing: unconditional, one count per row.
constexpr const char kEarlierInsertTriggers[] = R"sql(
CREATE TRIGGER IF NOT EXISTS trg_chat_marks_log_insert AFTER INSERT ON raw_envelopes
BEGIN
  INSERT INTO chat_marks (chat_id, envelopes, last_ts) VALUES (NEW.chat_id, 1, NEW.ts)
  ON CONFLICT(chat_id) DO UPDATE SET envelopes = envelopes + 1, last_ts = MAX(last_ts, NEW.ts);
END;
CREATE TRIGGER IF NOT EXISTS trg_chat_marks_timeline_insert AFTER INSERT ON timeline_events
BEGIN
  INSERT INTO chat_marks (chat_id, timeline_rows) VALUES (NEW.chat_id, 1)
  ON CONFLICT(chat_id) DO UPDATE SET timeline_rows = timeline_rows + 1;
END;
)sql";

// An earlier release opening a file this one wrote keeps this one's insert
// triggers (its own are made only when missing, under the same names), and
// its rows, written one by one, are counted once; this release opening it
// again counts on, its own rows once per batch. Neither counts twice.
TEST(Migration, AnEarlierReleaseBetweenTwoOpensCountsEachRowOnce) {
  testing::TempStore temp;
  auto counts = [&](const std::string& chat) {
    auto c = temp.db().Acquire();
    auto r = (*c)->QueryRow(
        "SELECT (SELECT envelopes FROM chat_marks WHERE chat_id = ?1) - "
        "(SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ?1), "
        "(SELECT timeline_rows FROM chat_marks WHERE chat_id = ?1) - "
        "(SELECT COUNT(*) FROM timeline_events WHERE chat_id = ?1)",
        {chat});
    return std::make_pair(r->Int(0), r->Int(1));
  };
  auto write = [&](Store& s, const std::string& id) {
    Error err = s.RunBatch([&](storage::Store& b) -> Error {
      VOX_RETURN_IF_ERROR(b.SaveRawEnvelope({id, "c", 10, "{}", "recv", "M", "did:a"}));
      return b.PutTimelineEvent({"c", id, 1, 10, "M", "did:a", "", {}, true, 0, "{}", false});
    });
    ASSERT_FALSE(err) << err.text();
  };
  write(temp.store(), "mine1");
  {
    // The earlier release's open and its writes, straight into the tables.
    auto c = temp.db().Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->ExecScript(kEarlierInsertTriggers));
    ASSERT_FALSE((*c)->Exec("INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope, "
                            "event_type) VALUES ('theirs', 'c', 20, '{}', 'M')")
                     .error());
    ASSERT_FALSE((*c)->Exec("INSERT INTO timeline_events (chat_id, event_id, pos, ts, type, sender, "
                            "payload) VALUES ('c', 'theirs', 2, 20, 'M', 'did:a', '{}')")
                     .error());
  }
  EXPECT_EQ(counts("c"), std::make_pair(int64_t{0}, int64_t{0}));
  temp.Reopen();
  write(temp.store(), "mine2");
  EXPECT_EQ(counts("c"), std::make_pair(int64_t{0}, int64_t{0}));
  auto days = temp.store().HistoryDays("c");
  ASSERT_TRUE(days.ok());
  ASSERT_EQ(days->size(), 1u);
  EXPECT_EQ((*days)[0].Gen, 3) << "each writer moved the day once";
}

// The log of the release before it was keyed by chat and id: the same
// table, indexes and triggers, under a key of the id alone.
constexpr const char kLogKeyedByID[] = R"sql(
CREATE TABLE log_by_id (envelope_id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, ts INTEGER NOT NULL,
  envelope TEXT NOT NULL, origin TEXT NOT NULL DEFAULT 'recv', event_type TEXT NOT NULL DEFAULT '',
  sender TEXT NOT NULL DEFAULT '', delivered INTEGER NOT NULL DEFAULT 0,
  rejected INTEGER NOT NULL DEFAULT 0, reject_reason TEXT NOT NULL DEFAULT '');
INSERT INTO log_by_id (rowid, envelope_id, chat_id, ts, envelope, origin, event_type, sender,
  delivered, rejected, reject_reason)
SELECT rowid, envelope_id, chat_id, ts, envelope, origin, event_type, sender, delivered, rejected,
  reject_reason FROM raw_envelopes;
DROP TABLE raw_envelopes;
ALTER TABLE log_by_id RENAME TO raw_envelopes;
)sql";

// The log's rows with their sequence numbers, and the indexes and triggers
// on it.
std::vector<std::string> LogSeqs(DB& db) {
  auto c = db.Acquire();
  auto r = (*c)->Query("SELECT rowid || ' ' || chat_id || ' ' || envelope_id FROM raw_envelopes ORDER BY rowid");
  std::vector<std::string> out;
  while (*r->Next()) out.push_back(r->Text(0));
  return out;
}
std::string LogObjects(DB& db) {
  auto c = db.Acquire();
  auto r = (*c)->Query(
      "SELECT sql FROM sqlite_master WHERE tbl_name = 'raw_envelopes' AND type IN ('index', 'trigger') "
      "AND sql IS NOT NULL ORDER BY type, name");
  std::string out;
  while (*r->Next()) out += r->Text(0) + ";\n";
  return out;
}

// A log keyed by id alone, with rows of two chats in every state, a gap in
// its sequence and its marks and days: opened by this release, it is keyed
// by chat and id, every row keeps its sequence number, the marks, days,
// indexes and triggers stay as they were, and then the same id is taken
// in two chats; the next open changes nothing.
TEST(Migration, TheLogKeyedByIDIsKeyedByChatAndID) {
  testing::TempStore temp;
  Store& s = temp.store();
  const storage::RawEnvelope rows[] = {
      {"j", "c", 10, "{}", "recv", "J", "did:a"}, {"gone", "c", 15, "{}", "recv", "M", "did:a"},
      {"m", "c", 20, "{}", "recv", "M", "did:b"}, {"s", "c", 30, "{}", "sent", "M", "did:me"},
      {"x", "c", 40, "{}", "recv", "M", "did:z"}, {"u", "c", 50, "{}", "recv", "", ""},
      {"k", "d", 5, "{}", "recv", "J", "did:a"},
  };
  for (const auto& r : rows) ASSERT_FALSE(s.SaveRawEnvelope(r)) << r.EnvelopeID;
  ASSERT_FALSE(s.MarkEnvelopeDelivered("c", "m"));
  ASSERT_FALSE(s.MarkEnvelopeRejected("c", "x", "нет"));
  const std::string objects = LogObjects(temp.db());
  {
    auto c = temp.db().Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Exec("DELETE FROM raw_envelopes WHERE envelope_id = 'gone'").error());
    ASSERT_FALSE((*c)->ExecScript(std::string(kLogKeyedByID) + objects)) << "fixture";
    auto pk = (*c)->QueryRow("SELECT pk FROM pragma_table_info('raw_envelopes') WHERE name = 'chat_id'");
    ASSERT_TRUE(pk.ok() && pk->found());
    ASSERT_EQ(pk->Int(0), 0) << "fixture";
  }
  const std::vector<std::string> everyRow = EveryRow(temp.db());
  const std::vector<std::string> seqs = LogSeqs(temp.db());
  ASSERT_EQ(seqs.front(), "1 c j");
  ASSERT_EQ(seqs[1], "3 c m");

  temp.Reopen();
  Store& now = temp.store();
  EXPECT_EQ(EveryRow(temp.db()), everyRow);
  EXPECT_EQ(LogSeqs(temp.db()), seqs);
  EXPECT_EQ(LogObjects(temp.db()), objects);
  {
    auto c = temp.db().Acquire();
    ASSERT_TRUE(c.ok());
    auto pk = (*c)->Query("SELECT name FROM pragma_table_info('raw_envelopes') WHERE pk > 0 ORDER BY pk");
    ASSERT_TRUE(pk.ok());
    std::vector<std::string> key;
    while (*pk->Next()) key.push_back(pk->Text(0));
    EXPECT_EQ(key, (std::vector<std::string>{"chat_id", "envelope_id"}));
  }

  // Another envelope of d under c's ids: a row of its own, counted in d's
  // marks, after the last sequence number; c's rows stay as they are.
  ASSERT_FALSE(now.SaveRawEnvelope({"m", "d", 60, R"({"c":"d"})", "recv", "M", "did:c"}));
  ASSERT_FALSE(now.SaveRawEnvelope({"u", "d", 70, R"({"c":"d"})", "recv", "M", "did:c"}));
  EXPECT_EQ(*now.ChatLogMark("d"), (storage::LogMark{3, 70}));
  EXPECT_EQ(*now.ChatLogMark("c"), (storage::LogMark{3, 30}));
  EXPECT_EQ(now.RawEnvelopeByID("c", "m").value()->Sender, "did:b");
  EXPECT_EQ(now.RawEnvelopeByID("d", "m").value()->Sender, "did:c");
  EXPECT_TRUE(now.IsEnvelopeDelivered("c", "m").value());
  EXPECT_FALSE(now.IsEnvelopeDelivered("d", "m").value());
  const std::vector<std::string> grown = LogSeqs(temp.db());
  EXPECT_EQ(std::vector<std::string>(grown.end() - 2, grown.end()),
            (std::vector<std::string>{"8 d m", "9 d u"}));

  const std::string layout = DumpMaster(temp.db());
  const auto rowsNow = EveryRow(temp.db());
  temp.Reopen();
  EXPECT_EQ(DumpMaster(temp.db()), layout);
  EXPECT_EQ(EveryRow(temp.db()), rowsNow);
}

// The quarantine of the release before it was keyed by chat and id: the
// same table and indexes, under a key of the id alone.
constexpr const char kQuarantineKeyedByID[] = R"sql(
CREATE TABLE quarantine_by_id (envelope_id TEXT PRIMARY KEY, chat_id TEXT NOT NULL,
  ts INTEGER NOT NULL DEFAULT 0, envelope TEXT NOT NULL, event_type TEXT NOT NULL DEFAULT '',
  sender_did TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL, received_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, last_tried_at INTEGER NOT NULL DEFAULT 0);
INSERT INTO quarantine_by_id (rowid, envelope_id, chat_id, ts, envelope, event_type, sender_did,
  reason, received_at, attempts, last_tried_at)
SELECT rowid, envelope_id, chat_id, ts, envelope, event_type, sender_did, reason, received_at,
  attempts, last_tried_at FROM quarantine;
DROP TABLE quarantine;
ALTER TABLE quarantine_by_id RENAME TO quarantine;
)sql";

// The quarantine's rows with their rowids, and the indexes on it.
std::vector<std::string> QuarantineSeqs(DB& db) {
  auto c = db.Acquire();
  auto r = (*c)->Query("SELECT rowid || ' ' || chat_id || ' ' || envelope_id FROM quarantine ORDER BY rowid");
  std::vector<std::string> out;
  while (*r->Next()) out.push_back(r->Text(0));
  return out;
}
std::string QuarantineObjects(DB& db) {
  auto c = db.Acquire();
  auto r = (*c)->Query(
      "SELECT sql FROM sqlite_master WHERE tbl_name = 'quarantine' AND type IN ('index', 'trigger') "
      "AND sql IS NOT NULL ORDER BY type, name");
  std::string out;
  while (*r->Next()) out += r->Text(0) + ";\n";
  return out;
}

// A quarantine keyed by id alone, with entries of two chats, one tried,
// and a gap in its rowids: opened by this release, it is keyed by chat and
// id, every entry keeps its rowid (which orders a chat's entries of one
// time) and its fields, the indexes stay as they were, and then the same
// id is held in two chats; the next open changes nothing.
TEST(Migration, TheQuarantineKeyedByIDIsKeyedByChatAndID) {
  testing::TempStore temp;
  Store& s = temp.store();
  auto held = [](const char* id, const char* chat, int64_t ts, const char* sender) {
    storage::QuarantineEntry q;
    q.EnvelopeID = id;
    q.ChatID = chat;
    q.TS = ts;
    q.JSON = std::string(R"({"c":")") + chat + "\"}";
    q.EventType = "M";
    q.SenderDID = sender;
    q.Reason = "epoch-key";
    q.ReceivedAt = storage::FromUnixMilli(1000 + ts);
    return q;
  };
  for (const auto& q : {held("a", "c", 10, "did:a"), held("gone", "c", 10, ""),
                        held("b", "c", 10, "did:b"), held("k", "d", 5, "did:a")}) {
    ASSERT_FALSE(s.HoldEnvelope(q)) << q.EnvelopeID;
  }
  ASSERT_FALSE(s.NoteQuarantineAttempt("c", "b", storage::FromUnixMilli(5000)));
  const std::string objects = QuarantineObjects(temp.db());
  {
    auto c = temp.db().Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Exec("DELETE FROM quarantine WHERE envelope_id = 'gone'").error());
    ASSERT_FALSE((*c)->ExecScript(std::string(kQuarantineKeyedByID) + objects)) << "fixture";
    auto pk = (*c)->QueryRow("SELECT pk FROM pragma_table_info('quarantine') WHERE name = 'chat_id'");
    ASSERT_TRUE(pk.ok() && pk->found());
    ASSERT_EQ(pk->Int(0), 0) << "fixture";
  }
  const std::vector<std::string> everyRow = EveryRow(temp.db());
  const std::vector<std::string> seqs = QuarantineSeqs(temp.db());
  ASSERT_EQ(seqs, (std::vector<std::string>{"1 c a", "3 c b", "4 d k"}));
  const std::vector<storage::QuarantineEntry> cHeld = *s.ListQuarantine("c");
  ASSERT_EQ(cHeld.size(), 2u);
  ASSERT_EQ(cHeld[1].Attempts, 1);

  temp.Reopen();
  Store& now = temp.store();
  EXPECT_EQ(EveryRow(temp.db()), everyRow);
  EXPECT_EQ(QuarantineSeqs(temp.db()), seqs);
  EXPECT_EQ(QuarantineObjects(temp.db()), objects);
  EXPECT_EQ(*now.ListQuarantine("c"), cHeld);
  {
    auto c = temp.db().Acquire();
    ASSERT_TRUE(c.ok());
    auto pk = (*c)->Query("SELECT name FROM pragma_table_info('quarantine') WHERE pk > 0 ORDER BY pk");
    ASSERT_TRUE(pk.ok());
    std::vector<std::string> key;
    while (*pk->Next()) key.push_back(pk->Text(0));
    EXPECT_EQ(key, (std::vector<std::string>{"chat_id", "envelope_id"}));
  }

  // An entry of d under c's id: a row of its own; c's stays as it is.
  ASSERT_FALSE(now.HoldEnvelope(held("b", "d", 1, "did:c")));
  EXPECT_EQ(*now.ListQuarantine("c"), cHeld);
  auto d = now.ListQuarantine("d");
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].EnvelopeID, "b");
  EXPECT_EQ((*d)[0].SenderDID, "did:c");
  EXPECT_EQ((*d)[1].EnvelopeID, "k");

  const std::string layout = DumpMaster(temp.db());
  const auto rowsNow = EveryRow(temp.db());
  temp.Reopen();
  EXPECT_EQ(DumpMaster(temp.db()), layout);
  EXPECT_EQ(EveryRow(temp.db()), rowsNow);
}

TEST(Migration, FailingOpenReportsTheStep) {
  TempDir dir;
  const std::string path = dir.File("node.db");
  {
    // A timeline table without in_timeline cannot take its indexes.
    auto c = Conn::Open(path, false);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->ExecScript(
        "CREATE TABLE timeline_events (chat_id TEXT, event_id TEXT, pos INTEGER, ts INTEGER, "
        "type TEXT, sender TEXT, payload TEXT)"));
  }
  auto db = Open(path);
  ASSERT_TRUE(db.ok());
  auto store = Store::New(*db);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text().rfind("sqlitestore migrate: ", 0), 0u) << store.error().text();
}

}  // namespace
}  // namespace vox::sqlitestore
