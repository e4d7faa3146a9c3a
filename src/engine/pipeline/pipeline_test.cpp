#include "engine/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/test_ok.h"
#include "base/testing_temp_dir.h"
#include "engine/core/testing_fakes.h"
#include "engine/pipeline/testing_overlap.h"
#include "engine/pipeline/testing_wait.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/forwarding_store.h"
#include "store/stack/node_stack.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using testing::FakeDecoder;
using testing::FakeMembership;
using testing::FakeQuarantine;
using testing::MemLog;
using testing::RecordingBatchProjection;
using testing::RecordingProjection;
using testing::eventually;
using testing::fakeEnvelope;

const std::string kChat = "chat-1";
const std::string kAlice = "did:vox:avatar-alice";
const std::string kBob = "did:vox:avatar-bob";

storage::RawEnvelope Raw(const std::string& id, const std::string& type, const std::string& sender,
                         int64_t ts, const json::Value& extra = json::Value::MakeObject(),
                         const std::string& origin = "recv", const std::string& chat = kChat) {
  storage::RawEnvelope r;
  r.EnvelopeID = id;
  r.ChatID = chat;
  r.TS = ts;
  r.JSON = fakeEnvelope(type, sender, extra);
  r.Origin = origin;
  r.EventType = type;
  r.Sender = sender;
  return r;
}

// A quarantine entry holding this very envelope.
storage::QuarantineEntry heldAs(const storage::RawEnvelope& raw) {
  storage::QuarantineEntry e;
  e.EnvelopeID = raw.EnvelopeID;
  e.ChatID = raw.ChatID;
  e.JSON = raw.JSON;
  return e;
}

json::Value With(std::string_view key, std::string_view value) {
  json::Value v = json::Value::MakeObject();
  v.Set(key, value);
  return v;
}

// The engine over the SQL store with a membership stand-in and a timeline
// that has the batch form, registered as the node does.
class PipelineTest : public sqlitestore::testing::StoreTest {
 protected:
  void SetUp() override { Build(&store()); }

  void Build(storage::EventLog* log) {
    membership_ = std::make_shared<FakeMembership>(
        std::vector<std::string>{"G", "J", "L", "R", "I", "K", "AC", "CM"});
    membership_->cascadeTypes = {"J", "R"};
    membership_->growTypes = {"R"};
    keys_ = std::make_shared<RecordingProjection>(std::vector<std::string>{"CK"});
    timeline_ = std::make_shared<RecordingBatchProjection>(
        std::vector<std::string>{"M", "J", "G", "L", "R", "K", "CM", "AC", "CK", "E", "D"});
    engine_ = Engine::New(log, decoder_, {membership_, keys_, timeline_});
  }

  // delivered, rejected, reason, type, sender of a logged row; -1 when absent.
  struct RowState {
    int64_t delivered = -1, rejected = -1;
    std::string reason, type, sender;
  };
  RowState Row(const std::string& id) {
    RowState s;
    auto c = db().Acquire();
    auto r = (*c)->QueryRow(
        "SELECT delivered, COALESCE(rejected, 0), COALESCE(reject_reason, ''), "
        "COALESCE(event_type, ''), COALESCE(sender, '') FROM raw_envelopes WHERE envelope_id = ?",
        {id});
    if (!r.ok() || !r->found()) return s;
    s.delivered = r->Int(0);
    s.rejected = r->Int(1);
    s.reason = r->Text(2);
    s.type = r->Text(3);
    s.sender = r->Text(4);
    return s;
  }

  // The chat's logged envelope ids in log order.
  std::vector<std::string> Logged(const std::string& chat) {
    std::vector<std::string> ids;
    auto conn = db().Acquire();
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return ids;
    auto rows = (*conn)->Query("SELECT envelope_id FROM raw_envelopes WHERE chat_id = ? ORDER BY rowid",
                               {chat});
    EXPECT_TRUE(rows.ok());
    while (rows.ok()) {
      auto more = rows->Next();
      EXPECT_TRUE(more.ok());
      if (!more.ok() || !*more) break;
      ids.push_back(rows->Text(0));
    }
    return ids;
  }

  std::shared_ptr<FakeDecoder> decoder_ = std::make_shared<FakeDecoder>();
  std::shared_ptr<FakeMembership> membership_;
  std::shared_ptr<RecordingProjection> keys_;
  std::shared_ptr<RecordingBatchProjection> timeline_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(PipelineTest, SingleEnvelopeOutcomes) {
  // Applied, then seen again: saved again but applied once.
  auto m = Raw("m1", "M", kAlice, 10);
  ASSERT_FALSE(engine_->Handle(m));
  ASSERT_FALSE(engine_->Handle(m));
  EXPECT_EQ(timeline_->inner().applied(), std::vector<std::string>{"m1"});
  EXPECT_EQ(Row("m1").delivered, 1);

  // A received refusal ends rejected with its text; an own one only delivered.
  Error err = engine_->Handle(Raw("r1", "M", kBob, 11, With("reject", "нет")));
  EXPECT_TRUE(IsPermanentReject(err));
  EXPECT_EQ(Row("r1").rejected, 1);
  EXPECT_EQ(Row("r1").reason, "engine: decode r1: нет");
  err = engine_->Handle(Raw("r2", "M", kAlice, 12, With("reject", "нет"), "sent"));
  EXPECT_TRUE(IsPermanentReject(err));
  EXPECT_EQ(Row("r2").delivered, 1);
  EXPECT_EQ(Row("r2").rejected, 0);
  EXPECT_EQ(Row("r2").reason, "");

  // Out of profile: no error, stays undelivered.
  EXPECT_FALSE(engine_->Handle(Raw("x1", "ZZ", kAlice, 13)));
  EXPECT_EQ(Row("x1").delivered, 0);

  // A wait is returned and leaves the row undelivered.
  err = engine_->Handle(Raw("w1", "M", kBob, 14, With("wait", "decoder: ждём (retry)")));
  EXPECT_EQ(err.text(), "engine: decode w1: decoder: ждём (retry)");
  EXPECT_EQ(Row("w1").delivered, 0);

  // The decoded type and sender are written back before projections run.
  auto blind = Raw("b1", "M", kAlice, 15);
  blind.EventType.clear();
  blind.Sender.clear();
  ASSERT_FALSE(engine_->Handle(blind));
  EXPECT_EQ(Row("b1").type, "M");
  EXPECT_EQ(Row("b1").sender, kAlice);
}

TEST_F(PipelineTest, FailingSecondProjectionLeavesFirstApplied) {
  keys_->failWith("ck1", Errorf("ключ ещё не готов"));
  Error err = engine_->Handle(Raw("ck1", "CK", kAlice, 10));
  EXPECT_EQ(err.text(), "engine: apply ck1: ключ ещё не готов");
  timeline_->inner().failWith("ck2", Errorf("позже"));
  keys_->clearFailure("ck1");
  err = engine_->Handle(Raw("ck2", "CK", kAlice, 11));
  EXPECT_TRUE(err);
  EXPECT_EQ(keys_->applied(), std::vector<std::string>{"ck2"});
  EXPECT_EQ(Row("ck2").delivered, 0);
}

TEST_F(PipelineTest, LiveGate) {
  // Without a quarantine nothing is touched.
  Error err = engine_->HandleLive(Raw("l0", "M", kAlice, 1));
  EXPECT_EQ(err.text(), "engine: живая доставка без карантина (l0)");
  EXPECT_EQ(Row("l0").delivered, -1);

  auto q = std::make_shared<FakeQuarantine>();
  engine_->WithQuarantine(q);
  std::vector<std::string> missing;
  engine_->WithEpochMissingHook([&](const std::string& chat) { missing.push_back(chat); });

  json::Value noEpoch = json::Value::MakeObject();
  noEpoch.Set("noEpoch", true);
  auto e1 = Raw("l1", "", "", 2, noEpoch);
  err = engine_->HandleLive(e1);
  EXPECT_TRUE(Is(err, ErrQuarantined)) << err.text();
  EXPECT_EQ(q->snapshot().at({kChat, "l1"}).Reason, "epoch-key");
  EXPECT_EQ(missing, std::vector<std::string>{kChat});
  EXPECT_EQ(Row("l1").delivered, -1);

  // An unknown sender: parked under the sender named by the metadata.
  auto e2 = Raw("l2", "M", kBob, 3, With("wait", "decoder: unverified M (retry)"));
  e2.Sender.clear();
  err = engine_->HandleLive(e2);
  EXPECT_TRUE(Is(err, ErrQuarantined));
  EXPECT_EQ(q->snapshot().at({kChat, "l2"}).Reason, "unknown-sender");
  EXPECT_EQ(q->snapshot().at({kChat, "l2"}).SenderDID, kBob);
  EXPECT_EQ(missing.size(), 1u);

  // An envelope that opens is opened and verified once on the live path.
  int before = decoder_->decodes();
  EXPECT_FALSE(engine_->HandleLive(Raw("l6", "M", kAlice, 7)));
  EXPECT_EQ(decoder_->decodes() - before, 1);
  EXPECT_EQ(Row("l6").delivered, 1);
  EXPECT_EQ(Row("l6").type, "M");
  EXPECT_EQ(Row("l6").sender, kAlice);
  // Its repeat meets the logged copy in its own transaction: applied once.
  EXPECT_FALSE(engine_->HandleLive(Raw("l6", "M", kAlice, 7)));
  EXPECT_EQ(timeline_->inner().applied(), std::vector<std::string>{"l6"});
  // Opened at last while it waited in the quarantine: it leaves it. A
  // projection's wait leaves it logged for a sweep; a projection's refusal
  // marks it rejected.
  // Held as this very envelope: one that only reuses a held id is refused.
  q->held[{kChat, "l7"}] = heldAs(Raw("l7", "M", kAlice, 8));
  timeline_->inner().rule = [](const Event& ev) -> Error {
    if (ev.ID == "l8") return Errorf("ждём (retry)");
    if (ev.ID == "l9") return PermanentReject("не здесь");
    return {};
  };
  EXPECT_FALSE(engine_->HandleLive(Raw("l7", "M", kAlice, 8)));
  EXPECT_FALSE(q->Has(kChat, "l7"));
  EXPECT_EQ(Row("l7").delivered, 1);
  EXPECT_EQ(engine_->HandleLive(Raw("l8", "M", kAlice, 9)).text(), "engine: apply l8: ждём (retry)");
  EXPECT_EQ(Row("l8").delivered, 0);
  EXPECT_TRUE(IsPermanentReject(engine_->HandleLive(Raw("l9", "M", kAlice, 10))));
  EXPECT_EQ(Row("l9").rejected, 1);
  timeline_->inner().rule = nullptr;

  // Refused by right: logged and rejected. Refused otherwise: not logged.
  err = engine_->HandleLive(Raw("l3", "M", kBob, 4, With("byRight", "нет права")));
  EXPECT_TRUE(IsRejectByRight(err));
  EXPECT_EQ(Row("l3").rejected, 1);
  err = engine_->HandleLive(Raw("l4", "M", kBob, 5, With("reject", "нет")));
  EXPECT_TRUE(IsPermanentReject(err));
  EXPECT_EQ(Row("l4").delivered, -1);

  // Already logged (through history) while also parked: handed over.
  auto e5 = Raw("l5", "M", kAlice, 6);
  ASSERT_FALSE(store().SaveRawEnvelope(e5));
  q->held[{kChat, "l5"}] = heldAs(e5);
  EXPECT_FALSE(engine_->HandleLive(e5));
  EXPECT_FALSE(q->Has(kChat, "l5"));
  EXPECT_EQ(Row("l5").delivered, 1);

  // A parked envelope that arrives through history leaves the quarantine.
  decoder_->setVerdict("l1", Error());
  EXPECT_FALSE(engine_->Handle(Raw("l1", "M", kAlice, 2)));
  EXPECT_FALSE(q->Has(kChat, "l1"));
}

TEST_F(PipelineTest, JoinCascadeAppliesWaitingMessagesInOrder) {
  std::atomic<bool> joined{false};
  membership_->rule = [&](const Event& ev) -> Error {
    if (ev.Type == "J") joined = true;
    return {};
  };
  timeline_->inner().rule = [&](const Event& ev) -> Error {
    if (ev.Type == "M" && !joined) return Errorf("ждём вступления (retry)");
    return {};
  };
  for (int i = 3; i >= 1; --i) {
    EXPECT_TRUE(engine_->Handle(Raw("m" + std::to_string(i), "M", kBob, 10 + i)));
  }
  ASSERT_FALSE(engine_->Handle(Raw("j", "J", kBob, 20)));
  EXPECT_EQ(timeline_->inner().applied(), (std::vector<std::string>{"j", "m1", "m2", "m3"}));
  EXPECT_GE(timeline_->batched(), 3);  // the messages went as one sweep batch
  for (const char* id : {"m1", "m2", "m3"}) EXPECT_EQ(Row(id).delivered, 1) << id;
}

TEST_F(PipelineTest, HarvestedProofRunsTheSweep) {
  decoder_->setVerdict("m1", Errorf("ждём (retry)"));
  EXPECT_TRUE(engine_->Handle(Raw("m1", "M", kBob, 1)));
  membership_->learn = {"j1"};
  decoder_->clearVerdict("m1");
  // The proof was new: the chat is swept, applying the waiting message too.
  EXPECT_FALSE(engine_->Handle(Raw("j1", "J", kBob, 2, With("cps", "proof"))));
  EXPECT_EQ(membership_->harvested().front(), "j1");
  EXPECT_EQ(Row("j1").delivered, 1);
  EXPECT_EQ(Row("m1").delivered, 1);
}

TEST_F(PipelineTest, RightGrowthReplaysRefusalsByRight) {
  std::atomic<bool> promoted{false};
  membership_->rule = [&](const Event& ev) -> Error {
    if (ev.Type == "R") promoted = true;
    return {};
  };
  int ruleTried = 0;
  timeline_->inner().rule = [&](const Event& ev) -> Error {
    if (ev.ID == "byright" && !promoted) return PermanentRejectByRight("нет права");
    if (ev.ID == "rule") {
      ++ruleTried;
      return PermanentReject("правило");
    }
    return {};
  };
  EXPECT_TRUE(IsRejectByRight(engine_->Handle(Raw("byright", "M", kBob, 1))));
  EXPECT_TRUE(IsPermanentReject(engine_->Handle(Raw("rule", "M", kBob, 2))));
  EXPECT_EQ(Row("byright").rejected, 1);
  EXPECT_EQ(Row("byright").reason, "by-right: engine: apply byright: нет права");
  // The promotion waits first and applies in a sweep: the replay still runs.
  decoder_->setVerdict("r", Errorf("ждём (retry)"));
  EXPECT_TRUE(engine_->Handle(Raw("r", "R", kAlice, 3)));
  decoder_->clearVerdict("r");
  auto swept = engine_->Sweep(kChat);
  ASSERT_TRUE(swept.ok()) << swept.error().text();
  EXPECT_EQ(Row("byright").delivered, 1);
  EXPECT_EQ(Row("byright").rejected, 0);
  EXPECT_EQ(Row("rule").rejected, 1);
  EXPECT_EQ(Row("rule").reason, "engine: apply rule: правило");
  // A rule refusal stays refused: growing rights do not try it again.
  EXPECT_EQ(ruleTried, 1);
}

TEST_F(PipelineTest, SweepStopsWhenNothingMoves) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(engine_->Handle(
        Raw("w" + std::to_string(i), "M", kBob, i, With("wait", "ждём (retry)"))));
  }
  EXPECT_TRUE(engine_->Handle(Raw("x", "ZZ", kBob, 9)).ok());
  int before = decoder_->decodes();
  auto l = engine_->lock(kChat);
  SweepOutcome out = engine_->sweepLocked(kChat);
  l.unlock();
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.applied, 0);
  EXPECT_EQ(decoder_->decodes() - before, 5 + 5);  // one pass: listed, then tried
  ASSERT_EQ(out.results.size(), 5u);
  EXPECT_TRUE(Is(out.results["x"], ErrOutOfProfile));
  EXPECT_NE(out.results["w0"].text().find("ждём (retry)"), std::string::npos);
}

// What a history answer logged unread for want of an epoch asks for the
// key, as a live frame does: once for a sweep, however many rows wait.
TEST_F(PipelineTest, ASweepOfRowsWithoutTheirEpochAsksForTheKey) {
  std::vector<std::string> missing;
  engine_->WithEpochMissingHook([&](const std::string& chat) { missing.push_back(chat); });
  json::Value noEpoch = json::Value::MakeObject();
  noEpoch.Set("noEpoch", true);
  EXPECT_TRUE(engine_->Handle(Raw("w", "M", kBob, 1, With("wait", "ждём (retry)"))));
  ASSERT_TRUE(engine_->Sweep(kChat).ok());
  EXPECT_TRUE(missing.empty());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(engine_->Handle(Raw("n" + std::to_string(i), "", "", 2 + i, noEpoch)));
  }
  missing.clear();
  ASSERT_TRUE(engine_->Sweep(kChat).ok());
  EXPECT_EQ(missing, std::vector<std::string>{kChat});
}

TEST_F(PipelineTest, SweepBatchMarksPermanentRejections) {
  for (const char* id : {"a", "b", "c"}) {
    decoder_->setVerdict(id, Errorf("ждём (retry)"));
    EXPECT_TRUE(engine_->Handle(Raw(id, "M", kBob, 1)));
    decoder_->clearVerdict(id);
  }
  // Decodable now; the timeline refuses two of them.
  timeline_->inner().rule = [](const Event& ev) -> Error {
    if (ev.ID != "c") return PermanentReject("не здесь");
    return {};
  };
  auto n = engine_->Sweep(kChat);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(timeline_->batched(), 3);
  EXPECT_EQ(Row("a").rejected, 1);
  EXPECT_EQ(Row("b").rejected, 1);
  EXPECT_EQ(Row("c").delivered, 1);
  int before = decoder_->decodes();
  ASSERT_TRUE(engine_->Sweep(kChat).ok());
  EXPECT_EQ(decoder_->decodes(), before);
}

TEST_F(PipelineTest, GroupsRunInBatchesOfTheSizer) {
  int journals = 0;
  engine_->WithChatJournalHook([&](const std::string&) { ++journals; });
  std::vector<storage::RawEnvelope> group;
  for (int i = 0; i < 500; ++i) group.push_back(Raw("m" + std::to_string(i), "M", kBob, i));
  std::vector<std::string> failed;
  EXPECT_FALSE(engine_->HandleGroup(
      kChat, group, [&](const Error&, const storage::RawEnvelope& r) { failed.push_back(r.EnvelopeID); }));
  EXPECT_TRUE(failed.empty());
  // At most the sizer's 200, shrinking towards the end so that the last
  // run, written with nothing opening beside it, is short.
  EXPECT_EQ(journals, 5);  // 200, 150, 75, 38, 37
  EXPECT_EQ(timeline_->batched(), 500);
  EXPECT_EQ(Row("m499").delivered, 1);
  EXPECT_EQ(Row("m0").sender, kBob);
}

TEST_F(PipelineTest, GroupMixesSingleAndBatchedInListOrder) {
  auto q = std::make_shared<FakeQuarantine>();
  engine_->WithQuarantine(q);
  q->held[{kChat, "held"}] = heldAs(Raw("held", "M", kBob, 6));
  auto untyped = Raw("untyped", "M", kBob, 5);
  untyped.EventType.clear();
  std::vector<storage::RawEnvelope> group = {
      Raw("j", "J", kBob, 1),       Raw("m1", "M", kBob, 2), Raw("m2", "M", kBob, 3),
      Raw("ck", "CK", kBob, 4),     untyped,                 Raw("held", "M", kBob, 6),
      Raw("m3", "M", kBob, 7),      Raw("m4", "M", kBob, 8),
  };
  EXPECT_FALSE(engine_->HandleGroup(kChat, group, nullptr));
  EXPECT_EQ(timeline_->inner().applied(),
            (std::vector<std::string>{"j", "m1", "m2", "ck", "untyped", "held", "m3", "m4"}));
  EXPECT_EQ(timeline_->batched(), 4);
  EXPECT_FALSE(q->Has(kChat, "held"));
}

// The group opens its next run while it writes the one before. A writer
// let in between may change how that run opens (here its apply makes the
// next run's envelopes refused, as a "K" giving a key up would): the run
// opened before it is dropped and opened again.
TEST_F(PipelineTest, ARunOpenedBeforeAWriterWentInIsOpenedAgain) {
  std::vector<storage::RawEnvelope> group;
  for (int i = 0; i < 64; ++i) group.push_back(Raw("m" + std::to_string(i), "M", kBob, i + 1));
  std::thread writer;
  std::atomic<bool> started{false};
  timeline_->inner().rule = [&](const Event& ev) -> Error {
    if (ev.ID == "w") {
      for (int i = 32; i < 64; ++i) {
        decoder_->setVerdict("m" + std::to_string(i), PermanentReject("ключ отдан"));
      }
      return {};
    }
    if (ev.ID != "m0" || started.exchange(true)) return {};
    writer = std::thread([&] { EXPECT_FALSE(engine_->Handle(Raw("w", "M", kAlice, 100))); });
    // The writer waits for the chat's lock, which the group holds.
    EXPECT_TRUE(eventually([&] { return engine_->batch().waiting() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {};
  };
  EXPECT_FALSE(engine_->HandleGroup(kChat, group, nullptr));
  ASSERT_TRUE(started);
  writer.join();
  timeline_->inner().rule = nullptr;
  const auto applied = timeline_->inner().applied();
  EXPECT_EQ(applied.size(), 33u);
  EXPECT_EQ(std::count(applied.begin(), applied.end(), "m40"), 0);
  EXPECT_EQ(Row("m40").rejected, 1);
  EXPECT_EQ(Row("m31").delivered, 1);
}

// A history answer's envelope that did not open is logged unread. Opened
// at last to a kind the log never keeps (a collection's state record), it
// leaves the log, so that its id is not known and the record itself is
// taken when it comes; a chat event opened alike is applied.
TEST_F(PipelineTest, AnUnreadRowOpenedToAKindTheLogNeverKeepsLeavesTheLog) {
  for (const auto& [id, type] : {std::pair{"sv", "SV"}, std::pair{"ty", "TY"}, std::pair{"m", "M"}}) {
    auto raw = Raw(id, type, kBob, 5);
    raw.EventType.clear();
    decoder_->setVerdict(id, Errorf("ключа ещё нет (retry)"));
    EXPECT_TRUE(engine_->Handle(raw));
    ASSERT_TRUE(store().HasRawEnvelope(kChat, id).value());
    decoder_->clearVerdict(id);
  }
  VOX_ASSERT_OK(engine_->Sweep(kChat));
  EXPECT_FALSE(store().HasRawEnvelope(kChat, "sv").value());
  EXPECT_FALSE(store().HasRawEnvelope(kChat, "ty").value());
  EXPECT_EQ(Row("m").delivered, 1);
  EXPECT_EQ(timeline_->inner().applied(), std::vector<std::string>{"m"});
  // Only a row never read goes.
  VOX_ASSERT_OK(store().DropUnreadEnvelope(kChat, "m"));
  EXPECT_EQ(Row("m").delivered, 1);
}

// A frame the intake filter drops settles the log's unread copy of itself
// (its earlier arrival that did not open), and nothing under its id that
// it is not: another envelope there, or one of another chat.
TEST_F(PipelineTest, ADroppedFrameSettlesOnlyItsOwnUnreadCopy) {
  auto honest = Raw("m", "M", kAlice, 5, With("p", "alice's"));
  honest.EventType.clear();
  decoder_->setVerdict("m", Errorf("ключа ещё нет (retry)"));
  EXPECT_TRUE(engine_->Handle(honest));
  decoder_->clearVerdict("m");
  ASSERT_EQ(Row("m").rejected, 0);
  engine_->WithIncomingDrop([](const storage::RawEnvelope&, const Event*) { return true; });
  for (const auto& other :
       {Raw("m", "M", kBob, 6, With("p", "bob's")), Raw("m", "M", kAlice, 5, With("p", "alice's"), "recv", "chat-2")}) {
    SCOPED_TRACE(other.ChatID);
    Error err = engine_->Handle(other);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(Row("m").rejected, 0);
  }
  Error err = engine_->Handle(honest);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(Row("m").rejected, 1);
}

// Envelopes of another chat are refused one by one (the lock held is not
// theirs); a failed sweep after the group is the chat's error, not an
// envelope's.
TEST_F(PipelineTest, GroupRefusesOtherChatsAndAnswersTheChatsOwnError) {
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched);
    MemLog log;
    if (batched) {
      Build(&store());
    } else {
      Build(&log);
    }
    std::vector<storage::RawEnvelope> group = {
        Raw(batched ? "a1" : "b1", "M", kBob, 1), Raw(batched ? "a2" : "b2", "M", kBob, 2),
        Raw(batched ? "x1" : "y1", "M", kBob, 3, {}, "recv", "chat-other"),
        Raw(batched ? "a3" : "b3", "M", kBob, 4), Raw(batched ? "a4" : "b4", "M", kBob, 5)};
    std::vector<std::string> failed;
    EXPECT_FALSE(engine_->HandleGroup(kChat, group, [&](const Error& e, const storage::RawEnvelope& r) {
      failed.push_back(r.EnvelopeID + ": " + e.text());
    }));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], std::string(batched ? "x1" : "y1") + ": engine: конверт " +
                             (batched ? "x1" : "y1") + " чата chat-other в партии чата chat-1");
    EXPECT_EQ(timeline_->inner().count(), 4);
  }

  // A batched message that lets waiting envelopes apply: the sweep after
  // the group fails.
  class batchLog final : public MemLog, public storage::BatchWriter {
   public:
    Error RunBatch(const std::function<Error(storage::Store&)>& fn) override { return fn(*this); }
    Result<std::vector<storage::RawEnvelope>> ListUndelivered(const std::string&,
                                                              const storage::StringList&) override {
      return Errorf("диск");
    }
  };
  class cascadingBatch final : public BatchProjection, public CascadeSignaler {
   public:
    Error Apply(const Event&) override { return {}; }
    Error ApplyWith(storage::Store&, const Event&) override {
      raised = true;
      return {};
    }
    std::vector<std::string> Types() override { return {"M"}; }
    bool TakeCascade(const std::string&) override { return std::exchange(raised, false); }
    bool raised = false;
  };
  batchLog blog;
  engine_ = Engine::New(&blog, decoder_, {std::make_shared<cascadingBatch>()});
  std::vector<std::string> failed;
  Error err = engine_->HandleGroup(kChat, {Raw("m1", "M", kBob, 1), Raw("m2", "M", kBob, 2)},
                                   [&](const Error&, const storage::RawEnvelope& r) {
                                     failed.push_back(r.EnvelopeID);
                                   });
  EXPECT_EQ(err.text(), "engine: list undelivered: диск");
  EXPECT_TRUE(failed.empty());
}

// On the batch road a new envelope is logged as delivered as it is
// applied: one that waits is left undelivered for a sweep, one refused is
// marked rejected, a repeat of a delivered one is not applied again, and
// one logged before (unread) is delivered once applied.
TEST_F(PipelineTest, AGroupLogsNewEnvelopesDeliveredAsItAppliesThem) {
  auto unread = Raw("u", "M", kBob, 5);
  unread.EventType.clear();
  unread.Sender.clear();
  ASSERT_FALSE(store().SaveRawEnvelope(unread));
  ASSERT_FALSE(engine_->Handle(Raw("d", "M", kBob, 6)));
  timeline_->inner().rule = [](const Event& ev) -> Error {
    if (ev.ID == "w") return Errorf("ждём (retry)");
    if (ev.ID == "r") return PermanentReject("не здесь");
    return {};
  };
  std::vector<std::string> failed;
  const std::vector<storage::RawEnvelope> group = {Raw("a", "M", kBob, 1), Raw("w", "M", kBob, 2),
                                                   Raw("r", "M", kBob, 3), Raw("u", "M", kBob, 5),
                                                   Raw("d", "M", kBob, 6)};
  EXPECT_FALSE(engine_->HandleGroup(
      kChat, group, [&](const Error&, const storage::RawEnvelope& r) { failed.push_back(r.EnvelopeID); }));
  EXPECT_EQ(failed, (std::vector<std::string>{"w", "r"}));
  EXPECT_EQ(Row("a").delivered, 1);
  EXPECT_EQ(Row("w").delivered, 0);
  EXPECT_EQ(Row("r").rejected, 1);
  EXPECT_EQ(Row("u").delivered, 1);
  EXPECT_EQ(Row("u").type, "M");
  EXPECT_EQ(timeline_->inner().applied(), (std::vector<std::string>{"d", "a", "u"}));
}

TEST_F(PipelineTest, GroupWithoutBatchWriterGoesSingly) {
  MemLog log;
  Build(&log);
  std::vector<storage::RawEnvelope> group;
  for (int i = 0; i < 50; ++i) group.push_back(Raw("m" + std::to_string(i), "M", kBob, i));
  group.push_back(Raw("w", "M", kBob, 99, With("wait", "ждём (retry)")));
  std::vector<std::string> failed;
  EXPECT_FALSE(engine_->HandleGroup(
      kChat, group, [&](const Error&, const storage::RawEnvelope& r) { failed.push_back(r.EnvelopeID); }));
  EXPECT_EQ(timeline_->batched(), 0);
  EXPECT_EQ(timeline_->inner().count(), 50);
  EXPECT_EQ(failed, std::vector<std::string>{"w"});
  EXPECT_TRUE(log.row(kChat, "m49")->delivered);
}

TEST_F(PipelineTest, SweepOrdersMembershipFirst) {
  MemLog log;
  Build(&log);
  const char* ids[] = {"m", "j", "cm", "g"};
  const char* types[] = {"M", "J", "CM", "G"};
  for (int i = 0; i < 4; ++i) {
    decoder_->setVerdict(ids[i], Errorf("ждём (retry)"));
    EXPECT_TRUE(engine_->Handle(Raw(ids[i], types[i], kBob, i)));
  }
  for (int i = 0; i < 4; ++i) decoder_->clearVerdict(ids[i]);
  membership_->cascadeTypes.clear();
  auto n = engine_->Sweep(kChat);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(timeline_->inner().applied(), (std::vector<std::string>{"g", "cm", "j", "m"}));
}

TEST_F(PipelineTest, OwnEventWaitsForOneBatchOfABusyGroup) {
  std::vector<storage::RawEnvelope> group;
  for (int i = 0; i < 3000; ++i) group.push_back(Raw("h" + std::to_string(i), "M", kBob, i));
  std::thread writer;
  std::atomic<bool> started{false};
  timeline_->inner().rule = [&](const Event& ev) -> Error {
    if (ev.ID == "h5" && !started.exchange(true)) {
      writer = std::thread([&] { EXPECT_FALSE(engine_->Handle(Raw("own", "M", kAlice, 1, {}, "sent"))); });
      while (engine_->batch().waiting() == 0) std::this_thread::yield();
    }
    return {};
  };
  EXPECT_FALSE(engine_->HandleGroup(kChat, group, nullptr));
  writer.join();
  auto applied = timeline_->inner().applied();
  auto pos = std::find(applied.begin(), applied.end(), "own") - applied.begin();
  EXPECT_LT(pos, 1000) << "own event applied after " << pos << " history envelopes";
  EXPECT_EQ(applied.size(), 3001u);
}

// A whole-log sweep lets an own event in between two batches, as a group
// does, and applies nothing twice.
TEST_F(PipelineTest, OwnEventWaitsForOneBatchOfASweep) {
  for (int i = 0; i < 3000; ++i) {
    ASSERT_FALSE(store().SaveRawEnvelope(Raw("h" + std::to_string(i), "M", kBob, i)));
  }
  std::thread writer;
  std::atomic<bool> started{false};
  timeline_->inner().rule = [&](const Event& ev) -> Error {
    if (ev.ID == "h5" && !started.exchange(true)) {
      writer = std::thread([&] {
        // The own join's cascade sweeps the chat too, delivering history
        // envelopes the outer sweep has listed already.
        EXPECT_FALSE(engine_->Handle(Raw("own", "J", kAlice, 1, {}, "sent")));
      });
      while (engine_->batch().waiting() == 0) std::this_thread::yield();
    }
    return {};
  };
  auto n = engine_->Sweep(kChat);
  writer.join();
  VOX_ASSERT_OK(n);
  auto applied = timeline_->inner().applied();
  auto pos = std::find(applied.begin(), applied.end(), "own") - applied.begin();
  EXPECT_LT(pos, 1000) << "own event applied after " << pos << " history envelopes";
  EXPECT_EQ(applied.size(), 3001u);
  EXPECT_EQ(std::set<std::string>(applied.begin(), applied.end()).size(), 3001u);
}

// Once the stop signal fires, a sweep and a group end at the next step
// instead of running through everything.
TEST_F(PipelineTest, StopSignalEndsSweepsAndGroups) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group);
    MemLog log;  // singles: one step per envelope
    Build(&log);
    auto [stop, cancel] = WithCancel(Context::Background());
    engine_->WithStopSignal(stop);
    std::vector<storage::RawEnvelope> raws;
    for (int i = 0; i < 100; ++i) raws.push_back(Raw("s" + std::to_string(i), "M", kBob, i));
    timeline_->inner().rule = [&, cancel = cancel](const Event& ev) -> Error {
      if (ev.ID == "s10") cancel();
      return {};
    };
    Error err;
    int refused = 0;
    if (group) {
      err = engine_->HandleGroup(kChat, raws, [&](const Error& e, const storage::RawEnvelope&) {
        if (Is(e, ErrStopping)) ++refused;
      });
    } else {
      for (const auto& r : raws) ASSERT_FALSE(log.SaveRawEnvelope(r));
      auto n = engine_->Sweep(kChat);
      err = n.error();
    }
    EXPECT_EQ(timeline_->inner().count(), 11);
    if (group) {
      EXPECT_EQ(refused, 89);
    } else {
      EXPECT_TRUE(Is(err, ErrStopping)) << err.text();
    }
  }
}

// Singles, sweeps and groups from several threads, on one shared chat and
// on chats of their own: no two applies of one chat may overlap.
TEST_F(PipelineTest, ConcurrentHandlingNeverOverlapsOneChat) {
  // Four threads writing without pause keep SQLite's write lock taken
  // nearly all the time, and its busy wait serves no queue: slowed down by
  // a sanitizer on a loaded machine, one single write waited past the
  // store's five seconds and failed "database is locked". Overlaps are
  // what this test is about, so its writers wait as long as the load asks.
  sqlitestore::testing::TempDir dir;
  sqlitestore::PoolSettings patient;
  patient.busyTimeoutMs = 300'000;
  auto db = sqlitestore::Pool::Open(dir.File("node.db"), patient);
  VOX_ASSERT_OK(db);
  auto patientStore = sqlitestore::Store::New(*db);
  VOX_ASSERT_OK(patientStore);
  struct closeFirst {
    std::unique_ptr<Engine>& engine;
    ~closeFirst() { engine.reset(); }
  } engineGoesFirst{engine_};
  auto probe = std::make_shared<testing::overlapProbe>(std::vector<std::string>{"M"});
  engine_ = Engine::New(patientStore->get(), decoder_, {membership_, keys_, timeline_, probe});
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::string chat = i % 2 == 0 ? kChat : "chat-" + std::to_string(t + 10);
        const Error err = engine_->Handle(Raw(id, "M", kBob, i, {}, "recv", chat));
        EXPECT_FALSE(err) << id << ": " << err.text();
        if (i % 10 == 0) {
          auto swept = engine_->Sweep(chat);
          EXPECT_TRUE(swept.ok()) << chat << ": " << swept.error().text();
        }
        if (i % 25 == 0) {
          std::vector<storage::RawEnvelope> g;
          for (int k = 0; k < 5; ++k) g.push_back(Raw(id + "g" + std::to_string(k), "M", kBob, i, {}, "recv", chat));
          EXPECT_FALSE(engine_->HandleGroup(chat, g, [](const Error& e, const storage::RawEnvelope&) {
            ADD_FAILURE() << e.text();
          }));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(probe->overlaps(), 0);
  EXPECT_EQ(probe->visits(), kThreads * kEach + kThreads * 2 * 5);
  EXPECT_EQ(timeline_->inner().count(), kThreads * kEach + kThreads * 2 * 5);
}

// The SQL store whose batch transactions cannot save one envelope id, as
// when the disk refuses that one write.
class refusingTx : public storage::ForwardingStore {
 public:
  refusingTx(storage::Store* inner, std::string id) : ForwardingStore(inner), id_(std::move(id)) {}
  Error SaveRawEnvelope(const storage::RawEnvelope& env) override {
    if (env.EnvelopeID == id_) return Error::New("запись отказана");
    return ForwardingStore::SaveRawEnvelope(env);
  }
  Result<bool> SaveRawEnvelopeDelivered(const storage::RawEnvelope& env) override {
    return Store::SaveRawEnvelopeDelivered(env);
  }
  Result<bool> SaveNewEnvelopeDelivered(const storage::RawEnvelope&) override { return false; }

 private:
  std::string id_;
};

class refusingLog : public storage::ForwardingStore, public storage::BatchWriter {
 public:
  refusingLog(sqlitestore::Store* inner, std::string id)
      : ForwardingStore(inner), inner_(inner), id_(std::move(id)) {}
  Error RunBatch(const std::function<Error(storage::Store&)>& fn) override {
    return inner_->RunBatch([&](storage::Store& tx) -> Error {
      refusingTx refusing(&tx, id_);
      return fn(refusing);
    });
  }

 private:
  sqlitestore::Store* inner_;
  std::string id_;
};

// The SQL store whose batch transactions cannot take a delivered mark back.
class keptMarkTx : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Error MarkEnvelopeUndelivered(const std::string&, const std::string&) override {
    return Error::New("отметка не снята");
  }
};

class keptMarkLog : public storage::ForwardingStore, public storage::BatchWriter {
 public:
  explicit keptMarkLog(sqlitestore::Store* inner) : ForwardingStore(inner), inner_(inner) {}
  Error RunBatch(const std::function<Error(storage::Store&)>& fn) override {
    return inner_->RunBatch([&](storage::Store& tx) -> Error {
      keptMarkTx kept(&tx);
      return fn(kept);
    });
  }

 private:
  sqlitestore::Store* inner_;
};

// An apply that fails after its row was logged delivered, whose mark then
// cannot be taken back, fails its whole transaction on the group road and
// the live one alike: no row stays "delivered, never applied", which no
// sweep would list.
TEST_F(PipelineTest, AFailedTakeBackRollsBack) {
  keptMarkLog log(&store());
  Build(&log);
  engine_->WithQuarantine(std::make_shared<FakeQuarantine>());
  timeline_->inner().rule = [](const Event& ev) -> Error {
    if (ev.ID == "w" || ev.ID == "lw") return Errorf("ждём (retry)");
    return {};
  };
  std::vector<std::string> failed;
  EXPECT_FALSE(engine_->HandleGroup(
      kChat, {Raw("a", "M", kBob, 1), Raw("w", "M", kBob, 2)},
      [&](const Error&, const storage::RawEnvelope& r) { failed.push_back(r.EnvelopeID); }));
  EXPECT_NE(Row("w").delivered, 1);
  EXPECT_NE(std::find(failed.begin(), failed.end(), "w"), failed.end());

  EXPECT_TRUE(engine_->HandleLive(Raw("lw", "M", kBob, 3)));
  EXPECT_NE(Row("lw").delivered, 1);
}

// Live envelopes of several chats arriving at once: the first envelope of
// chat 0 holds its transaction open until the first envelopes of the other
// chats queue up, so that they commit together. Among them one is refused
// by a projection (marked rejected) and one cannot be saved (the shared
// transaction rolls back): neither takes the others with it.
TEST_F(PipelineTest, LiveEnvelopesOfSeveralChatsCommitTogether) {
  constexpr int kChats = 4;
  constexpr int kEach = 6;
  auto id = [](int c, int i) { return "c" + std::to_string(c) + "-" + std::to_string(i); };
  auto chat = [](int c) { return "chat-" + std::to_string(c); };
  refusingLog log(&store(), id(2, 0));
  Build(&log);
  engine_->WithQuarantine(std::make_shared<FakeQuarantine>());
  // Only its first run waits: the run after the rollback has nobody left
  // to wait for.
  bool waited = false;
  timeline_->inner().rule = [&](const Event& ev) -> Error {
    if (ev.ID == id(0, 0) && !std::exchange(waited, true)) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (engine_->commits().queued() < kChats - 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
    if (ev.ID == id(1, 0)) return PermanentReject("не здесь");
    return {};
  };

  std::vector<std::vector<Error>> results(kChats, std::vector<Error>(kEach));
  std::vector<std::thread> lanes;
  for (int c = 0; c < kChats; ++c) {
    lanes.emplace_back([&, c] {
      // The others start once chat 0's first transaction is under way.
      if (c > 0) {
        while (timeline_->batched() == 0) std::this_thread::yield();
      }
      for (int i = 0; i < kEach; ++i) {
        auto raw = Raw(id(c, i), "M", kAlice, 100 - i, {}, "recv", chat(c));
        raw.EventType.clear();
        raw.Sender.clear();
        results[c][i] = engine_->HandleLive(raw);
      }
    });
  }
  for (auto& t : lanes) t.join();

  EXPECT_GE(engine_->commits().stats().widest, kChats - 1);
  for (int c = 0; c < kChats; ++c) {
    SCOPED_TRACE(chat(c));
    std::vector<std::string> want;
    for (int i = 0; i < kEach; ++i) {
      const std::string e = id(c, i);
      const Error& err = results[c][i];
      if (e == id(1, 0)) {
        EXPECT_TRUE(IsPermanentReject(err)) << err.text();
        EXPECT_EQ(Row(e).rejected, 1);
      } else if (e == id(2, 0)) {
        EXPECT_EQ(err.text(), "engine: save envelope: запись отказана");
        EXPECT_EQ(Row(e).delivered, -1);
        continue;
      } else {
        EXPECT_FALSE(err) << e << ": " << err.text();
        EXPECT_EQ(Row(e).delivered, 1) << e;
        EXPECT_EQ(Row(e).type, "M") << e;
      }
      want.push_back(e);
    }
    // Logged in the order the chat's envelopes arrived, though their
    // timestamps run backwards.
    EXPECT_EQ(Logged(chat(c)), want);
  }
  // A rolled-back transaction may have shown an event to the projection
  // before; every applied event is one that landed.
  std::set<std::string> applied;
  for (const auto& e : timeline_->inner().applied()) applied.insert(e);
  EXPECT_EQ(applied.size(), static_cast<size_t>(kChats * kEach - 2));
  EXPECT_EQ(applied.count(id(1, 0)) + applied.count(id(2, 0)), 0u);
}

// The timeline's apply of one envelope held until Release, and a chat lane
// handing messages on ahead that records their outcomes as they come.
class heldLane {
 public:
  heldLane(Engine& engine, RecordingProjection& timeline, std::string held)
      : engine_(engine) {
    timeline.rule = [this, held](const Event& ev) -> Error {
      if (ev.ID == held) {
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return release_; });
      }
      return {};
    };
  }
  void Release() {
    {
      std::lock_guard g(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }
  // Opened first, then handed on, as the receiver does with a relay frame.
  void HandOn(const std::string& id, const std::string& chat, const std::string& sender) {
    auto raw = Raw(id, "M", sender, 10, {}, "recv", chat);
    raw.EventType.clear();
    raw.Sender.clear();
    engine_.HandleLiveAhead(raw, engine_.decoder().Decode(raw), [this, id](const Error& err) {
      std::lock_guard g(mu_);
      outcomes_.emplace_back(id, err);
    });
  }
  size_t Heard() {
    std::lock_guard g(mu_);
    return outcomes_.size();
  }
  // The ids heard, in order; every outcome must be a success.
  std::vector<std::string> HeardOK() {
    std::lock_guard g(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, err] : outcomes_) {
      EXPECT_FALSE(err) << id << ": " << err.text();
      ids.push_back(id);
    }
    return ids;
  }

 private:
  Engine& engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
  std::vector<std::pair<std::string, Error>> outcomes_;
};

// A chat lane hands its live messages on while another chat's transaction
// is open: its calls answer before the commit, the outcomes come after it,
// the chat's envelopes land in the order they came, and whatever else takes
// the chat's lock meanwhile waits for them. Only types that change nothing
// the next envelope's opening reads go ahead.
TEST_F(PipelineTest, LiveEnvelopesHandedOnAheadCommitBeforeTheirChatIsTakenAgain) {
  for (const char* t : {"M", "E", "D"}) EXPECT_TRUE(engine_->goesAhead(t)) << t;
  for (const char* t : {"J", "R", "K", "CK", "G", "CM", "ZZ"}) EXPECT_FALSE(engine_->goesAhead(t)) << t;

  engine_->WithQuarantine(std::make_shared<FakeQuarantine>());
  heldLane lane(*engine_, timeline_->inner(), "held");
  std::thread other([&] {
    EXPECT_FALSE(engine_->HandleLive(Raw("held", "M", kAlice, 1, {}, "recv", "chat-0")));
  });
  ASSERT_TRUE(eventually([&] { return timeline_->batched() > 0; }));

  const std::vector<std::string> ids{"a1", "a2", "a3"};
  for (const auto& id : ids) lane.HandOn(id, kChat, kBob);
  EXPECT_EQ(lane.Heard(), 0u);
  EXPECT_EQ(engine_->commits().stats().ahead, 3);

  size_t seenUnderLock = 0;
  std::thread taker([&] {
    auto held = engine_->lock(kChat);
    seenUnderLock = lane.Heard();
  });
  lane.Release();
  other.join();
  taker.join();

  EXPECT_EQ(seenUnderLock, ids.size());
  EXPECT_EQ(lane.HeardOK(), ids);
  for (const auto& id : ids) {
    EXPECT_EQ(Row(id).delivered, 1) << id;
    EXPECT_EQ(Row(id).sender, kBob) << id;
  }
  EXPECT_EQ(Logged(kChat), ids);
  EXPECT_EQ(engine_->commits().stats().transactions, 1);
}

// One chat alone: its lane's calls answer while the committer writes (a
// repeat meanwhile is known as handed on; a frame that does not go ahead
// waits for them), and closing the commit queue (as the node does at
// shutdown) commits every envelope handed on and runs its outcome before it
// answers; afterwards a call answers only once its envelope committed.
TEST_F(PipelineTest, ALiveChatAloneGoesOnWhileItsEnvelopesCommitAndClosingHearsThemAll) {
  engine_->WithQuarantine(std::make_shared<FakeQuarantine>());
  heldLane lane(*engine_, timeline_->inner(), "a1");
  const std::vector<std::string> ids{"a1", "a2", "a3"};
  for (const auto& id : ids) lane.HandOn(id, kChat, kBob);
  EXPECT_EQ(lane.Heard(), 0u);
  // A repeat arriving now is known, though the log does not hold it yet.
  EXPECT_TRUE(engine_->handedOnAhead(kChat, "a2"));
  EXPECT_FALSE(engine_->handedOnAhead("other-chat", "a2"));
  // A frame that does not go ahead itself waits for them.
  size_t seenAfterWait = 0;
  std::thread next([&] {
    engine_->waitForAhead(kChat);
    seenAfterWait = lane.Heard();
  });

  std::thread closer([&] { engine_->commits().close(); });
  lane.Release();
  closer.join();
  next.join();
  EXPECT_EQ(seenAfterWait, ids.size());
  EXPECT_EQ(lane.HeardOK(), ids);
  for (const auto& id : ids) {
    EXPECT_EQ(Row(id).delivered, 1) << id;
    EXPECT_FALSE(engine_->handedOnAhead(kChat, id)) << id;
  }

  lane.HandOn("a4", kChat, kBob);
  EXPECT_EQ(lane.Heard(), 4u);
  EXPECT_EQ(Row("a4").delivered, 1);
  EXPECT_EQ(Logged(kChat), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(engine_->commits().stats().ahead, 3);
}

// A live envelope weighs ahead what it holds until its outcome ran, its
// parsed trees included: a dense array of a megabyte of text parses to
// twenty, past the bound of bytes ahead, so it is not handed on.
TEST_F(PipelineTest, AnEnvelopeAheadWeighsItsParsedTrees) {
  engine_->WithQuarantine(std::make_shared<FakeQuarantine>());
  json::Array dense(500000, json::Value(0));
  json::Value extra = json::Value::MakeObject();
  extra.Set("a", json::Value(std::move(dense)));
  auto raw = Raw("dense", "M", kBob, 1, extra);
  raw.EventType.clear();
  raw.Sender.clear();
  auto ev = engine_->decoder().Decode(raw);
  ASSERT_TRUE(ev.ok());
  const int64_t text = static_cast<int64_t>(raw.JSON.size());
  EXPECT_LT(2 * text, liveCommits::kMaxAheadBytes);
  EXPECT_GT(heldBytes(*ev), liveCommits::kMaxAheadBytes);

  Error heard = Error::New("не услышано");
  engine_->HandleLiveAhead(raw, std::move(ev), [&](const Error& err) { heard = err; });
  EXPECT_FALSE(heard) << heard.text();  // answered on the caller's thread
  EXPECT_EQ(engine_->commits().stats().ahead, 0);
  EXPECT_EQ(Row("dense").delivered, 1);
}

// A decoder that opens the first envelopes of a group last, and says which
// envelope's epochs it notes.
class lateFirst final : public Decoder {
 public:
  explicit lateFirst(std::shared_ptr<Decoder> inner) : inner_(std::move(inner)) {}
  Result<Event> Decode(const storage::RawEnvelope& raw) override {
    noted(raw.EnvelopeID);
    return inner_->Decode(raw);
  }
  Result<Event> DecodeNotingLater(const storage::RawEnvelope& raw, OpenedEpochs& opened) override {
    // The group's first envelope finishes after the others have.
    if (raw.EnvelopeID == "g0") {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (started_.load() < 4 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ++started_;
    opened = OpenedEpochs{raw.ChatID, EpochKey{}, EpochKey{}, true};
    opened.Meta.ID = raw.EnvelopeID;
    return inner_->Decode(raw);
  }
  void NoteOpened(const OpenedEpochs& opened) override { noted(opened.Meta.ID); }
  std::vector<std::string> notes() {
    std::lock_guard g(mu_);
    return notes_;
  }

 private:
  void noted(const std::string& id) {
    std::lock_guard g(mu_);
    notes_.push_back(id);
  }
  std::shared_ptr<Decoder> inner_;
  std::atomic<int> started_{0};
  std::mutex mu_;
  std::vector<std::string> notes_;
};

// The verifiers open a group's envelopes in any order; the chat's live
// epochs move in the group's order, so the last noted is the group's last
// envelope's, not the last to finish.
TEST_F(PipelineTest, AGroupNotesItsEpochsInItsOwnOrder) {
  auto dec = std::make_shared<lateFirst>(decoder_);
  engine_ = Engine::New(&store(), dec, {membership_, keys_, timeline_});
  std::vector<storage::RawEnvelope> group;
  for (int i = 0; i < 5; ++i) group.push_back(Raw("g" + std::to_string(i), "M", kBob, i));
  EXPECT_FALSE(engine_->HandleGroup(kChat, group, nullptr));
  EXPECT_EQ(timeline_->batched(), 5);
  EXPECT_EQ(dec->notes(), (std::vector<std::string>{"g0", "g1", "g2", "g3", "g4"}));
}

// A decoder that counts the envelopes of a second run it opened.
class countingSecond final : public Decoder {
 public:
  explicit countingSecond(std::shared_ptr<Decoder> inner) : inner_(std::move(inner)) {}
  Result<Event> Decode(const storage::RawEnvelope& raw) override { return inner_->Decode(raw); }
  Result<Event> DecodeNotingLater(const storage::RawEnvelope& raw, OpenedEpochs& opened) override {
    if (raw.EnvelopeID.rfind("s", 0) == 0) ++second;
    return inner_->DecodeNotingLater(raw, opened);
  }
  std::atomic<int> second{0};

 private:
  std::shared_ptr<Decoder> inner_;
};

// A group longer than one run: the next run opens on the verifiers while
// the one before it is written, and both land whole, in order.
TEST_F(PipelineTest, AGroupOpensItsNextRunWhileWritingOne) {
  auto dec = std::make_shared<countingSecond>(decoder_);
  engine_ = Engine::New(&store(), dec, {membership_, keys_, timeline_});
  std::vector<storage::RawEnvelope> group;
  const int first = batchSizer::kMax;
  for (int i = 0; i < first; ++i) group.push_back(Raw("f" + std::to_string(i), "M", kBob, i));
  // Long enough behind the first run that the first is a whole one.
  const int behind = 300;
  for (int i = 0; i < behind; ++i) {
    group.push_back(Raw("s" + std::to_string(i), "M", kBob, first + i));
  }
  std::atomic<bool> overlapped{false};
  timeline_->inner().rule = [&](const Event& ev) -> Error {
    if (ev.ID == "f0") {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (dec->second.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      overlapped = dec->second.load() > 0;
    }
    return {};
  };
  EXPECT_FALSE(engine_->HandleGroup(kChat, group, nullptr));
  EXPECT_TRUE(overlapped.load());
  EXPECT_EQ(timeline_->batched(), first + behind);
  std::vector<std::string> want;
  for (const auto& raw : group) want.push_back(raw.EnvelopeID);
  EXPECT_EQ(timeline_->inner().applied(), want);
}

// A timeline that writes each event's row with a payload, through the
// transaction when it has one, as the node's timeline does.
class payloadRows final : public BatchProjection {
 public:
  explicit payloadRows(storage::Store* store) : store_(store) {}
  Error Apply(const Event& ev) override { return ApplyWith(*store_, ev); }
  Error ApplyWith(storage::Store& tx, const Event& ev) override {
    if (&tx != store_) batched.fetch_add(1);
    if (ev.ID == holdUntilQueued) {
      // Held open until another chat's envelope waits for a commit.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (engine->commits().queued() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
    storage::TimelineEvent row;
    row.ChatID = ev.ChatID;
    row.EventID = ev.ID;
    row.Pos = ++pos;
    row.TS = ev.TS;
    row.Type = ev.Type;
    row.Sender = ev.Sender;
    row.InTimeline = true;
    row.Payload = ev.RowPayload.empty() ? "текст " + ev.ID : ev.RowPayload;
    return tx.PutTimelineEvent(row);
  }
  // As the node's timeline: the payload made and sealed ahead.
  void Prepare(Event& ev, const storage::TextSealer* sealer) override {
    if (sealer == nullptr) return;
    auto sealed = sealer->SealText("текст " + ev.ID);
    if (!sealed.ok()) return;
    ev.RowPayload = std::move(sealed).value();
    prepared.fetch_add(1);
  }
  std::vector<std::string> Types() override { return {"M"}; }

  Engine* engine = nullptr;
  std::string holdUntilQueued;
  std::atomic<int> batched{0};
  std::atomic<int> prepared{0};
  std::atomic<int64_t> pos{0};

 private:
  storage::Store* store_;
};

// The engine as the node runs it: over the node's own store stack under a
// seal key. Live envelopes of two chats share one commit, a history group
// goes through the batch, and every payload they wrote is sealed at rest;
// the group's payloads, sealed ahead on the verifiers, are sealed once.
TEST(PipelineOnTheNodeStack, LiveChatsShareACommitAndAGroupTakesTheBatch) {
  vox::testing::TempDir dir;
  auto stack = store::OpenNodeStack(dir.path(), seal::Key(std::string(seal::kKeySize, 's')));
  ASSERT_TRUE(stack.ok()) << stack.error().text();
  storage::Store* top = (*stack)->top();
  ASSERT_EQ(top, static_cast<storage::Store*>((*stack)->sealed.get()));
  auto rows = std::make_shared<payloadRows>(top);
  auto engine = Engine::New(top, std::make_shared<FakeDecoder>(), {rows});
  rows->engine = engine.get();
  engine->WithQuarantine(std::make_shared<FakeQuarantine>());
  EXPECT_TRUE(engine->writesBatches());

  rows->holdUntilQueued = "a1";
  auto live = [&](const std::string& id, const std::string& chat) {
    auto raw = Raw(id, "M", kBob, 10, {}, "recv", chat);
    raw.EventType.clear();
    raw.Sender.clear();
    return engine->HandleLive(raw);
  };
  std::thread first([&] { EXPECT_FALSE(live("a1", "chat-a")); });
  ASSERT_TRUE(eventually([&] { return rows->batched.load() > 0; }));
  EXPECT_FALSE(live("b1", "chat-b"));
  first.join();
  const auto shared = engine->commits().stats();
  EXPECT_EQ(shared.transactions, 1);
  EXPECT_EQ(shared.works, 2);
  EXPECT_EQ(shared.widest, 2);

  std::vector<storage::RawEnvelope> group;
  for (int i = 0; i < 20; ++i) group.push_back(Raw("h" + std::to_string(i), "M", kBob, 20 + i));
  EXPECT_FALSE(engine->HandleGroup(kChat, group, nullptr));
  EXPECT_EQ(rows->batched.load(), 22);
  EXPECT_EQ(rows->prepared.load(), 20);

  auto tail = top->TimelineTail(kChat, 20);
  ASSERT_TRUE(tail.ok()) << tail.error().text();
  ASSERT_EQ(tail->size(), 20u);
  for (const auto& row : *tail) EXPECT_EQ(row.Payload, "текст " + row.EventID);
  auto conn = (*stack)->db->Acquire();
  ASSERT_TRUE(conn.ok());
  auto atRest = (*conn)->Query("SELECT payload FROM timeline_events");
  ASSERT_TRUE(atRest.ok());
  int sealed = 0;
  while (*atRest->Next()) {
    EXPECT_TRUE(seal::IsSealed(atRest->Text(0))) << atRest->Text(0);
    ++sealed;
  }
  EXPECT_EQ(sealed, 22);
}

TEST_F(PipelineTest, AThrowingProjectionStillCountsItsWriterOut) {
  timeline_->inner().rule = [](const Event&) -> Error { throw std::runtime_error("projection broke"); };
  EXPECT_ANY_THROW((void)engine_->Handle(Raw("m1", "M", kBob, 1)));
  EXPECT_EQ(engine_->batch().waiting(), 0);
  EXPECT_EQ(engine_->batch().next(), batchSizer::kMax);
}

TEST(BatchSizer, Sizes) {
  batchSizer s;
  EXPECT_EQ(s.next(), 200);
  s.noteWriteWait();
  EXPECT_EQ(s.next(), 32);
  EXPECT_EQ(s.within(), 32);
  s.observe(10, std::chrono::microseconds(4000));  // 400 µs each
  EXPECT_EQ(s.next(), 100);
  batchSizer t;
  t.noteWriteWait();
  t.observe(1, std::chrono::milliseconds(10));
  EXPECT_EQ(t.next(), 4);
  t.observe(1, std::chrono::milliseconds(150));  // mean with 10 ms: 80 ms
  EXPECT_EQ(t.next(), 1);
  batchSizer z;
  z.noteWriteWait();
  z.observe(5, std::chrono::nanoseconds(0));  // counts as 1 µs
  EXPECT_EQ(z.next(), 200);
  z.observe(0, std::chrono::seconds(1));   // ignored
  z.observe(1, std::chrono::nanoseconds(-1));  // ignored
  EXPECT_EQ(z.next(), 200);
  z.setCeiling(7);
  EXPECT_EQ(z.within(), 7);
  z.doneWriteWait();
  EXPECT_EQ(z.next(), 200);
}

}  // namespace
}  // namespace vox::engine
