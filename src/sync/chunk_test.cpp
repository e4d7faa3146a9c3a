/*
 * Checks the rules that turn a chat's events into chunks two devices can compare: event type to
 * stream, timestamp to UTC day and hour, event ids and envelopes to hashes, and two states to a
 * diff. Events come from one helper; once grouped by stream and day they feed the chunk state, the
 * latest time and the drill-down, while the parsing, hashing and horizon tests work on literal
 * values. Event times are Unix microseconds, but horizons are milliseconds, hence the divisions by
 * 1000. The tests share only constants and that helper, so their order does not matter.
 */
#include "sync/chunk.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace vox::sync {
namespace VOX_FILE_LOCAL {

// 2024-03-01T00:00:00Z in Unix µs.
constexpr int64_t kMar1 = 1709251200LL * 1000000;
// The LL suffix matters: 3600 * 1000000 is 3,600,000,000, more than a 32-bit int holds.
constexpr int64_t kHour = 3600LL * 1000000;

// The id goes into the envelope unescaped, so it must hold no quote or backslash. The envelope
// depends on the id alone: events that differ only in time or type carry the same text.
EventPtr ev(const std::string& id, int64_t ts, const std::string& type = "M") {
  auto e = std::make_shared<SimpleEvent>();
  e->ID = id;
  e->TSMicros = ts;
  e->EventType = type;
  e->Envelope = "{\"id\":\"" + id + "\"}";
  return e;
}

// A type can have a stream and still not be synced, as TM and TE do with "threads". Matching is
// case-sensitive: "M" is a message, "m" has no stream.
TEST(ChunkModel, StreamsOfEventTypes) {
  struct row {
    std::string type, stream;
    bool synced;
  };
  const row rows[] = {
      {"M", "messages", true},     {"ST", "messages", true},  {"G", "membership", true},
      {"CK", "membership", true},  {"SC", "membership", true}, {"RR", "receipts", true},
      {"CE", "calls", true},       {"SP", "stickers", true},   {"RC", "reactions", true},
      {"FI", "media", true},       {"TM", "threads", false},   {"TE", "threads", false},
      // Call signalling and sync frames have no stream.
      {"CJ", "", false},           {"CS", "", false},          {"CD", "", false},
      {"CL", "", false},           {"CQ", "", false},          {"CSA", "", false},
      {"m", "", false},            {"", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(ClassifyEventType(r.type), r.stream);
    EXPECT_EQ(IsSyncedStream(r.stream), r.synced);
  }
  EXPECT_TRUE(IsReconciliationType("CSA"));
  EXPECT_TRUE(IsReconciliationType("CRQ"));
  EXPECT_TRUE(IsReconciliationType("CRS"));
  // CS is a prefix of CSA yet not a reconciliation type, so the whole type has to match.
  EXPECT_FALSE(IsReconciliationType("CS"));
}

TEST(ChunkModel, DayAndHourLabelsAreUTC) {
  EXPECT_EQ(UTCDateForMicros(kMar1), "2024-03-01");
  EXPECT_EQ(UTCHourForMicros(kMar1), "00");
  // One microsecond before midnight belongs to the previous day, here the leap day, at hour 23.
  EXPECT_EQ(UTCDateForMicros(kMar1 - 1), "2024-02-29");
  EXPECT_EQ(UTCHourForMicros(kMar1 - 1), "23");
  EXPECT_EQ(UTCHourForMicros(kMar1 + 9 * kHour + 1), "09");
  EXPECT_EQ(UTCDateForMicros(0), "1970-01-01");
  // Times before the epoch must round down. Division that truncates toward zero would turn -1 into
  // 0 and label it 1970-01-01, hour 00.
  EXPECT_EQ(UTCDateForMicros(-1), "1969-12-31");
  EXPECT_EQ(UTCHourForMicros(-1), "23");
  // Takes milliseconds, unlike the two label functions above: kMar1 / 1000 is 1709251200000.
  EXPECT_EQ(HorizonDay(kMar1 / 1000), "2024-03-01");
  EXPECT_EQ(HorizonDay(kMar1 / 1000 - 1), "2024-02-29");
}

// A chat id may itself contain colons, so the number, day and stream are taken off the end and
// whatever is left is the chat: "a:b:c:membership:2024-12-31:12" gives chat "a:b:c". Splitting
// from the left would take "b" for the stream.
TEST(ChunkModel, ParseChunkIDReadsFromTheRight) {
  struct row {
    std::string id;
    bool ok;
    ChunkID want;
  };
  const row rows[] = {
      {"default:4f2a:messages:2024-03-01:0", true, {"default:4f2a", "messages", "2024-03-01", 0}},
      {"c:threads:2024-03-01:7", true, {"c", "threads", "2024-03-01", 7}},
      {"c:calls:2024-03-01:", true, {"c", "calls", "2024-03-01", 0}},  // empty number reads 0
      {"a:b:c:membership:2024-12-31:12", true, {"a:b:c", "membership", "2024-12-31", 12}},
      {"x:messages:2024-3-01:0", false, {}},   // nine-character day
      {"x:notes:2024-03-01:0", false, {}},     // stream outside the list
      {"x:messages:2024-03-01:0x", false, {}}, // letter in the number
      {"x:messages:2024-03-01:-1", false, {}},
      {"x:messages:2024/03/01:0", false, {}},
      {"x:messages:2024-03-0a:0", false, {}},
      {":messages:2024-03-01:0", false, {}},  // no chat
      {"messages:2024-03-01:0", false, {}},   // three parts
      {"x:messages:2024-03-01:99999999999999999999", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    auto got = ParseChunkID(r.id);
    // Must be fatal: on a mismatch the code below could dereference an empty optional.
    ASSERT_EQ(got.has_value(), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(*got, r.want);
  }
  // Formatting accepts a negative number that parsing refuses, so such an id does not survive a
  // round trip.
  ChunkID neg{"c", "messages", "2024-03-01", -3};
  EXPECT_EQ(neg.String(), "c:messages:2024-03-01:-3");
}

// A short form is "day:number"; the chat and stream are put in front and an empty number becomes
// 0. Without a colon, or with a number that is not all digits, there is no full id.
TEST(ChunkModel, FullIDOfShortForms) {
  struct row {
    std::string shortID;
    std::optional<std::string> want;
  };
  const row rows[] = {
      {"2024-03-01:0", "a:b:messages:2024-03-01:0"},
      {"2024-03-01:", "a:b:messages:2024-03-01:0"},
      {"2024-3-1:5", "a:b:messages:2024-3-1:5"},  // the day is not checked here
      {"2024-03-01:0x", std::nullopt},
      {"2024-03-01", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.shortID);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ((ShortChunkRef{"messages", r.shortID}.FullID("a:b")), r.want);
  }
  EXPECT_EQ(chunkDate("2024-03-01:0"), "2024-03-01");
  EXPECT_EQ(chunkDate("2024-03-01"), "2024-03-01");
}

// The literal digests fix the exact bytes that are hashed. Changing a separator, the field order
// or the id sorting breaks them, and would also make chunks with equal content look different to a
// device that still hashes the former way.
TEST(ChunkModel, HashesMatchIndependentValues) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), zero(64, '0');
  EXPECT_EQ(ChunkStateHash({"b", "a"}),
            "6783a31eabf68ccc0660f935c0826282bdd2241f3a80a9f2d10d59aea9ebb5d8");
  EXPECT_EQ(ChunkStateHash({"a", "b"}), ChunkStateHash({"b", "a"}));
  // No ids give an empty string, not the digest of empty input.
  EXPECT_EQ(ChunkStateHash({}), "");

  EXPECT_EQ(MerkleRoot({}), zero);
  // A single leaf is the root itself, with no further hashing.
  EXPECT_EQ(MerkleRoot({a}), a);
  EXPECT_EQ(MerkleRoot({a, b}), "fa0dafbf43f1f551e536353e9d1a942a8e86e41a0b58dfeaf264ef217f6b862a");
  EXPECT_EQ(MerkleRoot({a, b, c}),
            "757973492cf07e5a844356b7f2265a58d78c8519529030dcca495b4701bebe8a");
  // An odd leaf is paired with the zero leaf, so three leaves and the same three followed by zero
  // share one root.
  EXPECT_EQ(MerkleRoot({a, b, c}), MerkleRoot({a, b, c, zero}));

  const std::string empty = "df5e97caf7e793bbeace828c739d443f79e479c4a625474ea9605a684eb343a4";
  EXPECT_EQ(ChunkContentHash("c:messages:2024-03-01:0", "c", "messages", "2024-03-01", 0, {}, zero,
                             std::nullopt),
            empty);
  ChunkData d = BuildChunkData("c", "messages", "2024-03-01", 0, std::nullopt, {});
  EXPECT_EQ(d.ID, "c:messages:2024-03-01:0");
  EXPECT_EQ(d.MerkleRoot, zero);
  EXPECT_EQ(d.Hash, empty);
  EXPECT_FALSE(d.PreviousChunkHash.has_value());

  // The envelope text counts here, whereas the state hash above is built from ids alone.
  EXPECT_EQ(HashRawEvent("id1", "{\"x\":1}"), crypto::SHA256Hex("id1:{\"x\":1}"));
}

TEST(ChunkModel, ChunkDataCarriesEventsInGroupOrder) {
  auto e1 = ev("e1", kMar1 + 5), e2 = ev("e2", kMar1 + 9);
  ChunkData d = BuildChunkData("c:1", "messages", "2024-03-01", 0, std::nullopt, {e1, e2});
  ASSERT_EQ(d.Events.size(), 2u);
  EXPECT_EQ(d.Events[0], (SyncRawEvent{"e1", kMar1 + 5, e1->GetEnvelopeJSON(), "messages", "M"}));
  EXPECT_EQ(d.Events[1].ID, "e2");
  // The leaves follow the order of the events passed in.
  EXPECT_EQ(d.MerkleRoot, MerkleRoot({HashRawEvent("e1", e1->GetEnvelopeJSON()),
                                      HashRawEvent("e2", e2->GetEnvelopeJSON())}));
  EXPECT_EQ(d.Hash, ChunkContentHash(d.ID, "c:1", "messages", "2024-03-01", 0, {"e1", "e2"},
                                     d.MerkleRoot, std::nullopt));
}

TEST(ChunkModel, ChatWithoutSyncedEvents) {
  Groups g = GroupByStreamAndDate({ev("t1", kMar1, "TM"), ev("c1", kMar1, "CJ")});
  EXPECT_TRUE(g.empty());
  ChatChunkState s = BuildChatChunkState(g);
  ASSERT_EQ(s.size(), 7u);
  for (auto stream : kSyncedStreams) {
    // Checked before indexing, because operator[] would insert a missing stream as an empty entry
    // and the next check would pass regardless.
    ASSERT_TRUE(s.contains(std::string(stream)));
    EXPECT_TRUE(s[std::string(stream)].empty());
  }
  EXPECT_FALSE(s.contains("threads"));
  EXPECT_EQ(LatestTS(g), 0);
  EXPECT_TRUE(BuildDrillDown(g).empty());
}

// The input is out of order on purpose: m2 comes before m1 and must end up after it. The event one
// microsecond before midnight opens a group of its own, and the TD event lands in no group, which
// leaves three.
TEST(ChunkModel, GroupsByStreamAndUTCDayOldestFirst) {
  Groups g = GroupByStreamAndDate({ev("m2", kMar1 + 20), ev("m1", kMar1 + 10),
                                   ev("old", kMar1 - 1), ev("j", kMar1 + 5, "J"),
                                   ev("t", kMar1, "TD")});
  ASSERT_EQ(g.size(), 3u);
  ASSERT_EQ(g["messages:2024-03-01"].size(), 2u);
  EXPECT_EQ(g["messages:2024-03-01"][0]->GetID(), "m1");
  EXPECT_EQ(g["messages:2024-02-29"][0]->GetID(), "old");
  EXPECT_EQ(g["membership:2024-03-01"][0]->GetID(), "j");
  EXPECT_EQ(LatestTS(g), kMar1 + 20);

  ChatChunkState s = BuildChatChunkState(g);
  EXPECT_EQ(s["messages"]["2024-03-01:0"], (ChunkStateEntry{ChunkStateHash({"m1", "m2"}), 2}));
  EXPECT_EQ(s["messages"]["2024-02-29:0"].N, 1);
  EXPECT_EQ(s["membership"].size(), 1u);
}

// The limit is inclusive: 100 events are listed by id, while 101 are summed up per hour as 60 and
// 41.
TEST(ChunkModel, DrillDownByIDsUpToAHundredThenByHours) {
  for (int n : {100, 101}) {
    SCOPED_TRACE(n);
    std::vector<EventPtr> events;
    for (int i = 0; i < n; ++i) {
      // Two hours: the first 60 events at 00, the rest at 01.
      events.push_back(ev("e" + std::to_string(i), kMar1 + (i < 60 ? 0 : kHour) + i));
    }
    auto dd = BuildDrillDown(GroupByStreamAndDate(events));
    ASSERT_EQ(dd.size(), 1u);
    EXPECT_EQ(dd[0].St, "messages");
    EXPECT_EQ(dd[0].D, "2024-03-01");
    EXPECT_EQ(dd[0].N, n);
    // The time of the newest event, in microseconds: the last index is n - 1 and falls in the
    // second hour, so 101 events give kMar1 + kHour + 100.
    EXPECT_EQ(dd[0].T, kMar1 + kHour + n - 1);
    if (n == 100) {
      EXPECT_EQ(dd[0].M, "ids");
      ASSERT_EQ(dd[0].Data.IDs.size(), 100u);
      EXPECT_EQ(dd[0].Data.IDs[0], "e0");
      EXPECT_TRUE(dd[0].Data.Hrs.empty());
    } else {
      EXPECT_EQ(dd[0].M, "hours");
      EXPECT_TRUE(dd[0].Data.IDs.empty());
      ASSERT_EQ(dd[0].Data.Hrs.size(), 2u);
      EXPECT_EQ(dd[0].Data.Hrs["00"].N, 60);
      EXPECT_EQ(dd[0].Data.Hrs["01"].N, 41);
      std::vector<std::string> late;
      for (int i = 60; i < n; ++i) late.push_back("e" + std::to_string(i));
      EXPECT_EQ(dd[0].Data.Hrs["01"].H, ChunkStateHash(late));
    }
  }
}

// Differs holds what is worth asking the other side for, including chunks that only the remote
// has. LocalOnly holds what the remote lacks altogether.
TEST(ChunkModel, DiffOfTwoStates) {
  ChatChunkState local = BuildChatChunkState({});
  local["messages"]["2024-03-01:0"] = {"h1", 2};
  local["messages"]["2024-03-02:0"] = {"h2", 1};
  local["calls"]["2024-03-01:0"] = {"h3", 1};

  ChunkDiff toEmpty = DiffChunkState(local, {});
  EXPECT_TRUE(toEmpty.Differs.empty());
  EXPECT_EQ(toEmpty.LocalOnly, (std::vector<ShortChunkRef>{{"messages", "2024-03-01:0"},
                                                           {"messages", "2024-03-02:0"},
                                                           {"calls", "2024-03-01:0"}}));

  ChatChunkState remote;
  remote["messages"]["2024-03-01:0"] = {"h1", 2};  // equal: in neither list
  remote["messages"]["2024-03-02:0"] = {"h2", 3};  // count differs
  remote["calls"]["2024-03-01:0"] = {"hx", 1};     // hash differs
  remote["membership"]["2024-02-01:0"] = {"h4", 1};
  remote["threads"]["2024-02-01:0"] = {"h5", 1};  // not a synced stream: ignored
  ChunkDiff d = DiffChunkState(local, remote);
  // The order is part of the contract: streams come in a fixed, non-alphabetical order, and days
  // ascend within a stream. The membership chunk is here because the local side has none for that
  // day.
  EXPECT_EQ(d.Differs, (std::vector<ShortChunkRef>{{"membership", "2024-02-01:0"},
                                                   {"messages", "2024-03-02:0"},
                                                   {"calls", "2024-03-01:0"}}));
  EXPECT_TRUE(d.LocalOnly.empty());
}

// The horizon is compared by day: at 01:00 on March 1 the whole of that day is still within,
// though its first hour is older. A horizon of zero or less means no limit, and an empty date
// counts as within.
TEST(ChunkModel, HorizonTests) {
  const int64_t h = kMar1 / 1000 + 3600 * 1000;  // 2024-03-01T01:00Z
  struct row {
    std::string date;
    int64_t horizon;
    bool within;
  };
  const row rows[] = {
      {"2024-03-01", h, true}, {"2024-02-29", h, false}, {"2024-03-02", h, true},
      {"", h, true},           {"2000-01-01", 0, true},  {"2000-01-01", -5, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.date + "/" + std::to_string(r.horizon));
    EXPECT_EQ(ChunkDateWithinHorizon(r.date, r.horizon), r.within);
  }
  // The later of the two times wins, so 1 is raised to the horizon. A since of 0 is the exception
  // and stays 0 even when a horizon is set.
  EXPECT_EQ(SinceWithHorizon(1, 1700000000000), 1700000000000);
  EXPECT_EQ(SinceWithHorizon(0, 1700000000000), 0);
  EXPECT_EQ(SinceWithHorizon(1700000000001, 1700000000000), 1700000000001);
  EXPECT_EQ(SinceWithHorizon(5, 0), 5);
}

}  // namespace
}  // namespace vox::sync
