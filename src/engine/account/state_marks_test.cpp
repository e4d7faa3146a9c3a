// Read marks and pins of the account, and the first read position of a chat
// just entered.
#include <gtest/gtest.h>

#include "engine/account/testing_account.h"
#include "engine/chatlist/chatlist.h"
#include "engine/collections/testing_collections.h"
#include "internal/microclock/microclock.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// Records the chats queued for a recount.
class recountLog final : public TimelinePort {
 public:
  void pushChatState(const std::string& chat) override {
    std::lock_guard lk(mu_);
    pushed_.push_back(chat);
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(pushed_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> pushed_;
};

void putValue(accountDevice& d, const std::string& chat, const std::string& name,
              const std::string& key, const std::string& state, const std::string& author = "") {
  VOX_ASSERT_OK(d.store->PutCollectionValue(storage::CollectionValue{
      chat, d.self.did(), name, key, R"({"y":"chat","i":"x"})", state, 1,
      author.empty() ? d.self.did() : author, "r-" + key}));
}

std::string recordOf(accountDevice& d, const std::string& name, const std::string& key) {
  auto values = d.store->CollectionValues(d.node->storageChat(), d.self.did(), name).value();
  for (const auto& v : values) {
    if (v.Key == key) return v.RecordID;
  }
  return "";
}

TEST(AccountReadMarks, PublishMovesOnlyForwardAndSkipsWhatIsNotAChat) {
  soloAccount s;
  accountDevice& d = s.d;
  const std::string chat = "default:c";
  struct row {
    const char* name;
    std::string chat;
    int64_t position;
    bool writes;
  };
  const std::vector<row> rows = {
      {"first", chat, 100, true},        {"equal", chat, 100, false},
      {"smaller", chat, 50, false},      {"larger", chat, 200, true},
      {"zero", "default:z", 0, false},   {"negative", "default:z", -5, false},
      {"the storage chat", s.storage, 10, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string was = recordOf(d, "read", "chat:" + r.chat);
    VOX_ASSERT_OK(d.account().publishRead(r.chat, r.position));
    EXPECT_EQ(recordOf(d, "read", "chat:" + r.chat) != was, r.writes);
  }
  EXPECT_EQ(d.account().readMarks().value(), (std::map<std::string, int64_t>{{chat, 200}}));
}

TEST(AccountReadMarks, TableTakesPositiveTimesOfChatKeysOnly) {
  soloAccount s;
  accountDevice& d = s.d;
  const std::string& st = s.storage;
  putValue(d, st, "read", "chat:a", R"({"t":5})");
  putValue(d, st, "read", "chat:zero", R"({"t":0})");
  putValue(d, st, "read", "chat:neg", R"({"t":-3})");
  putValue(d, st, "read", "chat:none", R"({"x":1})");
  putValue(d, st, "read", "chat:str", R"({"t":"7"})");
  putValue(d, st, "read", "chat:dbl", R"({"t":12.9})");
  putValue(d, st, "read", "other:a", R"({"t":5})");
  putValue(d, st, "read", "chat:foreign", R"({"t":9})", "did:vox:someone-else");
  EXPECT_EQ(d.account().readMarks().value(),
            (std::map<std::string, int64_t>{{"a", 5}, {"dbl", 12}}));
  // A value that does not decode ends the read.
  putValue(d, st, "read", "chat:broken", "{");
  EXPECT_FALSE(d.account().readMarks().ok());
}

TEST(AccountReadMarks, AnOwnMarkQueuesExactlyThatChat) {
  auto log = std::make_shared<recountLog>();
  soloAccount s([&](NodeParts& p) { p.ports.timeline = log; });
  accountDevice& d = s.d;
  const std::string own = d.self.did();
  log->take();
  struct row {
    const char* name;
    std::string chat, owner, collection, key;
    std::vector<std::string> want;
  };
  const std::vector<row> rows = {
      {"own read mark", s.storage, own, "read", "chat:x", {"x"}},
      {"another owner", s.storage, "did:vox:other", "read", "chat:x", {}},
      {"another collection", s.storage, own, "pinned", "chat:x", {}},
      {"another chat", "default:elsewhere", own, "read", "chat:x", {}},
      {"not a chat key", s.storage, own, "read", "x", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    d.account().readMarkArrived(r.chat, r.owner, r.collection, r.key);
    EXPECT_EQ(log->take(), r.want);
  }
}

TEST(AccountReadMarks, FirstReadPositionTakesAnEarlierInviteKey) {
  struct row {
    int64_t join, invite, want;
  };
  for (const row& r : std::vector<row>{{5000, 1000, 1000}, {800, 1000, 800}, {5000, 0, 5000},
                                       {5000, -1, 5000}}) {
    SCOPED_TRACE(r.join);
    EXPECT_EQ(firstReadPosition(r.join, r.invite), r.want);
  }
}

TEST(AccountReadMarks, FirstJoinReadSetsAPositionOnlyWhereNoneIsKnown) {
  soloAccount s;
  accountDevice& d = s.d;
  auto upsert = [&](const std::string& id, int64_t readAt) {
    storage::Chat c;
    c.ID = id;
    c.ReadAt = readAt;
    VOX_ASSERT_OK(d.store->UpsertChat(c));
  };
  auto readAt = [&](const std::string& id) { return d.store->GetChat(id).value()->ReadAt; };

  // Already read here, or a mark from another device: nothing moves.
  upsert("default:read", 0);
  VOX_ASSERT_OK(d.node->MarkRead("default:read", 42));
  d.account().markFirstJoinRead("default:read", 1000);
  EXPECT_EQ(readAt("default:read"), 42);
  upsert("default:marked", 0);
  VOX_ASSERT_OK(d.account().publishRead("default:marked", 77));
  d.account().markFirstJoinRead("default:marked", 1000);
  EXPECT_EQ(readAt("default:marked"), 0);

  // No own join line: the invite key when given, else the order key now.
  upsert("default:invited", 0);
  d.account().markFirstJoinRead("default:invited", 1000);
  EXPECT_EQ(readAt("default:invited"), 1000);
  EXPECT_EQ(d.account().readMarks().value().at("default:invited"), 1000);
  upsert("default:now", 0);
  const int64_t before = microclock::Next();
  d.account().markFirstJoinRead("default:now", 0);
  const int64_t after = microclock::Next();
  EXPECT_GT(readAt("default:now"), before);
  EXPECT_LT(readAt("default:now"), after);
}

// A transport whose clock runs a fixed span ahead of the relay's.
class skewedNetwork final : public LoopbackNetwork {
 public:
  static constexpr int64_t kSkew = 3'600'000'000;  // an hour, in µs
  using LoopbackNetwork::LoopbackNetwork;
  std::optional<int64_t> OffsetFor(int64_t) override { return kSkew; }
};

// The first read position of chats made by someone else, the own device's
// join line (or none) arriving as signed envelopes at fixed times, on a
// node whose transport is an hour ahead of the relay.
TEST(AccountReadMarks, FirstJoinReadFromTheOwnJoinLine) {
  constexpr int64_t kT0 = 1'700'000'000'000'000;
  kitMember creator = newMember("Создатель");
  struct row {
    const char* name;
    int64_t join;    // the own join line at kT0 + join; 0: none
    int64_t offset;  // the clock offset the join line carries
    int64_t invite;  // the invite key kT0 + invite; 0: none
    int64_t want;    // kT0 + want; 0: the order key now
  };
  const std::vector<row> rows = {
      {"an earlier invite key", 5000, 0, 1000, 1000},
      {"a join before the invite", 800, 0, 1000, 800},
      {"no invite", 5000, 0, 0, 5000},
      // The join's sender ran 300 µs ahead of its relay.
      {"a join line sent with a clock offset", 5000, 300, 0, 4700},
      {"no join line, an invite key", 0, 0, 1000, 1000},
      {"no join line", 0, 0, 0, 0},
  };
  std::vector<std::vector<built>> frames;
  std::vector<std::string> chats;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json::Value group = json::Parse(R"({"ct":"group","em":"basic","im":"open"})").value();
    built g = buildGenesis(creator, group, "default", true, kT0 + static_cast<int64_t>(i)).value();
    chats.push_back(g.env.C);
    frames.push_back({g, buildJoin(creator, g.env.C, {.ts = kT0 + 100}).value()});
  }
  kitNode n(chats, kitOpenParts());
  auto hub = std::make_shared<LoopbackHub>();
  n.node->AttachTransport(std::make_shared<skewedNetwork>(hub));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].join > 0) {
      json::Value offset = json::Value::MakeObject();
      offset.Set("o", rows[i].offset);
      frames[i].push_back(buildJoin(n.self, chats[i],
                                    {.token = makeToken(chats[i], creator).value(),
                                     .ts = kT0 + rows[i].join,
                                     .extra = offset})
                              .value());
    }
    for (const built& f : frames[i]) n.node->Receive(f.json);
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& chatFrames : frames) {
      for (const built& f : chatFrames) {
        auto d = n.store->IsEnvelopeDelivered(f.env.C, f.id());
        if (!d.ok() || !*d) return false;
      }
    }
    return true;
  }));

  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.name);
    const int64_t before = microclock::Next();
    n.node->account().markFirstJoinRead(chats[i], r.invite > 0 ? kT0 + r.invite : 0);
    const int64_t after = microclock::Next();
    const int64_t readAt = n.store->GetChat(chats[i]).value()->ReadAt;
    if (r.want > 0) {
      EXPECT_EQ(readAt, kT0 + r.want);
    } else {
      // The order key now is the local clock in relay time.
      EXPECT_GT(readAt, before - skewedNetwork::kSkew);
      EXPECT_LT(readAt, after - skewedNetwork::kSkew);
    }
  }
  const int64_t before = microclock::Next();
  const int64_t now = n.node->account().orderKeyNow();
  EXPECT_GT(now, before - skewedNetwork::kSkew);
  EXPECT_LT(now, microclock::Next() - skewedNetwork::kSkew);
}

// An own read-mark write and the recount it sets off read their chat's
// mark alone, not every mark the account holds (each of a catch-up's marks
// cost a read of them all); the chat list shows what a recount from the
// whole table gives.
TEST(AccountReadMarks, AMarkWriteAndItsRecountReadOnlyTheirChat) {
  collNode n;
  n.createChat();
  VOX_ASSERT_OK(n.store->SetConfig("storage:chat", n.chat));
  const std::string own = n.self.did();
  for (int i = 0; i < 300; ++i) {
    const std::string c = "default:held:" + std::to_string(i);
    VOX_ASSERT_OK(n.store->PutCollectionValue(storage::CollectionValue{
        n.chat, own, "read", "chat:" + c, R"({"y":"chat","i":")" + c + R"("})",
        R"({"t":)" + std::to_string(100 + i) + "}", 1, own, "r-" + c}));
  }
  const std::vector<std::string> chats = {"default:a", "default:b", "default:c"};
  for (const auto& id : chats) {
    storage::Chat c;
    c.ID = id;
    VOX_ASSERT_OK(n.store->UpsertChat(c));
  }
  // Another device's mark, and one this device's own store holds higher.
  VOX_ASSERT_OK(n.node->account().publishRead("default:b", 5000));
  VOX_ASSERT_OK(n.store->SetChatRead("default:c", 7000));
  chatListBook& book = n.node->chatlist();
  while (book.states().pop()) {
  }

  n.gate.countOn = std::this_thread::get_id();
  n.gate.wholeReads = 0;
  for (const auto& c : chats) {
    for (int64_t at : {1000, 500, 2000}) VOX_EXPECT_OK(n.node->MarkRead(c, at));
  }
  while (book.states().pop()) {
  }
  EXPECT_EQ(n.gate.wholeReads.load(), 0u);

  const auto table = n.node->account().readMarks().value();
  EXPECT_EQ(table.size(), 303u);
  const std::map<std::string, int64_t> want = {
      {"default:a", 2000}, {"default:b", 5000}, {"default:c", 7000}};
  // A recount the node's own worker took up before the queue was drained
  // above may land after it, with the mark it read then; the row it left
  // is stale and queued again. Wait, within a bound, for the rows of the
  // last marks; a sanitizer under a full machine's load has taken over
  // ten seconds for it.
  auto rows = n.node->Chats();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto settled = [&] {
    if (!rows.ok()) return true;
    for (const auto& r : *rows) {
      if (auto w = want.find(r.ID); w != want.end() && r.ReadAt != w->second) return false;
    }
    return true;
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rows = n.node->Chats();
  }
  VOX_ASSERT_OK(rows);
  for (const auto& c : chats) {
    SCOPED_TRACE(c);
    auto stored = n.store->GetChat(c).value();
    ASSERT_TRUE(stored.has_value());
    auto it = table.find(c);
    const int64_t scratch = std::max(stored->ReadAt, it == table.end() ? 0 : it->second);
    EXPECT_EQ(scratch, want.at(c));
    EXPECT_EQ(book.ChatReadAt(c), scratch);
    auto fresh = book.countChatState(c, {}, scratch);
    VOX_ASSERT_OK(fresh);
    bool listed = false;
    for (const auto& r : *rows) {
      if (r.ID != c) continue;
      listed = true;
      EXPECT_EQ(r.ReadAt, scratch);
      EXPECT_EQ(r.Unread, fresh->Unread);
    }
    EXPECT_TRUE(listed);
  }
}

TEST(AccountPins, PinKeepsItsFirstTimeUnpinTombstonesAndUnknownChatsFail) {
  soloAccount s;
  accountDevice& d = s.d;
  auto chat = d.create();
  VOX_ASSERT_OK(chat);
  const std::string key = "chat:" + *chat;

  VOX_ASSERT_OK(d.account().SetPinned(*chat, true));
  const std::string first = recordOf(d, "pinned", key);
  ASSERT_NE(first, "");
  const int64_t at = d.account().pinnedAt().at(*chat);
  EXPECT_GT(at, 0);
  VOX_ASSERT_OK(d.account().SetPinned(*chat, true));
  EXPECT_EQ(recordOf(d, "pinned", key), first);
  EXPECT_EQ(d.account().pinnedAt().at(*chat), at);
  EXPECT_TRUE(d.node->Chats().value().size() > 0);

  VOX_ASSERT_OK(d.account().SetPinned(*chat, false));
  EXPECT_EQ(recordOf(d, "pinned", key), "");
  EXPECT_TRUE(d.account().pinnedAt().empty());
  const size_t records = d.store->ChatCollectionRecords(s.storage).value().size();
  VOX_ASSERT_OK(d.account().SetPinned(*chat, false));
  EXPECT_EQ(d.store->ChatCollectionRecords(s.storage).value().size(), records);

  Error err = d.account().SetPinned("default:nowhere", true);
  EXPECT_TRUE(Is(err, ErrNoSuchChat));
  EXPECT_EQ(err.text(), "закрепление: чата default:nowhere нет");

  // pinnedAt skips times of 0, none, foreign authors and broken values.
  putValue(d, s.storage, "pinned", "chat:a", R"({"t":3})");
  putValue(d, s.storage, "pinned", "chat:zero", R"({"t":0})");
  putValue(d, s.storage, "pinned", "chat:none", R"({})");
  putValue(d, s.storage, "pinned", "chat:broken", "{");
  putValue(d, s.storage, "pinned", "chat:foreign", R"({"t":3})", "did:vox:someone-else");
  EXPECT_EQ(d.account().pinnedAt(), (std::map<std::string, int64_t>{{"a", 3}}));
}

}  // namespace
}  // namespace vox::engine
