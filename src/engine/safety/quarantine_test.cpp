#include "engine/safety/quarantine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "base/test_ok.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/forwarding_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using storage::QuarantineEntry;

const Error kBroken = Error::New("store: broken");

// The SQL store with switchable faults in the quarantine reads and writes.
class faultyStore final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<storage::StringList> QuarantineChats() override {
    ++chatReads;
    if (failChats) return kBroken;
    return ForwardingStore::QuarantineChats();
  }
  Result<std::vector<QuarantineEntry>> ListQuarantine(const std::string& chat) override {
    if (failListOf == chat) return kBroken;
    return ForwardingStore::ListQuarantine(chat);
  }
  Error HoldEnvelope(const QuarantineEntry& e) override {
    if (failHold) return kBroken;
    return ForwardingStore::HoldEnvelope(e);
  }
  Result<bool> DropQuarantine(const std::string& chat, const std::string& id) override {
    ++drops;
    return ForwardingStore::DropQuarantine(chat, id);
  }
  Error NoteQuarantineAttempt(const std::string& chat, const std::string& id,
                              storage::Time at) override {
    if (id == failAttemptOf) return kBroken;
    return ForwardingStore::NoteQuarantineAttempt(chat, id, at);
  }

  bool failChats = false, failHold = false;
  std::string failListOf, failAttemptOf;
  int chatReads = 0, drops = 0;
};

class QuarantineTest : public sqlitestore::testing::StoreTest {
 protected:
  void SetUp() override {
    faulty_ = std::make_unique<faultyStore>(&store());
    q_ = NewQuarantine();
  }

  std::unique_ptr<StoreQuarantine> NewQuarantine() {
    return std::make_unique<StoreQuarantine>(
        faulty_.get(), [this] { return storage::FromUnixMilli(nowMS_); },
        [this](log::Level level, std::string_view msg, std::initializer_list<log::Field> f) {
          logged_.push_back(log::FormatRecord(level, msg, f));
        },
        [this](const std::string& chat, const std::string& did) {
          return seated_.count(chat + " " + did) > 0;
        });
  }

  // n rows of the chat straight into the table, held at start+0, +1, …;
  // ids "<chat>-0000" …, each from its own made-up sender when sender is
  // "*", else from sender.
  void Seed(const std::string& chat, int n, int64_t startMS, const std::string& sender = "") {
    ExecSQL(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?2) "
        "INSERT INTO quarantine (envelope_id, chat_id, ts, envelope, event_type, sender_did, "
        "reason, received_at, attempts, last_tried_at) "
        "SELECT ?1 || '-' || printf('%04d', i), ?1, 1000 + i, '{}', '', "
        "CASE ?4 WHEN '*' THEN 'did:made-up-' || i ELSE ?4 END, 'epoch-key', ?3 + i, 0, 0 "
        "FROM k",
        {chat, n, startMS, sender});
  }

  static QuarantineEntry Entry(const std::string& id, const std::string& chat,
                               const std::string& sender = "", const std::string& reason = "epoch-key") {
    QuarantineEntry e;
    e.EnvelopeID = id;
    e.ChatID = chat;
    e.TS = 5000;
    e.JSON = "{\"id\":\"" + id + "\"}";
    e.SenderDID = sender;
    e.Reason = reason;
    return e;
  }

  std::optional<QuarantineEntry> Stored(const std::string& id) {
    auto chats = store().QuarantineChats();
    for (const auto& chat : *chats) {
      auto entries = store().ListQuarantine(chat);
      for (auto& e : *entries) {
        if (e.EnvelopeID == id) return e;
      }
    }
    return std::nullopt;
  }
  int64_t CountOf(const std::string& chat) { return *store().CountQuarantine(chat, ""); }

  // The ids rejected as "overflow" according to the log, in order.
  std::vector<std::string> Overflowed() {
    std::vector<std::string> out;
    for (const auto& line : logged_) {
      if (line.find("карантин: отказ") == std::string::npos ||
          line.find("reason=overflow") == std::string::npos) {
        continue;
      }
      auto at = line.find(" id=");
      out.push_back(line.substr(at + 4, line.find(' ', at + 4) - at - 4));
    }
    return out;
  }

  std::unique_ptr<faultyStore> faulty_;
  std::unique_ptr<StoreQuarantine> q_;
  int64_t nowMS_ = 1'700'000'000'000;
  std::vector<std::string> logged_;
  std::set<std::string> seated_;  // "<chat> <did>"
};

TEST_F(QuarantineTest, BoundsRejectTheOldestBeforeTheWrite) {
  const int64_t t0 = nowMS_ - 100'000;
  struct Case {
    std::string name;
    std::function<void()> seed;
    QuarantineEntry entry;
    std::vector<std::string> overflowed;
    std::map<std::string, int64_t> counts;
  };
  std::vector<Case> cases = {
      {"49 in the chat take a 50th", [&] { Seed("a", 49, t0); }, Entry("new", "a"), {},
       {{"a", 50}}},
      {"a full chat loses its oldest", [&] { Seed("a", 50, t0); }, Entry("new", "a"),
       {"a-0000"}, {{"a", 50}}},
      // Senders are unverified: a chat full of made-up senders still keeps
      // its own bound.
      {"made-up senders share the chat's bound", [&] { Seed("a", 50, t0, "*"); },
       Entry("new", "a", "did:yet-another"), {"a-0000"}, {{"a", 50}}},
      {"a named sender at its bound loses its own oldest",
       [&] {
         Seed("a", 10, t0 - 1000, "did:other");
         Seed("b", 50, t0, "did:x");
       },
       Entry("new", "b", "did:x"), {"b-0000"}, {{"a", 10}, {"b", 50}}},
      {"a full store loses its oldest row, whatever the chat",
       [&] {
         for (int c = 0; c < 20; ++c) Seed("c" + std::to_string(c), 50, t0 - 100 * c);
       },
       Entry("new", "fresh"), {"c19-0000"}, {{"c19", 49}, {"fresh", 1}, {"c0", 50}}},
      {"an overfull chat (stored by an older build) comes down to 50",
       [&] { Seed("a", 53, t0); }, Entry("new", "a"),
       {"a-0000", "a-0001", "a-0002", "a-0003"}, {{"a", 50}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecSQL("DELETE FROM quarantine");
    logged_.clear();
    q_ = NewQuarantine();
    c.seed();
    VOX_ASSERT_OK(q_->Hold(c.entry));
    EXPECT_EQ(Overflowed(), c.overflowed);
    for (const auto& [chat, n] : c.counts) EXPECT_EQ(CountOf(chat), n) << chat;
    EXPECT_TRUE(q_->Has(c.entry.ChatID, c.entry.EnvelopeID));
    // Seeded ids begin with their chat.
    for (const auto& id : c.overflowed) {
      EXPECT_FALSE(q_->Has(id.substr(0, id.find('-')), id)) << id;
    }
    auto stored = Stored(c.entry.EnvelopeID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(storage::UnixMilli(stored->ReceivedAt), nowMS_);
  }
}

TEST_F(QuarantineTest, ManyMadeUpSendersCannotPushOutOtherChats) {
  Seed("quiet", 30, nowMS_ - 1'000'000);
  for (int i = 0; i < 1200; ++i) {
    ++nowMS_;
    VOX_ASSERT_OK(q_->Hold(Entry("flood-" + std::to_string(i), "flood",
                                 "did:made-up-" + std::to_string(i))));
  }
  EXPECT_EQ(CountOf("flood"), 50);
  EXPECT_EQ(CountOf("quiet"), 30);
  EXPECT_TRUE(q_->Has("flood", "flood-1199"));
  EXPECT_FALSE(q_->Has("flood", "flood-1149"));
  EXPECT_TRUE(q_->Has("quiet", "quiet-0000"));
}

// Held envelopes name their sender unverified: new names, each the
// smallest sender, once pushed out all of a member's entries. A member
// seated in the chat keeps its share against them, by rows and by bytes.
TEST_F(QuarantineTest, MadeUpSendersCannotPushOutASeatedSendersEntries) {
  struct Case {
    const char* name;
    size_t size;  // of each envelope text
    int flood;
  } cases[] = {
      {"by rows", 16, 60},
      {"by bytes", StoreQuarantine::kChatBytes / 8, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecSQL("DELETE FROM quarantine");
    q_ = NewQuarantine();
    seated_ = {"a did:honest"};
    auto entry = [&](const std::string& id, const std::string& sender) {
      QuarantineEntry e = Entry(id, "a", sender);
      e.JSON = std::string(c.size, 'x');
      return e;
    };
    for (int i = 0; i < 3; ++i) {
      ++nowMS_;
      VOX_ASSERT_OK(q_->Hold(entry("honest-" + std::to_string(i), "did:honest")));
    }
    for (int i = 0; i < c.flood; ++i) {
      ++nowMS_;
      const std::string n = std::to_string(i);
      VOX_ASSERT_OK(q_->Hold(entry("made-up-" + n, "did:made-up-" + n)));
    }
    EXPECT_EQ(*store().CountQuarantine("a", "did:honest"), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q_->Has("a", "honest-" + std::to_string(i))) << i;
    EXPECT_TRUE(q_->Has("a", "made-up-" + std::to_string(c.flood - 1)));
    EXPECT_LE(CountOf("a"), StoreQuarantine::kPerChat);
  }

  // Past their share the seated lose their own largest first again.
  ExecSQL("DELETE FROM quarantine");
  q_ = NewQuarantine();
  seated_ = {"a did:honest", "a did:loud"};
  Seed("a", 10, nowMS_ - 1'000'000, "*");
  for (int i = 0; i < 45; ++i) {
    ++nowMS_;
    VOX_ASSERT_OK(q_->Hold(Entry("loud-" + std::to_string(i), "a", "did:loud")));
  }
  VOX_ASSERT_OK(q_->Hold(Entry("honest", "a", "did:honest")));
  EXPECT_EQ(CountOf("a"), StoreQuarantine::kPerChat);
  EXPECT_EQ(*store().CountQuarantine("a", "did:loud"), 39);
  EXPECT_TRUE(q_->Has("a", "a-0000"));
  EXPECT_TRUE(q_->Has("a", "honest"));
}

// Waits for an epoch key name nobody: they are no one sender, and a flood
// of made-up names goes before them. Entries that prove nothing of a
// member (a forger wrote its name) go before the member's proven ones, at
// the member's own bound and at the chat's.
TEST_F(QuarantineTest, EpochKeyWaitsAndAMembersEntriesSurviveMadeUpAndForgedNames) {
  seated_ = {"a did:member"};
  for (int i = 0; i < 3; ++i) {
    ++nowMS_;
    VOX_ASSERT_OK(q_->Hold(Entry("wait-" + std::to_string(i), "a")));
    ++nowMS_;
    VOX_ASSERT_OK(q_->Hold(
        Entry("member-" + std::to_string(i), "a", "did:member", std::string(kHeldProven))));
  }
  for (int i = 0; i < 60; ++i) {
    ++nowMS_;
    const std::string n = std::to_string(i);
    VOX_ASSERT_OK(q_->Hold(
        Entry("made-up-" + n, "a", "did:made-up-" + n, std::string(kHeldUnproven))));
  }
  for (int i = 0; i < 50; ++i) {
    ++nowMS_;
    VOX_ASSERT_OK(q_->Hold(
        Entry("forged-" + std::to_string(i), "a", "did:member", std::string(kHeldUnproven))));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(q_->Has("a", "wait-" + std::to_string(i))) << i;
    EXPECT_TRUE(q_->Has("a", "member-" + std::to_string(i))) << i;
  }
  EXPECT_TRUE(q_->Has("a", "forged-49"));
  EXPECT_LE(CountOf("a"), StoreQuarantine::kPerChat);

  // A member's share full of proven entries holds no more unproven ones.
  ExecSQL("DELETE FROM quarantine");
  q_ = NewQuarantine();
  for (int i = 0; i < StoreQuarantine::kPerChat; ++i) {
    ++nowMS_;
    VOX_ASSERT_OK(q_->Hold(
        Entry("proven-" + std::to_string(i), "b", "did:member", std::string(kHeldProven))));
  }
  VOX_ASSERT_OK(q_->Hold(Entry("forged", "b", "did:member", std::string(kHeldUnproven))));
  EXPECT_FALSE(q_->Has("b", "forged"));
  EXPECT_TRUE(q_->Has("b", "proven-0"));
}

// A forger who knows the chat's members fills the chat with entries naming
// each of them as many times as a member holds proven entries, then names
// that member once more: the member weighs most with the forged entry on
// its way in, and holds nothing unproven of its own to give up. What goes
// must be the forged entry, never one the member's signature proved.
TEST_F(QuarantineTest, AForgedEntryNamingAMemberPushesOutNoneOfItsProvenOnes) {
  seated_ = {"a did:member"};
  for (int i = 0; i < 5; ++i) {
    ++nowMS_;
    VOX_ASSERT_OK(q_->Hold(
        Entry("proven-" + std::to_string(i), "a", "did:member", std::string(kHeldProven))));
  }
  for (int s = 0; s < 9; ++s) {
    const std::string did = "did:seated-" + std::to_string(s);
    seated_.insert("a " + did);
    for (int i = 0; i < 5; ++i) {
      ++nowMS_;
      VOX_ASSERT_OK(q_->Hold(Entry("forged-" + std::to_string(s) + "-" + std::to_string(i), "a",
                                   did, std::string(kHeldUnproven))));
    }
  }
  ASSERT_EQ(CountOf("a"), StoreQuarantine::kPerChat);
  for (int round = 0; round < 10; ++round) {
    ++nowMS_;
    VOX_ASSERT_OK(q_->Hold(Entry("naming-member-" + std::to_string(round), "a", "did:member",
                                 std::string(kHeldUnproven))));
    // A fresh seated name: the forged entry naming the member goes next.
    const std::string did = "did:fresh-" + std::to_string(round);
    seated_.insert("a " + did);
    ++nowMS_;
    VOX_ASSERT_OK(
        q_->Hold(Entry("fresh-" + std::to_string(round), "a", did, std::string(kHeldUnproven))));
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q_->Has("a", "proven-" + std::to_string(i))) << i;
  EXPECT_LE(CountOf("a"), StoreQuarantine::kPerChat);

  // A chat full of proven entries, by rows or by bytes, has nothing
  // unproven to give up: the forged entry is not held, and no proven one
  // goes for it.
  struct Case {
    const char* name;
    int perMember;
    size_t size;  // of each envelope text
  } cases[] = {
      {"by rows", 10, 16},
      {"by bytes", 1, StoreQuarantine::kChatBytes / 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecSQL("DELETE FROM quarantine");
    q_ = NewQuarantine();
    logged_.clear();
    auto entry = [&](const std::string& id, const std::string& sender, std::string_view reason) {
      QuarantineEntry e = Entry(id, "b", sender, std::string(reason));
      e.JSON = std::string(c.size, 'x');
      return e;
    };
    for (int s = 0; s < 5; ++s) {
      const std::string did = "did:member-" + std::to_string(s);
      seated_.insert("b " + did);
      for (int i = 0; i < c.perMember; ++i) {
        ++nowMS_;
        VOX_ASSERT_OK(q_->Hold(entry(did + "-" + std::to_string(i), did, kHeldProven)));
      }
    }
    ++nowMS_;
    VOX_ASSERT_OK(q_->Hold(entry("forged", "did:member-0", kHeldUnproven)));
    EXPECT_FALSE(q_->Has("b", "forged"));
    EXPECT_EQ(Overflowed(), std::vector<std::string>{});
    EXPECT_EQ(CountOf("b"), 5 * c.perMember);
  }
}

// An envelope held behind an unread row under its id opened here, its
// signature proven. A seated member sending many of its own under ids it
// saw weighs as its proven entries do: the chat stays within its bound all
// along, and the flood pushes out exactly what as many proven entries
// would, never another member's proven entries or the real envelope
// waiting behind a plant.
TEST_F(QuarantineTest, AFloodBehindUnreadRowsPushesOutWhatAsManyProvenEntriesWould) {
  std::map<std::string_view, std::set<std::string>> survivors;
  for (const std::string_view reason : {kHeldProven, kHeldBehindUnread}) {
    SCOPED_TRACE(reason);
    ExecSQL("DELETE FROM quarantine");
    q_ = NewQuarantine();
    seated_ = {"a did:honest", "a did:flood"};
    auto hold = [&](const QuarantineEntry& e) {
      ++nowMS_;
      VOX_ASSERT_OK(q_->Hold(e));
    };
    for (int i = 0; i < 5; ++i) {
      hold(Entry("honest-" + std::to_string(i), "a", "did:honest", std::string(kHeldProven)));
    }
    hold(Entry("real", "a", "did:honest", std::string(kHeldBehindUnread)));
    for (int i = 0; i < 5; ++i) hold(Entry("epoch-" + std::to_string(i), "a"));
    for (int i = 0; i < 4 * StoreQuarantine::kPerChat; ++i) {
      hold(Entry("flood-" + std::to_string(i), "a", "did:flood", std::string(reason)));
      ASSERT_LE(CountOf("a"), StoreQuarantine::kPerChat) << "after " << i;
    }
    for (const auto& e : *store().ListQuarantine("a")) survivors[reason].insert(e.EnvelopeID);
    EXPECT_TRUE(q_->Has("a", "real"));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(q_->Has("a", "honest-" + std::to_string(i))) << i;
  }
  EXPECT_EQ(survivors[kHeldBehindUnread], survivors[kHeldProven]);
}

TEST_F(QuarantineTest, OneSendersFloodPushesOutItsOwnEntriesOnly) {
  Seed("a", 10, nowMS_ - 1'000'000, "did:honest");
  for (int i = 0; i < 100; ++i) {
    ++nowMS_;
    VOX_ASSERT_OK(q_->Hold(Entry("flood-" + std::to_string(i), "a", "did:flood")));
  }
  EXPECT_EQ(CountOf("a"), 50);
  EXPECT_EQ(*store().CountQuarantine("a", "did:honest"), 10);
  EXPECT_TRUE(q_->Has("a", "a-0000"));
  EXPECT_TRUE(q_->Has("a", "flood-99"));
  EXPECT_FALSE(q_->Has("a", "flood-59"));
}

TEST_F(QuarantineTest, AChatsEnvelopeBytesAreBoundedLargestSenderFirst) {
  auto big = [](const std::string& id, const std::string& sender) {
    QuarantineEntry e = Entry(id, "a", sender);
    e.JSON = std::string(StoreQuarantine::kChatBytes / 4, 'x');
    return e;
  };
  VOX_ASSERT_OK(q_->Hold(Entry("small", "a", "did:honest")));
  for (int i = 0; i < 6; ++i) {
    ++nowMS_;
    VOX_ASSERT_OK(q_->Hold(big("big-" + std::to_string(i), "did:big")));
  }
  // Three big ones and the small one fit under the bound; the rest went.
  EXPECT_TRUE(q_->Has("a", "small"));
  EXPECT_EQ(*store().CountQuarantine("a", "did:big"), 3);
  EXPECT_TRUE(q_->Has("a", "big-5"));
  EXPECT_FALSE(q_->Has("a", "big-2"));
  // One envelope past the chat's whole bound is refused, not held.
  QuarantineEntry huge = big("huge", "did:big");
  huge.JSON.append(StoreQuarantine::kChatBytes, 'x');
  EXPECT_FALSE(q_->Hold(huge).ok());
  EXPECT_FALSE(q_->Has("a", "huge"));
  EXPECT_TRUE(q_->Has("a", "small"));
}

TEST_F(QuarantineTest, HoldingAgain) {
  // Below the bound: only the reason changes, and type and sender when the
  // new entry names them; the holding time and attempts stay.
  QuarantineEntry first = Entry("e1", "a", "did:s", "unknown-sender");
  first.EventType = "M";
  VOX_ASSERT_OK(q_->Hold(first));
  VOX_ASSERT_OK(q_->Claim("a").error());
  nowMS_ += 5000;
  VOX_ASSERT_OK(q_->Hold(Entry("e1", "a", "", "epoch-key")));
  auto e = Stored("e1");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Reason, "epoch-key");
  EXPECT_EQ(e->EventType, "M");
  EXPECT_EQ(e->SenderDID, "did:s");
  EXPECT_EQ(storage::UnixMilli(e->ReceivedAt), nowMS_ - 5000);
  EXPECT_EQ(e->Attempts, 1);

  // In a full chat where it is the oldest of the largest sender, it is
  // pushed out and written fresh: new holding time, no attempts.
  Seed("a", 49, nowMS_ - 1000, "did:s");
  ASSERT_EQ(CountOf("a"), 50);
  logged_.clear();
  VOX_ASSERT_OK(q_->Hold(Entry("e1", "a", "", "epoch-key")));
  EXPECT_EQ(Overflowed(), std::vector<std::string>{"e1"});
  e = Stored("e1");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(storage::UnixMilli(e->ReceivedAt), nowMS_);
  EXPECT_EQ(e->Attempts, 0);
  EXPECT_EQ(e->SenderDID, "");
  EXPECT_TRUE(q_->Has("a", "e1"));
  EXPECT_EQ(CountOf("a"), 50);

  // In a full chat where it is not the oldest, the oldest goes and it keeps
  // its first holding time.
  nowMS_ += 10;
  logged_.clear();
  VOX_ASSERT_OK(q_->Hold(Entry("e1", "a", "", "unknown-sender")));
  EXPECT_EQ(Overflowed(), std::vector<std::string>{"a-0000"});
  EXPECT_EQ(storage::UnixMilli(Stored("e1")->ReceivedAt), nowMS_ - 10);
  EXPECT_EQ(CountOf("a"), 49);
}

TEST_F(QuarantineTest, AFailedWriteLeavesTheIndexAlone) {
  Seed("a", 50, nowMS_ - 1000);
  faulty_->failHold = true;
  EXPECT_TRUE(Is(q_->Hold(Entry("new", "a")), kBroken));
  EXPECT_FALSE(q_->Has("a", "new"));
  // The eviction before the write stays done.
  EXPECT_EQ(CountOf("a"), 49);
}

TEST_F(QuarantineTest, ClaimCountsOneAttemptEachInEnvelopeOrder) {
  for (auto [id, ts] : std::vector<std::pair<std::string, int64_t>>{{"late", 30}, {"early", 10}}) {
    QuarantineEntry e = Entry(id, "a");
    e.TS = ts;
    VOX_ASSERT_OK(q_->Hold(e));
  }
  nowMS_ += 777;
  auto got = q_->Claim("a");
  VOX_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].EnvelopeID, "early");
  EXPECT_EQ((*got)[1].EnvelopeID, "late");
  for (const char* id : {"early", "late"}) {
    auto e = Stored(id);
    EXPECT_EQ(e->Attempts, 1) << id;
    EXPECT_EQ(storage::UnixMilli(e->LastTriedAt), nowMS_) << id;
  }
  EXPECT_TRUE(q_->Has("a", "early"));

  auto none = q_->Claim("empty");
  VOX_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // The first failing count ends the claim with no entries; the counts made
  // before it stay.
  faulty_->failAttemptOf = "late";
  EXPECT_TRUE(Is(q_->Claim("a").error(), kBroken));
  EXPECT_EQ(Stored("early")->Attempts, 2);
  EXPECT_EQ(Stored("late")->Attempts, 1);
}

TEST_F(QuarantineTest, LeavingTheQuarantine) {
  VOX_ASSERT_OK(q_->Hold(Entry("r", "a")));
  VOX_ASSERT_OK(q_->Hold(Entry("h", "a")));
  VOX_ASSERT_OK(q_->Hold(Entry("x", "a")));
  // Another envelope under a held id frees or rejects nothing, nor does
  // the held one's very text named from another chat; the held one itself
  // does.
  VOX_ASSERT_OK(q_->RejectSame("a", "x", "{\"id\":\"x\",\"c\":\"a\"}", "rule"));
  VOX_ASSERT_OK(q_->ReleaseSame("a", "r", "{\"id\":\"r\",\"c\":\"a\"}"));
  VOX_ASSERT_OK(q_->ReleaseSame("b", "r", Entry("r", "a").JSON));
  VOX_ASSERT_OK(q_->RejectSame("b", "x", Entry("x", "a").JSON, "rule"));
  EXPECT_TRUE(q_->Has("a", "x") && q_->Has("a", "r"));
  logged_.clear();
  VOX_ASSERT_OK(q_->ReleaseSame("a", "r", Entry("r", "a").JSON));
  VOX_ASSERT_OK(q_->HandOverToLog("a", "h"));
  VOX_ASSERT_OK(q_->RejectSame("a", "x", Entry("x", "a").JSON, "rule"));
  EXPECT_EQ(CountOf("a"), 0);
  EXPECT_FALSE(q_->Has("a", "r") || q_->Has("a", "h") || q_->Has("a", "x"));
  ASSERT_EQ(logged_.size(), 3u);
  EXPECT_NE(logged_[0].find("DEBUG карантин: событие проверено chat=a id=r"), std::string::npos);
  EXPECT_NE(logged_[1].find("INFO карантин: событие приехало историей"), std::string::npos);
  EXPECT_NE(logged_[2].find("WARN карантин: отказ chat=a id=x reason=rule"), std::string::npos);

  // Ids not held: success, nothing logged, no row touched.
  logged_.clear();
  int drops = faulty_->drops;
  VOX_ASSERT_OK(q_->Release("a", "r"));
  VOX_ASSERT_OK(q_->HandOverToLog("a", "never"));
  VOX_ASSERT_OK(q_->RejectSame("a", "never", "{}", "rule"));
  EXPECT_EQ(faulty_->drops, drops);
  EXPECT_TRUE(logged_.empty());

  // Reject logs even when the row is already gone.
  QuarantineEntry gone = Entry("gone", "a", "did:s");
  gone.Attempts = 3;
  VOX_ASSERT_OK(q_->Reject("no-intake:chat-gone", gone));
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("WARN карантин: отказ chat=a id=gone type=\"\" sender=did:s "
                            "reason=no-intake:chat-gone attempts=3"),
            std::string::npos)
      << logged_[0];
}

// Ids are drawn by senders: the same id held in two chats is two entries,
// and what one chat's envelope does under it leaves the other's held.
TEST_F(QuarantineTest, AnIDHeldInTwoChatsIsTwoEntries) {
  QuarantineEntry inA = Entry("e1", "a", "did:s");
  QuarantineEntry inB = Entry("e1", "b", "did:t");
  inB.JSON = "{\"id\":\"e1\",\"c\":\"b\"}";
  VOX_ASSERT_OK(q_->Hold(inA));
  VOX_ASSERT_OK(q_->Hold(inB));
  EXPECT_EQ(CountOf("a"), 1);
  EXPECT_EQ(CountOf("b"), 1);
  EXPECT_FALSE(q_->Has("c", "e1"));
  EXPECT_FALSE(*q_->HoldsOther("a", "e1", inA.JSON));
  EXPECT_TRUE(*q_->HoldsOther("a", "e1", inB.JSON));
  EXPECT_FALSE(*q_->HoldsOther("c", "e1", inB.JSON));

  // b's very text named from a frees nothing; a's own goes, b's stays.
  VOX_ASSERT_OK(q_->ReleaseSame("a", "e1", inB.JSON));
  EXPECT_TRUE(q_->Has("a", "e1"));
  VOX_ASSERT_OK(q_->HandOverToLog("a", "e1"));
  EXPECT_FALSE(q_->Has("a", "e1"));
  EXPECT_TRUE(q_->Has("b", "e1"));
  VOX_ASSERT_OK(q_->Claim("b").error());
  EXPECT_EQ(Stored("e1")->ChatID, "b");
  EXPECT_EQ(Stored("e1")->Attempts, 1);

  // A fresh index reads both chats' entries back, each under its chat.
  VOX_ASSERT_OK(q_->Hold(inA));
  auto again = NewQuarantine();
  EXPECT_TRUE(again->Has("a", "e1") && again->Has("b", "e1"));
  VOX_ASSERT_OK(again->Reject("rule", inB));
  EXPECT_TRUE(again->Has("a", "e1"));
  EXPECT_FALSE(again->Has("b", "e1"));
  EXPECT_EQ(Stored("e1")->SenderDID, "did:s");
}

TEST_F(QuarantineTest, TheIndexIsRebuiltFromTheRowsOnFirstUse) {
  VOX_ASSERT_OK(q_->Hold(Entry("e1", "a")));
  VOX_ASSERT_OK(q_->Hold(Entry("e2", "b")));
  auto again = NewQuarantine();
  EXPECT_EQ(faulty_->chatReads, 1);  // not at build time
  EXPECT_TRUE(again->Has("a", "e1"));
  EXPECT_TRUE(again->HasChat("b"));
  EXPECT_FALSE(again->HasChat("c"));
  EXPECT_EQ(faulty_->chatReads, 2);  // once
  auto chats = again->Chats();
  VOX_ASSERT_OK(chats);
  EXPECT_EQ(std::set<std::string>(chats->begin(), chats->end()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(*again->Count("a"), 1);
}

TEST_F(QuarantineTest, AFailedPrimingIsTriedAgainLater) {
  VOX_ASSERT_OK(q_->Hold(Entry("e1", "a")));
  VOX_ASSERT_OK(q_->Hold(Entry("e2", "b")));
  faulty_->chatReads = 0;
  auto again = NewQuarantine();
  logged_.clear();

  faulty_->failChats = true;
  EXPECT_FALSE(again->Has("a", "e1"));
  EXPECT_FALSE(again->Has("a", "e1"));  // not again at once
  EXPECT_EQ(faulty_->chatReads, 1);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("ERROR карантин: не прочитать список чатов err=\"store: broken\""),
            std::string::npos);

  // One chat unreadable: the others are indexed, and the load is tried
  // again later.
  faulty_->failChats = false;
  faulty_->failListOf = "b";
  nowMS_ += 5000;
  EXPECT_TRUE(again->Has("a", "e1"));
  EXPECT_FALSE(again->Has("b", "e2"));
  EXPECT_NE(logged_.back().find("карантин: не прочитать ждущих chat=b"), std::string::npos);

  faulty_->failListOf.clear();
  nowMS_ += 1000;
  EXPECT_FALSE(again->Has("b", "e2"));
  nowMS_ += 4000;
  EXPECT_TRUE(again->Has("b", "e2"));
  int reads = faulty_->chatReads;
  nowMS_ += 60'000;
  EXPECT_TRUE(again->HasChat("a"));
  EXPECT_EQ(faulty_->chatReads, reads);  // primed for good
}

}  // namespace
}  // namespace vox::engine
