// A person's past under a key the person gave up, on the roads that bring
// a member's copy of it (the records of a state answer) and on the history
// this node serves on to devices catching up from it: judged by when it
// reached this node, as the live and history roads judge it.
#include <algorithm>
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "collections/collections.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/chats/testing_chats.h"
#include "engine/core/testing_network.h"
#include "engine/history/reconciler.h"
#include "engine/membership/late_given_up.h"
#include "engine/membership/testing_given_up.h"
#include "engine/pipeline/testing_wait.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

constexpr int64_t kMinuteMS = 60'000;

// A's chat with B, whose clock the test moves ahead, and the key A is
// to take up once k1 is given up.
struct rotatedChat : givenUpChat {
  std::string k2 = crypto::GenerateP256KeyPair().value().pub;
  rotatedChat() : givenUpChat(memberClock::leading) {}
  // This node learns now that the person gave k1 up at givenUpAt.
  void learnGivenUp(memberNode& m, int64_t givenUpAt) {
    VOX_EXPECT_OK(noteGivenUpHotPub(m.store.store(), a.self.did(), k1.PublicSPKIB64, givenUpAt,
                                    nowMicros() + m.leadMS.load() * 1000, k2));
  }
};

// A member's state answer hands B records the person's old key signed
// before the rotation: one reaching B within ten minutes of B learning of
// the rotation is taken (an honest record may still be on its way), one
// reaching it later changes no value, is remembered as refused, and
// counts as nothing brought. To C, which came to the chat after the
// records were made, the same kind of record is the person's past and is
// taken however late.
TEST(LateGivenUpRoads, AStateAnswerJudgesARecordOfAGivenUpKeyByItsArrival) {
  rotatedChat t;
  ASSERT_TRUE(t.open());
  const std::string did = t.a.self.did();
  const signer as{*t.a, t.chat};
  (void)t.b.node->Receive(as.make(declaration(did), t.k1, nowMicros()));

  // Made before the rotation, while B was in the chat.
  const int64_t made = nowMicros();
  const std::string inFlight = as.make(sv(did, "a", "in flight"), t.k1, made);
  const std::string late = as.make(sv(did, "b", "late"), t.k1, made);
  const std::string past = as.make(sv(did, "h", "past"), t.k1, made);
  const int64_t givenUpAt = made + 1000;

  memberNode c{"C", memberClock::leading};
  t.attach(*c.node);
  VOX_ASSERT_OK(joinThroughLink(*c.node, *t.a, t.chat));
  ASSERT_TRUE(eventually([&] { return t.seated(c); }));
  (void)c.node->Receive(as.make(declaration(did), t.k1, made - 1000));
  // Each takes only what the test hands it: B's state, served on, would
  // reach C as well.
  t.hub->SetFilter([](const protocol::Envelope&, const LoopbackNetwork*,
                      const LoopbackNetwork*) { return 0; });

  t.learnGivenUp(t.b, givenUpAt);
  t.learnGivenUp(c, givenUpAt);

  t.b.leadMS = 9 * kMinuteMS;
  EXPECT_EQ(t.b.state().StateReceive(t.chat, {inFlight}), 1u);
  t.b.leadMS = 11 * kMinuteMS;
  EXPECT_EQ(t.b.state().StateReceive(t.chat, {late}), 0u);
  using kv = std::map<std::string, std::string>;
  EXPECT_TRUE(eventually([&] { return notes(t.b.store, t.chat, did) == kv{{"a", "in flight"}}; }))
      << ::testing::PrintToString(notes(t.b.store, t.chat, did));
  const auto refused = refusedLate(t.b.store.store(), t.chat);
  EXPECT_TRUE(std::any_of(refused.begin(), refused.end(),
                          [&](const auto& r) { return r.first == idOf(late); }));
  EXPECT_TRUE(t.b.state().StateEnvelopes(t.chat, {idOf(late)}).empty());

  c.leadMS = 11 * kMinuteMS;
  EXPECT_EQ(c.state().StateReceive(t.chat, {past}), 1u);
  EXPECT_TRUE(eventually([&] { return notes(c.store, t.chat, did) == kv{{"h", "past"}}; }))
      << ::testing::PrintToString(notes(c.store, t.chat, did));
}

// B logged envelopes of the person's old key unread (a history answer
// brought them before their key was here) and has not read them yet:
// what it serves on to a device catching up holds the one its first read
// will take (it reached B within ten minutes of B learning of the
// rotation) and neither the one that reached B later nor a collection
// record, which the log never keeps. Once read, the log served holds the
// honest one alone.
TEST(LateGivenUpRoads, TheLogServedOnHoldsNoUnreadRowItsFirstReadWouldRefuse) {
  rotatedChat t;
  ASSERT_TRUE(t.open());
  const std::string did = t.a.self.did();
  const signer as{*t.a, t.chat};

  const int64_t made = nowMicros();
  auto message = [&](const std::string& text) {
    json::Value m = fields("M", did);
    m.Set("m", text);
    return as.make(std::move(m), t.k1, made);
  };
  const std::string honest = message("честное");
  const std::string thief = message("вора");
  const std::string record = as.make(sv(did, "a", "record"), t.k1, made);
  t.learnGivenUp(t.b, made + 1000);
  const int64_t learnt = nowMicros();
  struct row {
    const std::string& env;
    int64_t arrived;
  };
  for (const row& r : {row{honest, learnt + 5 * kMinuteMS * 1000},
                       row{thief, learnt + 11 * kMinuteMS * 1000},
                       row{record, learnt}}) {
    auto env = protocol::UnmarshalEnvelope(r.env);
    VOX_ASSERT_OK(env);
    VOX_ASSERT_OK(t.b.store->SaveRawEnvelope(
        storage::RawEnvelope{env->ID, t.chat, env->TS, r.env, "recv", "", "", 0}));
    VOX_ASSERT_OK(NoteUnreadArrivals(t.b.store.store(), t.chat, {idOf(r.env)}, r.arrived));
  }
  t.b.leadMS = 30 * kMinuteMS;

  auto served = [&](auto events) {
    std::set<std::string> ids;
    EXPECT_TRUE(events.ok());
    if (events.ok()) {
      for (const auto& e : *events) ids.insert(e->GetID());
    }
    return ids;
  };
  Peer& peer = t.b.node->syncPeer();
  auto log = served(peer.Events(t.chat));
  EXPECT_TRUE(log.contains(idOf(honest)));
  EXPECT_FALSE(log.contains(idOf(thief)));
  EXPECT_FALSE(log.contains(idOf(record)));

  VOX_ASSERT_OK(peer.Sweep(t.chat));
  auto& days = dynamic_cast<dayKeptPeer&>(peer);
  auto day = served(days.DayEvents(t.chat, storage::HistoryDayOf(made)));
  EXPECT_TRUE(day.contains(idOf(honest)));
  EXPECT_FALSE(day.contains(idOf(thief)));
  EXPECT_FALSE(served(peer.Events(t.chat)).contains(idOf(thief)));
}

}  // namespace VOX_FILE_LOCAL
}  // namespace vox::engine
