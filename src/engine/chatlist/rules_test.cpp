// The recount's rules on hand-made items: unread counts, the last shown
// item, previews, the last-message object, pauses, the list order, and the
// recount queue's coalescing on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/test_ok.h"
#include "engine/chatlist/chatlist.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

const std::string kOwn = "did:own";

TimelineItem msg(const std::string& id, const std::string& author, int64_t ts) {
  TimelineItem it;
  it.ID = id;
  it.Kind = "text";
  it.AuthorID = author;
  it.AuthorName = author == kOwn ? "Я" : "Аня";
  it.Text = "text " + id;
  it.TS = ts;
  return it;
}

TimelineItem sys(const std::string& id, const std::string& kind, int64_t ts) {
  TimelineItem it = msg(id, "did:a", ts);
  it.Kind = "system";
  it.System = kind;
  it.Text.clear();
  return it;
}

TimelineItem call(const std::string& id, const std::string& cid, const std::string& author,
                  int64_t ts) {
  TimelineItem it = msg(id, author, ts);
  it.Kind = "call";
  it.Text.clear();
  it.Call = CallLine{};
  it.Call->CID = cid;
  it.Call->Event = "ended";
  return it;
}

TEST(ChatListRules, UnreadCountsOnlyOthersShownItemsAndEachForeignCallOnce) {
  TimelineItem deleted = msg("d", "did:a", 50);
  deleted.Deleted = true;
  TimelineItem skewed = msg("sk", "did:a", 25);
  skewed.Offset = 10;  // ordered at 15: read
  struct tc {
    const char* name;
    std::vector<TimelineItem> items;
    int64_t readAt;
    int unread, calls;
  } cases[] = {
      {"others after the mark", {msg("1", "did:a", 10), msg("2", "did:b", 30), msg("3", "did:a", 40)}, 20, 2, 0},
      {"own, deleted and system items", {msg("o", kOwn, 30), deleted, sys("j", "join", 40)}, 20, 0, 0},
      {"order key less the offset", {skewed}, 20, 0, 0},
      {"genesis line is never after the mark", {sys("g", "genesis", 99)}, 20, 0, 0},
      {"one call with several lines", {call("c1", "x", "did:a", 30), call("c2", "x", "did:b", 40)}, 20, 1, 1},
      {"a call the node took part in", {call("c1", "x", "did:a", 30), call("c2", "x", kOwn, 40)}, 20, 0, 0},
      {"a call line without id stands alone", {call("c1", "", "did:a", 30), call("c2", "", "did:a", 40)}, 20, 2, 2},
      {"a call ended after the mark counts", {call("c1", "y", "did:a", 10), call("c2", "y", "did:a", 30)}, 20, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countUnread(c.items, kOwn, c.readAt), c.unread) << c.name;
    EXPECT_EQ(countUnreadCalls(c.items, kOwn, c.readAt), c.calls) << c.name;
  }
}

TEST(ChatListRules, TheLastMessageIsTheNewestShownItem) {
  TimelineItem gone = msg("del", "did:a", 60);
  gone.Deleted = true;
  auto yes = [] { return true; };
  auto no = [] { return false; };
  struct tc {
    const char* name;
    std::vector<TimelineItem> items;
    std::function<bool()> assembled;
    std::string want;  // the chosen item's id; "" for none
  } cases[] = {
      {"joins and key changes after a message", {msg("m", "did:a", 10), sys("j", "join", 20), sys("k", "key_rotation", 30), gone}, yes, "m"},
      {"a leave can be last", {msg("m", "did:a", 10), sys("l", "leave", 20)}, yes, "l"},
      {"a removal can be last", {msg("m", "did:a", 10), sys("r", "removed", 20)}, yes, "r"},
      {"nothing shown in an assembled chat", {sys("g", "genesis", 10), sys("j", "join", 20)}, yes, "j"},
      {"nothing shown while assembly is missing", {sys("g", "genesis", 10), sys("j", "join", 20)}, no, ""},
  };
  for (const auto& c : cases) {
    storage::ChatState st;
    fillChatStateRow(st, c.items, nullptr, c.assembled);
    std::string got;
    for (const auto& it : c.items) {
      if (it.TS == st.LastTS && !st.LastItem.empty()) got = it.ID;
    }
    EXPECT_EQ(got, c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(st.LastAuthor, "Аня") << c.name;
    }
  }
}

TEST(ChatListRules, AnAttachmentOnlyMessagePreviewsAsItsFirstFile) {
  TimelineItem it = msg("m", "did:a", 10);
  it.Text.clear();
  it.Files = {{"f1", "song.mp3", "audio/mpeg", 10}, {"f2", "b.txt", "text/plain", 2}};
  auto withInfo = [](std::string info) -> fileLookup {
    return [info](const std::string& id) -> std::optional<storage::FileRecord> {
      storage::FileRecord r;
      r.FileID = id;
      r.Info = info;
      return r;
    };
  };
  const fileLookup titled = withInfo(
      R"([{"t":"id3v1","v":{"title":"Старое"}},{"t":"id3","v":{"TPE1":"Группа","TIT2":"Песня"}}])");
  EXPECT_EQ(previewOf(nullptr, it), "song.mp3");
  EXPECT_EQ(previewOf(withInfo(R"([{"t":"id3","v":{"TPE1":"Группа"}}])"), it), "song.mp3");  // no title
  EXPECT_EQ(previewOf(withInfo(R"({"tags":1})"), it), "song.mp3");  // not a document
  EXPECT_EQ(previewOf(titled, it), "Песня");
  it.Text = "подпись";
  EXPECT_EQ(previewOf(titled, it), "подпись");
}

TEST(ChatListRules, LastMessageObjects) {
  TimelineItem file = msg("m1", "did:a", 1700000000000001);
  file.Kind = "file";
  file.Text.clear();
  file.Files = {{"f1", "voice.ogg", "audio/ogg", 2048}, {"f2", "b.txt", "text/plain", 0}};
  file.Forwarded = ForwardOrigin{};
  fileLookup describe = [](const std::string& id) -> std::optional<storage::FileRecord> {
    storage::FileRecord r;
    r.FileID = id;
    r.Duration = 7;
    r.Waveform = std::string(5, '\x10');
    r.Info = R"({"a":1})";
    return r;
  };
  EXPECT_EQ(lastMessageJSON(describe, file),
            R"({"id":"m1","kind":"file","ts":1700000000000001,"authorId":"did:a","author":"Аня",)"
            R"("files":[{"name":"voice.ogg","mime":"audio/ogg","size":2048,"duration":7,"info":{"a":1},"waveform":5},)"
            R"({"name":"b.txt","mime":"text/plain"}],"forwarded":true})");
  // Without a lookup the first file stays bare.
  EXPECT_EQ(lastMessageJSON(nullptr, file),
            R"({"id":"m1","kind":"file","ts":1700000000000001,"authorId":"did:a","author":"Аня",)"
            R"("files":[{"name":"voice.ogg","mime":"audio/ogg","size":2048},{"name":"b.txt","mime":"text/plain"}],"forwarded":true})");

  TimelineItem missed = call("c1", "x", "did:a", 5);
  missed.Call->DurationSec = 42;
  missed.Call->Participants = {"did:a"};
  EXPECT_EQ(lastMessageJSON(nullptr, missed),
            R"({"id":"c1","kind":"call","ts":5,"authorId":"did:a","author":"Аня",)"
            R"("call":{"event":"ended","duration":42,"missed":true}})");
  // Equal items give equal bytes.
  EXPECT_EQ(lastMessageJSON(describe, file), lastMessageJSON(describe, file));
}

class envVar {
 public:
  envVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~envVar() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ChatListRules, PauseIsSevenTimesTheBatchWithinTheSettings) {
  struct tc {
    const char *debounce, *min;
    std::chrono::nanoseconds batch, want;
  } cases[] = {
      {nullptr, nullptr, 0ms, 50ms},       {nullptr, nullptr, 20ms, 140ms},
      {nullptr, nullptr, 200ms, 800ms},    {"1s", "10ms", 1ms, 10ms},
      {"30ms", "100ms", 0ms, 30ms},        {"30ms", "100ms", 1s, 30ms},
      {"nonsense", "-5ms", 0ms, 50ms},
  };
  for (const auto& c : cases) {
    envVar d(kChatStateDebounceEnv, c.debounce), m(kChatStatePauseMinEnv, c.min);
    EXPECT_EQ(pauseAfter(c.batch), c.want) << (c.debounce ? c.debounce : "-") << " " << c.batch.count();
  }
}

TEST(ChatListRules, ListOrder) {
  auto row = [](const std::string& id, const std::string& title, int64_t last, int64_t pin) {
    ChatInfo r;
    r.ID = id;
    r.Title = title;
    r.LastTS = last;
    r.Pinned = pin > 0;
    r.PinnedAt = pin;
    return r;
  };
  std::vector<ChatInfo> rows{row("e", "Б", 5, 0),  row("d", "А", 5, 0), row("c", "А", 5, 0),
                             row("b", "Я", 1, 10), row("a", "Я", 9, 20), row("f", "Я", 7, 0)};
  sortChats(rows);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "f", "c", "d", "e"}));
}

TEST(ChatListRules, QueuePushMovesAChatToTheEndAndPopTakesTheLast) {
  manualExecutor clock;
  chatStates q({&clock, [](const std::string&) { return false; }, [](const std::string&, bool) {}, {}});
  for (const char* c : {"a", "b", "c", "a"}) q.push(c);
  EXPECT_EQ(q.queued(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(q.pop(), "a");
  EXPECT_EQ(q.pop(), "c");
  EXPECT_EQ(q.pop(), "b");
  EXPECT_EQ(q.pop(), std::nullopt);
  q.urge("x");
  EXPECT_TRUE(q.takeUrgent("x"));
  EXPECT_FALSE(q.takeUrgent("x"));
}

// Two urges during one pause make one recount, and one own notice only
// when the state changed; plain pushes wait for the pause.
TEST(ChatListRules, RecountsCoalesceOnAManualClock) {
  for (bool changes : {true, false}) {
    manualExecutor clock;
    std::atomic<int> recounts{0}, own{0}, plain{0};
    chatStates q({&clock,
                  [&](const std::string&) {
                    ++recounts;
                    return changes;
                  },
                  [&](const std::string&, bool o) { ++(o ? own : plain); },
                  {}});
    q.urge("c");
    q.urge("c");
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([&q, ctx = ctx] { q.run(ctx); });
    // Generous: a loaded machine may starve the worker for seconds.
    auto until = [](auto pred) {
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      return pred();
    };
    // A push while a batch drains is served by that batch, so the plain
    // push comes once the worker waits again.
    EXPECT_TRUE(until([&] { return recounts.load() == 1 && q.TEST_idle(); }));
    // A plain push waits for the pause (50 ms) on the manual clock.
    EXPECT_TRUE(until([&] { return clock.pending() == 0; }));
    q.push("d");
    EXPECT_TRUE(until([&] { return clock.pending() == 1; }));
    EXPECT_EQ(recounts.load(), 1);
    clock.advance(50ms);
    EXPECT_TRUE(until([&] { return recounts.load() == 2; }));
    cancel();
    t.join();
    EXPECT_EQ(own.load(), changes ? 1 : 0);
    EXPECT_EQ(plain.load(), changes ? 1 : 0);
  }
}

}  // namespace
}  // namespace vox::engine
