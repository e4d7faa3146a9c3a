#include "engine/search/search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/test_ok.h"
#include "engine/search/terms.h"
#include "engine/search/testing_index_host.h"
#include "seal/sealed_store.h"
#include "search/query.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/testing_fault_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using storage::StringList;
using testing::fakeIndexHost;

TEST(SearchTermsTest, WordsAndQueryWords) {
  const termFingerprint plain;
  struct Case {
    std::vector<std::string> words;
    StringList want;
  } cases[] = {
      {{"a"}, {"w:a"}},
      {{"abcdef"}, {"w:abcdef", "p:ab", "p:abc", "p:abcd"}},
      // Prefixes count characters, not bytes.
      {{"поиск"}, {"w:поиск", "p:по", "p:пои", "p:поис"}},
      // A prefix two words share, and a word repeated, are kept once.
      {{"abc", "abd", "abc"}, {"w:abc", "p:ab", "p:abc", "w:abd", "p:abd"}},
      {{"東"}, {"w:東"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(termsOfWords(c.words, plain), c.want);
  }

  EXPECT_EQ(termOfQueryWord("кот", plain), "w:кот");
  struct PrefixCase {
    std::string word;
    std::optional<std::string> want;
  } prefixes[] = {{"по", "p:по"},
                  {"пои", "p:пои"},
                  {"поиско", "p:поис"},
                  {"x", std::nullopt},
                  {"東", std::nullopt}};
  for (const auto& c : prefixes) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(termOfQueryPrefix(c.word, plain), c.want);
  }
}

TEST(SearchTermsTest, AnItemKeepsItsFirst512DistinctWords) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "w" + std::to_string(i % 550) + " ";
  auto words = searchWordsOf(text);
  ASSERT_EQ(words.size(), 512u);
  EXPECT_EQ(words.front(), "w0");
  EXPECT_EQ(words.back(), "w511");
  EXPECT_TRUE(searchWordsOf("").empty());
}

class SearchIndexTest : public sqlitestore::testing::StoreTest {
 protected:
  static constexpr const char* kChat = "c1";

  void SetUp() override {
    host_ = std::make_unique<fakeIndexHost>(&store());
    index_ = std::make_unique<searchIndex>(*host_);
  }

  // A timeline row of the chat, in the timeline.
  void putRow(const std::string& id, int64_t pos, const std::string& type = "M",
              StringList refs = {}, const std::string& target = "") {
    storage::TimelineEvent row;
    row.ChatID = kChat;
    row.EventID = id;
    row.Pos = pos;
    row.TS = pos;
    row.Type = type;
    row.Refs = std::move(refs);
    row.Target = target;
    row.InTimeline = true;
    row.Payload = "{}";
    VOX_ASSERT_OK(store().PutTimelineEvent(row));
  }
  // Projects an event: its row, then its terms, as the timeline projection does.
  Error project(const std::string& id, int64_t pos, const std::string& type = "M",
                StringList refs = {}, const std::string& target = "") {
    putRow(id, pos, type, refs, target);
    Event ev;
    ev.ID = id;
    ev.ChatID = kChat;
    ev.Type = type;
    ev.TS = pos;
    return index_->indexEventTerms(&store(), ev);
  }
  StringList units(const std::string& q, bool prefixLast = false) {
    auto a = index_->searchUnitsByIndex(kChat, 2000, search::Parse(q, prefixLast));
    EXPECT_TRUE(a.ok()) << a.error().text();
    if (!a.ok()) return {"<error>"};
    if (!a->Ok) return {"<not ok>"};
    return a->Units;
  }
  int64_t termRows() { return QueryInt("SELECT COUNT(*) FROM timeline_terms"); }

  std::unique_ptr<fakeIndexHost> host_;
  std::unique_ptr<searchIndex> index_;
};

TEST_F(SearchIndexTest, LookupAsksEachIncludedTermOnce) {
  host_->ready.insert(kChat);
  host_->item("m1", 10, "рыжий кот спит");
  host_->item("m2", 20, "серый кот поиск");
  host_->item("m3", 30, "котёнок");
  for (auto [id, pos] : {std::pair{"m1", 10}, {"m2", 20}, {"m3", 30}})
    VOX_ASSERT_OK(project(id, pos));

  struct Case {
    std::string query;
    bool prefixLast;
    StringList want;
  } cases[] = {
      {"кот", false, {"m2", "m1"}},
      {"кот кот кот", false, {"m2", "m1"}},
      // Excluded words add no term: the matcher drops m1 later.
      {"кот -рыжий", false, {"m2", "m1"}},
      {"кот", true, {"m3", "m2", "m1"}},  // by "p:кот"
      {"по", true, {"m2"}},
      {"поиско", true, {"m2"}},  // by "p:поис"; the matcher checks the whole prefix
      {"\"серый кот\"", false, {"m2"}},
      {"собака", false, {}},
      // A one-character prefix word, an ending CJK character, or nothing to
      // include: the index cannot answer.
      {"кот с", true, {"<not ok>"}},
      {"кот 東", true, {"<not ok>"}},
      {"-кот", false, {"<not ok>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(units(c.query, c.prefixLast), c.want);
  }

  host_->ready.clear();
  EXPECT_EQ(units("кот"), StringList{"<not ok>"});
}

TEST_F(SearchIndexTest, LiveIndexingOnlyWhileReadyOrBuilding) {
  host_->item("m1", 10, "привет");
  VOX_ASSERT_OK(project("m1", 10));
  EXPECT_EQ(termRows(), 0);  // absent: the next build takes it

  host_->ready.insert(kChat);
  host_->item("m2", 20, "привет");
  VOX_ASSERT_OK(project("m2", 20));
  EXPECT_EQ(units("привет"), StringList{"m2"});

  // An event that makes no item writes nothing.
  VOX_ASSERT_OK(project("r1", 30, "RC"));
  EXPECT_EQ(units("привет"), StringList{"m2"});
}

TEST_F(SearchIndexTest, AttachmentHalvesShareTheMessagesUnit) {
  host_->ready.insert(kChat);
  for (bool messageFirst : {true, false}) {
    SCOPED_TRACE(messageFirst ? "message first" : "announcement first");
    VOX_ASSERT_OK(store().ForgetTimelineTerms(kChat));
    VOX_ASSERT_OK(store().DropTimeline(kChat));
    const std::string m = messageFirst ? "ma" : "mb", fa = messageFirst ? "fa" : "fb",
                      file = messageFirst ? "f1" : "f2";
    host_->item(m, 10, "отчёт за май", {file});
    host_->item(fa, 11, "budget.pdf", {file}, true);
    if (messageFirst) {
      VOX_ASSERT_OK(project(m, 10, "M", {file}));
      VOX_ASSERT_OK(project(fa, 11, "FA", {}, file));
    } else {
      VOX_ASSERT_OK(project(fa, 11, "FA", {}, file));
      EXPECT_EQ(units("budget"), StringList{fa});  // alone, under its own unit
      VOX_ASSERT_OK(project(m, 10, "M", {file}));
    }
    // A query with one word from each half finds the one row.
    EXPECT_EQ(units("отчёт budget"), StringList{m});
    EXPECT_EQ(units("budget"), StringList{m});
  }
}

TEST_F(SearchIndexTest, EditsAndDeletions) {
  host_->ready.insert(kChat);
  // An edit whose message is not projected yet stands in for it.
  host_->changes["e1"] = {false, "m9", "черновик плана", 50, 5, "e1"};
  VOX_ASSERT_OK(project("e1", 45, "E", {}, "m9"));
  EXPECT_EQ(units("черновик"), StringList{"m9"});
  // A deletion of a missing message does nothing.
  host_->changes["d0"] = {true, "m8", "", 60, 0, "d0"};
  VOX_ASSERT_OK(project("d0", 60, "D", {}, "m8"));
  EXPECT_EQ(units("черновик"), StringList{"m9"});

  // Once the row is there, the change re-indexes the folded message.
  putRow("m9", 40);
  host_->item("m9", 40, "готовый план");
  host_->changes["e2"] = {false, "m9", "готовый план", 70, 0, "e2"};
  VOX_ASSERT_OK(project("e2", 70, "E", {}, "m9"));
  EXPECT_EQ(units("черновик"), StringList{});
  EXPECT_EQ(units("план"), StringList{"m9"});

  // A deleted message has no words: its unit ends with no entries.
  host_->items["m9"].Words.clear();
  host_->changes["d1"] = {true, "m9", "", 80, 0, "d1"};
  VOX_ASSERT_OK(project("d1", 80, "D", {}, "m9"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM timeline_terms WHERE unit_id = 'm9'"), 0);
}

TEST_F(SearchIndexTest, BuildInPortionsReachesTheBeginning) {
  const int kRows = 450;
  for (int i = 0; i < kRows; ++i) {
    const std::string id = "m" + std::to_string(1000 + i);
    putRow(id, 100 + i);
    host_->item(id, 100 + i, i % 3 == 0 ? "кот " + id : "собака");
  }
  host_->item("m1000", 100, "первое сообщение");

  // A chat whose timeline is neither ready nor partly filled is not built.
  host_->tlReady = false;
  VOX_ASSERT_OK(index_->buildSearchIndex(kChat));
  EXPECT_EQ(termRows(), 0);
  EXPECT_EQ(host_->builds.count(kChat), 0u);

  // A build yields to a chat a reader waits for, and resumes later.
  host_->tlReady = true;
  host_->awaited = true;
  VOX_ASSERT_OK(index_->buildSearchIndex(kChat));
  EXPECT_EQ(host_->pushed, StringList{kChat});
  EXPECT_EQ(host_->builds.count(kChat), 1u);
  EXPECT_TRUE(host_->marked.empty());
  EXPECT_TRUE(host_->searchIndexWritable(store(), kChat));

  host_->awaited = false;
  VOX_ASSERT_OK(index_->buildSearchIndex(kChat));
  EXPECT_EQ(host_->marked, StringList{kChat});
  EXPECT_EQ(host_->builds.count(kChat), 0u);
  EXPECT_GE(host_->locks, 3);
  EXPECT_EQ(units("первое").size(), 1u);
  EXPECT_EQ(units("кот").size(), 149u);  // every third but the first
  EXPECT_EQ(units("собака").size(), 300u);

  // A usable index is not built again.
  const int64_t rows = termRows();
  VOX_ASSERT_OK(index_->buildSearchIndex(kChat));
  EXPECT_EQ(termRows(), rows);
}

TEST_F(SearchIndexTest, AFailedPortionKeepsItsProgressForTheNextPass) {
  storage::testing::FaultStore faults(&store());
  host_ = std::make_unique<fakeIndexHost>(&faults);
  index_ = std::make_unique<searchIndex>(*host_);
  for (int i = 0; i < 100; ++i) {
    const std::string id = "m" + std::to_string(100 + i);
    putRow(id, i + 1);
    host_->item(id, i + 1, "кот " + id);
  }

  // The first portion is 32 rows, one write each, before anything is
  // measured; the second is sized by the first's cost, which on a slow
  // machine may be a handful of rows: its second write is inside it on any.
  faults.FailAt(34);
  auto err = index_->buildSearchIndex(kChat);
  EXPECT_TRUE(Is(err, storage::testing::kErrInjected)) << err.text();
  EXPECT_EQ(host_->builds.count(kChat), 1u);
  EXPECT_TRUE(host_->marked.empty());
  EXPECT_EQ(QueryInt("SELECT COUNT(DISTINCT unit_id) FROM timeline_terms"),
            32);  // the first portion

  faults.Reset();
  VOX_ASSERT_OK(index_->buildSearchIndex(kChat));
  EXPECT_EQ(host_->marked, StringList{kChat});
  EXPECT_EQ(units("кот").size(), 100u);

  // At shutdown a build stops quietly.
  host_->ready.clear();
  host_->isClosing = true;
  VOX_ASSERT_OK(index_->buildSearchIndex(kChat));
  EXPECT_EQ(host_->marked, StringList{kChat});
}

TEST_F(SearchIndexTest, TermRulesVersion) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    bool usable;
    StringList forgot;
    bool logged;
    int64_t termsLeft;
  } cases[] = {
      {"current", "1", true, {}, false, 1},
      {"first start", std::nullopt, false, {}, false, 0},
      {"first start with a usable index", std::nullopt, true, {"c1"}, true, 0},
      {"older rules", "0", false, {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::Chat chat;
    chat.ID = kChat;
    VOX_ASSERT_OK(store().UpsertChat(chat));
    VOX_ASSERT_OK(store().PutTimelineTerms({kChat, "u", "u", 1, {"w:кот"}}));
    VOX_ASSERT_OK(store().SetConfig(std::string(kSearchTermsVersionKey), c.stored.value_or("")));
    host_->ready.clear();
    host_->forgot.clear();
    if (c.usable) host_->ready.insert(kChat);
    log::CaptureSink logs;
    VOX_ASSERT_OK(index_->ensureSearchTermsVersion());
    EXPECT_EQ(host_->forgot, c.forgot);
    const auto records = logs.Records();
    const bool logged = std::any_of(records.begin(), records.end(), [](const std::string& r) {
      return r.find("разбор слов поиска изменился") != std::string::npos;
    });
    EXPECT_EQ(logged, c.logged);
    auto v = store().GetConfig(std::string(kSearchTermsVersionKey));
    VOX_ASSERT_OK(v);
    EXPECT_EQ(v->value_or(""), "1");
    // The fake's forget marks only; the store's entries go when not usable.
    if (!c.usable) {
      EXPECT_EQ(termRows(), c.termsLeft);
    }
    VOX_ASSERT_OK(store().ForgetTimelineTerms(kChat));
  }
}

TEST_F(SearchIndexTest, CoverCheck) {
  host_->ready.insert(kChat);
  host_->item("m1", 10, "кот");
  VOX_ASSERT_OK(project("m1", 10));
  EXPECT_EQ(units("кот"), StringList{"m1"});

  // Not ready and the fill not marked incomplete: no cover.
  host_->tlReady = false;
  EXPECT_EQ(units("кот"), StringList{"<not ok>"});

  // An incomplete fill covers while every unread timeline event has a row.
  host_->unread = StringList{"m1", "gone"};
  storage::RawEnvelope raw;
  raw.EnvelopeID = "m1";
  raw.ChatID = kChat;
  raw.EventType = "M";
  raw.TS = 10;
  raw.JSON = "{}";
  VOX_ASSERT_OK(store().SaveRawEnvelope(raw));
  raw.EnvelopeID = "r1";  // an undelivered reaction needs no row
  raw.EventType = "RC";
  VOX_ASSERT_OK(store().SaveRawEnvelope(raw));
  EXPECT_EQ(units("кот"), StringList{"m1"});
  EXPECT_TRUE(host_->pushed.empty());

  raw.EnvelopeID = "m2";  // an undelivered message without its row
  raw.EventType = "M";
  VOX_ASSERT_OK(store().SaveRawEnvelope(raw));
  EXPECT_EQ(units("кот"), StringList{"<not ok>"});
  EXPECT_EQ(host_->pushed, StringList{kChat});
}

// On the node's sealed store a portion's terms go in one batch too: a write
// failing inside the second portion leaves the first whole and nothing of
// the second.
TEST_F(SearchIndexTest, ASealedStoreWritesAPortionInOneBatch) {
  storage::testing::FaultStore faults(&store());
  auto sealed = seal::Wrap(&faults, seal::Key(std::string(seal::kKeySize, 'k')));
  VOX_ASSERT_OK(sealed);
  host_ = std::make_unique<fakeIndexHost>(sealed->get());
  index_ = std::make_unique<searchIndex>(*host_);
  for (int i = 0; i < 100; ++i) {
    const std::string id = "m" + std::to_string(100 + i);
    putRow(id, i + 1);
    host_->item(id, i + 1, "кот " + id);
  }
  faults.FailAt(40);  // inside the second portion's batch
  auto err = index_->buildSearchIndex(kChat);
  EXPECT_TRUE(Is(err, storage::testing::kErrInjected)) << err.text();
  EXPECT_EQ(QueryInt("SELECT COUNT(DISTINCT unit_id) FROM timeline_terms"), 32);
  faults.Reset();
  VOX_ASSERT_OK(index_->buildSearchIndex(kChat));
  EXPECT_EQ(units("кот").size(), 100u);
}

// Under the sealed store the index keeps only fingerprints, and lookups
// still find the messages.
TEST_F(SearchIndexTest, SealedStoreKeepsFingerprintsOnly) {
  auto sealed = seal::Wrap(&store(), seal::Key(std::string(seal::kKeySize, 'k')));
  VOX_ASSERT_OK(sealed);
  host_ = std::make_unique<fakeIndexHost>(sealed->get());
  index_ = std::make_unique<searchIndex>(*host_);
  EXPECT_TRUE(index_->fingerprint().hides());
  host_->ready.insert(kChat);
  host_->item("m1", 10, "секретный отчёт budget");
  putRow("m1", 10);
  Event ev;
  ev.ID = "m1";
  ev.ChatID = kChat;
  ev.Type = "M";
  VOX_ASSERT_OK(index_->indexEventTerms(sealed->get(), ev));

  EXPECT_EQ(units("отчет budget"), StringList{"m1"});
  EXPECT_EQ(units("секр", true), StringList{"m1"});
  EXPECT_GT(termRows(), 0);
  for (const char* word : {"%секрет%", "%отч%", "%budget%", "%bud%", "w:%", "p:%"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(
        QueryInt("SELECT COUNT(*) FROM timeline_terms WHERE term LIKE ?", {std::string(word)}), 0);
  }
}

}  // namespace
}  // namespace vox::engine
