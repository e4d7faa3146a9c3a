// Declarations and state records on one node: the door of "SV", waiting
// records, the per-key-and-chunk rules, projection, deletions and
// re-chunking, and the caps on what other members can pile up.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "engine/collections/testing_collections.h"
#include "protocol/canonical.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
namespace c = collections;

constexpr int64_t kDay = c::kDay;

json::Value chatPtr(const std::string& id) {
  return parsed(R"({"y":"chat","i":")" + id + R"("})");
}
json::Value timeState(int64_t t) {
  json::Value v = json::Value::MakeObject();
  v.Set("t", t);
  return v;
}

// An "SC" as the pipeline hands it over, bound to its envelope.
Event scEvent(const std::string& chat, const std::string& id, const std::string& sender,
              const std::string& owner, const std::string& name, const c::Description& d,
              int64_t ts) {
  Event ev;
  ev.ID = id;
  ev.ChatID = chat;
  ev.TS = ts;
  ev.Type = "SC";
  ev.Sender = sender;
  ev.Meta = json::Value::MakeObject();
  ev.Meta.Set("co", owner);
  ev.Meta.Set("cc", name);
  ev.Meta.Set("cd", c::DescriptionJSON(d));
  ev.Meta.Set("tb", ts);
  ev.Meta.Set("cb", chat);
  ev.Meta.Set("ib", id);
  return ev;
}

struct applyFixture : ::testing::Test {
  collNode n;
  std::string own;
  void SetUp() override {
    // A node given no collections port makes its own.
    ASSERT_NE(n.coll, nullptr);
    n.createChat();
    own = n.self.did();
  }
  // Applies a record straight, as the receive path would.
  std::string apply(const std::string& name, const std::string& id, const std::string& key,
                    int64_t ts, std::optional<json::Value> state, bool readable = true,
                    bool withPointer = true) {
    std::optional<c::Pointer> p;
    if (withPointer && state) p = c::Pointer{"chat", key, ""};
    auto r = n.coll->applyStateRecord(n.chat, own, name, readable, id, key, ts, own, p, state,
                                      "{\"id\":\"" + id + "\"}");
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : "";
  }
  // "x.notes" in 1-day chunks, declared ten days back; answers a time its
  // records may start at.
  int64_t dailyNotes() {
    const int64_t t0 = n.now() - 10 * kDay;
    EXPECT_EQ(n.declare(n.self, own, "x.notes", notesDesc(1), t0), kEndIntake);
    return t0 + 1000;
  }
  // id → chunk, of the collection's records and of its rows kept aside
  // under key.
  using chunks = std::map<std::string, int64_t>;
  chunks liveChunks(const std::string& name) {
    chunks out;
    for (const auto& r : n.records(own, name)) out[r.ID] = r.Chunk;
    return out;
  }
  chunks asideChunks(const std::string& name, const std::string& key) {
    chunks out;
    auto* aside = storage::Port<storage::SupersededCollectionRecords>(n.top);
    EXPECT_NE(aside, nullptr);
    if (aside == nullptr) return out;
    for (const auto& r : aside->SetAsideCollectionKeyRecords(n.chat, own, name, key).value()) {
      out[r.ID] = r.Chunk;
    }
    return out;
  }
};

TEST_F(applyFixture, TheDoorDropsUnboundAndNamelessRecords) {
  const int64_t ts = n.now();
  struct Case {
    const char* what;
    int64_t tb;
    std::string cb, ib, name, key;
  } cases[] = {
      {"time off by 1 µs", ts + 1, "", "", "pinned", "k"},
      {"other chat", ts, "other", "", "pinned", "k"},
      {"other id", ts, "", "other", "pinned", "k"},
      {"no name", ts, "", "", "", "k"},
      {"invalid name", ts, "", "", "Pinned", "k"},
      {"no key", ts, "", "", "pinned", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Event ev;
    ev.ID = "ev1";
    ev.ChatID = n.chat;
    ev.TS = ts;
    ev.Type = "SV";
    ev.Sender = own;
    ev.Meta = json::Value::MakeObject();
    ev.Meta.Set("tb", cs.tb);
    ev.Meta.Set("cb", cs.cb.empty() ? n.chat : cs.cb);
    ev.Meta.Set("ib", cs.ib.empty() ? ev.ID : cs.ib);
    ev.Meta.Set("cc", cs.name);
    ev.Meta.Set("ck", cs.key);
    ev.Content = json::Value::MakeObject();
    ev.Content->Set("vt", chatPtr("c"));
    ev.Content->Set("vs", timeState(1));
    n.coll->receiveStateValue(ev, storage::RawEnvelope{ev.ID, n.chat, ts, "{}", "recv", "", "", 0});
    EXPECT_TRUE(n.store->ChatCollectionRecords(n.chat).value().empty());
  }
  // A whole double is the same time.
  Event ev;
  ev.ID = "ev2";
  ev.ChatID = n.chat;
  ev.TS = ts;
  ev.Sender = own;
  ev.Meta = parsed(R"({"cc":"pinned","ck":"k"})");
  ev.Meta.Set("tb", static_cast<double>(ts));
  ev.Meta.Set("cb", n.chat);
  ev.Meta.Set("ib", "ev2");
  ev.Content = json::Value::MakeObject();
  ev.Content->Set("vt", chatPtr("c"));
  ev.Content->Set("vs", timeState(1));
  n.coll->receiveStateValue(ev, storage::RawEnvelope{ev.ID, n.chat, ts, "{}", "recv", "", "", 0});
  EXPECT_EQ(n.records(own, "pinned").size(), 1u);
}

TEST_F(applyFixture, AWaitingRecordAppliesOnceItsCollectionIsDeclared) {
  const int64_t t0 = n.now();
  built rec = n.sv(n.self, "x.notes", "k", t0 + 10, chatPtr("c"), parsed(R"({"o":"one"})"));
  EXPECT_EQ(n.node->Receive(rec.json), kEndStateValue);
  auto rows = n.records(own, "x.notes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Chunk, -1);
  EXPECT_TRUE(n.values(own, "x.notes").empty());

  n.declare(n.self, own, "x.notes", notesDesc(7), t0, false, "Заметки");
  rows = n.records(own, "x.notes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, rec.id());
  EXPECT_EQ(rows[0].Chunk, c::ChunkNumber(t0 + 10, 7));
  EXPECT_EQ(n.stateOf(own, "x.notes", "k"), R"({"o":"one"})");

  // The same record again is a duplicate and changes nothing.
  EXPECT_EQ(apply("x.notes", rec.id(), "k", t0 + 10, parsed(R"({"o":"two"})")), "duplicate");
  EXPECT_EQ(n.stateOf(own, "x.notes", "k"), R"({"o":"one"})");
}

TEST_F(applyFixture, OneRecordPerKeyAndChunkAndTheNewestSetsTheValue) {
  const int64_t base = (n.now() / (30 * kDay)) * 30 * kDay;  // a "pinned" chunk's start
  // Newest first: the older one in the same chunk is stale.
  EXPECT_EQ(apply("pinned", "b", "k1", base + 200, timeState(2)), "applied");
  EXPECT_EQ(apply("pinned", "a", "k1", base + 100, timeState(1)), "stale");
  // Same stamp, smaller id: stale too.
  EXPECT_EQ(apply("pinned", "a", "k1", base + 200, timeState(1)), "stale");
  // Oldest first: the newer one supersedes and deletes the older.
  EXPECT_EQ(apply("pinned", "c", "k2", base + 100, timeState(1)), "applied");
  EXPECT_EQ(apply("pinned", "d", "k2", base + 200, timeState(2)), "applied");
  std::vector<std::string> ids;
  for (const auto& r : n.records(own, "pinned")) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(n.stateOf(own, "pinned", "k2"), R"({"t":2})");

  // An older record of another chunk is stored but does not win.
  EXPECT_EQ(apply("pinned", "e", "k2", base - 100, timeState(9)), "applied");
  EXPECT_EQ(n.records(own, "pinned").size(), 3u);
  EXPECT_EQ(n.stateOf(own, "pinned", "k2"), R"({"t":2})");

  // A winning tombstone removes the value.
  EXPECT_EQ(apply("pinned", "f", "k2", base + 300, std::nullopt), "applied");
  EXPECT_EQ(n.stateOf(own, "pinned", "k2"), "");
  auto v = n.node->CollectionValue(n.chat, own, "pinned", "k2");
  VOX_ASSERT_OK(v);
  EXPECT_FALSE(v->second);

  // A content-blind record is stored, never projected.
  EXPECT_EQ(apply("pinned", "g", "k1", base + 300, std::nullopt, false), "applied");
  EXPECT_EQ(n.stateOf(own, "pinned", "k1"), R"({"t":2})");
  EXPECT_EQ(n.records(own, "pinned").size(), 3u);  // g superseded b

  // A body that does not fit is refused and nothing is stored.
  EXPECT_EQ(apply("pinned", "h", "k3", base + 300, parsed(R"({"t":"1"})")), "rejected");
  EXPECT_EQ(apply("pinned", "i", "k3", base + 300, timeState(1), true, false), "rejected");
  EXPECT_EQ(n.records(own, "pinned").size(), 3u);
}

// An apply is one step: a value write that fails takes its record back
// with it, so the record arriving again applies and sets the value (a
// record left behind would answer "duplicate" and its value never come).
TEST_F(applyFixture, AFailedValueWriteLeavesNoRecordBehind) {
  const int64_t base = (n.now() / (30 * kDay)) * 30 * kDay;
  n.gate.failValues = true;
  std::optional<c::Pointer> p = c::Pointer{"chat", "k", ""};
  auto r = n.coll->applyStateRecord(n.chat, own, "pinned", true, "a", "k", base + 100, own, p,
                                    timeState(1), "{}");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(n.records(own, "pinned").empty());
  n.gate.failValues = false;
  EXPECT_EQ(apply("pinned", "a", "k", base + 100, timeState(1)), "applied");
  EXPECT_EQ(n.stateOf(own, "pinned", "k"), R"({"t":1})");
}

// Under rule "m" the value of a key is the record with the larger number,
// whatever order its records arrive in: two devices that take the same
// two read marks in opposite orders end with the same records and value.
TEST_F(applyFixture, RuleMConvergesWhateverTheOrderOfArrival) {
  const int64_t t = n.now();
  auto other = vox::engine::createChat(*n.node, "default", "Второй", "", "channel", "none",
                                       "open", "");
  VOX_ASSERT_OK(other);
  auto applyIn = [&](const std::string& chat, const std::string& id, int64_t ts, int64_t pos) {
    auto r = n.coll->applyStateRecord(chat, own, "read", true, id, "c1", ts, own,
                                      c::Pointer{"chat", "c1", ""}, timeState(pos), "{}");
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : "";
  };
  // Device 1 marks 100, then takes the newer 50; device 2 the other way.
  EXPECT_EQ(applyIn(n.chat, "r100", t - 100, 100), "applied");
  EXPECT_EQ(applyIn(n.chat, "r50", t - 50, 50), "stale");
  EXPECT_EQ(applyIn(*other, "r50", t - 50, 50), "applied");
  EXPECT_EQ(applyIn(*other, "r100", t - 100, 100), "applied");
  for (const std::string& chat : {n.chat, *other}) {
    SCOPED_TRACE(chat);
    auto vals = n.store->CollectionValues(chat, own, "read").value();
    ASSERT_EQ(vals.size(), 1u);
    EXPECT_EQ(vals[0].State, R"({"t":100})");
    EXPECT_EQ(vals[0].RecordID, "r100");
    EXPECT_EQ(vals[0].TS, t - 100);
    EXPECT_EQ(vals[0].Pointer, R"({"y":"chat","i":"c1"})");
  }
  EXPECT_EQ(n.coll->StateAnnounce(n.chat), n.coll->StateAnnounce(*other));

  // Across chunks too: an older record of an earlier chunk with a larger
  // number takes the value from a newer one.
  EXPECT_EQ(applyIn(n.chat, "r30", t - 8 * kDay, 300), "applied");
  EXPECT_EQ(n.stateOf(own, "read", "c1"), R"({"t":300})");
  EXPECT_EQ(applyIn(n.chat, "r200", t - 10, 200), "applied");
  EXPECT_EQ(n.stateOf(own, "read", "c1"), R"({"t":300})");

  // Beyond the 28-day horizon nothing is stored.
  EXPECT_EQ(apply("read", "r3", "c2", t - 40 * kDay, timeState(1)), "beyond_horizon");
  EXPECT_TRUE(n.store->CollectionKeyRecords(n.chat, own, "read", "c2").value().empty());
}

// Rows stored before ranks were kept are ranked from their envelopes.
TEST_F(applyFixture, RuleMRanksRowsStoredWithoutARank) {
  const int64_t t = n.now() - 1000;
  built old = n.sv(n.self, "read", "c1", t, chatPtr("c1"), timeState(100));
  VOX_ASSERT_OK(n.store->PutCollectionRecord(storage::CollectionRecord{
      n.chat, old.id(), own, "read", "c1", c::ChunkNumber(t, 7), t, own, old.json, ""}));
  EXPECT_EQ(apply("read", "newer", "c1", t + 10, timeState(50)), "stale");
  auto rows = n.records(own, "read");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, old.id());
  EXPECT_EQ(rows[0].Rank, "100");
}

TEST_F(applyFixture, DeletionCutsAndARedeclarationRechunks) {
  // At the start of a 30-day chunk, so that days 2 and 3 share one below
  // whatever the date the test runs on.
  const int64_t t0 = (n.now() - 100 * kDay) / (30 * kDay) * (30 * kDay);
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(1), t0), kEndIntake);
  // Records of two keys on days 1, 2, 3 (chunks of one day).
  for (int day = 1; day <= 3; ++day) {
    for (std::string key : {"a", "b"}) {
      EXPECT_EQ(apply("x.notes", key + std::to_string(day), key, t0 + day * kDay,
                      parsed(R"({"o":")" + key + std::to_string(day) + R"("})")),
                "applied");
    }
  }
  EXPECT_EQ(n.records(own, "x.notes").size(), 6u);
  // Deleted at day 2: the day-1 records and values older than it go.
  ASSERT_EQ(n.declare(n.self, own, "x.notes", std::nullopt, t0 + 2 * kDay - 1, true), kEndIntake);
  EXPECT_EQ(n.records(own, "x.notes").size(), 4u);
  // Declared again with 30-day chunks: days 2 and 3 share one chunk, one
  // record per key is kept (the newest).
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(30), t0 + 2 * kDay), kEndIntake);
  std::vector<std::string> ids;
  for (const auto& r : n.records(own, "x.notes")) {
    ids.push_back(r.ID);
    EXPECT_EQ(r.Chunk, c::ChunkNumber(r.TS, 30));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a3", "b3"}));
}

TEST_F(applyFixture, ARecordStampedAfterTheDeletionIsRefused) {
  const int64_t t0 = n.now() - kDay;
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(), t0), kEndIntake);
  ASSERT_EQ(n.declare(n.self, own, "x.notes", std::nullopt, t0 + 100, true), kEndIntake);
  EXPECT_EQ(apply("x.notes", "late", "k", t0 + 200, parsed(R"({"o":"x"})")), "rejected");
  EXPECT_EQ(apply("x.notes", "early", "k", t0 + 50, parsed(R"({"o":"x"})")), "rejected");
  EXPECT_TRUE(n.records(own, "x.notes").empty());
}

TEST_F(applyFixture, ADeclarationWithoutOwnerOrNameIsRefusedForGood) {
  json::Value f = parsed(R"({"T":"SC","cc":"x.notes"})");
  f.Set("cd", c::DescriptionJSON(notesDesc()));
  auto b = buildEvent(n.self, n.chat, f, eventOptions{true, n.now()});
  VOX_ASSERT_OK(b);
  n.node->Receive(b->json);
  EXPECT_TRUE(n.store->CollectionDeclarations(n.chat).value().empty());
}

// Waiting records are bounded by their bytes per author, not by a count an
// honest collection passes; past the bound the oldest go.
TEST_F(applyFixture, WaitingRecordsOfOneAuthorAreBoundedByBytes) {
  const int64_t t = n.now();
  const int64_t size = kMaxPendingBytesPerAuthor / 8;
  const int over = 9;  // one past the bound
  for (int i = 0; i < over; ++i) {
    const std::string id = "p" + std::to_string(i);
    std::optional<c::Pointer> p = c::Pointer{"chat", "k", ""};
    auto r = n.coll->applyStateRecord(n.chat, own, "x.notes", true, id, "k" + std::to_string(i),
                                      t + i, own, p, parsed(R"({"o":"x"})"),
                                      std::string(static_cast<size_t>(size), 'e'));
    VOX_ASSERT_OK(r);
    EXPECT_EQ(*r, "pending");
  }
  auto rows = n.records(own, "x.notes");
  int64_t kept = 0;
  for (const auto& r : rows) kept += static_cast<int64_t>(r.Envelope.size());
  EXPECT_LE(kept, kPendingBytesAfterTrim);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kPendingBytesAfterTrim / size));
  EXPECT_EQ(rows.front().ID, "p3");  // the oldest went
}

// What a newer record supersedes in its chunk is kept aside, out of every
// summary, listing and answer: per key at most kSetAsidePerKey, the newest,
// however many a member writes over one key; what a deletion cuts off goes
// from there too.
TEST_F(applyFixture, SupersededRecordsAreKeptAsideBoundedPerKeyAndNeverServed) {
  auto* aside = storage::Port<storage::SupersededCollectionRecords>(n.top);
  ASSERT_NE(aside, nullptr);
  const int64_t t0 = n.now() - 10 * kDay;
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(365), t0), kEndIntake);
  const int64_t base = t0 + 1000;
  const int writes = static_cast<int>(kSetAsidePerKey) + 3;
  for (int i = 0; i < writes; ++i) {
    EXPECT_EQ(apply("x.notes", "w" + std::to_string(i), "k", base + i, parsed(R"({"o":"x"})")),
              "applied");
  }
  EXPECT_EQ(apply("x.notes", "other0", "k2", base, parsed(R"({"o":"x"})")), "applied");
  EXPECT_EQ(apply("x.notes", "other1", "k2", base + 1, parsed(R"({"o":"x"})")), "applied");

  auto asideIDs = [&](const std::string& key) {
    std::vector<std::string> ids;
    for (const auto& r : aside->SetAsideCollectionKeyRecords(n.chat, own, "x.notes", key).value()) {
      EXPECT_FALSE(r.Envelope.empty());
      ids.push_back(r.ID);
    }
    return ids;
  };
  std::vector<std::string> want;
  for (int i = writes - 1 - static_cast<int>(kSetAsidePerKey); i < writes - 1; ++i) {
    want.push_back("w" + std::to_string(i));
  }
  EXPECT_EQ(asideIDs("k"), want);
  EXPECT_EQ(asideIDs("k2"), (std::vector<std::string>{"other0"}));
  // Another record under an id kept aside is refused: the id is held
  // while the row is, and the row stays as it was.
  EXPECT_EQ(apply("x.notes", want.front(), "k3", base + 5, parsed(R"({"o":"x"})")), "rejected");
  EXPECT_EQ(apply("x.notes", "over", "k3", base + 6, parsed(R"({"o":"x"})")), "applied");
  EXPECT_EQ(asideIDs("k"), want);
  EXPECT_TRUE(asideIDs("k3").empty());

  // Only the winners are listed and served.
  const int64_t chunk = c::ChunkNumber(base, 365);
  const std::string chunkKey = own + std::string(1, '\0') + "x.notes" + std::string(1, '\0') +
                               std::to_string(chunk);
  std::vector<std::string> listed;
  for (const auto& [bucket, ids] : n.coll->StatePartitions(n.chat, chunkKey)) {
    listed.insert(listed.end(), ids.begin(), ids.end());
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed,
            (std::vector<std::string>{"other1", "over", "w" + std::to_string(writes - 1)}));
  EXPECT_EQ(n.coll->StateAnnounce(n.chat).at(chunkKey),
            c::ChunkHash({"other1", "over", "w" + std::to_string(writes - 1)}));
  EXPECT_TRUE(n.coll->StateEnvelopes(n.chat, want).empty());

  // A deletion past them takes what was set aside with the records.
  ASSERT_EQ(n.declare(n.self, own, "x.notes", std::nullopt, base + writes, true), kEndIntake);
  EXPECT_TRUE(asideIDs("k").empty());
  EXPECT_TRUE(asideIDs("k2").empty());
}

// A re-chunk moves what was kept aside into the new chunks with the
// records, and keeps aside what it merges away; a declaration that set a
// partition, once forgotten, takes the records and the rows aside back
// into the partition left.
TEST_F(applyFixture, ARechunkKeepsWhatItSupersedesAsideAndIsUndoneWithItsDeclaration) {
  const int64_t base = dailyNotes();
  EXPECT_EQ(apply("x.notes", "a", "k", base, parsed(R"({"o":"a"})")), "applied");
  EXPECT_EQ(apply("x.notes", "b", "k", base + 2 * kDay, parsed(R"({"o":"b"})")), "applied");
  EXPECT_EQ(apply("x.notes", "c", "k", base + 2 * kDay + 1, parsed(R"({"o":"c"})")), "applied");
  auto live = [&] { return liveChunks("x.notes"); };
  auto asideRows = [&] { return asideChunks("x.notes", "k"); };
  auto in = [](int64_t p, std::initializer_list<std::pair<const char*, int64_t>> ids) {
    chunks out;
    for (const auto& [id, ts] : ids) out[id] = c::ChunkNumber(ts, p);
    return out;
  };
  ASSERT_EQ(live(), in(1, {{"a", base}, {"c", base + 2 * kDay + 1}}));
  ASSERT_EQ(asideRows(), in(1, {{"b", base + 2 * kDay}}));

  std::set<std::string> daily;
  for (const auto& d : n.top->CollectionDeclarations(n.chat).value()) daily.insert(d.ID);
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(365), base + 3 * kDay), kEndIntake);
  EXPECT_EQ(live(), in(365, {{"c", base + 2 * kDay + 1}}));
  EXPECT_EQ(asideRows(), in(365, {{"a", base}, {"b", base + 2 * kDay}}));
  EXPECT_EQ(n.stateOf(own, "x.notes", "k"), R"({"o":"c"})");

  std::string yearly;
  for (const auto& d : n.top->CollectionDeclarations(n.chat).value()) {
    if (daily.count(d.ID) == 0) yearly = d.ID;
  }
  ASSERT_FALSE(yearly.empty());
  VOX_ASSERT_OK(n.coll->forgetDeclarations(n.chat, {yearly}));
  EXPECT_EQ(live(), in(1, {{"c", base + 2 * kDay + 1}}));
  EXPECT_EQ(asideRows(), in(1, {{"a", base}, {"b", base + 2 * kDay}}));
  EXPECT_EQ(n.stateOf(own, "x.notes", "k"), R"({"o":"c"})");
}

// A re-chunk that fails halfway (a write refused, or another writer of the
// database in the way) leaves nothing of its declaration: applied again, it
// re-chunks the whole collection. Stored alone, the declaration would take
// its retry for a repeat and leave a record of the old partition live
// beside the one that superseded it.
TEST_F(applyFixture, ADeclarationWhoseRechunkFailsHalfwayIsRedoneWholeOnItsRetry) {
  const int64_t base = dailyNotes();
  EXPECT_EQ(apply("x.notes", "a", "k", base, parsed(R"({"o":"a"})")), "applied");
  EXPECT_EQ(apply("x.notes", "c", "k", base + 2 * kDay, parsed(R"({"o":"c"})")), "applied");
  auto live = [&] { return liveChunks("x.notes"); };
  auto asideRows = [&] { return asideChunks("x.notes", "k"); };
  const chunks daily{{"a", c::ChunkNumber(base, 1)}, {"c", c::ChunkNumber(base + 2 * kDay, 1)}};
  ASSERT_EQ(live(), daily);

  // "c" wins the merged chunk and moves first; "a" fails to follow it.
  const Event yearly =
      scEvent(n.chat, "yearly", own, own, "x.notes", notesDesc(365), base + 3 * kDay);
  n.gate.failID("a");
  EXPECT_FALSE(n.coll->applyCollectionDeclaration(yearly).ok());
  n.gate.failID("");
  EXPECT_EQ(n.top->CollectionDeclarations(n.chat).value().size(), 1u);
  EXPECT_EQ(live(), daily);
  EXPECT_TRUE(asideRows().empty());

  VOX_ASSERT_OK(n.coll->applyCollectionDeclaration(yearly));
  EXPECT_EQ(live(), (chunks{{"c", c::ChunkNumber(base + 2 * kDay, 365)}}));
  EXPECT_EQ(asideRows(), (chunks{{"a", c::ChunkNumber(base, 365)}}));
  EXPECT_EQ(n.stateOf(own, "x.notes", "k"), R"({"o":"c"})");
}

// Rows set aside in a chunk that left the horizon go when the records of
// that chunk do.
TEST_F(applyFixture, SetAsideRowsLeaveWithTheirChunkPastTheHorizon) {
  auto* aside = storage::Port<storage::SupersededCollectionRecords>(n.top);
  ASSERT_NE(aside, nullptr);
  const int64_t t0 = n.now() - kDay / 2;
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(1, 2), t0), kEndIntake);
  EXPECT_EQ(apply("x.notes", "old", "k", n.now() - 2, parsed(R"({"o":"x"})")), "applied");
  EXPECT_EQ(apply("x.notes", "new", "k", n.now() - 1, parsed(R"({"o":"y"})")), "applied");
  ASSERT_EQ(aside->SetAsideCollectionKeyRecords(n.chat, own, "x.notes", "k")->size(), 1u);
  n.exec->advance(std::chrono::hours(24 * 4));
  EXPECT_TRUE(n.coll->StateAnnounce(n.chat).empty());
  EXPECT_TRUE(n.records(own, "x.notes").empty());
  EXPECT_TRUE(aside->SetAsideCollectionKeyRecords(n.chat, own, "x.notes", "k")->empty());
}

// A new device's state answer brings a playlist's records before its
// declaration: every one waits, and every one lands once it comes.
TEST_F(applyFixture, AThousandEarlyRecordsAllLandWithTheirDeclaration) {
  const int64_t t = n.now() - 60'000'000;
  const int count = 1024;
  for (int i = 0; i < count; ++i) {
    const std::string k = "k" + std::to_string(i);
    ASSERT_EQ(n.node->Receive(n.sv(n.self, "x.list", k, t + i, parsed(R"({"y":"chat","i":"c"})"),
                                   parsed(R"({"o":"x"})"))
                                  .json),
              kEndStateValue);
  }
  ASSERT_EQ(n.records(own, "x.list").size(), static_cast<size_t>(count));
  ASSERT_EQ(n.declare(n.self, own, "x.list", notesDesc(), t - 1000), kEndIntake);
  auto rows = n.records(own, "x.list");
  ASSERT_EQ(rows.size(), static_cast<size_t>(count));
  for (const auto& r : rows) ASSERT_NE(r.Chunk, -1) << r.ID;
  EXPECT_EQ(n.values(own, "x.list").size(), static_cast<size_t>(count));
}

// Declarations are parsed once and each new one joins them: in a chat of
// thousands of members' declarations it reads and parses no more stored
// rows than in a chat of three, and neither it nor a record's apply has
// the store count the chat's rows again.
TEST_F(applyFixture, ANewDeclarationCostsNoMoreInAChatOfThousands) {
  const int64_t t = n.now() - kDay;
  int next = 0;
  auto declareOne = [&] {
    const std::string i = std::to_string(next++);
    kitMember m = newMember("m" + i);
    return n.coll->applyCollectionDeclaration(
        scEvent(n.chat, "decl-" + i, m.did(), m.did(), "x.list", notesDesc(), t + next));
  };
  auto rowsForOneMore = [&] {
    n.gate.countOn = std::this_thread::get_id();
    n.gate.declarationRows = 0;
    n.gate.declarationCounts = 0;
    EXPECT_TRUE(declareOne().ok());
    EXPECT_EQ(n.gate.declarationCounts, 0u);
    return n.gate.declarationRows.load();
  };
  for (int i = 0; i < 3; ++i) VOX_ASSERT_OK(declareOne());
  const size_t small = rowsForOneMore();

  // Members' declarations stored straight, as another road might have.
  for (int i = 0; i < 3000; ++i) {
    const std::string s = std::to_string(i);
    c::Declaration d{"bulk-" + s, "did:member-" + s, "did:member-" + s, "x.list", t, notesDesc(),
                     false, std::nullopt};
    VOX_ASSERT_OK(n.store->PutCollectionDeclaration(storage::CollectionDeclaration{
        n.chat, d.ID, d.O, d.C, c::MarshalDeclaration(d).value()}));
  }
  VOX_ASSERT_OK(declareOne());  // reads the chat once
  const size_t large = rowsForOneMore();
  EXPECT_LE(large, small);
  EXPECT_EQ(large, 0u);
  EXPECT_EQ(apply("x.list", "r1", "k1", t + kDay / 2, parsed(R"({"o":"x"})")), "pending");
  EXPECT_EQ(n.gate.declarationCounts, 0u);
  EXPECT_EQ(n.gate.declarationRows, 0u);
  EXPECT_EQ(n.store->CollectionDeclarations(n.chat).value().size(), 3006u);
}

TEST_F(applyFixture, DeclarationsOfOneSenderAreCappedAndTheStoredOnesStillFold) {
  const int64_t t0 = n.now() - kDay;
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(7), t0), kEndIntake);
  // The sender fills its share with declarations of other collections.
  for (size_t i = 0; i + 2 < kMaxDeclarationsPerSender; ++i) {
    c::Declaration d{"fill" + std::to_string(i), own, own, "x.a" + std::to_string(i), t0,
                     notesDesc(), false, std::nullopt};
    VOX_ASSERT_OK(n.store->PutCollectionDeclaration(storage::CollectionDeclaration{
        n.chat, d.ID, d.O, d.C, c::MarshalDeclaration(d).value()}));
  }
  // The last one allowed reshapes x.notes; the next is refused for good.
  n.declare(n.self, own, "x.notes", notesDesc(30), t0 + 10);
  n.declare(n.self, own, "x.notes", notesDesc(1), t0 + 20);
  EXPECT_EQ(n.store->CollectionDeclarations(n.chat).value().size(), kMaxDeclarationsPerSender);
  auto f = collectionFold(n.store.store(), n.chat, own, "x.notes");
  VOX_ASSERT_OK(f);
  ASSERT_TRUE(f->Description.has_value());
  EXPECT_EQ(f->Description->P, 30);
  EXPECT_EQ(f->steps.size(), 3u);
}

// Senders choose record ids. A member that reuses the id of another's
// record, in this chat or another, gets its own refused; the victim's row
// keeps its chunk and envelope and stays served to history sync.
TEST_F(applyFixture, AReusedRecordIdIsRefusedAndTheVictimsRowStays) {
  kitMember m = newMember("m");
  n.seat(m, {"admin"});
  const int64_t t = n.now();
  ASSERT_EQ(apply("pinned", "victim", "chat:a", t - 100, timeState(1)), "applied");
  const auto before = n.records(own, "pinned");
  ASSERT_EQ(before.size(), 1u);

  struct Case {
    const char* what;
    std::string owner, name, key, author;
    int64_t ts;
  } cases[] = {
      // An undeclared collection would store it as waiting, over the row.
      {"waiting record of another collection", m.did(), "x.evil", "k", m.did(), t},
      {"another key", own, "pinned", "chat:b", own, t - 100},
      {"another author", own, "pinned", "chat:a", m.did(), t - 100},
      {"another time", own, "pinned", "chat:a", own, t - 50},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto r = n.coll->applyStateRecord(n.chat, cs.owner, cs.name, true, "victim", cs.key, cs.ts,
                                      cs.author, c::Pointer{"chat", "x", ""}, timeState(9),
                                      R"({"evil":true})");
    VOX_ASSERT_OK(r);
    EXPECT_EQ(*r, "rejected");
    EXPECT_EQ(n.records(own, "pinned"), before);
    EXPECT_TRUE(n.records(m.did(), "x.evil").empty());
    EXPECT_EQ(n.stateOf(own, "pinned", "chat:a"), R"({"t":1})");
    EXPECT_FALSE(n.coll->StateEnvelopes(n.chat, {"victim"}).empty());
  }
  // The store itself never writes over another's row.
  storage::CollectionRecord over = before[0];
  over.Key = "chat:b";
  over.Envelope = "{}";
  EXPECT_FALSE(n.store->PutCollectionRecord(over).ok());
  EXPECT_EQ(n.records(own, "pinned"), before);

  // Another chat's row of the same id is its own.
  auto other = vox::engine::createChat(*n.node, "default", "Второй", "", "channel", "none",
                                       "open", "");
  VOX_ASSERT_OK(other);
  auto r = n.coll->applyStateRecord(*other, own, "pinned", true, "victim", "chat:z", t, own,
                                    c::Pointer{"chat", "z", ""}, timeState(2), "{}");
  VOX_ASSERT_OK(r);
  EXPECT_EQ(*r, "applied");
  EXPECT_EQ(n.store->CollectionRecords(*other, own, "pinned").value().size(), 1u);
  EXPECT_EQ(n.records(own, "pinned"), before);
}

// A declaration's id taken by another sender's declaration refuses the
// later one; another chat's declaration of the same id is stored.
TEST_F(applyFixture, AReusedDeclarationIdIsRefused) {
  kitMember m = newMember("m");
  n.seat(m, {"admin"});
  const int64_t t = n.now() - 1000;
  auto decl = [&](const std::string& chat, const kitMember& who, const std::string& name) {
    return n.coll->applyCollectionDeclaration(
        scEvent(chat, "d-shared", who.did(), who.did(), name, notesDesc(), t));
  };
  VOX_ASSERT_OK(decl(n.chat, n.self, "x.notes"));
  VOX_ASSERT_OK(decl(n.chat, n.self, "x.notes"));  // the same again changes nothing
  EXPECT_FALSE(decl(n.chat, m, "x.evil").ok());
  auto rows = n.store->CollectionDeclarations(n.chat).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "x.notes");
  EXPECT_TRUE(collectionFold(n.store.store(), n.chat, own, "x.notes")->Exists);

  auto other = vox::engine::createChat(*n.node, "default", "Второй", "", "channel", "none",
                                       "open", "");
  VOX_ASSERT_OK(other);
  VOX_ASSERT_OK(decl(*other, n.self, "x.other"));
  EXPECT_EQ(n.store->CollectionDeclarations(*other).value().size(), 1u);
  EXPECT_EQ(n.store->CollectionDeclarations(n.chat).value().size(), 1u);
}

// A waiting record whose re-run never reaches the apply keeps waiting.
TEST_F(applyFixture, AWaitingRecordSurvivesARetryThatNeverApplied) {
  const int64_t t0 = n.now();
  built rec = n.sv(n.self, "x.notes", "k", t0 + 10, chatPtr("c"), parsed(R"({"o":"one"})"));
  ASSERT_EQ(n.node->Receive(rec.json), kEndStateValue);
  ASSERT_EQ(n.records(own, "x.notes").size(), 1u);
  // The receive path drops an envelope its log already holds before any
  // apply.
  VOX_ASSERT_OK(n.store->SaveRawEnvelope(
      storage::RawEnvelope{rec.id(), n.chat, t0 + 10, rec.json, "recv", "SV", own, 0}));
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(7), t0), kEndIntake);
  ASSERT_TRUE(collectionFold(n.store.store(), n.chat, own, "x.notes")->Exists);
  auto rows = n.records(own, "x.notes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, rec.id());
  EXPECT_EQ(rows[0].Chunk, -1);
  EXPECT_EQ(rows[0].Envelope, rec.json);
}

// Records are never logged, so the log never knows their ids: a member who
// saw a record waiting here hands this node, in a history answer, an
// envelope under that id that never opens. The unread row says nothing of
// the record: once its collection is declared, the record applies as any
// waiting record does.
TEST_F(applyFixture, AnUnreadRowUnderAWaitingRecordsIDKeepsItWaitingForGood) {
  const int64_t t0 = n.now();
  built rec = n.sv(n.self, "x.notes", "k", t0 + 10, chatPtr("c"), parsed(R"({"o":"one"})"));
  ASSERT_EQ(n.node->Receive(rec.json), kEndStateValue);
  ASSERT_EQ(n.records(own, "x.notes").size(), 1u);

  json::Value plant = json::Parse(rec.json).value();
  plant.Set("e", "bm90IGpzb24=");
  auto& history = dynamic_cast<GroupIngester&>(n.node->syncPeer());
  (void)history.IngestGroup(n.chat, {{json::Marshal(plant).value(), "M"}});
  ASSERT_TRUE(n.store->HasRawEnvelope(n.chat, rec.id()).value()) << "the plant was not logged";

  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(7), t0), kEndIntake);
  auto rows = n.records(own, "x.notes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Chunk, c::ChunkNumber(t0 + 10, 7)) << "the record still waits";
  EXPECT_EQ(n.stateOf(own, "x.notes", "k"), R"({"o":"one"})");
}

// A record of by's in the chat, sealed under its epoch as members send
// them; under the id given when one is, its signed metadata binding that
// id: a claim any member can sign of its own record.
std::string sealedRecord(collNode& n, const kitMember& by, const std::string& name,
                         const std::string& key, int64_t ts, const std::string& value,
                         const std::string& id = "") {
  const std::string meta = n.node->keys().MetaKey(n.chat).value_or("");
  const std::string content = n.node->keys().ContentKey(n.chat).value_or("");
  json::Value f = json::Value::MakeObject();
  f.Set("T", "SV");
  f.Set("cc", name);
  f.Set("ck", key);
  f.Set("vt", chatPtr("c"));
  json::Value state = json::Value::MakeObject();
  state.Set("o", value);
  f.Set("vs", std::move(state));
  auto b = buildSealed(by, n.chat, std::move(f), meta, content, ts);
  EXPECT_TRUE(b.ok());
  if (!b.ok() || id.empty()) return b.ok() ? b->json : "";
  json::Value m = json::Parse(crypto::DecryptAESGCM(b->env.E, meta).value()).value();
  m.Erase("sig");
  m.Set("ib", id);
  m.Set("sig", crypto::SignP256(by.hotPriv(), protocol::CanonicalizeForSigning(m).value()).value());
  auto env = protocol::BuildPreSignedEnvelope(n.chat, meta, m);
  EXPECT_TRUE(env.ok()) << env.error().text();
  env->ID = id;
  env->TS = b->env.TS;
  env->P = b->env.P;
  return protocol::MarshalEnvelope(*env);
}

// Records are never logged, and a member sees a record's id go by while
// this node is away: it sends, live, a record of its own whose signed
// metadata binds that id. The account's record, written on another
// device, reaches this node after it, live or in a state answer: it is
// the one its id names, and a member's record under the id must keep it
// out of nothing. (Both collections are undeclared here, so both records
// wait; the rule that refuses the later one is the same for applied ones.)
TEST_F(applyFixture, DISABLED_AMembersRecordBoundUnderAnIDItSawKeepsTheRealRecordOut) {
  // A group: every member writes records of its own.
  n.createChat("group", "basic");
  kitMember h = newMember("h");
  n.seat(h, {"member"});
  const int64_t t0 = n.now();
  const std::pair<const char*, ReceiveOrigin> roads[] = {
      {"live", ReceiveOrigin::Live()},
      {"state answer", ReceiveOrigin::StateAnswer(n.chat)},
  };
  int round = 0;
  for (const auto& [name, origin] : roads) {
    SCOPED_TRACE(name);
    const std::string key = "k" + std::to_string(++round);
    const std::string real =
        sealedRecord(n, n.self, "x.notes", key, t0 + round, "hers");
    const std::string id(json::Parse(real).value().GetString("id"));
    ASSERT_EQ(n.node->Receive(sealedRecord(n, h, "x.evil", key, t0 + round, "his", id)),
              kEndStateValue);
    ASSERT_EQ(n.records(h.did(), "x.evil").size(), static_cast<size_t>(round))
        << "the member's record was not taken";
    (void)n.node->Receive(real, origin);
    const auto kept = n.records(own, "x.notes");
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(),
                            [&](const storage::CollectionRecord& r) { return r.ID == id; }))
        << "the member's record under its id kept the account's record out";
  }
}

// What one member's records and declarations cost every other device:
// an apply reads the records of its key, never the whole collection or
// chat, and declarations are read again only when one lands.
TEST_F(applyFixture, AnApplyReadsItsKeyNotTheCollection) {
  kitMember m = newMember("m");
  n.seat(m, {"admin"});
  const int64_t t = n.now();
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(7), t - kDay), kEndIntake);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(apply("read", "r" + std::to_string(i), "c" + std::to_string(i), t - 1000 + i,
                    timeState(i + 1)),
              "applied");
  }
  // The applies below run on this thread; the announce the chat's creation
  // started may still be reading in the background.
  n.gate.countOn = std::this_thread::get_id();
  n.gate.wholeReads = 0;
  n.gate.declarationReads = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(apply("read", "s" + std::to_string(i), "c" + std::to_string(i), t - 500 + i,
                    timeState(1000 + i)),
              "applied");
    ASSERT_EQ(apply("x.notes", "n" + std::to_string(i), "k" + std::to_string(i), t - 500 + i,
                    parsed(R"({"o":"x"})")),
              "applied");
    // A flood of waiting records of an undeclared collection.
    auto r = n.coll->applyStateRecord(n.chat, m.did(), "x.wait", true, "w" + std::to_string(i),
                                      "k" + std::to_string(i), t - 500 + i, m.did(),
                                      c::Pointer{"chat", "c", ""}, parsed(R"({"o":"x"})"), "{}");
    VOX_ASSERT_OK(r);
    ASSERT_EQ(*r, "pending");
  }
  EXPECT_EQ(n.gate.wholeReads, 0u);
  EXPECT_EQ(n.gate.declarationReads, 0u);
  EXPECT_EQ(n.stateOf(own, "read", "c7"), R"({"t":1007})");
  EXPECT_EQ(n.records(m.did(), "x.wait").size(), 100u);

  // A declaration that changes no fold re-runs no waiting record: the
  // member's own declaration of the collection carries a rule that does
  // not exist.
  n.gate.wholeReads = 0;
  VOX_ASSERT_OK(n.coll->applyCollectionDeclaration(
      scEvent(n.chat, "d-bad", m.did(), m.did(), "x.wait",
              c::Description{"z", 0, 7, "o", {"chat"}, "order"}, t - 10)));
  ASSERT_EQ(n.store->CollectionDeclarations(n.chat).value().size(), 2u);
  EXPECT_EQ(n.gate.wholeReads, 0u);
  EXPECT_EQ(n.records(m.did(), "x.wait").size(), 100u);
}

// A seat is read from the DID's own membership events, never the chat's
// whole journal, and each apply judges stored declarations by the seats
// as they stand: a join or a removal that lands later counts at the next
// record, with no declaration landing in between, though the events read
// for the record before are kept between applies.
TEST_F(applyFixture, SeatsComeFromEachDIDsOwnEventsAsTheyStand) {
  const int64_t t = n.now() - 10'000'000;
  auto member = [&](const std::string& id, const std::string& type, const std::string& sender,
                    const std::string& subject, int64_t ts) {
    VOX_ASSERT_OK(n.store->SaveMembershipEvent(
        storage::MembershipEvent{n.chat, id, ts, type, sender, subject, "", "", true, ""}));
  };
  // A busy chat: a thousand others came and went.
  for (int i = 0; i < 1000; ++i) {
    const std::string did = "did:vox:other" + std::to_string(i);
    member("j" + std::to_string(i), "J", did, did, t - 5'000'000 + i);
    member("l" + std::to_string(i), "L", did, did, t - 4'000'000 + i);
  }
  kitMember m = newMember("m");
  auto record = [&](const std::string& id, int64_t ts) {
    auto r = n.coll->applyStateRecord(n.chat, m.did(), "x.late", true, id, "k", ts, m.did(),
                                      c::Pointer{"chat", "c", ""}, parsed(R"({"o":"x"})"), "{}");
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : "";
  };
  n.gate.wholeReads = 0;
  // m declares before its join is known here: the declaration is stored
  // but counts for nothing yet.
  VOX_ASSERT_OK(n.coll->applyCollectionDeclaration(
      scEvent(n.chat, "d-late", m.did(), m.did(), "x.late", notesDesc(), t)));
  EXPECT_EQ(record("v1", t + 10), "pending");
  // Its join arrives: the stored declaration counts from the next record.
  member("jm", "J", m.did(), m.did(), t - 1000);
  EXPECT_EQ(record("v2", t + 20), "applied");
  // Its removal before the declaration arrives: it counts no more.
  member("rm", "R", own, m.did(), t - 500);
  EXPECT_EQ(record("v3", t + 30), "pending");
  EXPECT_EQ(n.gate.wholeReads, 0u);
}

// Declarations are bounded in bytes on receipt: a title, an object-type
// list and the whole text.
TEST_F(applyFixture, OversizedDeclarationsAreRefused) {
  const int64_t t = n.now() - kDay;
  const std::string big(1 << 20, 'a');
  struct Case {
    const char* what;
    std::string title;
    size_t objectTypes;
    bool stored;
  } cases[] = {
      {"1 MB title", big, 1, false},
      {"title just over", std::string(kMaxDeclarationTitleBytes + 1, 't'), 1, false},
      {"title at the bound", std::string(kMaxDeclarationTitleBytes, 't'), 1, true},
      {"object types over", "", kMaxDeclarationObjectTypes + 1, false},
      {"100000 object types", "", 100000, false},
      {"object types at the bound", "", kMaxDeclarationObjectTypes, true},
  };
  int i = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    const std::string name = "x.d" + std::to_string(i++);
    c::Description d = notesDesc();
    d.OT.assign(cs.objectTypes, "chat");
    const auto before = n.store->CollectionDeclarations(n.chat).value().size();
    n.declare(n.self, own, name, d, t + i, false, cs.title);
    EXPECT_EQ(n.store->CollectionDeclarations(n.chat).value().size(), before + (cs.stored ? 1 : 0));
  }
}

// Applies of one key from several threads, old and new, with waiting
// records retried at once, end with the newest value and one record per
// key and chunk.
TEST_F(applyFixture, ConcurrentAppliesOfOneKeyConverge) {
  const int64_t t0 = n.now() - kDay;
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const std::string name = "x.c" + std::to_string(seed);
    std::vector<built> recs;
    for (int i = 0; i < 24; ++i) {
      recs.push_back(n.sv(n.self, name, "k", t0 + 1000 + i, chatPtr("c"),
                          parsed(R"({"o":")" + std::to_string(i) + R"("})")));
    }
    std::mt19937_64 rng(seed);
    std::shuffle(recs.begin(), recs.end(), rng);
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&, w] {
        for (size_t i = w; i < recs.size(); i += 4) n.node->Receive(recs[i].json);
        if (w == 0) n.declare(n.self, own, name, notesDesc(7), t0);
      });
    }
    for (auto& t : threads) t.join();
    // Any record still waiting was stored after the declaration's retry
    // read: a later retry (the next declaration) picks it up.
    n.coll->retryPendingRecords(n.chat, own, name).Ignore();
    auto rows = n.records(own, name);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].TS, t0 + 1023);
    EXPECT_EQ(n.stateOf(own, name, "k"), R"({"o":"23"})");
  }
}

}  // namespace
}  // namespace vox::engine
