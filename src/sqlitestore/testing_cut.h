// Test helpers for applies cut short: a store stopped after any number of
// writes to chosen tables (as a failed write or a killed program would stop
// an apply made of separate commits), and the check that applying the same
// thing again on the restarted store ends where an uncut apply does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore::testing {

// Every row of the tables, one line each, in order.
inline std::string TablesText(DB& db, const std::vector<std::string>& tables) {
  auto c = db.Acquire();
  if (!c.ok()) return "acquire: " + c.error().text();
  std::string out;
  for (const auto& table : tables) {
    std::string row = "''";
    auto info = (*c)->Query("SELECT name FROM pragma_table_info('" + table + "')");
    if (!info.ok()) return info.error().text();
    while (info->Next().value_or(false)) row += " || '|' || quote(" + info->Text(0) + ")";
    auto rows = (*c)->Query("SELECT '" + table + "' || " + row + " FROM " + table + " ORDER BY 1");
    if (!rows.ok()) return rows.error().text();
    while (rows->Next().value_or(false)) out += rows->Text(0) + "\n";
  }
  return out;
}

// The lines of from that in lacks.
inline std::string LinesMissing(std::string_view from, std::string_view in) {
  auto lines = [](std::string_view t) {
    std::vector<std::string_view> out;
    while (!t.empty()) {
      const size_t nl = t.find('\n');
      out.push_back(t.substr(0, nl));
      t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
    }
    return out;
  };
  const auto have = lines(in);
  const std::set<std::string_view> had(have.begin(), have.end());
  std::string out;
  for (std::string_view l : lines(from)) {
    if (had.count(l) == 0) out += std::string(l) + "\n";
  }
  return out;
}

// Refuses every write to the tables after the first n (an upsert counts
// once), until LetWritesThrough.
inline Error CutWritesAfter(DB& db, int n, const std::vector<std::string>& tables) {
  auto c = db.Acquire();
  if (!c.ok()) return c.error();
  std::string sql = "CREATE TABLE cut_left (n INTEGER); INSERT INTO cut_left VALUES (" +
                    std::to_string(n) + ");";
  for (const auto& table : tables) {
    for (const char* op : {"INSERT", "UPDATE"}) {
      const std::string name = "cut_" + table + "_" + op;
      sql += "CREATE TRIGGER " + name + " BEFORE " + op + " ON " + table +
             " WHEN (SELECT n FROM cut_left) <= 0 BEGIN SELECT RAISE(ABORT, 'cut'); END;";
      sql += "CREATE TRIGGER " + name + "_done AFTER " + op + " ON " + table +
             " BEGIN UPDATE cut_left SET n = n - 1; END;";
    }
  }
  return (*c)->ExecScript(sql);
}

inline Error LetWritesThrough(DB& db, const std::vector<std::string>& tables) {
  auto c = db.Acquire();
  if (!c.ok()) return c.error();
  std::string sql = "DROP TABLE cut_left;";
  for (const auto& table : tables) {
    for (const char* op : {"INSERT", "UPDATE"}) {
      const std::string name = "cut_" + table + "_" + op;
      sql += "DROP TRIGGER " + name + "; DROP TRIGGER " + name + "_done;";
    }
  }
  return (*c)->ExecScript(sql);
}

// A copy of a store's file, opened on its own: the node as it restarts.
struct StoreCopy {
  TempDir dir;
  std::shared_ptr<DB> db;
  std::unique_ptr<Store> store;
  explicit StoreCopy(TempStore& from) {
    const std::string path = dir.File("node.db");
    auto c = from.db().Acquire();
    if (!c.ok() || !(*c)->Exec("VACUUM INTO '" + path + "'").ok()) {
      ADD_FAILURE() << "copy of the store";
      return;
    }
    db = Open(path).value();
    store = Store::New(db).value();
  }
};

// Applies (apply builds what applies, over the store it is given, as a
// node starting afresh would) on copies of base: once whole, then cut after
// 0, 1, 2... writes to the tables and applied again on the restarted copy,
// until an apply runs uncut. Each must answer and leave the tables as the
// whole apply did. canon, when given, maps each row's line to the form it
// is compared in (a value that differs from run to run by design).
inline void ExpectCutAppliesEndAlike(
    TempStore& base, const std::vector<std::string>& tables,
    const std::function<Error(Store&)>& apply,
    const std::function<std::string(std::string_view line)>& canon = {}) {
  auto text = [&](DB& db) {
    std::string t = TablesText(db, tables);
    if (!canon) return t;
    std::string out;
    for (std::string_view rest = t; !rest.empty();) {
      const size_t nl = rest.find('\n');
      out += canon(rest.substr(0, nl)) + "\n";
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return out;
  };
  StoreCopy whole(base);
  const Error answer = apply(*whole.store);
  EXPECT_TRUE(answer.ok()) << "the event to cut does not apply: " << answer.text();
  const std::string want = text(*whole.db);
  for (int n = 0;; ++n) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " writes");
    ASSERT_LT(n, 100);
    StoreCopy cut(base);
    ASSERT_TRUE(CutWritesAfter(*cut.db, n, tables).ok());
    const Error first = apply(*cut.store);
    ASSERT_TRUE(LetWritesThrough(*cut.db, tables).ok());
    const bool wasCut = !first.ok() && first.text().find("cut") != std::string::npos;
    EXPECT_EQ((wasCut ? apply(*cut.store) : first).text(), answer.text());
    const std::string got = text(*cut.db);
    EXPECT_EQ(LinesMissing(want, got), "");
    EXPECT_EQ(LinesMissing(got, want), "");
    if (!wasCut) {
      EXPECT_GT(n, 0) << "the apply wrote nothing";
      return;
    }
  }
}

}  // namespace vox::sqlitestore::testing
