// The held history's rows against the rows the node itself writes when its
// engine takes the same envelopes, and the history read back through the
// node's own reads.
#include "held_history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/node.h"
#include "engine/fill/filler.h"
#include "identity/identity.h"
#include "store/stack/node_stack.h"

namespace vox::bench {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;

struct tempDir {
  std::string path;
  tempDir() {
    path = (fs::temp_directory_path() / "vox-held-test-XXXXXX").string();
    EXPECT_NE(mkdtemp(path.data()), nullptr);
  }
  ~tempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Every row of a table as text, the payload column opened first where one
// is named; the rows as a sorted multiset.
std::multiset<std::string> rowsOf(const std::string& dbPath, const std::string& sql,
                                  const seal::Key& key, int openColumn = -1) {
  std::multiset<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (q != nullptr && sqlite3_step(q) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(q); ++i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(q, i));
      std::string v = t != nullptr ? t : "<null>";
      if (i == openColumn) {
        auto opened = key.Open(v);
        EXPECT_TRUE(opened.ok());
        v = opened.ok() ? *opened : "<sealed>";
      }
      row += v + "|";
    }
    out.insert(row);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return out;
}

struct nodeOn {
  std::unique_ptr<store::NodeStack> stack;
  std::unique_ptr<engine::Node> node;
  nodeOn(const std::string& dir, const seal::Key& key, const identity::Identity& id,
         const heldKeys& keys) {
    auto st = store::OpenNodeStack(dir, key);
    EXPECT_TRUE(st.ok()) << st.error().text();
    if (!st.ok()) return;
    stack = std::move(st).value();
    engine::NodeParts parts;
    parts.keys = HeldKeySource(keys);
    auto n = engine::Node::New(id, stack->top(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
  ~nodeOn() {
    if (node) node->Close();
    node.reset();
    if (stack) stack->Close();
  }
};

TEST(HeldHistory, RowsAreWhatTheNodesEngineWritesAndReadBackThroughTheNode) {
  auto id = identity::Generate("held").value();
  auto key = seal::NewKey().value();
  auto keys = NewHeldKeys(3).value();
  const std::vector<std::string> chats = {"held:a", "held:b", "held:c", "held:d"};
  heldHistoryOptions o;
  o.envelopes = 300;
  o.chats = chats;
  o.self = id.DID;
  o.threads = 3;
  o.settleAs = &id;
  tempDir written, taken;
  auto h = WriteHeldHistory(written.path, key, o, keys);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->envelopes, 300);
  EXPECT_GT(h->termRows, 300);
  {
    // Settled: the node counted every chat's list row.
    auto st = store::OpenNodeStack(written.path, key);
    ASSERT_TRUE(st.ok());
    auto states = (*st)->top()->ChatStates();
    ASSERT_TRUE(states.ok());
    EXPECT_EQ(states->size(), chats.size());
    // And its first start's one-time tasks marked done, as at a node that
    // took the envelopes in.
    EXPECT_EQ((*st)->top()->GetConfig(std::string(engine::kBlindBackfillKey)).value(), "1");
  }

  // The same chats, empty, and the same envelopes through the node's own
  // engine, in the groups a history answer brings them in.
  heldHistoryOptions none = o;
  none.envelopes = 0;
  none.settleAs = nullptr;
  ASSERT_TRUE(WriteHeldHistory(taken.path, key, none, keys).ok());
  const auto logged = rowsOf(written.path + "/node.db",
                             "SELECT envelope_id, chat_id, ts, envelope FROM raw_envelopes "
                             "ORDER BY rowid",
                             key);
  {
    nodeOn b(taken.path, key, id, keys);
    ASSERT_TRUE(b.node);
    std::map<std::string, std::vector<storage::RawEnvelope>> groups;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((written.path + "/node.db").c_str(), &db, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT envelope_id, chat_id, ts, envelope FROM raw_envelopes "
                                 "ORDER BY rowid",
                                 -1, &q, nullptr),
              SQLITE_OK);
    while (sqlite3_step(q) == SQLITE_ROW) {
      storage::RawEnvelope raw;
      raw.EnvelopeID = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      raw.ChatID = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
      raw.TS = sqlite3_column_int64(q, 2);
      raw.JSON = reinterpret_cast<const char*>(sqlite3_column_text(q, 3));
      raw.Origin = "recv";
      raw.EventType = "M";
      groups[raw.ChatID].push_back(std::move(raw));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    for (const auto& [chat, group] : groups) {
      std::string failed;
      Error err = b.node->engine().HandleGroup(
          chat, group, [&](const Error& e, const storage::RawEnvelope&) { failed = e.text(); });
      ASSERT_FALSE(err) << err.text();
      ASSERT_EQ(failed, "");
    }
  }
  EXPECT_EQ(logged.size(), 300u);
  const struct {
    const char* what;
    const char* sql;
    int open;
  } tables[] = {
      {"log", "SELECT * FROM raw_envelopes", -1},
      {"timeline", "SELECT * FROM timeline_events", 11},
      {"terms", "SELECT * FROM timeline_terms", -1},
      {"marks", "SELECT * FROM chat_marks", -1},
      // The days; their change counts follow the writers' transactions.
      {"days", "SELECT chat_id, day FROM history_days", -1},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.what);
    const auto mine = rowsOf(written.path + "/node.db", t.sql, key, t.open);
    const auto node = rowsOf(taken.path + "/node.db", t.sql, key, t.open);
    EXPECT_FALSE(mine.empty());
    EXPECT_TRUE(mine == node) << (mine.empty() ? "" : *mine.begin()) << "\n against \n"
                              << (node.empty() ? "" : *node.begin());
  }
  // The same secondary indexes, made from the store's own definitions.
  const std::string indexes =
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name";
  EXPECT_EQ(rowsOf(written.path + "/node.db", indexes, key),
            rowsOf(taken.path + "/node.db", indexes, key));

  // Read back through the node: the newest window, a search, the mark.
  nodeOn a(written.path, key, id, keys);
  ASSERT_TRUE(a.node);
  auto page = a.node->TimelineWindow(chats[0], 20, "", 0, "");
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->Items.size(), 20u);
  // The first chat holds the even envelopes; the newest is 298.
  EXPECT_EQ(page->Items.back().Text, HeldText(298));
  EXPECT_TRUE(page->HasOlder);
  engine::SearchQuery sq;
  sq.Text = HeldRareWord(150);
  sq.Sort = "date";
  auto found = a.node->SearchMessagesContext(Context::Background(), sq);
  ASSERT_TRUE(found.ok()) << found.error().text();
  bool hit = false;
  for (const auto& x : found->Hits) hit = hit || (x.Chat == chats[0] && x.TS == o.firstTS + 150 * o.step);
  EXPECT_TRUE(hit) << found->Total;
  auto mark = a.stack->top()->ChatLogMark(chats[0]);
  ASSERT_TRUE(mark.ok());
  EXPECT_EQ(mark->Events, 150);
  EXPECT_EQ(mark->LatestTS, o.firstTS + 298 * o.step);
}

}  // namespace VOX_FILE_LOCAL
}  // namespace vox::bench
