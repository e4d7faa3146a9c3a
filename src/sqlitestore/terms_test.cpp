#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlitestore/store.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::sqlitestore {
namespace VOX_FILE_LOCAL {

using storage::StringList;
using storage::TermHit;
using testing::StoreTest;

const std::string kChat = "chat1";

class TermsTest : public StoreTest {
 protected:
  void Put(const std::string& unit, const std::string& event, int64_t pos, StringList terms,
           const std::string& chat = kChat) {
    Error err = store().PutTimelineTerms({chat, unit, event, pos, std::move(terms)});
    ASSERT_FALSE(err) << err.text();
  }
  std::vector<TermHit> Search(StringList terms, int limit = 0) {
    auto hits = store().SearchTermEvents(kChat, terms, limit);
    EXPECT_TRUE(hits.ok()) << hits.error().text();
    return hits.ok() ? *hits : std::vector<TermHit>{};
  }
  StringList TermsOf(const std::string& event) {
    auto t = store().TimelineTermsOf(kChat, event);
    EXPECT_TRUE(t.ok()) << t.error().text();
    return t.ok() ? *t : StringList{};
  }
};

TEST_F(TermsTest, PutReplacesTheEventsTerms) {
  Put("u1", "e1", 10, {"A", "B"});
  Put("u1", "e1", 11, {"A", "A"});  // a term listed twice gives one row
  EXPECT_EQ(TermsOf("e1"), StringList{"A"});
  EXPECT_EQ(QueryInt("SELECT pos FROM timeline_terms WHERE event_id = 'e1'"), 11);
  Put("u1", "e1", 12, {});
  EXPECT_TRUE(TermsOf("e1").empty());
}

TEST_F(TermsTest, UnitMatchesWhenItsEventsTogetherHoldEveryTerm) {
  Put("u1", "e1", 10, {"A"});
  Put("u1", "e2", 20, {"B"});
  Put("u2", "e3", 5, {"A", "B"});
  Put("u3", "e4", 30, {"A"}, "chat2");
  EXPECT_EQ(Search({"A", "B"}), (std::vector<TermHit>{{"u1", 20}, {"u2", 5}}));

  ASSERT_FALSE(store().DeleteTimelineTerms(kChat, "e2"));
  EXPECT_EQ(Search({"A", "B"}), (std::vector<TermHit>{{"u2", 5}}));
  EXPECT_EQ(Search({"A"}), (std::vector<TermHit>{{"u1", 10}, {"u2", 5}}));

  Put("u1", "e2", 20, {"B"});
  ASSERT_FALSE(store().DeleteTimelineTermsOfUnit(kChat, "u1"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_terms WHERE unit_id = 'u1'"), 0);
  EXPECT_EQ(Search({"A"}), (std::vector<TermHit>{{"u2", 5}}));

  ASSERT_FALSE(store().ForgetTimelineTerms(kChat));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_terms"), 1);  // the other chat's
  // Missing rows are no error.
  EXPECT_FALSE(store().DeleteTimelineTerms(kChat, "none"));
  EXPECT_FALSE(store().DeleteTimelineTermsOfUnit(kChat, "none"));
  EXPECT_FALSE(store().ForgetTimelineTerms("none"));
}

TEST_F(TermsTest, SearchOrderLimitAndRepeats) {
  Put("ua", "e1", 50, {"A"});
  Put("ub", "e2", 50, {"A"});
  Put("uc", "e3", 70, {"A"});
  Put("ud", "e4", 10, {"A", "B"});
  struct Case {
    StringList terms;
    int limit;
    std::vector<TermHit> want;
  } cases[] = {
      {{"A"}, 0, {{"uc", 70}, {"ub", 50}, {"ua", 50}, {"ud", 10}}},  // ties: unit id descending
      {{"A"}, -3, {{"uc", 70}, {"ub", 50}, {"ua", 50}, {"ud", 10}}},
      {{"A"}, 1, {{"uc", 70}}},
      {{"A"}, 2, {{"uc", 70}, {"ub", 50}}},
      {{"A", "A"}, 0, {}},  // a repeated term never reaches the count
      {{"B", "A"}, 0, {{"ud", 10}}},
      {{"C"}, 0, {}},
      {{}, 0, {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Search(tc.terms, tc.limit), tc.want)
        << ::testing::PrintToString(tc.terms) << " limit " << tc.limit;
  }
}

TEST_F(TermsTest, FailedReplacementKeepsEarlierTerms) {
  Put("u1", "e1", 10, {"X"});
  ExecSQL(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON timeline_terms WHEN NEW.term = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Error err = store().PutTimelineTerms({kChat, "u1", "e1", 11, {"A", "bad"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("sqlitestore: запись слова события e1: ", 0), 0u) << err.text();
  EXPECT_EQ(TermsOf("e1"), StringList{"X"});

  // In a batch the batch's transaction decides.
  err = store().RunBatch([&](storage::Store& b) -> Error {
    auto* ts = dynamic_cast<storage::TimelineTermStore*>(&b);
    if (ts == nullptr) return Error::New("no term store in batch");
    VOX_RETURN_IF_ERROR(ts->PutTimelineTerms({kChat, "u1", "e1", 12, {"Y"}}));
    return Error::New("undo");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "undo");
  EXPECT_EQ(TermsOf("e1"), StringList{"X"});

  err = store().RunBatch([&](storage::Store& b) -> Error {
    return dynamic_cast<storage::TimelineTermStore&>(b).PutTimelineTerms(
        {kChat, "u1", "e1", 12, {"Y"}});
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(TermsOf("e1"), StringList{"Y"});
}

}  // namespace
}  // namespace vox::sqlitestore
