#include "engine/timeline/ready_marks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/test_ok.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/testing_fault_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using sqlitestore::testing::TempStore;
using storage::testing::FaultStore;

TEST(ReadyMarks, TimelineMarkIsExactlyOne) {
  TempStore db;
  readyMarks marks(&db.store());
  struct row {
    const char* stored;  // nullptr: no key
    bool ready;
  };
  const row rows[] = {{nullptr, false}, {"", false}, {"0", false}, {"1 ", false}, {"true", false},
                      {"1", true}};
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stored == nullptr ? "<none>" : r.stored);
    const std::string chat = "c" + std::to_string(i++);
    if (r.stored != nullptr) {
      VOX_ASSERT_OK(db->SetConfig(timelineReadyKey(chat), r.stored));
    }
    EXPECT_EQ(marks.timelineReady(chat), r.ready);
  }
}

TEST(ReadyMarks, MarkAndClearWriteThroughAndFailedWritesChangeNothing) {
  TempStore db;
  FaultStore faults(&db.store());
  readyMarks marks(&faults);

  VOX_ASSERT_OK(marks.markTimelineReady("c"));
  EXPECT_EQ(*db->GetConfig("timeline.ready.c"), std::optional<std::string>("1"));
  // The cache answers without the store now.
  VOX_ASSERT_OK(db->SetConfig("timeline.ready.c", ""));
  EXPECT_TRUE(marks.timelineReady("c"));

  faults.FailAt(faults.writes() + 1);
  EXPECT_FALSE(marks.clearTimelineReady("c").ok());
  EXPECT_TRUE(marks.timelineReady("c")) << "a failed clear must leave the cache";
  VOX_ASSERT_OK(marks.clearTimelineReady("c"));
  EXPECT_FALSE(marks.timelineReady("c"));

  faults.FailAt(faults.writes() + 1);
  EXPECT_FALSE(marks.markTimelineReady("d").ok());
  EXPECT_FALSE(marks.timelineReady("d")) << "a failed mark must not cache the chat";
}

// The store answers "1" for the mark, then waits until the test lets it go,
// so that a clear can run between the read and the commit.
class pausingStore : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    auto v = inner_->GetConfig(key);
    std::unique_lock lk(mu);
    if (pause) {
      reading = true;
      cv.notify_all();
      cv.wait(lk, [&] { return !pause; });
    }
    return v;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool pause = true;
  bool reading = false;
};

TEST(ReadyMarks, ClearDuringReadLeavesTheChatNotReady) {
  TempStore db;
  VOX_ASSERT_OK(db->SetConfig(timelineReadyKey("c"), "1"));
  pausingStore st(&db.store());
  readyMarks marks(&st);

  bool seen = true;
  std::thread reader([&] { seen = marks.timelineReady("c"); });
  {
    std::unique_lock lk(st.mu);
    st.cv.wait(lk, [&] { return st.reading; });
  }
  // The reader holds a "1" from before the clear.
  VOX_ASSERT_OK(marks.clearTimelineReady("c"));
  {
    std::lock_guard lk(st.mu);
    st.pause = false;
  }
  st.cv.notify_all();
  reader.join();
  EXPECT_FALSE(seen);
  EXPECT_FALSE(marks.timelineReady("c"));
}

TEST(ReadyMarks, SearchIndexReadiness) {
  TempStore db;
  FaultStore faults(&db.store());  // offers the term index
  readyMarks marks(&faults);

  EXPECT_FALSE(marks.searchIndexUsable(faults, "c"));
  EXPECT_TRUE(marks.searchIndexMissing("c"));
  EXPECT_FALSE(marks.searchIndexWritable(faults, "c"));
  // Being built makes an index writable before it is usable.
  marks.termBuildOf("c")->indexed = 3;
  EXPECT_TRUE(marks.searchIndexWritable(faults, "c"));
  EXPECT_EQ(marks.termBuildOf("c")->indexed, 3);

  VOX_ASSERT_OK(marks.markSearchIndexReady("c"));
  EXPECT_EQ(*db->GetConfig("search.terms.ready.c"), std::optional<std::string>("1"));
  EXPECT_TRUE(marks.searchIndexUsable(faults, "c"));
  EXPECT_FALSE(marks.searchIndexMissing("c"));

  storage::TimelineTerms t{"c", "u1", "e1", 5, {"w:x"}};
  VOX_ASSERT_OK(db->PutTimelineTerms(t));
  VOX_ASSERT_OK(marks.forgetSearchIndex("c"));
  EXPECT_EQ(*db->GetConfig("search.terms.ready.c"), std::optional<std::string>(""));
  EXPECT_FALSE(marks.searchIndexWritable(faults, "c")) << "the build must be dropped";
  EXPECT_TRUE((*db->TimelineTermsOf("c", "e1")).empty()) << "the index must be removed";
  EXPECT_EQ(marks.termBuildOf("c")->indexed, 0);

  // A stored mark is found and cached; a failed read is not cached.
  VOX_ASSERT_OK(db->SetConfig(searchTermsReadyKey("d"), "1"));
  EXPECT_TRUE(marks.searchIndexUsable(faults, "d"));
  VOX_ASSERT_OK(db->SetConfig(searchTermsReadyKey("d"), ""));
  EXPECT_TRUE(marks.searchIndexUsable(faults, "d"));
}

TEST(ReadyMarks, WithoutTermIndexNothingIsUsableOrMissing) {
  TempStore db;
  // A layer that hides what lies below it, as a store stack without the
  // index does.
  struct opaque : storage::ForwardingStore {
    using ForwardingStore::ForwardingStore;
    storage::Store* Unwrap() override { return nullptr; }
  } plain(&db.store());
  readyMarks marks(&plain);
  VOX_ASSERT_OK(db->SetConfig(searchTermsReadyKey("c"), "1"));
  EXPECT_FALSE(marks.searchIndexUsable(plain, "c"));
  EXPECT_FALSE(marks.searchIndexMissing("c"));
}

}  // namespace
}  // namespace vox::engine

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// The search mark read as "1", then the index is forgotten before the read
// is cached: the forget wins.
TEST(ReadyMarks, ForgetDuringASearchMarkReadIsNotUndone) {
  TempStore db;
  FaultStore faults(&db.store());  // offers the term index
  readyMarks marks(&faults);
  VOX_ASSERT_OK(db->SetConfig(searchTermsReadyKey("c"), "1"));
  struct forgettingRead : storage::ForwardingStore {
    using ForwardingStore::ForwardingStore;
    Result<std::optional<std::string>> GetConfig(const std::string& key) override {
      auto v = inner_->GetConfig(key);
      if (forgets-- > 0) {
        VOX_EXPECT_OK(marks->forgetSearchIndex("c"));
      }
      return v;
    }
    readyMarks* marks = nullptr;
    int forgets = 1;
  } st(&db.store());
  st.marks = &marks;
  EXPECT_FALSE(marks.searchIndexUsable(st, "c"));
  EXPECT_FALSE(marks.searchIndexUsable(faults, "c"));
  EXPECT_TRUE(marks.searchIndexMissing("c")) << "the start-up scan must rebuild it";
}

// Both marks cleared inside a transaction: a reader on another connection
// still reads the old "1" until the commit, and caches it; the settle after
// the transaction makes the next read ask the store, which says "cleared".
// After a rollback both read "1" again.
TEST(ReadyMarks, AClearInsideATransactionHoldsOnceSettled) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TempStore db;
    FaultStore faults(&db.store());  // offers the term index
    readyMarks marks(&faults);
    VOX_ASSERT_OK(marks.markTimelineReady("c"));
    VOX_ASSERT_OK(marks.markSearchIndexReady("c"));
    auto* tx = storage::Port<storage::OneTransaction>(&db.store());
    ASSERT_NE(tx, nullptr);
    const Error ran = tx->RunInOneTransaction([&]() -> Error {
      VOX_RETURN_IF_ERROR(marks.clearTimelineReady("c"));
      VOX_RETURN_IF_ERROR(marks.forgetSearchIndex("c"));
      bool tl = false;
      std::thread other([&] { tl = marks.timelineReady("c"); });
      other.join();
      EXPECT_TRUE(tl) << "the commit is still to come";
      return commit ? Error{} : Errorf("rolled back");
    });
    EXPECT_EQ(ran.ok(), commit);
    marks.settleClears("c");
    EXPECT_EQ(marks.timelineReady("c"), !commit);
    EXPECT_EQ(marks.searchIndexUsable(faults, "c"), !commit);
  }
}

}  // namespace
}  // namespace vox::engine
