#include <gtest/gtest.h>

#include <random>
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

// The answer the search gave when it grouped every entry of its terms and
// sorted the groups, read straight from the table: the reads that now
// stop early must give exactly it.
std::vector<TermHit> groupedAnswer(DB& db, const std::string& chat, const StringList& terms,
                                   int limit) {
  std::vector<TermHit> out;
  if (terms.empty()) return out;
  std::string sql =
      "SELECT unit_id, MAX(pos) AS top FROM timeline_terms WHERE chat_id = ? AND term IN (";
  Args args{chat};
  for (size_t i = 0; i < terms.size(); ++i) {
    sql += i > 0 ? ", ?" : "?";
    args.emplace_back(terms[i]);
  }
  sql += ") GROUP BY unit_id HAVING COUNT(DISTINCT term) = ? ORDER BY top DESC, unit_id DESC";
  args.emplace_back(static_cast<int64_t>(terms.size()));
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  auto c = db.Acquire();
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return out;
  auto rows = (*c)->Query(sql, args);
  EXPECT_TRUE(rows.ok()) << rows.error().text();
  if (!rows.ok()) return out;
  for (;;) {
    auto more = rows->Next();
    EXPECT_TRUE(more.ok());
    if (!more.ok() || !*more) return out;
    out.push_back({rows->Text(0), rows->Int(1)});
  }
}

// Units of one to three events (a message, its files' announcements, an
// edit standing in for it), events of a unit at positions of their own,
// positions shared by several units, words from a skewed vocabulary so
// that some are in most units and some in one, two chats.
TEST_F(TermsTest, AnswersAreTheGroupedAnswersForEveryKindOfQuery) {
  std::mt19937 rng(7);
  const StringList words = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "rare"};
  auto word = [&] {
    // w0 in about half the events, w9 in few; "rare" only where put below.
    const size_t k = std::min<size_t>(std::geometric_distribution<size_t>(0.35)(rng), 9);
    return words[k];
  };
  ASSERT_FALSE(store().RunBatch([&](storage::Store& b) -> Error {
    auto& ts = dynamic_cast<storage::TimelineTermStore&>(b);
    for (const std::string chat : {kChat, std::string("chat2")}) {
      for (int u = 0; u < 1500; ++u) {
        const std::string unit = "u" + std::to_string(u);
        const int events = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < events; ++e) {
          // Positions from a narrow range: many units share one.
          const int64_t pos = static_cast<int64_t>(rng() % 900);
          StringList t;
          for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) t.push_back(word());
          if (u % 500 == 7 && e == 0) t.push_back("rare");
          VOX_RETURN_IF_ERROR(ts.PutTimelineTerms(
              {chat, unit, unit + "-e" + std::to_string(e), pos, std::move(t)}));
        }
      }
    }
    return {};
  }));
  const std::vector<StringList> queries = {
      {"w0"}, {"w1"}, {"w5"}, {"rare"}, {"none"},
      {"w0", "w1"}, {"w1", "w0"}, {"w0", "rare"}, {"w2", "w3", "w4"}, {"w0", "w0"}, {"rare", "none"},
  };
  for (const auto& q : queries) {
    for (int limit : {0, -1, 1, 2, 30, 31, 700, 2000}) {
      const auto want = groupedAnswer(db(), kChat, q, limit);
      EXPECT_EQ(Search(q, limit), want) << ::testing::PrintToString(q) << " limit " << limit;
    }
  }
  // A common word's answer is long, has ties, and units holding it in
  // several events: the table above means something.
  const auto all = groupedAnswer(db(), kChat, {"w0"}, 0);
  EXPECT_GT(all.size(), 1000u);
  EXPECT_GT(QueryInt("SELECT COUNT(*) FROM (SELECT pos FROM timeline_terms WHERE chat_id = ? AND "
                     "term = 'w0' GROUP BY pos HAVING COUNT(DISTINCT unit_id) > 1)",
                     {kChat}),
            0);
  EXPECT_GT(QueryInt("SELECT COUNT(*) FROM (SELECT unit_id FROM timeline_terms WHERE chat_id = ? "
                     "AND term = 'w0' GROUP BY unit_id HAVING COUNT(*) > 1)",
                     {kChat}),
            0);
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
