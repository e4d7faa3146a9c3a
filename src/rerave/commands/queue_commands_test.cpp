// The play-queue commands: their refusals and reply codes against a fake
// engine, then one node's queue over a chat and a playlist driven through
// a client, with a "queue" watch showing every state.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "engine/core/node.h"
#include "engine/playlists/testing_queue.h"
#include "rerave/commands/queue_calls.h"
#include "rerave/commands/testing_commands.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/views/queue_views.h"
#include "rerave/views/testing_views.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

using engine::testing::fileRow;

// A value that cannot be written out becomes "?", which shows up as a mismatch in the comparison.
std::string textOf(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// Records each call as one line of text and returns either the error set in fails or a fixed
// result. The view and playlists calls are not overridden and stay the node's own.
class fakeQueueCalls : public queueCalls, public callLog {
 public:
  Result<engine::QueueEntry> start(engine::Node&, const std::string& from, const std::string& mode,
                                   const engine::QueueSource& src) override {
    // Empty fields still leave their separating spaces, so a chat source gives "start c/f down
    // chat c" followed by two spaces, and the expected text has to hold both.
    note("start " + from + " " + mode + " " + src.Kind + " " + src.Chat + " " + src.Owner + " " +
         src.Name + (src.Shuffle ? " shuffled" : ""));
    if (fails) return fails;
    return engine::QueueEntry{"c", "f", "f.ogg", "audio/ogg", "here"};
  }
  Result<std::optional<engine::QueueEntry>> next(engine::Node&, const std::string& after,
                                                 const std::string& mode) override {
    note("next " + after + " " + mode);
    if (fails) return fails;
    // Success without an entry, which the command must answer as "next":null.
    return std::optional<engine::QueueEntry>();
  }
  Error at(engine::Node&, const std::string& key) override {
    note("at " + key);
    return fails;
  }
  void setMode(engine::Node&, const std::string& mode) override { note("mode " + mode); }
  void stop(engine::Node&) override { note("stop"); }


  // Converts to false while unset; the test assigns it anew for each row.
  Error fails;
};

class QueueCommandsTest : public CommandTest {
 protected:
  // The fake has to be in place before start() opens the server. It is held by a shared pointer,
  // so the test can still set its failure and read its log after handing it over.
  void SetUp() override {
    realCalls = true;
    parts = [this](serverParts& p) { p.queue = queue; };
    start();
  }

  std::shared_ptr<fakeQueueCalls> queue = std::make_shared<fakeQueueCalls>();
};

// Every refusal of the five commands, in the order they are checked, and
// the codes of the engine's failures; a refused command never reaches the
// engine.
TEST_F(QueueCommandsTest, RefusalsAndCodes) {
  const std::string modes = "mode — down, up, one, shuffle или stop";
  // Neither of the two errors that map to "not_found", so it must come out as "internal" with its
  // text intact.
  const Error other = Error::New("очередь: диск отказал");
  struct callCase {
    std::string frame;
    std::string want;  // code, or "ok" followed by the result
    std::string message;
    std::string call;  // the engine call made, "" for none
    // Rows that leave this out run with an engine that succeeds.
    Error fails = {};
  } cases[] = {
      {R"({"do":"queue.at","tag":1})", "bad_request", "queue.at: нужен current {chat, file}", ""},
      {R"({"do":"queue.at","tag":1,"current":{"chat":"c","file":""}})", "bad_request",
       "queue.at: нужен current {chat, file}", ""},
      {R"({"do":"queue.at","tag":1,"current":"c/f"})", "bad_request",
       "queue.at: нужен current {chat, file}", ""},
      {R"({"do":"queue.at","tag":1,"current":{"chat":"c","file":"f"}})", "ok{}", "", "at c/f"},
      {R"({"do":"queue.at","tag":1,"current":{"chat":"c","file":"f"}})", "not_found",
       engine::ErrQueueIdle.text(), "at c/f", engine::ErrQueueIdle},
      {R"({"do":"queue.at","tag":1,"current":{"chat":"c","file":"f"}})", "not_found",
       engine::ErrQueueNoEntry.text(), "at c/f", engine::ErrQueueNoEntry},
      {R"({"do":"queue.at","tag":1,"current":{"chat":"c","file":"f"}})", "internal", other.text(),
       "at c/f", other},
      {R"({"do":"queue.mode","tag":1})", "bad_request", "queue.mode: " + modes, ""},
      {R"({"do":"queue.mode","tag":1,"mode":"loop"})", "bad_request", "queue.mode: " + modes, ""},
      {R"({"do":"queue.mode","tag":1,"mode":"shuffle"})", "ok{}", "", "mode shuffle"},
      {R"({"do":"queue.next","tag":1,"mode":"down"})", "bad_request",
       "queue.next: нужен after {chat, file}", ""},
      {R"({"do":"queue.next","tag":1,"after":{"chat":"c","file":"f"},"mode":"Down"})",
       "bad_request", "queue.next: " + modes, ""},
      {R"({"do":"queue.next","tag":1,"after":{"chat":"c","file":"f"}})", R"(ok{"next":null})", "",
       "next c/f "},
      {R"({"do":"queue.next","tag":1,"after":{"chat":"c","file":"f"},"mode":"up"})",
       R"(ok{"next":null})", "", "next c/f up"},
      {R"({"do":"queue.next","tag":1,"after":{"chat":"c","file":"f"},"mode":""})", "not_found",
       engine::ErrQueueIdle.text(), "next c/f ", engine::ErrQueueIdle},
      {R"({"do":"queue.start","tag":1})", "bad_request",
       "queue.start: source.kind — chat или playlist", ""},
      {R"({"do":"queue.start","tag":1,"source":{"kind":"folder","chat":"c"}})", "bad_request",
       "queue.start: source.kind — chat или playlist", ""},
      {R"({"do":"queue.start","tag":1,"source":{"kind":"playlist","chat":"c","name":"x.pl.a"}})",
       "bad_request", "queue.start: у плейлиста нужны owner и name", ""},
      {R"({"do":"queue.start","tag":1,"source":{"kind":"chat"},"from":{"chat":"c","file":"f"}})",
       "bad_request", "queue.start: нужен source.chat", ""},
      {R"({"do":"queue.start","tag":1,"source":{"kind":"chat","chat":"c"},"from":{"chat":"c"}})",
       "bad_request", "queue.start: нужен from {chat, file}", ""},
      {R"({"do":"queue.start","tag":1,"source":{"kind":"chat","chat":"c"},"from":{"chat":"c","file":"f"}})",
       "bad_request", "queue.start: " + modes, ""},
      {R"({"do":"queue.start","tag":1,"source":{"kind":"chat","chat":"c","owner":"o","shuffle":true},"from":{"chat":"c","file":"f"},"mode":"down"})",
       R"(ok{"current":{"chat":"c","file":"f","name":"f.ogg","mime":"audio/ogg","ready":true}})", "",
       "start c/f down chat c  "},
      {R"({"do":"queue.start","tag":1,"source":{"kind":"playlist","chat":"c","owner":"o","name":"x.pl.a","shuffle":"yes"},"from":{"chat":"d","file":"f"},"mode":"shuffle"})",
       R"(ok{"current":{"chat":"c","file":"f","name":"f.ogg","mime":"audio/ogg","ready":true}})", "",
       "start d/f shuffle playlist c o x.pl.a"},
      {R"({"do":"queue.start","tag":1,"source":{"kind":"playlist","chat":"c","owner":"o","name":"x.pl.a","shuffle":true},"from":{"chat":"d","file":"f"},"mode":"down"})",
       "not_found", engine::ErrQueueNoEntry.text(), "start d/f down playlist c o x.pl.a shuffled",
       engine::ErrQueueNoEntry},
      {R"({"do":"queue.stop","tag":1})", "ok{}", "", "stop"},
  };
  for (const callCase& tc : cases) {
    SCOPED_TRACE(tc.frame);
    // One fake serves all rows, so the log and the failure are set afresh before each command.
    queue->reset();
    queue->fails = tc.fails;
    expectAnswer(answer(tc.frame), tc.want, tc.message);
    auto seen = queue->seen();
    // The first logged call is compared, and an empty log stands for "", which is how the refused
    // rows prove that the engine was not reached.
    EXPECT_EQ(seen.empty() ? "" : seen.front(), tc.call);
  }
}

// Calls the view builders directly, without a server, and compares whole JSON texts, so a key that
// is present when it should not be fails the test too.
TEST(QueueViewsTest, SourceKeysFollowTheKind) {
  // The last field decides "ready": "here" is shown as true and "coming" as false.
  const engine::QueueEntry here{"c", "a", "a.ogg", "audio/ogg", "here"};
  const engine::QueueEntry coming{"c", "b", "b.ogg", "audio/ogg", "coming"};
  const std::string up =
      R"("upcoming":[{"chat":"c","file":"b","name":"b.ogg","mime":"audio/ogg","ready":false}],)";
  const std::string cur =
      R"(,"mode":"down","current":{"chat":"c","file":"a","name":"a.ogg","mime":"audio/ogg","ready":true}})";
  // Every source carries an owner and a name, yet the chat row must show neither. Shuffle is
  // written only when it is true, and only for a playlist.
  struct {
    std::optional<engine::QueueSource> src;
    std::string want;
  } cases[] = {
      {std::nullopt, R"({"state":"idle","upcoming":[]})"},
      {engine::QueueSource{"chat", "c", "o", "n", true},
       R"({"state":"playing",)" + up + R"("source":{"kind":"chat","chat":"c"})" + cur},
      {engine::QueueSource{"playlist", "c", "o", "n", false},
       R"({"state":"playing",)" + up + R"("source":{"kind":"playlist","chat":"c","owner":"o","name":"n"})" + cur},
      {engine::QueueSource{"playlist", "c", "o", "n", true},
       R"({"state":"playing",)" + up +
           R"("source":{"kind":"playlist","chat":"c","owner":"o","name":"n","shuffle":true})" + cur},
  };
  for (const auto& c : cases) {
    // A row without a source stands for the idle queue, whose state keeps an empty "upcoming" but
    // has no source, mode or current.
    json::Value v = c.src ? queueViewState("playing", c.src, "down", here, {coming})
                          : queueViewState("idle", std::nullopt, "", std::nullopt, {});
    EXPECT_EQ(textOf(v), c.want);
  }
  // The two rows differ in which optional keys appear: "personal" is written only when true,
  // "firstTrack" and "cover" only when not empty. An empty title or owner name is still written.
  engine::PlaylistRow personal{"s", "Хранилище", true, "did:o", "", "x.pl.a", "", 0, 5, true, "", ""};
  engine::PlaylistRow shared{"c", "Кухня", false, "did:p", "Оля", "x.pl.b", "Утро", 2, 7, false,
                             "f1", "f2"};
  EXPECT_EQ(textOf(playlistsState({personal, shared})),
            R"({"playlists":[{"chat":"s","chatTitle":"Хранилище","owner":{"id":"did:o","name":""},)"
            R"("name":"x.pl.a","title":"","tracks":0,"updatedAt":5,"mayWrite":true,"personal":true},)"
            R"({"chat":"c","chatTitle":"Кухня","owner":{"id":"did:p","name":"Оля"},"name":"x.pl.b",)"
            R"("title":"Утро","tracks":2,"updatedAt":7,"mayWrite":false,"firstTrack":"f1","cover":"f2"}]})");
}

// The frames and expected texts below repeat this id literally, so it cannot be changed here
// alone.
constexpr std::string_view kChat = "p:kitchen:1";

// One node whose file port is the stand-in, with a client on the facade.
class QueueOnNodeTest : public OpenNodeTest {
 protected:
  // The file port has to be handed over before openNode(), while the chat needs the opened node
  // and its store and so comes after.
  void SetUp() override {
    keyed->ports.files = files;
    models = keyed;
    openNode();
    keyed->addSoleChat(*srv->nodeStore(), *node, std::string(kChat), "Анна");
  }
  // Reads pushes of the "queue" watch until one shows want (see summary).
  bool sees(const std::string& want) {
    // Kept for the failure message, so that a timeout shows the state the watch had reached.
    std::string last;
    // States in between are passed over, because one command may lead to several pushes. The wait
    // ends after 40 frames or when none arrives within ten seconds.
    for (int i = 0; i < 40; ++i) {
      json::Value f;
      // Frames already set aside in pushed are taken first, before more are read from the client.
      if (!pushed.empty()) {
        f = std::move(pushed.front());
        pushed.pop_front();
      } else {
        auto got = client->Next(std::chrono::seconds(10));
        if (!got.ok()) break;
        f = std::move(*got);
      }
      // Frames without "view" are not pushes of a watch and are skipped.
      if (f.Find("view") == nullptr) continue;
      last = summary(f.Get("state"));
      if (last == want) return true;
    }
    ADD_FAILURE() << "last queue state " << last << ", wanted " << want;
    return false;
  }
  // state|mode|current|upcoming files, ready ones marked with "+".
  static std::string summary(const json::Value& s) {
    // For example "playing|down|a1|a2,a4,a5+," has a1 playing and only a5 ready among the coming
    // ones. Each upcoming file ends with a comma, and missing parts stay blank, so an idle queue
    // reads "idle|||".
    std::string out = std::string(s.GetString("state")) + "|" + std::string(s.GetString("mode")) + "|";
    if (const json::Value* c = s.Find("current")) out += std::string(c->GetString("file"));
    out += "|";
    for (const auto& e : s.Get("upcoming").array()) {
      out += std::string(e.GetString("file")) + (e.Get("ready") == json::Value(true) ? "+" : "") + ",";
    }
    return out;
  }
  void value(const std::string& key, const std::string& file, const std::string& order) {
    // Puts one entry of the playlist x.pl.mix straight into the node's store, past the commands.
    // The file goes into the value, the order into a separate text, and each entry gets the next
    // sequence number.
    VOX_ASSERT_OK(srv->nodeStore()->PutCollectionValue(
        {std::string(kChat), node->DID(), "x.pl.mix", key,
         R"({"y":"file","i":")" + file + R"("})", R"({"o":")" + order + R"("})", ++seq,
         node->DID(), "r" + key}));
  }

  // As members these are set before SetUp() runs, so the node opens with the short gaps.
  scopedEnv gapMin{"VOX_SNAPSHOT_GAP_MIN", "10ms"};
  scopedEnv gap{"VOX_SNAPSHOT_GAP", "50ms"};
  // Shared with the node's ports, so the test can set its rows and read the fetches asked of it.
  std::shared_ptr<engine::testing::standInFiles> files =
      std::make_shared<engine::testing::standInFiles>();
  std::shared_ptr<keyedModels> keyed = std::make_shared<keyedModels>();
  int seq = 0;
};

TEST_F(QueueOnNodeTest, ChatAndPlaylistThroughTheFacade) {
  const std::string chat(kChat);
  // These rows decide what the chat queue shows after a1: a2 and a4 are not yet complete but
  // coming, a3 is left out because of "no-answer", a5 is complete and marked "+", and the video v1
  // does not appear.
  files->setRows(chat, {fileRow(chat, "a1", "audio/ogg", "complete", 1),
                        fileRow(chat, "a2", "audio/ogg", "partial", 2),
                        fileRow(chat, "a3", "audio/ogg", "announced", 3, "no-answer"),
                        fileRow(chat, "a4", "audio/ogg", "announced", 4),
                        fileRow(chat, "a5", "audio/mpeg", "complete", 5),
                        fileRow(chat, "v1", "video/mp4", "complete", 6)});
  // Held fetches stay waiting, so a2 and a4 do not become ready during the test.
  files->hold(true);
  value("1", "a5", "1");
  value("2", "a3", "2");
  value("3", "f_lost", "3");
  value("4", "a1", "4");

  // The watch is opened before the first command, so the changes that follow arrive as pushes.
  json::Value w = ask(R"({"watch":"queue","tag":3})");
  EXPECT_EQ(summary(w.Get("state")), "idle|||") << textOf(w);
  int tag = 10;
  // Each command gets a fresh tag, starting at 11, clear of the watch's tag 3.
  auto cmd = [&](const std::string& name, const std::string& rest = "") {
    return ask(R"({"do":")" + name + R"(","tag":)" + std::to_string(++tag) +
               (rest.empty() ? "" : "," + rest) + "}");
  };
  // Left open on purpose: the caller adds the file name and the closing quote and brace.
  const std::string at = R"({"chat":"p:kitchen:1","file":")";

  json::Value s = cmd("queue.start", R"("source":{"kind":"chat","chat":"p:kitchen:1"},"from":)" + at +
                                         R"(a1"},"mode":"down")");
  EXPECT_EQ(textOf(s.Get("result")),
            R"({"current":{"chat":"p:kitchen:1","file":"a1","name":"a1.bin","mime":"audio/ogg","ready":true}})");
  EXPECT_TRUE(sees("playing|down|a1|a2,a4,a5+,"));
  // The two coming entries are fetched ahead, once each while they wait.
  ASSERT_TRUE(files->awaitWaiting(2));

  // Each step holds the file just finished, the file expected next and the state expected
  // afterwards. Nothing follows a5 in mode "down", so the last step gets null and the queue turns
  // idle.
  const char* steps[][3] = {{"a1", "a2", "playing|down|a2|a4,a5+,"},
                            {"a2", "a4", "playing|down|a4|a5+,"},
                            {"a4", "a5", "playing|down|a5|"},
                            {"a5", "", "idle|||"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step[0]);
    // No mode is sent, and the queue goes on in the "down" it was started with.
    json::Value n = cmd("queue.next", R"("after":)" + at + step[0] + R"("})");
    const json::Value& next = n.Get("result").Get("next");
    EXPECT_EQ(next.IsNull() ? "" : std::string(next.GetString("file")), step[1]) << textOf(n);
    EXPECT_TRUE(sees(step[2]));
  }
  // The order in which the two fetches were asked for is not part of the test, so they are sorted
  // first. The complete a5 needed none, and playing a2 and a4 asked for no second one.
  std::vector<std::string> calls = files->calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"p:kitchen:1/a2 300000", "p:kitchen:1/a4 300000"}));

  // The playlist: a5, the unreachable a3, a missing file, then a1.
  json::Value p = cmd("queue.start", R"("source":{"kind":"playlist","chat":"p:kitchen:1","owner":")" +
                                         node->DID() + R"(","name":"x.pl.mix"},"from":)" + at +
                                         R"(a5"},"mode":"down")");
  EXPECT_EQ(p.Get("result").Get("current").GetString("file"), "a5") << textOf(p);
  EXPECT_TRUE(sees("playing|down|a5|a1+,"));
  // In mode "one" nothing is coming up, although a1 still follows in the playlist.
  json::Value m = cmd("queue.mode", R"("mode":"one")");
  EXPECT_NE(m.Find("ok"), nullptr) << textOf(m);
  EXPECT_TRUE(sees("playing|one|a5|"));
  // f_lost is an entry of the playlist, so the queue can be moved to it even though the chat has
  // no such file.
  json::Value lost = cmd("queue.at", R"("current":)" + at + R"(f_lost"})");
  EXPECT_NE(lost.Find("ok"), nullptr) << textOf(lost);
  EXPECT_TRUE(sees("playing|one|f_lost|"));
  // Mode "one" repeats the same entry, even a missing file, which comes with empty name and type
  // and is not ready.
  json::Value again = cmd("queue.next", R"("after":)" + at + R"(f_lost"})");
  EXPECT_EQ(textOf(again.Get("result")),
            R"({"next":{"chat":"p:kitchen:1","file":"f_lost","name":"","mime":"","ready":false}})");
  // The chat does have v1, but the playlist does not, and the playlist is the source now.
  json::Value missing = cmd("queue.at", R"("current":)" + at + R"(v1"})");
  EXPECT_EQ(codeOf(missing), "not_found");
  EXPECT_EQ(messageOf(missing), "записи нет в источнике очереди");
  json::Value stop = cmd("queue.stop");
  EXPECT_NE(stop.Find("ok"), nullptr) << textOf(stop);
  EXPECT_TRUE(sees("idle|||"));
  // A stopped queue and an entry outside the source share the code "not_found", so the text is
  // what tells them apart.
  json::Value idle = cmd("queue.next", R"("after":)" + at + R"(a1"})");
  EXPECT_EQ(codeOf(idle), "not_found");
  EXPECT_EQ(messageOf(idle), "очередь не заведена");
  // Still the two fetches from the chat part: the playlist's a5 and a1 are complete, and neither
  // a3 nor f_lost was asked for.
  EXPECT_EQ(files->calls().size(), 2u);
}

}  // namespace
}  // namespace vox::rerave::testing
