// The chat list, recounts, read marks, appearance edits and the change
// stream on a node in a three-member group whose worker clocks stand still
// until a test moves them.
#include <gtest/gtest.h>

#include <mutex>

#include "base/test_ok.h"
#include "engine/chatlist/chatlist.h"
#include "engine/fill/testing_fill.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// The account's read marks and pins.
class fakeAccount final : public CollectionsPort {
 public:
  std::map<std::string, int64_t> pinnedAt() override {
    std::lock_guard lk(mu);
    return pins;
  }
  Result<std::map<std::string, int64_t>> readMarks() override {
    std::lock_guard lk(mu);
    return marks;
  }
  Error publishRead(const std::string& chat, int64_t at) override {
    std::lock_guard lk(mu);
    if (publishErr) return publishErr;
    marks[chat] = std::max(marks[chat], at);
    return {};
  }
  std::mutex mu;
  std::map<std::string, int64_t> pins, marks;
  Error publishErr;
};

struct listRig : fillParts, timelineRig {
  std::shared_ptr<fakeAccount> account;
  explicit listRig(std::shared_ptr<fakeAccount> acc = std::make_shared<fakeAccount>())
      : timelineRig(withAccount(acc)), account(std::move(acc)) {}
  NodeParts withAccount(const std::shared_ptr<fakeAccount>& acc) {
    NodeParts p = fillParts::parts();
    p.ports.collections = acc;
    return p;
  }
  chatListBook& book() { return node().chatlist(); }
  ChatInfo row(const std::string& c = "") {
    auto rows = node().Chats();
    VOX_EXPECT_OK(rows);
    for (const auto& r : rows.value()) {
      if (r.ID == (c.empty() ? chat : c)) return r;
    }
    ADD_FAILURE() << "no row";
    return {};
  }
  int unread(bool window, int64_t readAt) {
    if (window) {
      VOX_EXPECT_OK(node().markTimelineReady(chat));
    } else {
      VOX_EXPECT_OK(node().clearTimelineReady(chat));
    }
    auto st = book().countChatState(chat, {}, readAt);
    VOX_EXPECT_OK(st);
    return st.ok() ? static_cast<int>(st->Unread) : -1;
  }
  std::string call(const kitMember& m, const std::string& type, const std::string& cid) {
    json::Value f = fields(type);
    if (!cid.empty()) f.Set("cid", cid);
    return put(m, f);
  }
};

TEST(ChatListNode, ARowWithoutStoredStateIsQueuedAndShowsTheStateOnceRecounted) {
  listRig r;
  r.say(r.a, "привет");
  int64_t ts = r.t;
  ChatInfo before = r.row();
  EXPECT_EQ(before.Title, r.chat);
  EXPECT_EQ(before.LastTS, ts);
  EXPECT_EQ(before.LastText, "");
  EXPECT_EQ(before.Unread, 0);
  EXPECT_TRUE(before.ClassKnown);
  EXPECT_EQ(before.AssemblyMissing, "");
  EXPECT_EQ(r.book().states().queued(), std::vector<std::string>{r.chat});

  EXPECT_TRUE(r.book().recountChatState(r.chat));
  EXPECT_FALSE(r.book().recountChatState(r.chat));  // a mark alone is no change
  ChatInfo after = r.row();
  EXPECT_EQ(after.LastText, "привет");
  EXPECT_EQ(after.LastAuthor, "Аня");
  EXPECT_EQ(after.LastTS, ts);
  EXPECT_NE(after.LastItem.find(R"("text":"привет")"), std::string::npos);
  EXPECT_EQ(after.Unread, 0);  // never marked read
}

TEST(ChatListNode, ParticipationDecidesWhichChatsAreListed) {
  listRig r;
  struct tc {
    std::string chat, part;
    bool plain, departed;
  } cases[] = {{"c:member", "member", true, true},
               {"c:leaving", "leaving", false, true},
               {"c:departed", "departed", false, true},
               {"c:gone", "gone", false, false}};
  for (const auto& c : cases) {
    r.addChat(c.chat);
    VOX_ASSERT_OK(r.store().SetParticipation(c.chat, {c.part, 1000, c.part == "member" ? 0 : 5000}));
  }
  auto ids = [](const std::vector<ChatInfo>& rows) {
    std::map<std::string, ChatInfo> out;
    for (const auto& row : rows) out[row.ID] = row;
    return out;
  };
  auto plain = ids(r.node().chatList(false).value());
  auto all = ids(r.node().chatList(true).value());
  for (const auto& c : cases) {
    EXPECT_EQ(plain.contains(c.chat), c.plain) << c.part;
    EXPECT_EQ(all.contains(c.chat), c.departed) << c.part;
    if (all.contains(c.chat)) {
      EXPECT_EQ(all[c.chat].LeftAt, c.part == "member" ? 0 : 5000) << c.part;
      EXPECT_EQ(all[c.chat].Unread, 0) << c.part;
    }
  }
}

TEST(ChatListNode, AStoredStateStandsUntilItsRecountLands) {
  listRig r;
  r.say(r.a, "раз");
  r.book().recountChatState(r.chat);
  while (r.book().states().pop()) {
  }
  r.account->marks[r.chat] = r.t;  // read on another device
  ChatInfo row = r.row();
  EXPECT_EQ(row.ReadAt, 0);
  EXPECT_EQ(r.book().states().queued(), std::vector<std::string>{r.chat});
  EXPECT_TRUE(r.book().recountChatState(r.chat));
  EXPECT_EQ(r.row().ReadAt, r.t);
}

TEST(ChatListNode, ADirectChatsPeerIsTheOtherParty) {
  listRig r;
  struct tc {
    std::string target, creator, peer, title;
  } cases[] = {
      {r.a.did(), r.self().did(), r.a.did(), "Аня"},
      {r.self().did(), r.b.did(), r.b.did(), "Боря"},
      {r.self().did(), r.self().did(), "", "c:direct"},
  };
  for (const auto& c : cases) {
    r.addChat("c:direct");
    VOX_ASSERT_OK(r.store().SetConfig("membership:genesis-form:c:direct", "direct"));
    VOX_ASSERT_OK(r.store().SetConfig("membership:genesis-target:c:direct", c.target));
    VOX_ASSERT_OK(r.store().SetConfig("membership:creator:c:direct", c.creator));
    VOX_ASSERT_OK(r.store().SetConfig("chat:names:c:direct", R"([{"n":"Старое","at":1}])"));
    r.node().notify();
    ChatInfo row = r.row("c:direct");
    EXPECT_EQ(row.Peer, c.peer) << c.title;
    EXPECT_EQ(row.Title, c.title);
    EXPECT_TRUE(row.PastNames.empty());
  }
}

TEST(ChatListNode, AGroupsPastNamesAreNewestFirstWithoutItsTitle) {
  listRig r;
  r.addChat("c:g");
  VOX_ASSERT_OK(r.store().SetConfig("membership:genesis-form:c:g", "group"));
  VOX_ASSERT_OK(r.store().SetConfig("chat:title:c:g", "Сейчас"));
  VOX_ASSERT_OK(r.store().SetConfig(
      "chat:names:c:g",
      R"([{"n":"Старое","at":1},{"n":"Сейчас","at":3},{"n":"Б","at":2},{"n":"А","at":2}])"));
  EXPECT_EQ(r.row("c:g").PastNames, (std::vector<std::string>{"А", "Б", "Старое"}));
}

TEST(ChatListNode, PinsAndTitlesOrderTheList) {
  listRig r;
  for (const char* c : {"c:x", "c:y", "c:z"}) r.addChat(c);
  VOX_ASSERT_OK(r.store().SetConfig("chat:title:c:x", "Б"));
  VOX_ASSERT_OK(r.store().SetConfig("chat:title:c:y", "А"));
  VOX_ASSERT_OK(r.store().SetConfig("chat:title:c:z", "В"));
  r.account->pins = {{"c:z", 10}, {r.chat, 20}};
  r.node().notify();  // titles changed behind the cache's back
  std::vector<std::string> ids;
  auto rows = r.node().Chats();
  VOX_ASSERT_OK(rows);
  for (const auto& row : *rows) ids.push_back(row.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{r.chat, "c:z", "c:y", "c:x"}));
}

TEST(ChatListNode, NoticesKeepTheRowCacheHonest) {
  listRig r;
  auto cached = [&r] { return r.book().rows().size(); };
  VOX_ASSERT_OK(r.node().Chats());
  ASSERT_EQ(cached(), 1u);
  struct tc {
    const char* name;
    std::function<void()> notice;
    size_t left;
  } cases[] = {
      {"a row of the list", [&] { r.node().notifyScoped({ViewScope{"chats", "", r.chat}}); }, 1},
      {"another view", [&] { r.node().notifyScoped({ViewScope{"timeline", r.chat, ""}}); }, 1},
      {"the whole list", [&] { r.node().notifyOwn({ViewScope{"chats", "", ""}}); }, 0},
      {"no scope", [&] { r.node().notifyScoped({}); }, 0},
      {"node-wide", [&] { r.node().notify(); }, 0},
  };
  for (const auto& c : cases) {
    VOX_ASSERT_OK(r.node().Chats());
    c.notice();
    EXPECT_EQ(cached(), c.left) << c.name;
  }
}

TEST(ChatListNode, MarkReadRaisesTheReadPositionAndPublishesIt) {
  listRig r;
  VOX_ASSERT_OK(r.node().MarkRead(r.chat, 100));
  EXPECT_EQ(r.node().ChatReadAt(r.chat), 100);
  EXPECT_EQ(r.account->marks[r.chat], 100);
  VOX_ASSERT_OK(r.node().MarkRead(r.chat, 50));  // older: nothing moves
  EXPECT_EQ(r.node().ChatReadAt(r.chat), 100);
  EXPECT_EQ(r.store().GetChat(r.chat).value()->ReadAt, 100);
  r.account->marks[r.chat] = 300;  // another device read further
  EXPECT_EQ(r.node().ChatReadAt(r.chat), 300);

  r.account->publishErr = Error::New("учётка недоступна");
  Error err = r.node().MarkRead(r.chat, 400);
  EXPECT_TRUE(Is(err, r.account->publishErr));
  EXPECT_EQ(err.text(), "node: отметка прочтения в хранилище учётки: учётка недоступна");
  EXPECT_EQ(r.store().GetChat(r.chat).value()->ReadAt, 400);
  EXPECT_EQ(r.node().ChatReadAt(r.chat), 400);
}

TEST(ChatListNode, UnreadDropsAfterMarkRead) {
  listRig r;
  VOX_ASSERT_OK(r.node().MarkRead(r.chat, r.t));
  r.say(r.a, "раз");
  r.say(r.b, "два");
  r.say(r.self(), "своё");
  r.book().recountChatState(r.chat);
  EXPECT_EQ(r.row().Unread, 2);
  VOX_ASSERT_OK(r.node().MarkRead(r.chat, r.t));
  r.book().recountChatState(r.chat);
  EXPECT_EQ(r.row().Unread, 0);
  EXPECT_EQ(r.row().ReadAt, r.t);
}

// Both read paths give the same badge while at most 500 messages are unread:
// a message no timeline shows, a deletion the fold ignores, and a call.
TEST(ChatListNode, TheTwoReadPathsAgreeUpToTheFoldLimit) {
  struct tc {
    int plain;             // further messages of Аня
    int journal, window;   // expected badges
  } cases[] = {{0, 3, 3}, {497, 500, 500}, {498, 501, 502}};
  // The store's count takes in both early messages and leaves out the
  // message the ignored deletion aims at.
  for (const auto& c : cases) {
    listRig r;
    int64_t readAt = kTimelineT0 - 10'000;
    // Before Аня's seat: no period covers them, so no items.
    for (int64_t at : {kTimelineT0 - 6'000, kTimelineT0 - 5'000}) {
      json::Value early = listRig::fields("M");
      early.Set("m", "до вступления");
      r.put(r.a, early, at);
    }
    std::string kept = r.say(r.a, "остаётся");
    r.change(r.b, "D", kept);  // Боря may not delete Аня's message
    r.say(r.a, "ещё");
    r.call(r.b, "CO", "call-1");
    r.call(r.b, "CE", "call-1");
    for (int i = 0; i < c.plain; ++i) r.say(r.a, "m" + std::to_string(i));
    EXPECT_EQ(r.unread(false, readAt), c.journal) << c.plain;
    EXPECT_EQ(r.unread(true, readAt), c.window) << c.plain;
    EXPECT_EQ(r.unread(true, 0), 0);
  }
}

TEST(ChatListNode, AppearanceEdits) {
  listRig r;
  auto logged = [&r] { return r.store().CountRawEnvelopes(r.chat).value(); };
  std::optional<std::string> none;
  struct tc {
    std::optional<std::string> title, avatar;
    std::string err;
  } cases[] = {{none, none, "node: правка облика чата без полей"},
               {"   ", "a.png", "node: пустое имя чата"},
               {none, "", ""},
               {"  Новое имя ", none, ""}};
  for (const auto& c : cases) {
    int64_t before = logged();
    Error err = r.node().UpdateChatMeta(r.chat, c.title, c.avatar);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(logged(), before + (c.err.empty() ? 1 : 0)) << c.err;
  }
  EXPECT_EQ(r.node().UpdateChatPicture(r.chat, none).text(),
            "node: правка картинки чата без значения");
  int64_t before = logged();
  VOX_EXPECT_OK(r.node().UpdateChatPicture(r.chat, " file-1 "));
  EXPECT_EQ(logged(), before + 1);
}

TEST(ChatListNode, HeldSendsOverlayTheLastMessage) {
  listRig r;
  r.say(r.a, "старое");
  r.book().recountChatState(r.chat);
  auto* ps = storage::Port<storage::PendingSendStore>(&r.store());
  ASSERT_NE(ps, nullptr);
  VOX_ASSERT_OK(ps->PutPendingSend({"held-1", r.chat, "ждёт", R"({"name":"Я"})", r.t + 10}));
  ChatInfo row = r.row();
  EXPECT_EQ(row.LastText, "ждёт");
  EXPECT_EQ(row.LastAuthor, "Я");
  EXPECT_EQ(row.LastTS, r.t + 10);
  EXPECT_NE(row.LastItem.find(R"("id":"held-1")"), std::string::npos);
}

TEST(ChatListNode, TheChangeStreamSaysWhatEachEnvelopeMeans) {
  listRig r;
  int64_t head = r.store().LatestSeq().value();
  std::string msg = r.withFiles(r.a, "", {"file-1"});
  std::string fa = r.announce(r.a, "file-1", "отчёт.txt");
  json::Value rc = listRig::fields("RC");
  rc.Set("t", msg);
  rc.Set("em", "👍");
  r.put(r.b, rc);
  json::Value rx = listRig::fields("RX");
  rx.Set("t", msg);
  rx.Set("em", "👍");
  r.put(r.b, rx);
  r.call(r.b, "CO", "");
  VOX_ASSERT_OK(r.store().SaveRawEnvelope({"broken-1", r.chat, r.next(), "{not json", "recv", "", "", 0}));

  auto ups = r.node().UpdatesSince(head, 0);
  VOX_ASSERT_OK(ups);
  ASSERT_EQ(ups->size(), 6u);
  const auto& u = *ups;
  EXPECT_EQ(u[0].Item.ID, msg);
  ASSERT_EQ(u[0].Item.Files.size(), 1u);
  EXPECT_EQ(u[0].Item.Files[0].Name, "отчёт.txt");
  EXPECT_TRUE(u[1].Decoded);
  EXPECT_EQ(u[1].Item.ID, "");  // folded into the message
  ASSERT_TRUE(u[2].Reaction && u[3].Reaction);
  EXPECT_TRUE(u[2].Reaction->On);
  EXPECT_FALSE(u[3].Reaction->On);
  EXPECT_EQ(u[2].Reaction->SenderName, "Боря");
  EXPECT_EQ(u[2].Reaction->MessageID, msg);
  ASSERT_TRUE(u[4].Call);
  EXPECT_EQ(u[4].Call->Type, "CO");
  EXPECT_EQ(u[4].Call->ID, "");
  EXPECT_FALSE(u[4].Reaction);
  EXPECT_FALSE(u[5].Decoded);
  EXPECT_EQ(u[5].ChatID, r.chat);
  EXPECT_GT(u[5].Seq, u[4].Seq);

  auto two = r.node().UpdatesSince(u[0].Seq, 2);
  VOX_ASSERT_OK(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Seq, u[1].Seq);
}


}  // namespace
}  // namespace vox::engine

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// A rename lands while a list builds the chat's base: the drop it raises
// wins over the base read before it, so the next list shows the new title.
TEST(ChatListNode, ADropDuringABaseBuildIsNotUndone) {
  listRig r;
  VOX_ASSERT_OK(r.store().SetConfig("chat:title:" + r.chat, "Старое"));
  int renames = 0;
  r.book().rows().TEST_setBeforePut([&] {
    if (renames++ > 0) return;
    VOX_EXPECT_OK(r.store().SetConfig("chat:title:" + r.chat, "Новое"));
    r.node().notify();
  });
  EXPECT_EQ(r.row().Title, "Старое") << "the list in flight keeps what it read";
  EXPECT_EQ(r.row().Title, "Новое");
  EXPECT_EQ(r.row().Title, "Новое");
}

// The picture file shows only when its edit is the newer one (stamps with
// their tie-break) and the file may be a chat picture.
TEST(ChatListNode, ThePictureRuleOfTheRow) {
  struct tc {
    const char* name;
    const char* pictureAt;
    const char* avatarAt;
    const char* mime;  // nullptr: no file record
    std::string picture, avatar;
  } cases[] = {
      {"newer picture of an image", "200|a", "100|a", "image/png", "file-1", ""},
      {"newer picture not described yet", "200|a", "100|a", nullptr, "", ""},
      {"newer picture of a document", "200|a", "100|a", "application/pdf", "", ""},
      {"newer avatar", "100|a", "200|a", "image/png", "", "av.png"},
      {"same time, the avatar's tie-break last", "100|a", "100|b", "image/png", "", "av.png"},
      {"no picture edit", "", "100|a", "image/png", "", "av.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listRig r;
    VOX_ASSERT_OK(r.store().SetConfig("chat:avatar:" + r.chat, "av.png"));
    VOX_ASSERT_OK(r.store().SetConfig("chat:picture-file:" + r.chat, "file-1"));
    VOX_ASSERT_OK(r.store().SetConfig("membership:cm-picture-at:" + r.chat, c.pictureAt));
    VOX_ASSERT_OK(r.store().SetConfig("membership:cm-avatar-at:" + r.chat, c.avatarAt));
    if (c.mime != nullptr) {
      storage::FileRecord f;
      f.FileID = "file-1";
      f.ChatID = r.chat;
      f.MIME = c.mime;
      f.Size = 1000;
      VOX_ASSERT_OK(r.store().SaveFile(f));
    }
    ChatInfo row = r.row();
    EXPECT_EQ(row.PictureFile, c.picture);
    EXPECT_EQ(row.Avatar, c.avatar);
  }
}

// A recount that set out on the journal road finds the timeline ready
// meanwhile: it folds every row of the chat (not a tail), so its row and
// badge are those of either road alone.
TEST(ChatListNode, ARecountThatFindsTheTimelineReadyMeanwhileCountsTheWholeChat) {
  listRig r;
  constexpr int kMessages = 40;  // more than the chat list's first tail
  for (int i = 0; i < kMessages; ++i) r.say(i % 2 ? r.b : r.a, "m" + std::to_string(i));
  const int64_t readAt = kTimelineT0 - 10;
  auto count = [&](bool ready) {
    VOX_EXPECT_OK(ready ? r.node().markTimelineReady(r.chat) : r.node().clearTimelineReady(r.chat));
    auto st = r.book().countChatState(r.chat, {}, readAt);
    VOX_EXPECT_OK(st);
    return st.value_or(storage::ChatState{});
  };
  const storage::ChatState byWindow = count(true), byJournal = count(false);
  EXPECT_EQ(byWindow.LastText, "m39");
  EXPECT_EQ(byWindow.Unread, kMessages);
  EXPECT_EQ(byJournal, byWindow);

  int calls = 0;
  r.book().TEST_setBeforeJournalCount([&] {
    ++calls;
    VOX_EXPECT_OK(r.node().markTimelineReady(r.chat));
  });
  const storage::ChatState meanwhile = count(false);
  r.book().TEST_setBeforeJournalCount({});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(meanwhile, byWindow);
}


// Messages whose sender held no seat make no item; a tail of many of them
// is looked past, and the row the chat list shows is the one a fold of the
// whole chat gives: the newest shown message below them, or the newest
// item when none below is shown.
TEST(ChatListNode, ALongTailOfUnseatedMessagesShowsWhatTheWholeChatShows) {
  struct tc {
    int hidden;      // Боря's messages after his leave
    bool shownDeep;  // Аня's message before them
    const char* last;
  } cases[] = {{40, true, "видно"}, {700, true, "видно"}, {700, false, ""}, {20, true, "видно"}};
  for (const auto& c : cases) {
    listRig r;
    if (c.shownDeep) r.say(r.a, "видно");
    storage::MembershipEvent leave;
    leave.ChatID = r.chat;
    leave.ID = "l-b";
    leave.TS = r.next();
    leave.Type = "L";
    leave.Sender = r.b.did();
    leave.Bound = true;
    VOX_ASSERT_OK(r.store().SaveMembershipEvent(leave));
    for (int i = 0; i < c.hidden; ++i) r.say(r.b, "после ухода " + std::to_string(i));
    auto count = [&](bool ready) {
      VOX_EXPECT_OK(ready ? r.node().markTimelineReady(r.chat)
                          : r.node().clearTimelineReady(r.chat));
      auto st = r.book().countChatState(r.chat, {}, 0);
      VOX_EXPECT_OK(st);
      return st.value_or(storage::ChatState{});
    };
    const storage::ChatState byWindow = count(true), byJournal = count(false);
    EXPECT_EQ(byWindow.LastText, c.last) << c.hidden;
    EXPECT_EQ(byJournal, byWindow) << c.hidden;
  }
}

}  // namespace
}  // namespace vox::engine
