// Collection state as history sync sees it, and the readers.
#include <gtest/gtest.h>

#include <set>

#include "crypto/crypto.h"
#include "engine/collections/testing_collections.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
namespace c = collections;

constexpr int64_t kDay = c::kDay;

struct stateFixture : ::testing::Test {
  collNode n;
  std::string own;
  void SetUp() override {
    // A node given no collections port makes its own.
    ASSERT_NE(n.coll, nullptr);
    n.createChat();
    own = n.self.did();
  }
  void put(const std::string& name, const std::string& id, const std::string& key, int64_t chunk,
           int64_t ts, const std::string& owner = "") {
    VOX_ASSERT_OK(n.store->PutCollectionRecord(storage::CollectionRecord{
        n.chat, id, owner.empty() ? own : owner, name, key, chunk, ts, own, "env-" + id, "-"}));
  }
  std::string chunkKey(const std::string& name, int64_t chunk) {
    return own + std::string(1, '\0') + name + std::string(1, '\0') + std::to_string(chunk);
  }
};

TEST_F(stateFixture, AnnounceHashesChunksAndDropsWhatLeftTheHorizon) {
  EXPECT_TRUE(n.coll->StateAnnounce(n.chat).empty());
  const int64_t now = n.now();
  const int64_t chunk = c::ChunkNumber(now, 30);
  put("pinned", "b", "k1", chunk, now - 2);
  put("pinned", "a", "k2", chunk, now - 1);
  put("pinned", "w", "k3", -1, now);                      // waiting: never announced
  put("x.undeclared", "u", "k", 0, now);                  // no description: skipped
  const int64_t oldRead = now - 40 * kDay;
  put("read", "old", "c1", c::ChunkNumber(oldRead, 7), oldRead);
  put("read", "new", "c2", c::ChunkNumber(now, 7), now);

  auto ann = n.coll->StateAnnounce(n.chat);
  ASSERT_EQ(ann.size(), 2u);
  EXPECT_EQ(ann[chunkKey("pinned", chunk)], crypto::SHA256Hex("a:b"));
  EXPECT_EQ(ann[chunkKey("read", c::ChunkNumber(now, 7))], crypto::SHA256Hex("new"));
  // The expired "read" record left the store.
  auto reads = n.records(own, "read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].ID, "new");

  // Buckets by key; waiting records are never listed or served.
  auto parts = n.coll->StatePartitions(n.chat, chunkKey("pinned", chunk));
  std::map<int, std::vector<std::string>> want;
  want[c::PartitionOf("k1")].push_back("b");
  want[c::PartitionOf("k2")].push_back("a");
  EXPECT_EQ(parts, want);
  EXPECT_TRUE(n.coll->StatePartitions(n.chat, chunkKey("pinned", -1)).empty());
  auto served = n.coll->StateEnvelopes(n.chat, {"a", "w", "missing", "b"});
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, (std::vector<std::string>{"env-a", "env-b"}));
}

// Every announce of another device asks for the summary, which reads every
// record of the chat: it is kept while no record, declaration or seat of
// the store changed, whatever road the change took.
TEST_F(stateFixture, TheSummaryIsReadAgainOnlyOnceItsRowsChanged) {
  const int64_t now = n.now();
  const int64_t chunk = c::ChunkNumber(now, 30);
  put("pinned", "a", "k1", chunk, now - 2);
  n.gate.countOn = std::this_thread::get_id();
  auto reads = [&] { return n.gate.wholeReads.load(); };
  const auto first = n.coll->StateAnnounce(n.chat);
  ASSERT_EQ(first.size(), 1u);
  const size_t once = reads();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(n.coll->StateAnnounce(n.chat), first);
  EXPECT_EQ(reads(), once);

  struct road {
    std::string name;
    std::function<void()> change;
    bool summaryMoves;
  };
  kitMember other = newMember("other");
  const road roads[] = {
      {"a record straight into the store", [&] { put("pinned", "b", "k2", chunk, now - 1); },
       true},
      {"a record through the apply",
       [&] {
         auto r = n.coll->applyStateRecord(n.chat, own, "read", true, "c", "c3", now, own,
                                           c::Pointer{"chat", "c3", ""}, parsed(R"({"t":5})"),
                                           "{}");
         EXPECT_TRUE(r.ok() && *r == "applied") << (r.ok() ? *r : r.error().text());
       },
       true},
      {"a declaration",
       [&] { n.declare(n.self, own, "x.notes", notesDesc(), now - 10, false, "Заметки"); },
       false},
      {"a seat", [&] { n.seat(other, {"member"}, "Оля"); }, false},
  };
  auto last = n.coll->StateAnnounce(n.chat);
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    r.change();
    const size_t before = reads();
    const auto after = n.coll->StateAnnounce(n.chat);
    EXPECT_EQ(reads(), before + 1);
    EXPECT_EQ(after != last, r.summaryMoves);
    EXPECT_EQ(n.coll->StateAnnounce(n.chat), after);
    EXPECT_EQ(reads(), before + 1);
    last = after;
  }

  // The node's clock moving past the freshness reads it again: chunks
  // leave the horizon with time alone.
  const size_t before = reads();
  n.exec->advance(kStateSummaryFresh);
  n.coll->StateAnnounce(n.chat);
  EXPECT_EQ(reads(), before + 1);
}

// Summaries are kept for a bounded number of chats.
TEST_F(stateFixture, KeptSummariesStayWithinTheBound) {
  const int64_t now = n.now();
  for (size_t i = 0; i < kStateSummaryChats + 10; ++i) {
    const std::string chat = "chat-" + std::to_string(i);
    VOX_ASSERT_OK(n.store->PutCollectionRecord(storage::CollectionRecord{
        chat, "id-" + std::to_string(i), own, "pinned", "k", c::ChunkNumber(now, 30), now, own,
        "env", "-"}));
    n.coll->StateAnnounce(chat);
  }
  EXPECT_LE(n.coll->TEST_summariesKept().first, kStateSummaryChats);
  EXPECT_LE(n.coll->TEST_summariesKept().second, kStateSummaryKeys);
}

std::vector<std::string> textsOf(const std::vector<built>& envs) {
  std::vector<std::string> out;
  for (const auto& e : envs) out.push_back(e.json);
  return out;
}

// Hears the own "read" records that won their key.
struct markHooks final : collectionHooks {
  std::function<void(const std::string& key)> onMark;
  void readMarkArrived(const std::string&, const std::string&, const std::string& name,
                       const std::string& key) override {
    if (onMark && name == "read") onMark(key);
  }
};

// The records of one answer share their commits, at most
// kStateBatchRecords to one; one whose write fails takes none of the others
// with it; what follows an own record's apply runs once it has committed.
TEST_F(stateFixture, RecordsArrivingTogetherShareCommitsAndLoseNoneToOneThatFails) {
  const int total = static_cast<int>(kStateBatchRecords) + 44;
  const auto marks = n.ownReadMarks(total);
  auto hooks = std::make_shared<markHooks>();
  std::set<std::string> marked;
  size_t uncommitted = 0;
  hooks->onMark = [&](const std::string& key) {
    marked.insert(key);
    if (n.stateOf(own, "read", key).empty()) ++uncommitted;
  };
  n.coll->setHooks(hooks);
  n.gate.failID(marks[10].id());
  n.gate.countOn = std::this_thread::get_id();
  auto* peer = dynamic_cast<StatePeer*>(&n.node->syncPeer());
  ASSERT_NE(peer, nullptr);
  peer->StateReceive(n.chat, textsOf(marks));

  EXPECT_EQ(n.records(own, "read").size(), static_cast<size_t>(total - 1));
  EXPECT_EQ(n.values(own, "read").size(), static_cast<size_t>(total - 1));
  EXPECT_EQ(marked.size(), static_cast<size_t>(total - 1));
  EXPECT_FALSE(marked.contains("default:chat:10"));
  EXPECT_EQ(uncommitted, 0u);
  // The first batch failed as a whole and ran again record by record; the
  // second committed once.
  EXPECT_EQ(n.gate.transactions.load(), 1 + kStateBatchRecords + 1);

  // Without a failure, the same answer again costs one commit per batch.
  n.gate.failID("");
  n.gate.transactions = 0;
  peer->StateReceive(n.chat, textsOf(marks));
  EXPECT_EQ(n.records(own, "read").size(), static_cast<size_t>(total));
  EXPECT_EQ(n.gate.transactions.load(), 2u);
}

// An answer that brings a declaration among its records: the declaration
// is no record and is not taken, the records wait for it and none is left
// waiting once it comes by its own road, and an own write that a record's
// hook makes applies at once rather than joining the batch.
TEST_F(stateFixture, ADeclarationAmongTheRecordsOfAnAnswerLeavesNoneWaiting) {
  const int64_t now = n.now();
  auto rec = [&](const std::string& key, int64_t ts) {
    return n.sv(n.self, "x.notes", key, ts, parsed(R"({"y":"chat","i":")" + key + R"("})"),
                parsed(R"({"o":"1"})"), own);
  };
  json::Value f = json::Value::MakeObject();
  f.Set("T", "SC");
  f.Set("co", own);
  f.Set("cc", "x.notes");
  f.Set("cd", c::DescriptionJSON(notesDesc()));
  auto decl = buildEvent(n.self, n.chat, std::move(f), eventOptions{true, now - 100});
  ASSERT_TRUE(decl.ok());
  auto hooks = std::make_shared<markHooks>();
  std::optional<Result<std::string>> written;
  hooks->onMark = [&](const std::string&) {
    if (!written) {
      written = n.coll->WriteState(n.chat, own, "pinned", "chat:one", c::Pointer{"chat", "one", ""},
                                   parsed(R"({"t":1})"));
    }
  };
  n.coll->setHooks(hooks);
  auto marks = n.ownReadMarks(1);
  dynamic_cast<StatePeer&>(n.node->syncPeer())
      .StateReceive(n.chat, {rec("a", now - 10).json, decl->json, rec("b", now - 5).json,
                             marks[0].json});
  // A state answer carries records only: the declaration inside it is not
  // taken, and the records wait for it.
  auto notes = n.records(own, "x.notes");
  ASSERT_EQ(notes.size(), 2u);
  for (const auto& r : notes) EXPECT_EQ(r.Chunk, -1) << r.Key;
  // It comes by a road of its own; then none is left waiting.
  (void)n.node->Receive(decl->json, ReceiveOrigin::HistoryAnswer());
  notes = n.records(own, "x.notes");
  ASSERT_EQ(notes.size(), 2u);
  for (const auto& r : notes) EXPECT_NE(r.Chunk, -1) << r.Key;
  EXPECT_EQ(n.values(own, "x.notes").size(), 2u);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->ok()) << written->error().text();
  EXPECT_EQ(n.stateOf(own, "pinned", "chat:one"), R"({"t":1})");
}

TEST_F(stateFixture, MalformedChunkKeysListNothing) {
  const int64_t now = n.now();
  put("pinned", "a", "k", 3, now);
  const std::string z(1, '\0');
  for (const std::string& key :
       {own + z + "pinned", own + z + "pinned" + z + "3" + z + "x", own + z + "pinned" + z + "3x",
        own + z + "pinned" + z + "", own + z + "pinned" + z + "+3",
        own + z + "pinned" + z + "99999999999999999999"}) {
    EXPECT_TRUE(n.coll->StatePartitions(n.chat, key).empty());
  }
  EXPECT_EQ(n.coll->StatePartitions(n.chat, chunkKey("pinned", 3)).size(), 1u);
}

TEST_F(stateFixture, CollectionsListWhatHasDeclarationsOrRecords) {
  kitMember other = newMember("other");
  n.seat(other, {"member"}, "Оля");
  const int64_t now = n.now();
  // "pinned" values without records: not listed.
  VOX_ASSERT_OK(n.store->PutCollectionValue(
      storage::CollectionValue{n.chat, own, "pinned", "k", "null", R"({"t":1})", now, own, "r"}));
  // A waiting record of another member's custom collection.
  put("x.theirs", "p", "k", -1, now, other.did());
  ASSERT_EQ(n.declare(n.self, own, "x.notes", notesDesc(), now - 10, false, "Заметки"),
            kEndIntake);
  // The other member left: the name still comes from the former seat.
  VOX_ASSERT_OK(n.store->MarkIntroductionFormer(n.chat, other.did(), storage::Time{}, "left", ""));

  auto rows = n.node->Collections(n.chat);
  VOX_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  const CollectionRow* notes = nullptr;
  const CollectionRow* theirs = nullptr;
  for (const auto& r : *rows) (r.Name == "x.notes" ? notes : theirs) = &r;
  ASSERT_TRUE(notes && theirs);
  EXPECT_TRUE(notes->Exists);
  EXPECT_TRUE(notes->MayWrite);
  EXPECT_EQ(notes->Title, "Заметки");
  EXPECT_EQ(notes->Description, notesDesc());
  EXPECT_EQ(theirs->Name, "x.theirs");
  EXPECT_FALSE(theirs->Exists);
  EXPECT_FALSE(theirs->MayWrite);
  EXPECT_EQ(theirs->OwnerName, "Оля");
  EXPECT_TRUE((*rows)[0].Owner <= (*rows)[1].Owner);
}

TEST_F(stateFixture, ValuesDecodeOrNameTheBrokenKey) {
  const int64_t now = n.now();
  auto putValue = [&](const std::string& key, const std::string& ptr, const std::string& state) {
    VOX_ASSERT_OK(n.store->PutCollectionValue(
        storage::CollectionValue{n.chat, own, "x.v", key, ptr, state, now, own, "r-" + key}));
  };
  putValue("a", "null", R"({"o":"1"})");
  putValue("b", R"({"y":"chat","i":"c9","c":"q"})", "null");
  auto rows = n.node->CollectionValues(n.chat, own, "x.v");
  VOX_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FALSE((*rows)[0].Pointer.has_value());
  EXPECT_EQ((*rows)[0].State, parsed(R"({"o":"1"})"));
  EXPECT_EQ((*rows)[1].Pointer, (c::Pointer{"chat", "c9", "q"}));
  EXPECT_FALSE((*rows)[1].State.has_value());
  auto nullState = n.node->CollectionValue(n.chat, own, "x.v", "b");
  VOX_ASSERT_OK(nullState);
  EXPECT_FALSE(nullState->second);
  auto absent = n.node->CollectionValue(n.chat, own, "x.v", "zz");
  VOX_ASSERT_OK(absent);
  EXPECT_FALSE(absent->second);
  auto present = n.node->CollectionValue(n.chat, own, "x.v", "a");
  VOX_ASSERT_OK(present);
  EXPECT_TRUE(present->second);

  putValue("c\"d", "null", "not json");
  auto broken = n.node->CollectionValues(n.chat, own, "x.v");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().text().find("коллекции: разбор состояния \"c\\\"d\": "),
            std::string::npos)
      << broken.error().text();
}

}  // namespace
}  // namespace vox::engine
