#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "rerave/commands/args.h"
#include "rerave/commands/search_commands.h"
#include "rerave/commands/testing_commands.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

TEST(SearchValue, Shape) {
  auto hit = [](std::string chat, std::string message, int64_t ts) {
    SearchHit h;
    h.Chat = std::move(chat);
    h.Message = std::move(message);
    h.TS = ts;
    return h;
  };
  SearchHit full = hit("c1", "m1", 1714558830500000);
  full.ChatTitle = "Кухня";
  full.AuthorID = "did:vox:a";
  full.AuthorName = "Анна";
  full.Snippet = {.Text = "…про чай и кофе",
                  .Ranges = {{4, 7}, {10, 14}},
                  .ClippedStart = true,
                  .ClippedEnd = true};
  SearchHit bare = hit("c2", "m2", 5);
  bare.AuthorID = "did:vox:b";  // a name is left out when unknown
  bare.Snippet.Text = "чай";
  const SearchHit anonymous = hit("c2", "m3", 0);
  SearchResult r;
  r.Hits = {full, bare, anonymous};
  r.Total = 40;
  r.Truncated = true;
  r.PerChat = {{"c1", 1}, {"c2", 39}};
  EXPECT_EQ(json::Marshal(searchValue(r)).value(),
            R"({"hits":[)"
            R"({"chat":"c1","message":"m1","ts":1714558830500000,"snippet":"…про чай и кофе",)"
            R"("hits":[[4,3],[10,4]],"chatName":"Кухня","author":{"id":"did:vox:a","name":"Анна"},)"
            R"("clippedStart":true,"clippedEnd":true},)"
            R"({"chat":"c2","message":"m2","ts":5,"snippet":"чай","hits":[],"author":{"id":"did:vox:b"}},)"
            R"({"chat":"c2","message":"m3","ts":0,"snippet":"","hits":[]}],)"
            R"("total":40,"truncated":true,"perChat":{"c1":1,"c2":39}})");
  EXPECT_EQ(json::Marshal(searchValue(SearchResult{})).value(),
            R"({"hits":[],"total":0,"truncated":false,"perChat":{}})");
}

class SearchCommandsTest : public CommandTest {
 protected:
  // A search of "wait" blocks until its run ends or the test lets it go;
  // any other answers one hit naming the query.
  void SetUp() override {
    fake->search = [this](const Context& ctx, const SearchQuery& q) -> Result<SearchResult> {
      if (q.Text == "wait") {
        ++waiting;
        while (!ctx.Done() && !release.load()) ctx.WaitFor(std::chrono::milliseconds(5));
        if (ctx.Done()) {
          sawCancel = true;
          return Errorf("поиск прерван: %w", ctx.Err());
        }
      }
      SearchResult r;
      SearchHit h;
      h.Chat = "c1";
      h.Message = q.Text;
      r.Hits.push_back(h);
      r.Total = 1;
      return r;
    };
    start();
  }
  json::Value search(int64_t tag, std::string_view query, std::string_view surface) {
    json::Value f = frameOf(R"({"do":"search.messages"})");
    f.Set("tag", tag);
    f.Set("query", query);
    f.Set("surface", surface);
    return f;
  }
  // Polls until pred holds; generous, since a loaded machine may keep the
  // command's thread off a core for seconds.
  template <class Pred>
  static bool within(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
  void waitUntilSearching(int n) {
    (void)within([&] { return waiting.load() >= n; });
    ASSERT_EQ(waiting.load(), n);
  }
  // Every frame written under the tag, once the first has come and the
  // connection went quiet for a moment, so that a second reply shows.
  std::vector<json::Value> repliesOf(int64_t tag) {
    auto written = [&] {
      std::vector<json::Value> out;
      for (size_t i = 0, n = wire->count(); i < n; ++i) {
        json::Value f = wire->frame(i);
        if (f.Get("ok") == json::Value(tag) || f.Get("err") == json::Value(tag)) out.push_back(f);
      }
      return out;
    };
    (void)within([&] { return !written().empty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return written();
  }

  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  std::atomic<bool> sawCancel{false};
};

TEST_F(SearchCommandsTest, RunsOfOneSurfaceReplaceEachOther) {
  struct Case {
    std::string first, second;
    bool superseded;
  };
  const Case cases[] = {
      {"box", "box", true},
      {"box", "panel", false},
      {"", "", false},  // an empty surface neither cancels nor is cancelled
      {"box", "", false},
  };
  int64_t tag = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.first + "/" + tc.second);
    waiting = 0;
    release = false;
    const int64_t a = ++tag, b = ++tag;
    conn->dispatch(search(a, "wait", tc.first));
    waitUntilSearching(1);
    conn->dispatch(search(b, "now", tc.second));
    // The newer search answers while the older one still runs.
    auto second = repliesOf(b);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].Get("result").Get("hits").array()[0].GetString("message"), "now");
    release = true;
    auto first = repliesOf(a);
    ASSERT_EQ(first.size(), 1u);
    if (tc.superseded) {
      EXPECT_EQ(codeOf(first[0]), "internal");
      EXPECT_EQ(messageOf(first[0]), "поиск остановлен: той же поверхностью задан новый запрос");
    } else {
      EXPECT_EQ(first[0].Get("result").Get("hits").array()[0].GetString("message"), "wait");
    }
  }
}

TEST_F(SearchCommandsTest, AFinishedResultIsSentEvenWhenANewerQueryCancelsTheRun) {
  // The older search finished before the newer frame, and only then looks.
  std::atomic<bool> finished{false}, go{false};
  fake->search = [&](const Context& ctx, const SearchQuery& q) -> Result<SearchResult> {
    SearchResult r;
    r.Total = q.Text == "first" ? 1 : 2;
    if (q.Text == "first") {
      finished = true;
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_TRUE(ctx.Done());
    }
    return r;
  };
  conn->dispatch(search(1, "first", "box"));
  while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  conn->dispatch(search(2, "second", "box"));
  go = true;
  auto first = repliesOf(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Get("result").Get("total"), json::Value(1));
  EXPECT_EQ(repliesOf(2)[0].Get("result").Get("total"), json::Value(2));
}

TEST_F(SearchCommandsTest, ASearchPastItsLimitAnswersTimeoutOnceAndIsCancelled) {
  srv->commandTimeoutFor = [](std::string_view name) {
    return name == "search.messages" ? std::chrono::milliseconds(50) : std::chrono::nanoseconds(0);
  };
  conn->dispatch(search(9, "wait", "box"));
  // Dispatch registers the run (the connection's first) before it posts the
  // task; the run may already be over when a slow machine gets here.
  const std::shared_ptr<searchRun> run = conn->searchOf(1);
  auto replies = repliesOf(9);
  // Past its limit the run is cancelled and leaves the connection. Its task
  // may have come only after the limit, on a loaded machine, and then never
  // runs the search at all; a search that did start sees its context end.
  if (run) { EXPECT_TRUE(within([&] { return run->ctx.Done(); })); }
  EXPECT_TRUE(within([&] { return conn->searchOf(1) == nullptr; }));
  if (waiting.load() > 0) { EXPECT_TRUE(within([&] { return sawCancel.load(); })); }
  replies = repliesOf(9);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(codeOf(replies[0]), "timeout");
  EXPECT_EQ(messageOf(replies[0]),
            "узел не ответил на search.messages за 50ms — операция продолжается в фоне");
  // The surface is free again: a new search of it answers.
  release = true;
  conn->dispatch(search(10, "now", "box"));
  EXPECT_EQ(repliesOf(10).size(), 1u);
}

TEST_F(SearchCommandsTest, ArgumentsAndRefusals) {
  SearchQuery seen;
  fake->search = [&](const Context&, const SearchQuery& q) -> Result<SearchResult> {
    seen = q;
    if (q.Text == "broken") return Error::New("поиск: индекс не читается");
    return SearchResult{};
  };
  json::Value f = answer(
      R"({"do":"search.messages","tag":1,"query":"чай","chat":"c1","chats":["c2","",3,"c3"],)"
      R"("limit":20.9,"offset":-1.5,"prefixLast":true})");
  EXPECT_EQ(f.Get("ok"), json::Value(1));
  EXPECT_EQ(seen.Text, "чай");
  EXPECT_EQ(seen.Chat, "c1");
  EXPECT_EQ(seen.Chats, (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(seen.Sort, "date");
  EXPECT_EQ(seen.Limit, 20);
  EXPECT_EQ(seen.Offset, -1);
  EXPECT_TRUE(seen.PrefixLast);

  f = answer(R"({"do":"search.messages","tag":2,"query":"x","sort":"relevance","prefixLast":"yes",)"
             R"("limit":1e300,"offset":"5"})");
  EXPECT_EQ(seen.Sort, "relevance");
  EXPECT_FALSE(seen.PrefixLast);
  EXPECT_EQ(seen.Limit, std::numeric_limits<int>::max());
  EXPECT_EQ(seen.Offset, 0);

  struct Case {
    const char* frame;
    const char* code;
    const char* message;
  };
  const Case refusals[] = {
      {R"({"do":"search.messages","tag":3,"sort":"Date"})", "bad_request",
       "sort: date или relevance"},
      {R"({"do":"search.messages","tag":4,"sort":"time"})", "bad_request",
       "sort: date или relevance"},
      {R"({"do":"search.messages","tag":5,"query":"broken"})", "internal",
       "поиск: индекс не читается"},
  };
  for (const Case& tc : refusals) {
    SCOPED_TRACE(tc.frame);
    f = answer(tc.frame);
    EXPECT_EQ(codeOf(f), tc.code);
    EXPECT_EQ(messageOf(f), tc.message);
    EXPECT_EQ(repliesOf(intArg(f, "err")).size(), 1u);
  }

  // A frame that did not come through the reader's routing has no run.
  const size_t n = wire->count();
  conn->handleDo(frameOf(R"({"do":"search.messages","tag":4})"));
  f = wire->frame(n);
  EXPECT_EQ(codeOf(f), "internal");
  EXPECT_EQ(messageOf(f), "поиск пришёл мимо разбора кадров");
}

class SearchOnANodeTest : public SearchCommandsTest {
 protected:
  void SetUp() override {
    realCalls = true;
    start();
  }
};

TEST_F(SearchOnANodeTest, FindsASentMessage) {
  auto node = srv->Node();
  ASSERT_TRUE(node);
  const std::string chat = srv->storageChatID();
  ASSERT_NE(chat, "");
  auto sent = node->SendWith(chat, "купить чай и кофе", "", "", "");
  VOX_ASSERT_OK(sent);
  conn->dispatch(search(1, "чай", "box"));
  std::vector<json::Value> got = repliesOf(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Get("ok"), json::Value(1)) << json::Marshal(got[0]).value();
  const json::Value& result = got[0].Get("result");
  EXPECT_EQ(result.Get("total"), json::Value(1)) << json::Marshal(result).value();
  ASSERT_EQ(result.Get("hits").array().size(), 1u);
  EXPECT_EQ(result.Get("hits").array()[0].GetString("message"), *sent);
  EXPECT_EQ(result.Get("hits").array()[0].GetString("chat"), chat);
}

}  // namespace
}  // namespace vox::rerave::testing
