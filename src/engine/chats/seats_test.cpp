/*
 * Checks granting seats and confirming a channel seat against a test node's store. The grant tests
 * create a group, call GrantSeat and read back the resulting "I" and introduction. The channel
 * tests use channelFixture, which writes a channel and an own seat straight into the store, and
 * follow two values through each trigger: the number of "J" envelopes and the stored marker.
 */
#include "engine/chats/seats.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/export.h"
#include "engine/chats/create.h"
#include "engine/chats/testing_chats.h"
#include "engine/membership/membership.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// The newest "I" of the chat, decoded.
std::optional<Event> lastInvite(chatNode& n, const std::string& chat) {
  auto raws = n.store->ListRawEnvelopesOfTypes(chat, {"I"}).value();
  if (raws.empty()) return std::nullopt;
  // Relies on the store listing envelopes oldest first, so the last one is the newest.
  return n.node->engine().decoder().Decode(raws.back()).value();
}

// Edits the stored seat directly, with no event published. It returns void because a gtest ASSERT
// can only leave a void function.
void setOwnRoles(chatNode& n, const std::string& chat, std::vector<std::string> roles) {
  auto seat = n.store->GetIntroduction(chat, n.self.did()).value().value();
  seat.Roles = std::move(roles);
  ASSERT_TRUE(n.store->UpsertIntroduction(seat).ok());
}

TEST(GrantSeat, RoleMustSitBelowTheOwnRole) {
  chatNode a{"A"};
  auto chat = createChat(*a, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  // Lowering the creator to "member" puts the check at its boundary: "member" is then equal and
  // refused, "restricted" is lower and passes.
  setOwnRoles(a, *chat, {"member"});
  kitMember b = newMember("B");
  struct Case {
    std::string chat, target, role;
    std::string want;  // "" publishes
    const Error* cause;
  } cases[] = {
      {*chat, b.did(), "member", "выдача места: роль \"member\" не ниже своей (стр. 03)", &ErrRoleNotBelow},
      {*chat, b.did(), "", "выдача места: роль \"member\" не ниже своей (стр. 03)", &ErrRoleNotBelow},
      {*chat, b.did(), "boss", "выдача места: неизвестная роль \"boss\"", &ErrUnknownRole},
      {"", b.did(), "viewer", "выдача места: не назван чат", nullptr},
      {*chat, "", "viewer", "выдача места: не назван адресат", nullptr},
      {*chat, a.self.did(), "viewer", "выдача места: адресат — это мы сами", nullptr},
      {"default:other:x", b.did(), "viewer", "выдача места: своего места в чате нет", nullptr},
      {*chat, b.did(), "restricted", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.want);
    Error err = GrantSeat(*a, c.chat, c.target, "", c.role);
    // A successful grant has an empty error text, so an empty want also asserts success.
    EXPECT_EQ(err.text(), c.want);
    if (c.cause != nullptr) {
      EXPECT_TRUE(Is(err, *c.cause));
    }
  }
  auto seat = a.store->GetIntroduction(*chat, b.did()).value();
  ASSERT_TRUE(seat.has_value());
  EXPECT_EQ(seat->Roles, std::vector<std::string>{"restricted"});
  EXPECT_EQ(seat->InviterDID, a.self.did());
  // Counted over the whole chat: the one "I" belongs to the "restricted" row, so no refused row
  // published here.
  EXPECT_EQ(a.store->ListRawEnvelopesOfTypes(*chat, {"I"}).value().size(), 1u);
}

TEST(GrantSeat, CarriesTheTargetsHotKeyWhenKnown) {
  chatNode a{"A"};
  auto chat = createChat(*a, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  kitMember b = newMember("B"), c = newMember("C");
  // Nothing in the store shows B's hot key, and no name is given, so both optional fields must be
  // absent from the event and not empty.
  VOX_ASSERT_OK(GrantSeat(*a, *chat, b.did(), "", "member"));
  auto i = lastInvite(a, *chat);
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->Meta.Find("ppk"), nullptr);
  EXPECT_EQ(i->Meta.Find("n"), nullptr);
  EXPECT_EQ(i->Meta.GetString("rl"), "member");

  // C is seated in another chat with its hot key.
  storage::Introduction seen;
  seen.ChatID = "default:elsewhere:1";
  seen.DID = c.did();
  seen.HotPub = c.hotPub();
  seen.IsActive = true;
  storage::Chat elsewhere;
  elsewhere.ID = seen.ChatID;
  VOX_ASSERT_OK(a.store->UpsertChat(elsewhere));
  VOX_ASSERT_OK(a.store->UpsertIntroduction(seen));
  // C's key was seen only in the other chat while the grant is for this one, so finding it depends
  // on a lookup that reaches across chats.
  VOX_ASSERT_OK(GrantSeat(*a, *chat, c.did(), "Си", "admin"));
  i = lastInvite(a, *chat);
  EXPECT_EQ(i->Meta.GetString("ppk"), c.hotPub());
  EXPECT_EQ(i->Name, "Си");
  EXPECT_EQ(i->Meta.GetString("rl"), "admin");
}

// A channel seat given to the node, confirmed by hand through one attempt
// at a time.
struct channelFixture {
  chatNode n;
  const std::string chat = "default:chan:x";
  // The configuration, the chat record and the seat are stored before the node starts, so its
  // start already meets an active channel seat. Passing false leaves the start to the test, which
  // can then add keys first.
  explicit channelFixture(bool start = true) : n("N", false) {
    // These entries stand in for an applied genesis; the form entry is what makes the node treat
    // the chat as a channel.
    for (const auto& [k, v] : {std::pair{genesisFormKey(chat), "channel"},
                               std::pair{genesisModeKey(chat), "basic"},
                               std::pair{genesisInviteKey(chat), "open"}}) {
      EXPECT_TRUE(n.store->SetConfig(k, v).ok());
    }
    storage::Chat rec;
    rec.ID = chat;
    EXPECT_TRUE(n.store->UpsertChat(rec).ok());
    seatAt(1'700'000'000'000'000);
    if (start) n.start();
  }
  // Calling it again with another time stands for a seat given anew, since the marker is this same
  // number of microseconds as text.
  void seatAt(int64_t us) {
    storage::Introduction s;
    s.ChatID = chat;
    s.DID = n.self.did();
    s.IsActive = true;
    s.InviterDID = "did:vox:avatar-author";
    s.IntroducedAt = storage::FromUnixMicro(us);
    EXPECT_TRUE(n.store->UpsertIntroduction(s).ok());
  }
  // A claim stops early without a meta key, so a test that expects a join has to call this first.
  void giveKeys() {
    for (const std::string stream : {"meta", "content"}) {
      storage::ChatKey k;
      k.ID = chat + "-" + stream + "-v1";
      k.ChatID = chat;
      k.Type = stream;
      k.JWK = aesJWK(crypto::GenerateAES256Key().value()).value();
      k.Version = 1;
      EXPECT_TRUE(n.store->SaveChatKey(k).ok());
    }
  }
  int joins() {
    return static_cast<int>(n.store->ListRawEnvelopesOfTypes(chat, {"J"}).value().size());
  }
  std::string marker() { return n.cfg(seatClaimKey(chat)); }
};

TEST(ChannelSeat, ClaimedOncePerSeatAfterTheKeysArrive) {
  // The fixture's start has already run with the seat but no keys, so the zero below covers that
  // trigger as well as this call.
  channelFixture f;
  // No keys yet: nothing sent, no marker; a later trigger succeeds.
  claimChannelSeat(*f.n, f.chat);
  EXPECT_EQ(f.joins(), 0);
  EXPECT_EQ(f.marker(), "");
  f.giveKeys();
  claimChannelSeat(*f.n, f.chat);
  EXPECT_EQ(f.joins(), 1);
  EXPECT_EQ(f.marker(), "1700000000000000");
  // The seat's time still equals the marker, so this call ends before any key is looked up.
  claimChannelSeat(*f.n, f.chat);
  EXPECT_EQ(f.joins(), 1);
  // A revived seat is claimed again.
  f.seatAt(1'700'000'000'500'000);
  claimChannelSeat(*f.n, f.chat);
  EXPECT_EQ(f.joins(), 2);
  EXPECT_EQ(f.marker(), "1700000000500000");
}

// A seat given while the node was away is claimed when it starts.
TEST(ChannelSeat, ClaimedAtStart) {
  channelFixture f(false);
  // Keys have to be in place before the start: the test makes no claim of its own, so the join
  // counted below must come from starting the node.
  f.giveKeys();
  f.n.start();
  EXPECT_EQ(f.joins(), 1);
  EXPECT_EQ(f.marker(), "1700000000000000");
}

TEST(ChannelSeat, FailedSendClearsTheMarkerForTheNextTrigger) {
  channelFixture f;
  f.giveKeys();
  // The "J" is turned away only after the marker has been written, so the empty marker below means
  // it was taken back.
  f.n.gate.refuse = {"J"};
  log::CaptureSink logs;
  claimChannelSeat(*f.n, f.chat);
  EXPECT_EQ(f.marker(), "");
  EXPECT_EQ(f.joins(), 0);
  bool warned = false;
  for (const auto& r : logs.Records()) {
    warned = warned || r.find("канал: место есть, а подтвердить его не вышло") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  f.n.gate.refuse.clear();
  // This succeeds only because the marker was emptied; one left at the seat's time would have
  // ended the attempt at the comparison.
  claimChannelSeat(*f.n, f.chat);
  EXPECT_EQ(f.joins(), 1);
  EXPECT_EQ(f.marker(), "1700000000000000");
}

TEST(ChannelSeat, OnlyChannelsAndActiveSeatsAreClaimed) {
  channelFixture f;
  // With the keys present, a missing key cannot be the reason for the zero joins below.
  f.giveKeys();
  // The seat is active at this point, so the form alone holds the claim back.
  VOX_ASSERT_OK(f.n.store->SetConfig(genesisFormKey(f.chat), "group"));
  claimChannelSeat(*f.n, f.chat);
  EXPECT_EQ(f.joins(), 0);
  // The form is put back before the seat is made former, so that in the second half the inactive
  // seat is the only obstacle.
  VOX_ASSERT_OK(f.n.store->SetConfig(genesisFormKey(f.chat), "channel"));
  VOX_ASSERT_OK(f.n.store->MarkIntroductionFormer(f.chat, f.n.self.did(), storage::FromUnixMicro(1), "left", ""));
  claimChannelSeat(*f.n, f.chat);
  EXPECT_EQ(f.joins(), 0);
}

}  // namespace
}  // namespace vox::engine
