#include "engine/participation/participation.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/test_ok.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chatkeys/withdrawn.h"
#include "engine/chats/create.h"
#include "engine/membership/late_given_up.h"
#include "engine/membership/membership.h"
#include "engine/participation/returning.h"
#include "engine/participation/testing_participation.h"
#include "engine/rotation/key_rotate.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

storage::TimelineTermStore& termsOf(partNode& n) {
  return *storage::Port<storage::TimelineTermStore>(&n.store.store());
}

bool holds(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// One chat through its whole life on the participation clock: leave, come
// back inside the week, leave again, retire at 7 days (a failed retire
// counted and retried), erase at 30 (a failed erase counted and retried).
TEST(Participation, LeaveReturnRetirePurgeWalk) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "Сад", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  json::Value m = json::Value::MakeObject();
  m.Set("m", "apple");
  auto msg = a.node->Publish(*chat, "M", m);
  VOX_ASSERT_OK(msg);
  json::Value sc = json::Value::MakeObject();
  sc.Set("c", "notes");
  VOX_ASSERT_OK(a.node->Publish(*chat, "SC", sc));
  VOX_ASSERT_OK(RotateChatKey(*a, *chat, ""));
  // The words and a receipt of the message, as the projection leaves them.
  VOX_ASSERT_OK(termsOf(a).PutTimelineTerms({*chat, msg->ID, msg->ID, 1, {"apple"}}));
  VOX_ASSERT_OK(a.store->PutReceipt({*chat, msg->ID, "did:x", 5, "rr1"}));
  EXPECT_TRUE(a.node->timelineReady(*chat));

  VOX_ASSERT_OK(Leave(*a, *chat));
  EXPECT_EQ(a.node->Participation(*chat), "leaving");
  EXPECT_TRUE(holds(a.account->calls(), "drop " + *chat));
  EXPECT_TRUE(holds(a.account->calls(), "unpin " + *chat));
  // A left chat takes no new messages.
  EXPECT_TRUE(Is(a.node->Publish(*chat, "M", m).error(), ErrChatLeft));

  // Back inside the week: member again, subscribed, history asked. The
  // rule compares milliseconds of event time: the join must fall in a later
  // one than the leave.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  VOX_ASSERT_OK(Return(*a, *chat));
  EXPECT_EQ(a.node->Participation(*chat), "member");
  EXPECT_TRUE(a.net->subscribed(*chat));
  EXPECT_TRUE(eventually([&] { return holds(a.history->asks(), *chat); }));

  VOX_ASSERT_OK(Leave(*a, *chat));
  const storage::ChatParticipation leaving = a.record(*chat);
  ASSERT_EQ(leaving.State, "leaving");
  ASSERT_NE(leaving.LeftAt, 0);

  a.advance(7 * kDayMS - 1);
  EXPECT_EQ(a.node->evaluateParticipation(*chat), "leaving");
  a.advance(1);
  a.gate.failRetire = true;
  EXPECT_EQ(a.node->evaluateParticipation(*chat), "leaving");
  EXPECT_EQ(a.node->ChoreStats().RetireFailed, 1);
  a.gate.failRetire = false;
  EXPECT_EQ(a.node->evaluateParticipation(*chat), "departed");
  // "departed" keeps the leave's times, so the 30 days run from the leave.
  EXPECT_EQ(a.record(*chat), (storage::ChatParticipation{"departed", leaving.Since, leaving.LeftAt}));
  const auto kept = a.loggedTypes(*chat);
  EXPECT_TRUE(holds(kept, "CK") && holds(kept, "SC") && holds(kept, "L"));
  EXPECT_FALSE(holds(kept, "M"));
  EXPECT_TRUE(termsOf(a).SearchTermEvents(*chat, {"apple"}, 10).value().empty());
  EXPECT_TRUE(a.store->ReceiptsFor(*chat, {msg->ID}).value().empty());
  EXPECT_FALSE(a.node->timelineReady(*chat));
  EXPECT_NE(a.cfg("timeline.ready." + *chat), "1");
  EXPECT_NE(a.cfg("search.terms.ready." + *chat), "1");

  // What the projection keeps of the chat's seats in configuration
  // entries: a wait for its time, the proven keys, the own seat's stamps.
  const std::vector<std::string> seatEntries = {aheadWaitKey(*chat), registryKey(*chat),
                                                hotPubAtKey(*chat, a.self.did()),
                                                nameAtKey(*chat, a.self.did())};
  VOX_ASSERT_OK(a.store->SetConfig(aheadWaitKey(*chat), "4102444800000000 ev-ahead did:vox:x"));
  for (const auto& key : seatEntries) EXPECT_NE(a.cfg(key), "") << key;

  a.advance(23 * kDayMS - 1);
  EXPECT_EQ(a.node->evaluateParticipation(*chat), "departed");
  a.advance(1);
  a.gate.failDelete = true;
  EXPECT_EQ(a.node->evaluateParticipation(*chat), "departed");
  EXPECT_EQ(a.node->ChoreStats().WipeFailed, 1);
  EXPECT_NE(a.node->ChoreStats().LastWipeErr.find("подстроенный"), std::string::npos);
  for (const auto& key : seatEntries) EXPECT_NE(a.cfg(key), "") << key;
  a.gate.failDelete = false;
  EXPECT_EQ(a.node->evaluateParticipation(*chat), "gone");
  EXPECT_EQ(a.node->Participation(*chat), "gone");
  EXPECT_FALSE(a.net->subscribed(*chat));
  EXPECT_TRUE(a.loggedTypes(*chat).empty());
  for (const auto& key : seatEntries) EXPECT_EQ(a.cfg(key), "") << key;
}

// Erased at the person's ask: the seats' entries go with the chat too,
// and so do its late refusals, unread arrivals, withdrawn, read-only and
// named epochs and what its "CK"s brought; another chat's stay.
TEST(Participation, PurgedChatLeavesNoSeatEntries) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "Сад", "", "group", "basic", "open", "");
  auto other = createChat(*a, "default", "Огород", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(other);
  auto perChat = [&](const std::string& c) {
    std::vector<std::string> keys = {aheadWaitKey(c), registryKey(c), hotPubAtKey(c, a.self.did()),
                                     lateRefusedKey(c), unreadArrivalsKey(c),
                                     withdrawnEpochsKey(c), unprovenEpochsKey(c),
                                     namedVersionsKey(c)};
    for (const auto& raw : a.store->ListRawEnvelopesOfTypes(c, {"CK"}).value()) {
      keys.push_back(ckEpochsKey(raw.EnvelopeID));
    }
    return keys;
  };
  for (const auto& c : {*chat, *other}) {
    VOX_ASSERT_OK(RotateChatKey(*a, c, ""));
    VOX_ASSERT_OK(a.store->SetConfig(aheadWaitKey(c), "4102444800000000 ev-ahead did:vox:x"));
    VOX_ASSERT_OK(noteRefusedLate(a.store.store(), c, "ev-late", "mark"));
    VOX_ASSERT_OK(NoteUnreadArrivals(a.store.store(), c, {"ev-unread"}, 1));
    VOX_ASSERT_OK(withdrawEpochLines(a.store.store(), c, {"v1"}));
    VOX_ASSERT_OK(a.store->SetConfig(unprovenEpochsKey(c), "rec-given"));
    VOX_ASSERT_OK(a.store->SetConfig(namedVersionsKey(c), "v1"));
    for (const auto& raw : a.store->ListRawEnvelopesOfTypes(c, {"CK"}).value()) {
      VOX_ASSERT_OK(noteCKEpochs(a.store.store(), raw.EnvelopeID, {"rec-" + raw.EnvelopeID}, 0));
    }
  }
  const std::vector<std::string> gone = perChat(*chat), kept = perChat(*other);
  ASSERT_GT(gone.size(), 6u);
  VOX_ASSERT_OK(Leave(*a, *chat));
  VOX_ASSERT_OK(PurgeChat(*a, *chat));
  EXPECT_EQ(a.node->Participation(*chat), "gone");
  for (const auto& key : gone) EXPECT_EQ(a.cfg(key), "") << key;
  for (const auto& key : kept) EXPECT_NE(a.cfg(key), "") << key;
}

// Straight from "leaving" to erased when no evaluation ran in the month.
TEST(Participation, LeavingErasedAfterAMonthWithoutRetire) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "Сад", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(Leave(*a, *chat));
  a.advance(30 * kDayMS);
  EXPECT_EQ(a.node->evaluateParticipation(*chat), "gone");
  EXPECT_EQ(a.node->ChoreStats().RetireFailed, 0);
}

TEST(Participation, MissingRecordReadsGoneButEvaluatesAsMember) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  EXPECT_EQ(a.node->Participation("loop:none"), "gone");
  EXPECT_EQ(a.node->evaluateParticipation("loop:none"), "member");
  EXPECT_FALSE(a.store->GetParticipation("loop:none").value().has_value());
}

TEST(Participation, RefusalsTouchNothing) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "Сад", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  const auto before = a.loggedTypes(*chat);

  Error purge = PurgeChat(*a, *chat);
  EXPECT_TRUE(Is(purge, ErrChatNotLeft));
  EXPECT_EQ(purge.text(), "узел: из чата не выходили: " + *chat);

  EXPECT_FALSE(CanRemove(*a, *chat, a.self.did()));
  EXPECT_FALSE(CanRemove(*a, *chat, ""));
  Error self = RemoveMember(*a, *chat, a.self.did());
  const auto* refused = As<RemovalRefusedError>(self);
  ASSERT_NE(refused, nullptr) << self.text();
  EXPECT_EQ(refused->Reason(), "self_removal");
  EXPECT_EQ(RemoveMember(*a, *chat, "").text(), "исключение: не назван участник");
  EXPECT_EQ(a.loggedTypes(*chat), before);
  EXPECT_EQ(a.node->Participation(*chat), "member");
}

TEST(Participation, LeaveDependsOnTheOwnSeat) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  // A chat of known class where the node holds no seat at all.
  const std::string bare = "loop:bare";
  storage::Chat row;
  row.ID = bare;
  VOX_ASSERT_OK(a.store->UpsertChat(row));
  VOX_ASSERT_OK(a.store->SetConfig("membership:genesis-mode:" + bare, "none"));
  VOX_ASSERT_OK(Leave(*a, bare));
  EXPECT_EQ(a.loggedTypes(bare), std::vector<std::string>{"L"});

  // A seat that already ended publishes nothing more.
  auto chat = createChat(*a, "default", "Сад", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(Leave(*a, *chat));
  const auto after = a.loggedTypes(*chat);
  VOX_ASSERT_OK(Leave(*a, *chat));
  EXPECT_EQ(a.loggedTypes(*chat), after);
}

}  // namespace
}  // namespace vox::engine
