// The seat views and the media description: seatRole and
// addFileDescription as tables, and the "members" and "periods" states of a
// small chat on the real engine.
#include "rerave/views/seat_views.h"

#include <gtest/gtest.h>

#include <map>

#include "base/test_ok.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/join.h"
#include "engine/membership/rotation_debt.h"
#include "invite/token.h"
#include "engine/timeline/testing_timeline.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

TEST(SeatRole, HighestBuiltInRoleFirstSeen) {
  const struct {
    std::vector<std::string> roles;
    const char* want;
  } cases[] = {
      {{}, "member"},
      {{"mod", "admin"}, "admin"},
      {{"admin", "mod"}, "admin"},
      {{"owner", "helper"}, "member"},
      {{"creator"}, "creator"},
      {{"viewer"}, "viewer"},
      {{"restricted", "viewer"}, "restricted"},
      {{"helper", "mod", "member"}, "mod"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seatRole(c.roles), c.want) << ::testing::PrintToString(c.roles);
  }
}

TEST(AddFileDescription, SetKeysOnlyInOrder) {
  FileItem bare;
  json::Value row = json::Value::MakeObject();
  addFileDescription(row, bare);
  EXPECT_EQ(*json::Marshal(row), "{}");

  FileItem f;
  f.Title = "Песня";
  f.Artist = "Хор";
  f.Duration = 61;
  f.Width = -3;  // not above 0: left out
  f.Height = 0;
  f.Waveform = std::string("\x00\x7f\xff", 3);
  f.Info = R"({"codec":"opus"})";
  f.ThumbID = "t1";
  f.CoverID = "c1";
  row = json::Value::MakeObject();
  addFileDescription(row, f);
  EXPECT_EQ(*json::MarshalNoHTMLEscape(row),
            R"({"title":"Песня","artist":"Хор","duration":61,"waveform":[0,127,255],)"
            R"("info":{"codec":"opus"},"thumbId":"t1","coverId":"c1"})");

  f = FileItem{};
  f.Info = "{not json";
  row = json::Value::MakeObject();
  addFileDescription(row, f);
  EXPECT_EQ(*json::Marshal(row), "{}");
}

// Replaces each key of names by its value.
std::string named(std::string text, const std::map<std::string, std::string>& names) {
  for (const auto& [from, to] : names) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return text;
}

TEST(SeatViews, MembersAndPeriodsOfAFixtureChat) {
  engine::testing::timelineRig rig;
  const std::string me = rig.self().did();
  const std::map<std::string, std::string> names{
      {me, "SELF"}, {rig.a.did(), "ANNA"}, {rig.b.did(), "BORYA"}};
  // Anna is a moderator and an admin; Borya was removed by this node, which
  // leaves the key rotation owed here.
  auto anna = rig.store().GetIntroduction(rig.chat, rig.a.did());
  VOX_ASSERT_OK(anna);
  ASSERT_TRUE(anna->has_value());
  (*anna)->Roles = {"mod", "admin"};
  VOX_ASSERT_OK(rig.store().UpsertIntroduction(**anna));
  VOX_ASSERT_OK(rig.store().MarkIntroductionFormer(rig.chat, rig.b.did(),
                                                   storage::FromUnixMicro(5'000'000), "removed", me));
  VOX_ASSERT_OK(rig.store().SetConfig(engine::rotationDueKey(rig.chat),
                                      "removal|100|" + me + "|" + rig.b.did()));

  auto members = membersState(rig.node(), rig.chat);
  VOX_ASSERT_OK(members);
  // Keys and join times vary per run: checked apart, the rest compared whole.
  json::Value& rows = *members->Find("members");
  ASSERT_EQ(rows.size(), 3u);
  for (json::Value& m : rows.array()) {
    EXPECT_FALSE(m.GetString("hotPublicKey").empty());
    m.Erase("hotPublicKey");
    m.Erase("coldPublicKey");
    EXPECT_TRUE(m.Find("joinedAt") && m.Get("joinedAt").IsString());
    m.Erase("joinedAt");
    m.Erase("mailboxPublicKey");
  }
  std::map<std::string, std::string> byID;
  for (const json::Value& m : rows.array()) {
    byID[named(std::string(m.GetString("id")), names)] = named(*json::MarshalNoHTMLEscape(m), names);
  }
  EXPECT_EQ(byID["SELF"], R"({"id":"SELF","role":"creator","status":"active","name":"node"})");
  EXPECT_EQ(byID["ANNA"], R"({"id":"ANNA","role":"admin","status":"active","name":"Аня",)"
                           R"("canRemove":true})");
  EXPECT_EQ(byID["BORYA"],
            R"({"id":"BORYA","role":"member","status":"former","name":"Боря",)"
            R"("leftAt":"1970-01-01T00:00:05Z","leftReason":"removed","removedBy":"SELF"})");
  members->Erase("members");
  EXPECT_EQ(named(*json::Marshal(*members), names),
            R"({"keyRotation":"due","keyRotationCause":"removal","keyRotationCauseTarget":"BORYA"})");

  auto periods = periodsState(rig.node(), rig.chat);
  VOX_ASSERT_OK(periods);
  ASSERT_EQ(periods->Get("periods").size(), 3u);
  for (const json::Value& p : periods->Get("periods").array()) {
    EXPECT_FALSE(p.GetString("from").empty());
    EXPECT_FALSE(p.Find("to")) << "every stay of the fixture is open";
    EXPECT_TRUE(p.Find("name"));
    EXPECT_EQ(p.Get("isCreator").AsBool(), p.GetString("did") == me);
  }
}

// Joined by a link its inviter signed with a key given up before the join:
// no member seats the node, and the members state says so with the reason.
TEST(SeatViews, AnOwnJoinSeatedNowhereSaysWhy) {
  engine::testing::timelineRig rig;
  const std::string chat = "default:chat:late";
  const engine::testing::kitMember& inviter = rig.a;
  storage::Chat row;
  row.ID = chat;
  row.JoinedAt = std::chrono::system_clock::now();
  row.InviteToken =
      invite::CreateToken(chat, inviter.did(), inviter.id.HotKey.PrivatePKCS8B64).value();
  row.InviterDID = inviter.did();
  VOX_ASSERT_OK(rig.store().UpsertChat(row));
  auto members = membersState(rig.node(), chat);
  VOX_ASSERT_OK(members);
  EXPECT_EQ(members->Find("ownSeat"), nullptr);

  VOX_ASSERT_OK(engine::noteGivenUpHotPub(rig.store(), inviter.did(),
                                          inviter.id.HotKey.PublicSPKIB64, 1));
  members = membersState(rig.node(), chat);
  VOX_ASSERT_OK(members);
  EXPECT_EQ(members->GetString("ownSeat"), "not-seated");
  EXPECT_EQ(members->GetString("ownSeatReason"), engine::ErrInviteKeyGivenUp.text());
  // The chat where the node holds its seat says nothing of the kind.
  auto seated = membersState(rig.node(), rig.chat);
  VOX_ASSERT_OK(seated);
  EXPECT_EQ(seated->Find("ownSeat"), nullptr);
}

}  // namespace
}  // namespace vox::rerave
