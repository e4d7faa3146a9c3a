// The play queue: the entry readers as tables over file rows and playlist
// values, the keeper's state table over a fake source, and the node's
// ahead-fetch through a stand-in files port.
#include "engine/playlists/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "base/test_ok.h"
#include "engine/core/node.h"
#include "engine/files/auto_download.h"
#include "engine/membership/testing_kit.h"
#include "engine/playlists/testing_queue.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine::testing {
namespace VOX_FILE_LOCAL {

std::string keysOf(const std::vector<QueueEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += " ";
    out += e.Key() + ":" + e.State;
  }
  return out;
}

QueueSource chatSource(const std::string& chat) { return QueueSource{"chat", chat, "", "", false}; }

// A complete row is here whatever the stall verdict says. Otherwise one held chunk makes it
// coming, and only a row with no chunk is judged by the verdict: "no-answer", "waiting-sender" and
// "waiting-holder" make it unreachable, while "idle-holder" or no verdict leaves it coming.
TEST(QueueEntriesTest, StateOfAFileRow) {
  struct {
    const char* state;
    int64_t have;
    const char* stalled;
    const char* want;
  } cases[] = {
      {"complete", 4, "", "here"},
      {"complete", 4, "no-answer", "here"},
      {"partial", 1, "no-answer", "coming"},  // a chunk held is enough
      {"announced", 0, "no-answer", "unreachable"},
      {"announced", 0, "waiting-sender", "unreachable"},
      {"announced", 0, "waiting-holder", "unreachable"},
      {"announced", 0, "idle-holder", "coming"},
      {"announced", 0, "", "coming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.stalled);
    FileItem f = fileRow("c", "f", "audio/ogg", c.state, 1, c.stalled);
    f.ChunksHave = c.have;
    EXPECT_EQ(queueStateOf(f), c.want);
  }
}

// The rows stand out of time order, so the expected string proves the sort: early at 10, gone at
// 20, then late and tie, both at 30. The clip at 5, the part at 2 and the upper-case type at 1
// would come first if they were let in.
TEST(QueueEntriesTest, ChatSourceKeepsAudioThatIsNoPartOldestFirst) {
  std::vector<FileItem> rows = {
      fileRow("c", "late", "audio/mpeg", "complete", 30),
      fileRow("c", "clip", "video/mp4", "complete", 5),
      fileRow("c", "early", "audio/ogg", "partial", 10),
      fileRow("c", "tie", "audio/flac", "announced", 30),
      fileRow("c", "AUDIO", "Audio/ogg", "complete", 1),  // MIME is kept lower case
      fileRow("c", "part", "audio/ogg", "complete", 2),
      fileRow("c", "gone", "audio/ogg", "complete", 20),
  };
  rows[5].PartOf = "late";
  rows[6].Deleted = true;  // deleted rows stay
  EXPECT_EQ(keysOf(chatQueueEntries(rows)),
            "c/early:coming c/gone:here c/late:here c/tie:coming");
}

// A node whose file port is a stand-in and whose playlist values are
// written straight into its store.
struct queueNode {
  kitMember self = newMember("own");
  sqlitestore::testing::TempStore store;
  std::shared_ptr<standInFiles> files = std::make_shared<standInFiles>();
  // Declared after store and files, so it is destroyed before them; the node was given a plain
  // pointer to the store and must not outlive it.
  std::unique_ptr<Node> node;
  int seq = 0;

  // A constructor cannot use ASSERT, which returns from the function, so a failed New only records
  // the failure and leaves node null. That is why the tests check n.node before using it.
  queueNode() {
    NodeParts p = kitNodeParts();
    p.ports.files = files;
    auto n = Node::New(self.id, &store.store(), std::move(p));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
  ~queueNode() {
    if (node) node->Close();
  }
  void value(const std::string& key, const std::string& pointer, const std::string& state) {
    // Braced arguments are evaluated left to right, so ++seq is done before "r" +
    // std::to_string(seq) reads it: the first call writes 1 with "r1". The chat, DID and list name
    // must match those in playlist().
    VOX_ASSERT_OK(store->PutCollectionValue({"c-list", self.did(), "x.pl.mix", key, pointer, state,
                                             ++seq, self.did(), "r" + std::to_string(seq)}));
  }
  QueueSource playlist(bool shuffle = false) const {
    return QueueSource{"playlist", "c-list", self.did(), "x.pl.mix", shuffle};
  }
};

// Eight values give five entries. Values 3, 4 and 7 drop out for want of a file pointer or a
// state, while a pointer that leads nowhere keeps its place as unreachable. A pointer without "c"
// means the playlist's own chat, so f_pic is looked up in c-list.
TEST(QueueEntriesTest, PlaylistSourceReadsEachChatOnceAndMarksMissingFiles) {
  queueNode n;
  ASSERT_NE(n.node, nullptr);
  n.files->setRows("c-list", {fileRow("c-list", "f_pic", "image/png", "complete", 1)});
  n.files->setRows("c-other", {fileRow("c-other", "f_song", "audio/ogg", "partial", 1),
                               fileRow("c-other", "f_two", "audio/ogg", "complete", 2)});
  n.files->failChat("c-broken");
  n.value("1", R"({"y":"file","i":"f_song","c":"c-other"})", R"({"o":"a"})");
  n.value("2", R"({"y":"file","i":"f_pic"})", R"({"o":"b"})");  // not audio: plays all the same
  n.value("3", R"({"y":"message","i":"m1"})", R"({"o":"c"})");  // no file pointer
  n.value("4", "", R"({"o":"d"})");                             // no pointer at all
  n.value("5", R"({"y":"file","i":"f_lost"})", R"({"o":"e"})");  // no such file
  n.value("6", R"({"y":"file","i":"f_x","c":"c-broken"})", R"({"o":"f"})");
  n.value("7", R"({"y":"file","i":"f_two","c":"c-other"})", "");  // no state
  n.value("file:f_two", R"({"y":"file","c":"c-other"})", R"({"o":"g"})");  // "i" from the key

  auto entries = queueEntries(*n.node, n.playlist());
  VOX_ASSERT_OK(entries);
  EXPECT_EQ(keysOf(*entries),
            "c-other/f_song:coming c-list/f_pic:here c-list/f_lost:unreachable "
            "c-broken/f_x:unreachable c-other/f_two:here");
  // Index 2 is f_lost. Name and MIME come from the file row, not from the playlist value, so an
  // entry without a row has neither, while f_pic at index 1 takes "image/png" from its row.
  EXPECT_EQ((*entries)[2].Name, "");
  EXPECT_EQ((*entries)[2].MIME, "");
  EXPECT_EQ((*entries)[1].MIME, "image/png");
  EXPECT_EQ(n.files->reads("c-other"), 1);
  EXPECT_EQ(n.files->reads("c-list"), 1);

  // A chat source whose rows cannot be read fails.
  auto failed = queueEntries(*n.node, chatSource("c-broken"));
  EXPECT_FALSE(failed.ok());
}

// ---- The keeper over a fake source ----

// Entries of chat "c" from "a:here b:coming c:unreachable".
std::vector<QueueEntry> entries(const std::string& words) {
  std::vector<QueueEntry> out;
  std::istringstream in(words);
  std::string word;
  while (in >> word) {
    // Every word needs a colon. Without one, find gives npos, npos + 1 wraps to 0, and the whole
    // word would become both file and state.
    const auto colon = word.find(':');
    out.push_back(QueueEntry{"c", word.substr(0, colon), "", "", word.substr(colon + 1)});
  }
  return out;
}

// Drives a keeper whose three callbacks capture this, so a rig must stay where it was built and
// not be copied or moved. The data members come before keeper and thus exist before any callback
// can run.
struct keeperRig {
  std::vector<QueueEntry> list;
  Error fails;
  std::vector<std::string> fetched;
  int notices = 0;
  // The source is ignored and list is read afresh at each call, so a test that edits list or sets
  // fails changes what the keeper's next read returns. A set error wins over the list.
  queueKeeper keeper{[this](const QueueSource&) -> Result<std::vector<QueueEntry>> {
                       if (fails) return fails;
                       return list;
                     },
                     [this](const QueueEntry& e) { fetched.push_back(e.File); },
                     [this] { ++notices; }};

  // One step, answered as text: the entry's file, "none", an error's text,
  // or for "view" the state, mode, current and next files.
  std::string run(const std::string& op, const std::string& file, const std::string& mode,
                  const QueueSource& src) {
    const std::string key = "c/" + file;
    if (op == "start") {
      auto e = keeper.start(key, mode, src);
      return e.ok() ? e->File : e.error().text();
    }
    if (op == "next") {
      auto e = keeper.next(key, mode);
      if (!e.ok()) return e.error().text();
      return *e ? (*e)->File : "none";
    }
    if (op == "at") {
      Error err = keeper.at(key);
      return err ? err.text() : "ok";
    }
    if (op == "mode") {
      keeper.setMode(mode);
      return "ok";
    }
    if (op == "stop") {
      keeper.stop();
      return "ok";
    }
    if (op == "drop") {  // the file goes away from the source
      std::erase_if(list, [&](const QueueEntry& e) { return e.File == file; });
      return "ok";
    }
    if (op == "fail") {
      fails = file.empty() ? Error{} : Error::New(file);
      return "ok";
    }
    // Any op not matched above ends here, so a mistyped op in a table acts as a view. An idle
    // keeper prints "idle|||"; one playing a in mode down with c and d ahead prints
    // "playing|down|a|c,d,".
    QueueViewState v = keeper.view();
    std::string out = v.State + "|" + v.Mode + "|" + (v.Current ? v.Current->File : "") + "|";
    for (const auto& e : v.Next) out += e.File + ",";
    return out;
  }
};

// Steps of a case share one rig and build on each other, so their order matters. An empty mode
// given to next uses the mode in force, and a named one serves that call alone: after a start in
// down, next from c in up gives b, and the view still says down.
TEST(QueueKeeperTest, StateTable) {
  const QueueSource chat = chatSource("c");
  const QueueSource list{"playlist", "c", "did:o", "x.pl.mix", false};
  struct step {
    const char* op;
    const char* file;
    const char* mode;
    const char* want;
  };
  // Two cases turn on repeated files. In "a b a c" the keeper finds its place by key, so next from
  // a leads to b even from the second a, and c is not reached; the view from b lists a, b, a and
  // stops at three. In the chat "a b a" with b unreachable, the second a has the key being played,
  // so shuffle finds no other entry and ends.
  struct {
    const char* name;
    QueueSource src;
    const char* entries;
    std::vector<step> steps;
  } cases[] = {
      {"an idle queue refuses next and at, and views idle",
       chat,
       "a:here b:here",
       {{"next", "a", "", "очередь не заведена"},
        {"at", "a", "", "очередь не заведена"},
        {"view", "", "", "idle|||"},
        {"start", "zz", "down", "записи нет в источнике очереди"},
        {"view", "", "", "idle|||"}}},
      {"start with an unknown key leaves a playing queue as it was",
       chat,
       "a:here b:coming c:here",
       {{"start", "b", "one", "b"},
        {"start", "zz", "down", "записи нет в источнике очереди"},
        {"view", "", "", "playing|one|b|"}}},
      {"down skips unreachable entries and goes idle past the last",
       chat,
       "a:here b:unreachable c:coming d:here",
       {{"start", "a", "down", "a"},
        {"view", "", "", "playing|down|a|c,d,"},
        {"next", "a", "", "c"},
        {"next", "c", "", "d"},
        {"next", "d", "", "none"},
        {"view", "", "", "idle|||"}}},
      {"an entry followed only by unreachable ones ends the queue",
       chat,
       "a:here b:here c:unreachable d:unreachable",
       {{"start", "b", "down", "b"}, {"next", "b", "", "none"}, {"next", "b", "", "очередь не заведена"}}},
      {"next steps from the key it is given, with its own mode",
       chat,
       "a:here b:here c:here d:here",
       {{"start", "a", "down", "a"},
        {"next", "c", "", "d"},
        {"next", "c", "up", "b"},
        {"view", "", "", "playing|down|b|c,d,"}}},
      {"up goes to the nearest earlier playable entry; one repeats even the unreachable",
       chat,
       "a:here b:unreachable c:here",
       {{"start", "c", "up", "c"},
        {"view", "", "", "playing|up|c|a,"},
        {"next", "c", "", "a"},
        {"at", "b", "", "ok"},
        {"mode", "", "one", "ok"},
        {"view", "", "", "playing|one|b|"},
        {"next", "b", "", "b"}}},
      {"stop mode and stop end the queue",
       chat,
       "a:here b:here",
       {{"start", "a", "stop", "a"},
        {"view", "", "", "playing|stop|a|"},
        {"next", "a", "", "none"},
        {"start", "b", "down", "b"},
        {"stop", "", "", "ok"},
        {"view", "", "", "idle|||"}}},
      {"a key that went away ends the queue; at refuses it",
       chat,
       "a:here b:here c:here",
       {{"start", "b", "down", "b"},
        {"drop", "b", "", "ok"},
        {"at", "b", "", "записи нет в источнике очереди"},
        {"view", "", "", "playing|down||"},
        {"next", "b", "", "none"}}},
      {"start and at accept an unreachable entry",
       chat,
       "a:unreachable b:here",
       {{"start", "a", "down", "a"}, {"at", "a", "", "ok"}, {"view", "", "", "playing|down|a|b,"}}},
      {"a read failure is returned and changes nothing; the view drops it",
       chat,
       "a:here b:here c:here",
       {{"start", "a", "down", "a"},
        {"fail", "диск", "", "ok"},
        {"next", "a", "", "диск"},
        {"at", "c", "", "диск"},
        {"start", "b", "one", "диск"},
        {"view", "", "", "playing|down||"},
        {"fail", "", "", "ok"},
        {"view", "", "", "playing|down|a|b,c,"}}},
      {"a playlist holding one file twice steps on from its first place",
       list,
       "a:here b:here a:here c:here",
       {{"start", "a", "down", "a"},
        {"next", "a", "", "b"},
        {"next", "b", "", "a"},
        {"next", "a", "", "b"},
        {"view", "", "", "playing|down|b|a,b,a,"}}},
      {"an unshuffled playlist plays shuffle in playlist order; the view keeps the mode",
       list,
       "a:here b:coming c:unreachable d:here",
       {{"start", "a", "shuffle", "a"},
        {"view", "", "", "playing|shuffle|a|b,d,"},
        {"next", "a", "", "b"},
        {"next", "b", "", "d"},
        {"next", "d", "", "none"}}},
      {"a chat in shuffle with no other playable entry ends; its view lists nothing",
       chat,
       "a:here b:unreachable a:coming",
       {{"start", "a", "shuffle", "a"}, {"view", "", "", "playing|shuffle|a|"}, {"next", "a", "", "none"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keeperRig rig;
    rig.list = entries(c.entries);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      SCOPED_TRACE(std::to_string(i) + " " + s.op + " " + s.file);
      EXPECT_EQ(rig.run(s.op, s.file, s.mode, c.src), s.want);
    }
  }
}

// The table above compares error texts; here Is checks for the fixed values themselves. The keeper
// stays idle throughout, since the one start names a missing key.
TEST(QueueKeeperTest, FixedFailuresAreFoundByIdentity) {
  keeperRig rig;
  rig.list = entries("a:here");
  EXPECT_TRUE(Is(rig.keeper.next("c/a", "").error(), ErrQueueIdle));
  EXPECT_TRUE(Is(rig.keeper.at("c/a"), ErrQueueIdle));
  EXPECT_TRUE(Is(rig.keeper.start("c/b", "down", chatSource("c")).error(), ErrQueueNoEntry));
}

// Every change raises the notice; a fetch ahead names the next two coming
// entries in the effective direction, and none for the other modes.
TEST(QueueKeeperTest, NoticesAndFetchesAhead) {
  keeperRig rig;
  rig.list = entries("h:here c1:coming u:unreachable c2:coming c3:coming");
  const QueueSource chat = chatSource("c");
  ASSERT_TRUE(rig.keeper.start("c/h", "down", chat).ok());
  // Two is the limit ahead: from h the keeper takes c1, passes over the unreachable u, takes c2
  // and leaves c3.
  EXPECT_EQ(rig.fetched, (std::vector<std::string>{"c1", "c2"}));
  rig.fetched.clear();
  rig.keeper.setMode("up");  // a mode change alone fetches nothing
  EXPECT_TRUE(rig.fetched.empty());
  VOX_ASSERT_OK(rig.keeper.at("c/c3"));
  EXPECT_EQ(rig.fetched, (std::vector<std::string>{"c2", "c1"}));
  rig.fetched.clear();
  rig.keeper.setMode("one");
  ASSERT_TRUE(rig.keeper.next("c/c3", "").ok());
  EXPECT_TRUE(rig.fetched.empty());
  rig.keeper.stop();
  // Six changes: start, setMode, at, setMode, next and stop. Repeating c3 in mode one counts too,
  // though the current entry stays the same.
  EXPECT_EQ(rig.notices, 6);
  (void)rig.keeper.view();
  EXPECT_EQ(rig.notices, 6);  // a view changes nothing
}

// A shuffled playlist starts at the first key, then visits every other
// playable entry once in a drawn order, then ends; later additions come
// after the arranged keys.
TEST(QueueKeeperTest, ShuffledPlaylistVisitsEveryPlayableEntryOnce) {
  const QueueSource list{"playlist", "c", "did:o", "x.pl.mix", true};
  std::set<std::string> orders;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    // The random source is set through playqueue, not through the keeper, so it is replaced before
    // the keeper exists and put back at the end of the round. Fixed seeds make the draws
    // repeatable.
    auto prev = playqueue::SetRandomSource(playqueue::SeededSource(seed));
    keeperRig rig;
    rig.list = entries("a:here b:here c:unreachable d:coming e:here f:here");
    ASSERT_TRUE(rig.keeper.start("c/a", "shuffle", list).ok());
    QueueViewState v = rig.keeper.view();
    EXPECT_EQ(v.Mode, "shuffle");
    ASSERT_EQ(v.Next.size(), 3u);
    rig.list.push_back(QueueEntry{"c", "l", "", "", "here"});  // added later
    std::string visited = "a";
    std::string at = "c/a";
    // Six entries take five steps, and a sixth call reports the end. Ten is only a bound that
    // keeps a queue which does not end from looping forever.
    for (int i = 0; i < 10; ++i) {
      auto e = rig.keeper.next(at, "");
      VOX_ASSERT_OK(e);
      if (!*e) break;
      if (i < 3) {
        EXPECT_EQ((*e)->File, v.Next[i].File);
      }
      visited += (*e)->File;
      at = (*e)->Key();
    }
    EXPECT_EQ(rig.keeper.view().State, "idle");
    ASSERT_EQ(visited.size(), 6u) << visited;
    EXPECT_EQ(visited.back(), 'l');  // after every arranged key
    // Without l, the first five files sorted must read abdef: each playable one once, in whatever
    // order was drawn, and no unreachable c.
    std::string sorted = visited.substr(0, 5);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, "abdef") << visited;
    orders.insert(visited);
    playqueue::SetRandomSource(prev);
  }
  // Four entries can be drawn in 24 orders. Had the seed no effect, all twelve rounds would give
  // the same string and the set would hold one.
  EXPECT_GT(orders.size(), 1u);
}

// ---- The node's ahead-fetch ----

TEST(QueueNodeTest, FetchesComingEntriesAheadOncePerKeyAndNothingAfterClose) {
  queueNode n;
  ASSERT_NE(n.node, nullptr);
  n.files->setRows("c-music", {fileRow("c-music", "f1", "audio/ogg", "complete", 1),
                               fileRow("c-music", "f2", "audio/ogg", "partial", 2),
                               fileRow("c-music", "f3", "audio/ogg", "announced", 3, "no-answer"),
                               fileRow("c-music", "f4", "audio/ogg", "announced", 4),
                               fileRow("c-music", "f5", "audio/ogg", "complete", 5)});
  // Held before the start, so both fetches stay in flight. Otherwise DownloadNow could return
  // before awaitWaiting ever saw two inside at once.
  n.files->hold(true);
  const QueueSource chat = chatSource("c-music");
  ASSERT_TRUE(QueueStart(*n.node, "c-music/f1", "down", chat).ok());
  ASSERT_TRUE(n.files->awaitWaiting(2));
  // Again from the start and one step on: both still wait, nothing new.
  ASSERT_TRUE(QueueStart(*n.node, "c-music/f1", "down", chat).ok());
  VOX_ASSERT_OK(QueueAt(*n.node, "c-music/f2"));
  // The two fetches run side by side, so they may be noted in either order.
  std::vector<std::string> calls = n.files->calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"c-music/f2 300000", "c-music/f4 300000"}));
  // The close ends the waits and later steps start nothing.
  n.node->Close();
  // hold is still on, so only the end of the context passed to DownloadNow can bring the count to
  // zero.
  EXPECT_TRUE(n.files->awaitWaiting(0));
  n.files->hold(false);
  VOX_ASSERT_OK(QueueAt(*n.node, "c-music/f1"));
  EXPECT_EQ(n.files->calls().size(), 2u);
}

TEST(QueueNodeTest, AheadFetchesInFlightAreBounded) {
  queueNode n;
  ASSERT_NE(n.node, nullptr);
  std::vector<FileItem> rows;
  for (int i = 0; i < 40; ++i) {
    rows.push_back(fileRow("c-many", "f" + std::to_string(100 + i), "audio/ogg", "announced", i));
  }
  n.files->setRows("c-many", rows);
  n.files->hold(true);
  ASSERT_TRUE(QueueStart(*n.node, "c-many/f100", "down", chatSource("c-many")).ok());
  std::string at = "c-many/f100";
  // The start asks for f101 and f102, and the thirtieth step, onto f130, for f131 and f132, so at
  // most 32 files are asked for. kMaxQueueAheadFetches must not exceed that, or the wait below
  // could not be met.
  for (int i = 0; i < 30; ++i) {
    auto e = QueueNext(*n.node, at, "");
    VOX_ASSERT_OK(e);
    ASSERT_TRUE(e->has_value());
    at = (*e)->Key();
  }
  ASSERT_TRUE(n.files->awaitWaiting(static_cast<int>(kMaxQueueAheadFetches)));
  EXPECT_EQ(n.files->calls().size(), kMaxQueueAheadFetches);
  // Once they end, stepping on fetches again.
  n.files->hold(false);
  // The held fetches end in their own time, and a step taken while the places are still full may
  // start nothing, so each poll takes the step again.
  ASSERT_TRUE(holdsWithin(
      [&] {
        EXPECT_TRUE(QueueAt(*n.node, at).ok());
        return n.files->calls().size() > kMaxQueueAheadFetches;
      },
      std::chrono::seconds(10)));
}

// A node left without a files port asks its own automatic download, which
// knows no such file, rather than refusing like the port's default.
TEST(QueueNodeTest, TheNodesOwnFilePortDownloadsNow) {
  kitNode n({"c-music"});
  ASSERT_NE(n.node, nullptr);
  Error err = n.node->ports().files->DownloadNow(n.node->context(), "c-music", "f_0123456789abcdef",
                                                  std::chrono::milliseconds(50));
  // The error shows which port answered: ErrFileUnknown comes from the node's own download,
  // ErrNoFileTransfer from the bare base port called below.
  EXPECT_TRUE(Is(err, ErrFileUnknown)) << err.text();
  EXPECT_TRUE(Is(FilesPort().DownloadNow(Context(), "c", "f", std::chrono::milliseconds(1)),
                 ErrNoFileTransfer));
}

}  // namespace
}  // namespace vox::engine::testing
