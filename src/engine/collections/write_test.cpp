// Own writes: refusals, stamps, the local apply and the write window.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/collections/testing_collections.h"
#include "protocol/envelope.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
namespace c = collections;

struct writeFixture : ::testing::Test {
  collNode n;
  std::string own;
  void SetUp() override {
    // A node given no collections port makes its own.
    ASSERT_NE(n.coll, nullptr);
    n.createChat();
    own = n.self.did();
  }
  Result<std::string> write(const std::string& name, const std::string& key,
                            std::optional<json::Value> state, const std::string& owner = "") {
    std::optional<c::Pointer> p;
    if (state) p = c::Pointer{"chat", key, ""};
    auto id = n.coll->WriteState(n.chat, owner.empty() ? own : owner, name, key, p, state);
    if (id.ok()) written.insert(*id);
    return id;
  }
  // The envelopes sent to the relay that are records written here.
  std::vector<std::string> sentSV() {
    std::vector<std::string> out;
    for (const auto& s : n.net->sent()) {
      auto env = protocol::UnmarshalEnvelope(s);
      if (env.ok() && written.count(env->ID) > 0) out.push_back(env->ID);
    }
    return out;
  }
  std::set<std::string> written;
  int64_t tsOf(const std::string& name, const std::string& id) {
    for (const auto& r : n.records(own, name)) {
      if (r.ID == id) return r.TS;
    }
    return 0;
  }
};

json::Value order(const std::string& o) {
  json::Value v = json::Value::MakeObject();
  v.Set("o", o);
  return v;
}
json::Value timeState(int64_t t) {
  json::Value v = json::Value::MakeObject();
  v.Set("t", t);
  return v;
}

TEST_F(writeFixture, RefusalsNameTheirCause) {
  kitMember other = newMember("other");
  n.seat(other, {"member"});
  auto undeclared = write("x.notes", "k", order("a"));
  ASSERT_FALSE(undeclared.ok());
  EXPECT_TRUE(Is(undeclared.error(), ErrCollectionUndeclared));
  EXPECT_EQ(undeclared.error().text(), "коллекции: описание ещё не известно: x.notes ещё не объявлена");

  // The node is the chat's creator, yet "pinned" of another DID is its
  // owner's alone.
  auto forbidden = write("pinned", "k", timeState(1), other.did());
  ASSERT_FALSE(forbidden.ok());
  EXPECT_TRUE(Is(forbidden.error(), ErrCollectionForbidden));
  EXPECT_EQ(forbidden.error().text(),
            "коллекции: запись запрещена правилом (pinned, not_allowed)");

  ASSERT_EQ(n.declare(n.self, own, "x.gone", notesDesc(), n.now() - 1000), kEndIntake);
  ASSERT_EQ(n.declare(n.self, own, "x.gone", std::nullopt, n.now() - 500, true), kEndIntake);
  auto deleted = write("x.gone", "k", order("a"));
  ASSERT_FALSE(deleted.ok());
  EXPECT_TRUE(Is(deleted.error(), ErrCollectionUndeclared));
  EXPECT_EQ(deleted.error().text(),
            "коллекции: описание ещё не известно (x.gone, no_collection_at_ts)");

  auto tomb = write("hotkeys", "k", std::nullopt);
  ASSERT_FALSE(tomb.ok());
  EXPECT_EQ(tomb.error().text(), "коллекции: tombstone_not_allowed");
  auto bad = write("pinned", "k", order("a"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "коллекции: state_kind_mismatch");
  EXPECT_TRUE(n.store->ChatCollectionRecords(n.chat).value().empty());
  EXPECT_EQ(n.coll->TEST_windowSize(), 0u);
}

TEST_F(writeFixture, StampsFollowEverythingTheyMustFollow) {
  // A record of the key from a device whose clock runs 10 s ahead.
  const int64_t future = n.now() + 10'000'000;
  auto ahead = n.coll->applyStateRecord(n.chat, own, "pinned", true, "fut", "k", future, own,
                                        c::Pointer{"chat", "k", ""}, timeState(1), "{}");
  VOX_ASSERT_OK(ahead);
  auto id = write("pinned", "k", timeState(2));
  VOX_ASSERT_OK(id);
  EXPECT_EQ(tsOf("pinned", *id), future + 1);

  // A declaration in force stamped at this very µs.
  const int64_t now = n.now();
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(), now), kEndIntake);
  auto first = write("x.notes", "k", order("a"));
  VOX_ASSERT_OK(first);
  EXPECT_EQ(tsOf("x.notes", *first), now + 1);

  // A waiting record of the key does not push the stamp.
  auto store = n.store->PutCollectionRecord(storage::CollectionRecord{
      n.chat, "w2", own, "x.notes", "k2", -1, now + 9'000'000, own, "{}", "-"});
  VOX_ASSERT_OK(store);
  auto second = write("x.notes", "k2", order("b"));
  VOX_ASSERT_OK(second);
  EXPECT_EQ(tsOf("x.notes", *second), now + 1);
}

TEST_F(writeFixture, TheWindowSendsTheLastEnvelopeOfEachKeyOnce) {
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(), n.now() - 1000), kEndIntake);
  const size_t before = n.net->sent().size();
  auto a1 = write("x.notes", "a", order("1"));
  VOX_ASSERT_OK(a1);
  n.exec->advance(std::chrono::seconds(1));
  auto a2 = write("x.notes", "a", order("2"));
  VOX_ASSERT_OK(a2);
  auto b1 = write("x.notes", "b", order("1"));
  VOX_ASSERT_OK(b1);
  // Both writes of "a" applied here at once.
  EXPECT_EQ(n.stateOf(own, "x.notes", "a"), R"({"o":"2"})");
  n.exec->advance(std::chrono::milliseconds(3999));
  EXPECT_EQ(n.net->sent().size(), before);
  EXPECT_TRUE(sentSV().empty());
  n.exec->advance(std::chrono::milliseconds(1));
  auto sent = sentSV();
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> want{*a2, *b1};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want);
  // The next write arms a fresh window; close flushes it.
  auto a3 = write("x.notes", "a", order("3"));
  VOX_ASSERT_OK(a3);
  EXPECT_EQ(n.coll->TEST_windowSize(), 1u);
  n.node->Close();
  EXPECT_EQ(sentSV().size(), 3u);
}

TEST_F(writeFixture, FlushesFromSeveralThreadsSendEachEnvelopeOnce) {
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(), n.now() - 1000), kEndIntake);
  for (int i = 0; i < 20; ++i) VOX_ASSERT_OK(write("x.notes", "k" + std::to_string(i), order("v")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { n.coll->FlushCollectionWrites(); });
  for (auto& t : threads) t.join();
  n.exec->advance(std::chrono::seconds(10));
  EXPECT_EQ(sentSV().size(), 20u);
}

TEST_F(writeFixture, AWriteThisDeviceCouldNotStoreIsNotSent) {
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(), n.now() - 1000), kEndIntake);
  n.gate.failRecords = true;
  auto id = write("x.notes", "k", order("a"));
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().text().find("подстроенно"), std::string::npos);
  EXPECT_EQ(n.coll->TEST_windowSize(), 0u);
  n.gate.failRecords = false;
  VOX_ASSERT_OK(write("x.notes", "k", order("b")));
  EXPECT_EQ(n.coll->TEST_windowSize(), 1u);
}

// A member may write the owner's "pins"; a stamp it puts far ahead would
// win the key against every later write of the owner, or be stamped past
// what canonical signing keeps exact.
TEST_F(writeFixture, AMembersFarStampCannotFreezeAKey) {
  kitMember m = newMember("m");
  n.seat(m, {"member"});
  const c::Pointer msg{"message", "1", ""};
  struct Case {
    const char* what;
    int64_t ts;
  } cases[] = {
      {"2^53", kMaxRecordTS},
      {"far beyond", INT64_MAX - 1},
      {"just past the window", n.now() + kMaxRecordFutureMicros + 60'000'000},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto r = n.coll->applyStateRecord(n.chat, own, "pins", true, std::string("far-") + cs.what,
                                      "msg:1", cs.ts, m.did(), msg, timeState(5), "{}");
    VOX_ASSERT_OK(r);
    EXPECT_EQ(*r, "rejected");
  }
  EXPECT_TRUE(n.records(own, "pins").empty());

  // The owner's next write is stamped now and wins the key.
  auto id = n.coll->WriteState(n.chat, own, "pins", "msg:1", std::optional<c::Pointer>(msg),
                               std::optional<json::Value>(timeState(7)));
  VOX_ASSERT_OK(id);
  EXPECT_LT(tsOf("pins", *id), n.now() + 1);
  EXPECT_EQ(n.stateOf(own, "pins", "msg:1"), R"({"t":7})");

  // A member's stamp a few minutes ahead (its clock) is still taken.
  auto near = n.coll->applyStateRecord(n.chat, own, "pins", true, "near", "msg:2",
                                       n.now() + kMaxRecordFutureMicros / 2, m.did(), msg,
                                       timeState(3), "{}");
  VOX_ASSERT_OK(near);
  EXPECT_EQ(*near, "applied");
}

TEST_F(writeFixture, AWriteTheReceivePathNeverAppliedFails) {
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(), n.now() - 1000), kEndIntake);
  // The receive path drops records of a chat the node no longer takes
  // part in before they reach the apply.
  VOX_ASSERT_OK(n.store->SetParticipation(n.chat, storage::ChatParticipation{"gone", 1, 1}));
  auto id = write("x.notes", "k", order("a"));
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(Is(id.error(), ErrOwnRecordNotApplied)) << id.error().text();
  EXPECT_TRUE(n.records(own, "x.notes").empty());
  EXPECT_EQ(n.coll->TEST_windowSize(), 0u);
}

// The checks of a write judge it at now, its apply at its stamp, which
// follows the key's newest record. Whatever the apply refuses is a failed
// write: neither answered as success nor sent.
TEST_F(writeFixture, AnOwnWriteItsApplyRefusesFails) {
  const int64_t t = n.now();
  const c::Pointer msg{"message", "1", ""};
  // A reshape another device stamped a minute ahead lets pointers to
  // messages only; a record of the key follows it.
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(), t - 1000), kEndIntake);
  c::Description messages = notesDesc();
  messages.OT = {"message"};
  ASSERT_EQ(n.declare(n.self, own, "x.notes", messages, t + 60'000'000), kEndIntake);
  auto ahead = n.coll->applyStateRecord(n.chat, own, "x.notes", true, "ahead", "k",
                                        t + 61'000'000, own, msg, order("a"), "{}");
  VOX_ASSERT_OK(ahead);
  ASSERT_EQ(*ahead, "applied");
  auto refused = write("x.notes", "k", order("b"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrOwnRecordRefused)) << refused.error().text();
  EXPECT_NE(refused.error().text().find("rejected"), std::string::npos) << refused.error().text();

  // A key whose newest record sits at the future bound: one microsecond
  // later would be refused everywhere, so the write fails before it is built.
  auto edge = n.coll->applyStateRecord(n.chat, own, "pinned", true, "edge", "k",
                                       t + kMaxRecordFutureMicros, own, c::Pointer{"chat", "k", ""},
                                       timeState(1), "{}");
  VOX_ASSERT_OK(edge);
  ASSERT_EQ(*edge, "applied");
  auto past = write("pinned", "k", timeState(2));
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(Is(past.error(), ErrOwnRecordRefused)) << past.error().text();
  EXPECT_EQ(n.coll->TEST_windowSize(), 0u);
  EXPECT_EQ(n.stateOf(own, "pinned", "k"), R"({"t":1})");
}

}  // namespace
}  // namespace vox::engine
