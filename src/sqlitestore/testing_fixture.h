// Test helpers: a fresh SQL store over "node.db" in a temporary directory
// (real files, so WAL and several connections behave as in use), removed
// afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sqlitestore/store.h"

namespace vox::sqlitestore::testing {

// A temporary directory removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vox-sqlitestore-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A store over a fresh node.db, open for the lifetime of the object.
class TempStore {
 public:
  TempStore() { Reopen(); }
  ~TempStore() { Close(); }

  // Closes and opens the same file again (migration runs again).
  void Reopen() {
    Close();
    auto db = Open(dbPath());
    if (!db.ok()) {
      ADD_FAILURE() << "open: " << db.error().text();
      return;
    }
    db_ = *db;
    auto s = Store::New(db_);
    if (!s.ok()) {
      ADD_FAILURE() << "new: " << s.error().text();
      return;
    }
    store_ = std::move(s).value();
  }
  void Close() {
    store_.reset();
    if (db_) db_->Close();
    db_.reset();
  }

  Store& store() { return *store_; }
  Store* operator->() { return store_.get(); }
  DB& db() { return *db_; }
  std::shared_ptr<DB> dbPtr() { return db_; }
  std::string dbPath() const { return dir_.File("node.db"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::shared_ptr<DB> db_;
  std::unique_ptr<Store> store_;
};

// A gtest fixture with a fresh store per test: store() and db().
class StoreTest : public ::testing::Test {
 protected:
  Store& store() { return temp_.store(); }
  DB& db() { return temp_.db(); }
  TempStore& temp() { return temp_; }

  // Runs one statement on a connection of its own, for setting up rows the
  // operations under test read.
  void ExecSQL(const std::string& sql, const Args& args = {}) {
    auto c = db().Acquire();
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto r = (*c)->Exec(sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
  }
  // Reads one integer with a query on a connection of its own.
  int64_t QueryInt(const std::string& sql, const Args& args = {}) {
    auto c = db().Acquire();
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (!c.ok()) return -1;
    auto r = (*c)->QueryRow(sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
    if (!r.ok() || !r->found()) return -1;
    return r->Int(0);
  }

 private:
  TempStore temp_;
};

}  // namespace vox::sqlitestore::testing
