/*
 * Runs the message search against a real store and a real term index, with a fake host in place of
 * the node. The fixture's chat() writes each message to the log, the timeline and the fake's item
 * map, so one set of texts can be searched through the index in one chat and through the log in
 * another. Comparing the two shows that both paths agree, and the fake's fold counter shows which
 * path was taken. Other cases cover scope, paging, ranking, limits, failed logs and cancellation.
 */
#include "engine/search/message_search.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/test_ok.h"
#include "engine/search/testing_index_host.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using storage::StringList;

// The node as search sees it: chats, participation and titles in maps,
// items by id; the index is a real searchIndex over the same store.
class fakeSearchHost : public messageSearchHost {
 public:
  fakeSearchHost(storage::Store* st, searchIndex* index) : st_(st), index_(index) {}

  // A chat without an entry in part counts as a member, so a test names just the exceptions.
  std::map<std::string, std::string> part, titles;
  std::map<std::string, searchCandidate> items;  // by id
  std::set<std::string> failingLogs;
  // Counts the log reads begun; a value of 0 after a search shows that the index answered.
  int folds = 0;
  // Called for each envelope a fold takes (cancels a search midway).
  std::function<void()> onFoldAdd;

  storage::Store* store() override { return st_; }
  const Context& nodeContext() override { return node_; }
  std::string participation(const std::string& chat) override {
    auto it = part.find(chat);
    return it == part.end() ? "member" : it->second;
  }
  std::string displayTitle(const std::string& chat) override { return titles[chat]; }
  Result<unitAnswer> searchUnitsByIndex(const std::string& chat, int limit,
                                        const search::Query& q) override {
    return index_->searchUnitsByIndex(chat, limit, q);
  }
  Result<std::vector<searchCandidate>> candidatesOfRows(
      const std::string&, const std::vector<storage::TimelineEvent>& rows) override {
    std::vector<searchCandidate> out;
    for (const auto& r : rows) out.push_back(items.at(r.EventID));
    return out;
  }
  // Whether the fold fails is settled here, when it is made, and shows up in finish, after the
  // envelopes were taken. finish reverses what add collected, since the search feeds envelopes
  // newest first.
  std::unique_ptr<searchFold> newJournalFold(const std::string& chat) override {
    ++folds;
    struct fold : searchFold {
      fakeSearchHost* h;
      bool fails;
      std::vector<searchCandidate> got;
      void add(const storage::RawEnvelope& raw) override {
        if (h->onFoldAdd) h->onFoldAdd();
        got.push_back(h->items.at(raw.EnvelopeID));
      }
      Result<std::vector<searchCandidate>> finish() override {
        if (fails) return Error::New("лог не прочитан");
        std::reverse(got.begin(), got.end());
        return got;
      }
    };
    auto f = std::make_unique<fold>();
    f->h = this;
    f->fails = failingLogs.count(chat) > 0;
    return f;
  }
  // Failing here guards the paging: if a search took this path, its chat would be skipped and the
  // expected hits would be missing.
  Result<std::vector<searchCandidate>> timelineAll(const std::string&) override {
    return Error::New("не нужно");
  }
  // A cancelled context stays cancelled, so a test calls this after its other searches.
  void shutDown() { node_.Cancel(); }

 private:
  storage::Store* st_;
  searchIndex* index_;
  Context node_ = WithCancel(Context::Background()).first;
};

// A query with the fields a case sets.
struct Q : SearchQuery {
  // The setters return *this so that a case reads as one chain. Q adds no fields, so copying it
  // into a plain SearchQuery, as the case table does, loses nothing.
  explicit Q(std::string text) { Text = std::move(text); }
  Q& chat(std::string c) { return Chat = std::move(c), *this; }
  Q& chats(StringList c) { return Chats = std::move(c), *this; }
  Q& sort(std::string s) { return Sort = std::move(s), *this; }
  Q& limit(int n) { return Limit = n, *this; }
  Q& offset(int n) { return Offset = n, *this; }
  Q& prefixLast(bool on) { return PrefixLast = on, *this; }
};

class MessageSearchTest : public sqlitestore::testing::StoreTest {
 protected:
  // Built in this order because each object refers to the one before it. Log pages of 4 make even
  // short chats cross page ends: ten messages take three reads.
  void SetUp() override {
    idx_ = std::make_unique<testing::fakeIndexHost>(&store());
    index_ = std::make_unique<searchIndex>(*idx_);
    host_ = std::make_unique<fakeSearchHost>(&store(), index_.get());
    search_ = std::make_unique<messageSearch>(*host_, 4);  // small log pages
  }

  // A chat with a message per text, at times 10, 20, ... in text order;
  // logged, projected and (when indexed) in its term index.
  void chat(const std::string& id, const std::vector<std::string>& texts, bool indexed) {
    storage::Chat c;
    c.ID = id;
    VOX_ASSERT_OK(store().UpsertChat(c));
    host_->titles[id] = "Чат " + id;
    // Left out of ready, a chat gets no answer from the index and its log is folded instead.
    if (indexed) idx_->ready.insert(id);
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string mid = id + "-m" + std::to_string(i);
      // Text 0 gets time 10 and text 9 gets time 100, so a search by time lists the last text
      // first.
      const int64_t ts = 10 * static_cast<int64_t>(i + 1);
      storage::RawEnvelope raw;
      raw.EnvelopeID = mid;
      raw.ChatID = id;
      raw.TS = ts;
      raw.EventType = "M";
      raw.JSON = "{}";
      VOX_ASSERT_OK(store().SaveRawEnvelope(raw));
      VOX_ASSERT_OK(store().MarkEnvelopeDelivered(id, mid));
      storage::TimelineEvent row;
      row.ChatID = id;
      row.EventID = mid;
      row.Pos = row.TS = ts;
      row.Type = "M";
      row.InTimeline = true;
      row.Payload = "{}";
      VOX_ASSERT_OK(store().PutTimelineEvent(row));
      host_->items[mid] = {mid, "did:a", "Аня", ts, texts[i]};
      idx_->item(mid, ts, texts[i]);
      Event ev;
      ev.ID = mid;
      ev.ChatID = id;
      ev.Type = "M";
      VOX_ASSERT_OK(index_->indexEventTerms(&store(), ev));
    }
  }

  SearchResult run(const SearchQuery& q, const Context& ctx = Context::Background()) {
    auto r = search_->SearchMessagesContext(ctx, q);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : SearchResult{};
  }
  static StringList ids(const SearchResult& r) {
    StringList out;
    for (const auto& h : r.Hits) out.push_back(h.Message);
    return out;
  }

  std::unique_ptr<testing::fakeIndexHost> idx_;
  std::unique_ptr<searchIndex> index_;
  std::unique_ptr<fakeSearchHost> host_;
  std::unique_ptr<messageSearch> search_;
};

TEST_F(MessageSearchTest, IndexAndLogGiveTheSameHits) {
  const std::vector<std::string> texts = {
      "рыжий кот спит", "серый кот",     "котёнок играет", "собака лает", "кот и собака",
      "e-mail пришёл",  "Ёжик в тумане", "ежик",           "мой email",   "кот",
  };
  chat("a", texts, true);
  chat("b", texts, false);
  // Eight queries, each with prefixLast off and on, make 16 searches of b and so the 16 folds
  // expected below.
  for (const char* q :
       {"кот", "кот собака", "\"серый кот\"", "ёжик", "e-mail", "кот -рыжий", "кот*", "соба"}) {
    for (bool prefixLast : {false, true}) {
      SCOPED_TRACE(::testing::Message() << q << " prefixLast=" << prefixLast);
      auto a = run(Q(q).chat("a").prefixLast(prefixLast));
      auto b = run(Q(q).chat("b").prefixLast(prefixLast));
      StringList ia = ids(a), ib = ids(b);
      // The two chats hold the same texts at the same times and their message IDs differ in the
      // first letter alone, so b-m4 becomes a-m4.
      for (auto& s : ib) s[0] = 'a';
      EXPECT_EQ(ia, ib);
      EXPECT_EQ(a.Total, b.Total);
    }
  }
  // The indexed chat never read its log; the other did, once per question.
  EXPECT_EQ(host_->folds, 16);
  auto r = run(Q("кот").chat("a"));
  // "котёнок играет" (a-m2) is missing because a plain word has to match a whole word; the times
  // 100, 50, 20 and 10 set the order.
  EXPECT_EQ(ids(r), (StringList{"a-m9", "a-m4", "a-m1", "a-m0"}));
  EXPECT_EQ(r.Hits[0].ChatTitle, "Чат a");
  EXPECT_EQ(r.Hits[0].AuthorName, "Аня");
  EXPECT_EQ(r.Hits[0].Snippet.Text, "кот");
  EXPECT_TRUE(r.Hits[0].text.empty());
}

TEST_F(MessageSearchTest, ScopePagingAndRanking) {
  chat("a", {"кот", "кот кот", "кот"}, true);
  chat("b", {"кот", "собака"}, false);
  chat("c", {"кот"}, true);
  host_->part["b"] = "departed";
  host_->part["c"] = "leaving";

  // total and perChat count hits before paging, so they stay at 3 for limit 1 and for offset 3.
  // From the order a-m2, a-m1, a-m0, limit 1 with offset 1 picks a-m1.
  struct Case {
    std::string name;
    SearchQuery q;
    StringList want;
    int total;
    std::map<std::string, int> perChat;
  } cases[] = {
      {"every member chat", Q("кот"), {"a-m2", "a-m1", "a-m0"}, 3, {{"a", 3}}},
      {"a named chat, member or not", Q("кот").chat("b"), {"b-m0"}, 1, {{"b", 1}}},
      {"listed chats that are members",
       Q("кот").chats(StringList{"c", "b", "a"}),
       {"a-m2", "a-m1", "a-m0"},
       3,
       {{"a", 3}}},
      // Equal scores come newest first; the doubled word scores higher.
      {"relevance", Q("кот").sort("relevance"), {"a-m1", "a-m2", "a-m0"}, 3, {{"a", 3}}},
      {"offset", Q("кот").offset(2), {"a-m0"}, 3, {{"a", 3}}},
      {"offset beyond", Q("кот").offset(3), {}, 3, {{"a", 3}}},
      {"limit", Q("кот").limit(1).offset(1), {"a-m1"}, 3, {{"a", 3}}},
      {"empty", Q(""), {}, 0, {}},
      {"only excluded", Q("-кот"), {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.q);
    EXPECT_EQ(ids(r), c.want);
    EXPECT_EQ(r.Total, c.total);
    EXPECT_EQ(r.PerChat, c.perChat);
    EXPECT_FALSE(r.Truncated);
    for (const auto& h : r.Hits) EXPECT_EQ(h.Score != 0, c.q.Sort == "relevance");
  }
}

// By relevance c leads with score 9 despite its older time, then a and b, equal in score and time,
// go by ID. By date the score is ignored, so c with time 1 falls last.
TEST_F(MessageSearchTest, SameTimeHitsGoByMessageID) {
  std::vector<SearchHit> hits(3);
  hits[0].Message = "b", hits[0].TS = 5, hits[0].Score = 1;
  hits[1].Message = "a", hits[1].TS = 5, hits[1].Score = 1;
  hits[2].Message = "c", hits[2].TS = 1, hits[2].Score = 9;
  sortHits(hits, "relevance");
  EXPECT_EQ(hits[0].Message + hits[1].Message + hits[2].Message, "cab");
  sortHits(hits, "date");
  EXPECT_EQ(hits[0].Message + hits[1].Message + hits[2].Message, "abc");
}

// Longer chats than the cases above, words of skewed frequency (one in
// most messages, some in few), and every kind of question a person asks:
// the indexed chat answers each exactly as the chat read from its log.
TEST_F(MessageSearchTest, LongChatsAnswerThroughTheIndexAsThroughTheLog) {
  const std::vector<std::string> words = {"кот",  "собака", "дом",  "лес", "река",
                                          "гора", "поле",   "море", "ёж",  "сова"};
  std::vector<std::string> texts;
  uint32_t r = 12345;
  // The generator relies on unsigned overflow wrapping. The shift drops the low 16 bits, whose
  // cycles are short, and the mask leaves values from 0 to 32767; the fixed seed repeats the same
  // texts on each run.
  auto next = [&r] { return r = r * 1103515245u + 12345u, (r >> 16) & 0x7fff; };
  for (int i = 0; i < 600; ++i) {
    std::string t;
    for (int w = 0, n = 1 + static_cast<int>(next() % 4); w < n; ++w) {
      // Word k about half as often as word k-1.
      size_t k = 0;
      while (k + 1 < words.size() && next() % 2 == 0) ++k;
      t += (w > 0 ? " " : "") + words[k];
    }
    // Holds for i = 5, 102, 199, 296, 393, 490 and 587, the seven messages counted at the end.
    if (i % 97 == 5) t += " редкость";
    texts.push_back(t);
  }
  chat("a", texts, true);
  chat("b", texts, false);
  const struct {
    const char* text;
    bool prefix;
  } questions[] = {{"кот", false},        {"сова", false},       {"редкость", false},
                   {"нет", false},        {"кот собака", false}, {"дом лес река", false},
                   {"\"кот собака\"", false}, {"кот -дом", false},   {"со", true},
                   {"ёж", false},         {"еж", false}};
  // Eleven questions, two sorts and three offsets give 66 pairs of searches. No limit is set, so a
  // page holds 30 hits: offset 30 is the second page, and "редкость" with its seven hits gives
  // empty pages at 30 and 95.
  for (const auto& qn : questions) {
    for (const char* sort : {"date", "relevance"}) {
      for (int offset : {0, 30, 95}) {
        SCOPED_TRACE(::testing::Message() << qn.text << " " << sort << " offset " << offset);
        auto a = run(Q(qn.text).chat("a").prefixLast(qn.prefix).sort(sort).offset(offset));
        auto b = run(Q(qn.text).chat("b").prefixLast(qn.prefix).sort(sort).offset(offset));
        StringList ia = ids(a), ib = ids(b);
        for (auto& id : ib) id[0] = 'a';
        EXPECT_EQ(ia, ib);
        EXPECT_EQ(a.Total, b.Total);
        EXPECT_EQ(a.Truncated, b.Truncated);
      }
    }
  }
  // Over both chats the answers interleave by time and the counts are per
  // chat; the common word's answer is long, the rare one's short.
  auto all = run(Q("кот").limit(50));
  auto one = run(Q("кот").chat("a").limit(50));
  // Both counts equal one.Total although the limit is 50, as they are taken before paging. Each
  // chat holds 600 messages, so the two together stay under the cap of 2000 hits.
  EXPECT_EQ(all.PerChat.at("a"), one.Total);
  EXPECT_EQ(all.PerChat.at("b"), one.Total);
  EXPECT_GT(one.Total, 200);
  EXPECT_EQ(run(Q("редкость").chat("a")).Total, 7);
}

// Chat a holds one message more than the cap, so its 2001st match sets Truncated and ends the
// search before b is read. This relies on the store listing a before b.
TEST_F(MessageSearchTest, LimitsAndDefaultPage) {
  chat("a", std::vector<std::string>(2001, "кот"), false);
  chat("b", {"кот"}, false);
  auto r = run(Q("кот").limit(0));
  EXPECT_EQ(r.Total, 2000);
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Hits.size(), 30u);
  EXPECT_EQ(r.PerChat, (std::map<std::string, int>{{"a", 2000}}));  // "b" is not searched
  EXPECT_EQ(host_->folds, 1);

  // An index holding more units than the candidate limit offers the newest;
  // older matches are not found and nothing is truncated.
  VOX_ASSERT_OK(index_->buildSearchIndex("a"));
  host_->folds = 0;
  r = run(Q("кот").chat("a"));
  // Of the units m0 to m2000 the index leaves out m0, the oldest. The other 2000 fit under the hit
  // cap exactly, so Truncated stays false.
  EXPECT_EQ(r.Total, 2000);
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(r.Hits.front().Message, "a-m2000");
  EXPECT_EQ(host_->folds, 0);
}

TEST_F(MessageSearchTest, IndexWithoutUnitsSkipsTheLog) {
  chat("a", {"кот"}, true);
  auto r = run(Q("собака").chat("a"));
  EXPECT_EQ(r.Total, 0);
  EXPECT_EQ(host_->folds, 0);
}

// The fold of a fails in finish while the context is live, so the search moves on and still
// returns the hit from b.
TEST_F(MessageSearchTest, AFailedLogReadSkipsOnlyItsChat) {
  chat("a", {"кот"}, false);
  chat("b", {"кот"}, false);
  host_->failingLogs.insert("a");
  auto r = run(Q("кот"));
  EXPECT_EQ(ids(r), StringList{"b-m0"});
}

TEST_F(MessageSearchTest, CancellationAnswersTheContextsError) {
  chat("a", std::vector<std::string>(300, "кот"), false);
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto r = search_->SearchMessagesContext(ctx, Q("кот"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kErrCanceled));
  }
  {
    // Cancelled while the log is read: no partial result.
    auto [ctx, cancel] = WithCancel(Context::Background());
    int added = 0;
    host_->onFoldAdd = [&, cancel = cancel] {
      if (++added == 100) cancel();
    };
    auto r = search_->SearchMessagesContext(ctx, Q("кот"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kErrCanceled));
    // Pages of 4 put the 100th envelope at the end of page 25, and the check before the next page
    // stops the loop. The looser bound allows for the 64 envelopes between checks inside a larger
    // page.
    EXPECT_LE(added, 100 + kSearchCancelEvery);
    // The hook refers to added, which ends with this block, so it must be cleared before another
    // search folds a log.
    host_->onFoldAdd = nullptr;
  }
  // The node shutting down ends a search too.
  host_->shutDown();
  // The background context is never cancelled, so the error here can come only from the node's.
  auto r = search_->SearchMessagesContext(Context::Background(), Q("кот"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
}

}  // namespace
}  // namespace vox::engine
