// Rows of the chat list view: a left chat, a call as the last item, and
// the retention and flag keys, each against its whole row.
#include "rerave/views/chats_view.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "base/timefmt.h"
#include "engine/core/node.h"
#include "engine/timeline/testing_timeline.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

TEST(ChatRow, Rows) {
  constexpr int64_t kDay = int64_t{24} * 60 * 60 * 1000;
  engine::ChatInfo left;
  left.ID = "home:left:1";
  left.Title = "Ушли";
  left.LeftAt = 20 * kDay;  // the day before "now" in the fixture
  left.Returnable = true;
  left.AssemblyMissing = "genesis";  // never shown once left
  left.ClassKnown = true;

  engine::ChatInfo call;
  call.ID = "home:call:1";
  call.Title = "Звонки";
  call.Form = "group";
  call.Encryption = "basic";
  call.InviteMode = "open";
  call.LastTS = 1'000'000;
  call.LastAuthor = "Аня";
  call.LastText = "Звонок";
  call.LastItem = R"({"kind":"call","id":"m1"})";
  call.Unread = 2;
  call.ReadAt = 900;
  call.AssemblyMissing = "creator_join";
  call.ReactionsOff = true;
  call.PastNames = {"Старое"};

  engine::ChatInfo spoken = call;
  spoken.ID = "nopool";
  spoken.LastItem = "{}";  // no keys: no "message"
  spoken.LastText = "привет";
  spoken.ClassHint = invite::ClassHint{"group", "none", "closed"};

  const struct {
    const char* name;
    engine::ChatInfo chat;
    engine::retentionRule retention;
    std::string storage, exchange, want;
  } cases[] = {
      {"left a day ago", left, {true, 0, 0}, "", "",
       R"({"id":"home:left:1","title":"Ушли","leftAt":"1970-01-21T00:00:00Z",)"
       R"("purgeAt":"1970-01-28T00:00:00Z","returnable":true,"classKnown":true,)"
       R"("muted":0,"unread":0,"read":0,"pinned":false,"retention":{"forever":true}})"},
      {"a call last", call, {false, 30, 90}, "", "pool_missing",
       R"({"id":"home:call:1","title":"Звонки","kind":"group","encryption":"basic",)"
       R"("invite":"open","pastNames":["Старое"],"classKnown":false,"exchange":"pool_missing",)"
       R"("reactions":false,"assemblyMissing":"creator_join",)"
       R"("last":{"ts":1000000,"author":"Аня","message":{"kind":"call","id":"m1"}},)"
       R"("muted":0,"unread":2,"read":900,"pinned":false,"retention":{"days":30,"horizonDays":90}})"},
      {"storage chat, spoken last", spoken, {}, "nopool", "",
       R"({"id":"nopool","title":"Звонки","isSystem":true,"kind":"group","encryption":"basic",)"
       R"("invite":"open","pastNames":["Старое"],"classKnown":false,)"
       R"("reactions":false,"assemblyMissing":"creator_join",)"
       R"("classHint":{"form":"group","encryption":"none","invite":"closed"},)"
       R"("last":{"ts":1000000,"author":"Аня","text":"привет"},)"
       R"("muted":0,"unread":2,"read":900,"pinned":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*json::MarshalNoHTMLEscape(chatRow(c.chat, c.retention, c.storage, c.exchange)),
              c.want);
  }
}

// The rows the real engine's chat list gives for a chat left a day ago and
// a chat whose last item is a call and whose history is kept forever.
TEST(ChatRow, RowsOfTheEnginesChatList) {
  constexpr int64_t kNowMS = 1'800'000'000'000, kDayMS = int64_t{24} * 60 * 60 * 1000;
  engine::NodeParts parts = engine::testing::kitNodeParts();
  parts.nowMS = [] { return kNowMS; };
  engine::testing::timelineRig rig(std::move(parts));
  const std::string me = rig.self().did();

  VOX_ASSERT_OK(rig.node().MarkRead(rig.chat, rig.t));
  rig.say(rig.a, "привет");
  json::Value call = engine::testing::timelineRig::fields("CO");
  call.Set("cid", "call-1");
  const std::string callID = rig.put(rig.b, call);
  VOX_ASSERT_OK(rig.node().SetChatRetention(rig.chat, true, 0, 0));

  // Left by the node's own leave a day ago; its creator's seat was never
  // recorded, which the row of a left chat does not show.
  const std::string left = "default:chat:left";
  rig.addChat(left);
  storage::Chat invited;
  invited.ID = left;
  invited.InviteToken = engine::testing::makeToken(left, rig.a).value();
  VOX_ASSERT_OK(rig.store().UpsertChat(invited));
  const int64_t leftAt = kNowMS - kDayMS;
  VOX_ASSERT_OK(rig.store().SetParticipation(left, {"leaving", leftAt, leftAt}));
  VOX_ASSERT_OK(rig.store().MarkIntroductionFormer(left, me, storage::FromUnixMilli(leftAt), "left", ""));
  const std::string absent = engine::testing::newMember("Дед").did();
  VOX_ASSERT_OK(rig.store().SetConfig("membership:creator:" + left, absent));

  for (const std::string& c : {rig.chat, left}) rig.node().chatlist().recountChatState(c);
  auto chats = rig.node().chatList(true);
  VOX_ASSERT_OK(chats);
  std::map<std::string, engine::ChatInfo> infos;
  std::map<std::string, std::string> rows;
  for (const engine::ChatInfo& c : *chats) {
    infos[c.ID] = c;
    rows[c.ID] = *json::MarshalNoHTMLEscape(chatRow(c, rig.node().ChatRetention(c.ID), "", ""));
  }
  ASSERT_EQ(rows.size(), 2u);
  // The list knows what the left chat lacks; its row does not show it.
  EXPECT_EQ(infos[left].AssemblyMissing, "creator_join");

  EXPECT_EQ(rows[left],
            R"({"id":"default:chat:left","title":"default:chat:left",)"
            R"("leftAt":"2027-01-14T08:00:00Z","purgeAt":"2027-01-21T08:00:00Z","returnable":true,)"
            R"("kind":"group","encryption":"basic","invite":"open","classKnown":true,)"
            R"("createdBy":")" + absent + R"(","muted":0,"unread":0,"read":0,"pinned":false})");
  EXPECT_EQ(rows[rig.chat],
            R"({"id":"default:chat:tl","title":"default:chat:tl","kind":"group","encryption":"basic",)"
            R"("invite":"open","classKnown":true,"createdBy":")" + me + R"(",)"
            R"("last":{"ts":1700000000002000,"author":"Боря","message":{"id":")" + callID +
            R"(","kind":"call","ts":1700000000002000,"authorId":")" + rig.b.did() +
            R"(","author":"Боря","call":{"event":"offered"}}},)"
            R"("muted":0,"unread":2,"read":1700000000000000,"pinned":false,"retention":{"forever":true}})");
}

}  // namespace
}  // namespace vox::rerave
