#include "engine/membership/late_given_up.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "engine/core/testing_fakes.h"
#include "engine/pipeline/services.h"
#include "invite/token.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

const std::string kChat = "chat-late";
const std::string kPerson = "did:vox:person";
const std::string kOther = "did:vox:other";
constexpr int64_t kLearnt = 1'700'000'000'000'000;  // when the node learnt of the rotation
constexpr int64_t kRotated = kLearnt - 3'600'000'000;
constexpr int64_t kMinute = 60'000'000;

Event signedEvent(std::string type, std::string sender, int64_t ts) {
  Event ev;
  ev.ID = "e-" + type;
  ev.ChatID = kChat;
  ev.Type = std::move(type);
  ev.Sender = std::move(sender);
  ev.TS = ts;
  ev.Meta = json::Value::MakeObject();
  ev.Meta.Set("verified", true);
  return ev;
}

// Every road of the rule on one person who gave k1 up (to k2) an hour
// before this node learnt of it: each event dated before the rotation,
// arriving nine and eleven minutes after the node learnt; only the late
// ones are refused, and only those the given-up key speaks in.
TEST(LateGivenUpKey, EachEventUnderAGivenUpKeyIsJudgedByItsArrival) {
  const auto k1 = crypto::GenerateP256KeyPair().value();
  const auto k2 = crypto::GenerateP256KeyPair().value();
  const auto stranger = crypto::GenerateP256KeyPair().value();
  testing::FakeKeySource keys;
  keys.givenUp[kPerson] = {{k1.pub, kRotated, kLearnt, k2.pub}};
  const int64_t dated = kRotated - kMinute;

  auto message = signedEvent("M", kPerson, dated);
  auto join = signedEvent("J", kPerson, dated);
  join.Meta.Set("pk", k1.pub);
  auto repeat = signedEvent("K", kPerson, dated);
  repeat.Meta.Set("npk", k2.pub);
  auto elsewhere = signedEvent("K", kPerson, dated);
  elsewhere.Meta.Set("npk", stranger.pub);
  auto invite = signedEvent("I", kOther, dated);
  invite.Meta.Set("p", kPerson);
  invite.Meta.Set("ppk", k1.pub);
  auto inviteNewKey = invite;
  inviteNewKey.Meta.Set("ppk", k2.pub);
  auto byLink = signedEvent("J", kOther, dated);
  byLink.Meta.Set("pk", stranger.pub);
  byLink.Meta.Set("it", invite::CreateToken(kChat, kPerson, k1.priv).value());
  auto byNewLink = byLink;
  byNewLink.Meta.Set("it", invite::CreateToken(kChat, kPerson, k2.priv).value());
  auto byOtherChatsLink = byLink;
  byOtherChatsLink.Meta.Set("it", invite::CreateToken("chat-else", kPerson, k1.priv).value());
  auto unsigned_ = message;
  unsigned_.Meta.Set("verified", false);

  struct row {
    const char* name;
    const Event& ev;
    bool refusedLate;
  };
  const row rows[] = {
      {"message signed with k1", message, true},
      {"J naming k1", join, true},
      {"K repeating the rotation to k2", repeat, false},
      {"K from k1 to another key", elsewhere, true},
      {"I naming k1 as the invitee's key", invite, true},
      {"I naming k2", inviteNewKey, false},
      {"J by a link signed with k1", byLink, true},
      {"J by a link signed with k2", byNewLink, false},
      {"J by a k1 link of another chat", byOtherChatsLink, false},
      {"message whose signature did not hold", unsigned_, false},
  };
  // The chat's seat still on k1, and one that saw the rotation: the
  // events are read under the key of their time alike.
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "seat on k2" : "seat on k1");
    keys.hotPubs[{kChat, kPerson}] = moved ? k2.pub : k1.pub;
    keys.prevHotPubs[{kChat, kPerson}] = moved ? std::vector<std::string>{k1.pub}
                                               : std::vector<std::string>{};
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_TRUE(RefuseLateGivenUpKey(keys, r.ev, kLearnt + 9 * kMinute).ok());
      Error late = RefuseLateGivenUpKey(keys, r.ev, kLearnt + 11 * kMinute);
      EXPECT_EQ(!late.ok(), r.refusedLate) << late.text();
      if (!late.ok()) {
        EXPECT_TRUE(IsPermanentReject(late));
      }
    }
  }
}

// On the history roads the same envelope is judged only where this node
// could have taken it live: present in the chat at its time, or present
// for longer than the ten minutes before it learnt of the rotation (a
// thief dates before a member's arrival as easily as before the
// rotation). A node that came later, or holds no such chat, takes it.
TEST(LateGivenUpKey, HistoryJudgesOnlyWhatThisNodeCouldHaveTakenLive) {
  const auto k1 = crypto::GenerateP256KeyPair().value();
  const auto k2 = crypto::GenerateP256KeyPair().value();
  testing::FakeKeySource keys;
  keys.givenUp[kPerson] = {{k1.pub, kRotated, kLearnt, k2.pub}};
  keys.hotPubs[{kChat, kPerson}] = k2.pub;
  keys.prevHotPubs[{kChat, kPerson}] = {k1.pub};
  const int64_t dated = kRotated - kMinute;
  const Event message = signedEvent("M", kPerson, dated);

  struct row {
    const char* name;
    std::optional<int64_t> present;
    bool refusedLate;
  };
  const row rows[] = {
      {"present before the event", dated - kMinute, true},
      {"present from the event's time", dated, true},
      {"came after the event, long before learning", kLearnt - 11 * kMinute, true},
      {"came after the event, just before learning", kLearnt - 9 * kMinute, false},
      {"came after learning", kLearnt + kMinute, false},
      {"holds no such chat", std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(RefuseLateGivenUpKeyFromHistory(keys, message, kLearnt + 9 * kMinute, r.present).ok());
    Error late = RefuseLateGivenUpKeyFromHistory(keys, message, kLearnt + 11 * kMinute, r.present);
    EXPECT_EQ(!late.ok(), r.refusedLate) << late.text();
  }
}

// An envelope a history answer logged unread, opened at last: a "CK"
// refused then by its arrival has what it named withdrawn, as the live
// road has it; one taken, or refused of another type, notes nothing.
TEST(LateGivenUpKey, ACKRefusedAtFirstReadIsNotedAsOnTheLiveRoad) {
  const auto k1 = crypto::GenerateP256KeyPair().value();
  const auto k2 = crypto::GenerateP256KeyPair().value();
  sqlitestore::testing::TempStore temp;
  storage::Store& st = temp.store();
  storage::Chat row;
  row.ID = kChat;
  row.JoinedAt = storage::FromUnixMicro(kRotated - 10 * kMinute);
  ASSERT_TRUE(st.UpsertChat(row).ok());
  const int64_t dated = kRotated - kMinute;
  struct want {
    const char* name;
    const char* type;
    int64_t arrived;
    bool refused, noted;
  } rows[] = {
      {"a CK past the grace", "CK", kLearnt + 11 * kMinute, true, true},
      {"a CK within the grace", "CK", kLearnt + 9 * kMinute, false, false},
      {"a message past the grace", "M", kLearnt + 11 * kMinute, true, false},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing::FakeKeySource keys;
    keys.givenUp[kPerson] = {{k1.pub, kRotated, kLearnt, k2.pub}};
    keys.hotPubs[{kChat, kPerson}] = k2.pub;
    keys.prevHotPubs[{kChat, kPerson}] = {k1.pub};
    Event ev = signedEvent(r.type, kPerson, dated);
    ev.ID = "e-" + std::to_string(n++);
    storage::RawEnvelope raw{ev.ID, kChat, dated, "", "recv", r.type, kPerson, 0};
    ASSERT_TRUE(NoteUnreadArrivals(st, kChat, {ev.ID}, r.arrived).ok());
    Error err = RefuseLateGivenUpKeyAtFirstRead(keys, st, raw, ev, r.arrived + kMinute);
    EXPECT_EQ(!err.ok(), r.refused) << err.text();
    EXPECT_EQ(keys.refusedCKs.size(), r.noted ? 1u : 0u);
  }
}

}  // namespace VOX_FILE_LOCAL
}  // namespace vox::engine
