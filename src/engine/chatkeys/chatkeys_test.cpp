/*
 * Tests how "CK" events become stored chat key epochs and how stored keys are exported. The
 * fixture ties a ChatKeys with a frozen clock to a temporary store; the helpers build events, seat
 * the sender or plant keys, and the tests then read rows and the epoch mark back from that store.
 * Cases in a table usually share one store, so later expectations count rows that earlier cases
 * left behind. The gate tests replace the account and the stores with small fakes, so a refusal
 * can be told apart from a search that found nothing.
 */
#include "engine/chatkeys/chatkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "base/log.h"
#include "base/test_ok.h"
#include "engine/chatkeys/export.h"
#include "engine/chatkeys/testing_chatkeys.h"
#include "engine/pipeline/decoder.h"
#include "protocol/build.h"
#include "sqlitestore/testing_cut.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using testing::exportOf;
using testing::keyBytes;
using testing::putKey;

const std::string kChat = "pool:chat:abc";
const std::string kSender = "did:key:sender";
// The frozen clock in milliseconds. Versions that count milliseconds can then be tested exactly at
// a limit and one past it.
constexpr int64_t kNowMS = 1'750'000'000'000;

json::Value obj(std::string_view text) { return json::Parse(text).value(); }

// An empty argument leaves its member out, so keText("", nc) yields an object with "nc" alone.
// "nm" takes the exported epoch as plain JSON text, while "nc" takes an exported epoch already
// encrypted under a content key.
std::string keText(const std::string& nm, const std::string& nc) {
  json::Value ke = json::Value::MakeObject();
  if (!nm.empty()) ke.Set("nm", nm);
  if (!nc.empty()) ke.Set("nc", nc);
  return json::Marshal(ke).value();
}

// A null nv leaves "nv" out of the meta, and an absent ke leaves "ke" out of the content, which is
// a different case from an empty "ke". The event ID is the same on each call, so events from one
// table differ only in what the arguments set.
Event ck(json::Value nv, std::optional<std::string> ke, int64_t ts = 1000) {
  Event ev;
  ev.ID = "ck1";
  ev.ChatID = kChat;
  ev.Type = "CK";
  ev.Sender = kSender;
  ev.TS = ts;
  ev.Meta = json::Value::MakeObject();
  if (!nv.IsNull()) ev.Meta.Set("nv", std::move(nv));
  ev.Content = json::Value::MakeObject();
  if (ke) ev.Content->Set("ke", *ke);
  return ev;
}

// The IDs are sorted so that comparisons do not depend on the order the store lists them in. A
// failed listing fails the test and gives an empty list; EXPECT is used because a fatal gtest
// assertion cannot return from a function with a result.
std::vector<std::string> recordIDs(storage::KeyStore& keys, const std::string& stream) {
  std::vector<std::string> ids;
  auto recs = keys.ListChatKeys(kChat, stream);
  EXPECT_TRUE(recs.ok());
  for (const auto& r : recs.value_or({})) ids.push_back(r.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class ChatKeysTest : public ::testing::Test {
 protected:
  ChatKeysTest() {
    // This identity gets no seat here. The blind "CK" tests rely on that and seat it themselves
    // when they need a member.
    self_ = testing::identityOf(identity::Generate("self").value());
    keys_ = std::make_unique<ChatKeys>(&store(), self_, [] { return kNowMS; });
  }
  storage::Store& store() { return temp_.store(); }
  // With active false the seat row exists but does not admit the sender's "CK"; a second call with
  // true turns the same seat active.
  void seatSender(bool active = true) {
    VOX_ASSERT_OK(store().UpsertIntroduction(testing::seatOf(kChat, kSender, "pub", active)));
  }
  // An envelope sealed under the meta and content keys, held as blind.
  void holdBlind(const std::string& meta, const std::string& content) {
    protocol::Envelope env = sealedUnder(meta, content);
    storage::QuarantineEntry e;
    e.EnvelopeID = env.ID;
    e.ChatID = kChat;
    e.TS = env.TS;
    e.JSON = protocol::MarshalEnvelope(env);
    e.EventType = "M";
    e.Reason = "epoch-key";
    VOX_ASSERT_OK(store().HoldEnvelope(e));
  }
  // Each call generates a new author, so the envelope comes from somebody with no seat in the
  // store. "S" has to be the DID of the identity whose hot keys go into the build parameters.
  protocol::Envelope sealedUnder(const std::string& meta, const std::string& content) {
    auto id = identity::Generate("author").value();
    protocol::BuildParams p;
    p.ChatID = kChat;
    p.HotPriv = id.HotKey.PrivatePKCS8B64;
    p.HotPub = id.HotKey.PublicSPKIB64;
    p.MetaKey = meta;
    p.ContentKey = content;
    p.Fields = obj(R"({"T":"M","m":"hi"})");
    p.Fields.Set("S", id.DID);
    return protocol::BuildEnvelope(std::move(p)).value();
  }

  // Declared before keys_ because members are destroyed in reverse order: keys_ works on a pointer
  // into this store and has to go first.
  sqlitestore::testing::TempStore temp_;
  std::shared_ptr<testing::fixedIdentity> self_;
  std::unique_ptr<ChatKeys> keys_;
};

TEST_F(ChatKeysTest, VersionOfCK) {
  seatSender();
  struct Case {
    std::string name;
    json::Value nv;
    std::optional<int64_t> version;  // none: rejected for good
  };
  // Fractions are cut, so 5.7 stands for epoch 5, and a number kept as its source text counts as a
  // number. A JSON string holding digits does not.
  const std::vector<Case> cases = {
      {"missing", json::Value(), std::nullopt},
      {"zero", json::Value(0), std::nullopt},
      {"negative", json::Value(-3), std::nullopt},
      {"a JSON string", json::Value("5"), std::nullopt},
      {"float cut", json::Value(5.7), 5},
      {"number kept as text", json::Value::Lexeme("6"), 6},
      {"integer", json::Value(7), 7},
  };
  for (const auto& c : cases) {
    // The key bytes follow the version: epoch 5 gets keyBytes(6), and each refused row gets
    // keyBytes(1).
    const std::string raw = keyBytes(static_cast<unsigned char>(c.version.value_or(0) + 1));
    // Refused rows still bring a well-formed meta epoch of version 1, so the refusal can only come
    // from "nv".
    Error err = keys_->Apply(ck(c.nv, keText(exportOf(kChat, "meta", c.version.value_or(1), raw), "")));
    if (!c.version) {
      EXPECT_TRUE(IsPermanentReject(err)) << c.name << ": " << err.text();
      EXPECT_NE(err.text().find("chatkeys: CK без версии эпохи"), std::string::npos) << c.name;
    } else {
      VOX_EXPECT_OK(err) << c.name;
    }
  }
}

TEST_F(ChatKeysTest, CKWaitsForTheSeatThenTakesTheMetaEpoch) {
  const Event ev = ck(json::Value(40), keText(exportOf(kChat, "meta", 40, keyBytes(4)), ""), 777);
  // Without a seat the error asks for a retry and is no permanent reject, so the very same event
  // can be applied again once the seat arrives.
  Error wait = keys_->Apply(ev);
  EXPECT_FALSE(IsPermanentReject(wait));
  EXPECT_TRUE(wait.text().ends_with("(retry)")) << wait.text();
  // An inactive seat makes the event wait just as a missing one does.
  seatSender(false);
  EXPECT_TRUE(keys_->Apply(ev).text().ends_with("(retry)"));
  // Zero is the mark of a chat where no epoch was taken: neither waiting attempt wrote it.
  EXPECT_EQ(readEpochAt(store(), kChat), 0);

  seatSender();
  VOX_ASSERT_OK(keys_->Apply(ev));
  // The mark is the event's time, 777, and not the epoch version, 40.
  EXPECT_EQ(readEpochAt(store(), kChat), 777);
  // The record ID is built from chat, stream, version and the fingerprint of the raw key. The same
  // material therefore lands on the same row, while other material for the same version gets a row
  // of its own.
  EXPECT_EQ(recordIDs(store(), "meta"),
            (std::vector<std::string>{epochRecordID(kChat, "meta", 40, fingerprintRaw(keyBytes(4)))}));
  auto rec = store().GetCurrentChatKey(kChat, "meta").value();
  EXPECT_EQ(crypto::ExtractAES256Key(rec->JWK).value(), keyBytes(4));
  // Taking it again rewrites the same row.
  VOX_ASSERT_OK(keys_->Apply(ev));
  EXPECT_EQ(recordIDs(store(), "meta").size(), 1u);
}

// The epoch mark answers removals and closes returns: only a "CK" whose
// meta epoch was taken moves it.
TEST_F(ChatKeysTest, OnlyATakenMetaEpochMovesTheMark) {
  seatSender();
  putKey(store(), kChat, "content", 1, keyBytes(1));
  // Sealed under content epoch 1, which is held, so the content-only row brings an epoch that can
  // be opened and the mark still has to stay at 0.
  const std::string nc =
      crypto::EncryptAESGCM(exportOf(kChat, "content", 20, keyBytes(21)), keyBytes(1)).value();
  struct Case {
    std::string name;
    std::optional<std::string> ke;
    int64_t mark;  // the mark after the event at time 100 + its row
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"no ke", std::nullopt, 0},
      {"empty ke", "", 0},
      {"a content epoch only", keText("", nc), 0},
      {"a meta epoch from the far future",
       keText(exportOf(kChat, "meta", kNowMS + kFutureEpochToleranceMS + 1, keyBytes(9)), ""), 0,
       true},
      {"a meta epoch", keText(exportOf(kChat, "meta", 20, keyBytes(20)), ""), 104},
  };
  // The event time grows with the row, so a mark that moved too early would name the row at fault:
  // the last row, index 4, gives 100 + 4 = 104.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Error err = keys_->Apply(ck(json::Value(20), cases[i].ke, 100 + static_cast<int64_t>(i)));
    if (cases[i].refused) {
      EXPECT_TRUE(IsPermanentReject(err)) << err.text();
    } else {
      VOX_ASSERT_OK(err);
    }
    EXPECT_EQ(readEpochAt(store(), kChat), cases[i].mark);
  }
  // Content not wrapped for us: a rotation that left us out moves the mark
  // of a node without a seat, never that of a seated member.
  Event blind = ck(json::Value(21), std::nullopt, 200);
  // self_ has no seat yet at this point, so the time of this event, 200, becomes the mark.
  blind.ContentBlind = true;
  VOX_ASSERT_OK(keys_->Apply(blind));
  EXPECT_EQ(readEpochAt(store(), kChat), 200);
  VOX_ASSERT_OK(store().UpsertIntroduction(testing::seatOf(kChat, self_->did, self_->pub)));
  // A later time makes a wrong move visible: the mark would read 300 instead of the 200 left by
  // the unseated apply.
  blind.TS = 300;
  VOX_ASSERT_OK(keys_->Apply(blind));
  EXPECT_EQ(readEpochAt(store(), kChat), 200);
}

TEST_F(ChatKeysTest, CKContentAndItsFailures) {
  seatSender();
  // The sink has to exist before the first Apply, since the warning counted below is logged during
  // the loop.
  log::CaptureSink logs;
  putKey(store(), kChat, "content", 1, keyBytes(1));
  putKey(store(), kChat, "content", 2, keyBytes(2));
  // Sealed under epoch 1 although epoch 2 is also held and newer, so opening it takes more than
  // trying the current content key.
  const std::string nc = crypto::EncryptAESGCM(exportOf(kChat, "content", 50, keyBytes(5)), keyBytes(1)).value();
  // keyBytes(9) is never stored in this test, so no held key opens this one.
  const std::string foreign =
      crypto::EncryptAESGCM(exportOf(kChat, "content", 60, keyBytes(6)), keyBytes(9)).value();

  struct Case {
    std::string name;
    std::optional<std::string> ke;
    bool reject = false;
  };
  // A "ke" that is present but malformed is refused for good. A missing or empty one is accepted,
  // and so is an "nc" that nothing opens: that one leaves only a warning.
  const std::vector<Case> cases = {
      {"no ke", std::nullopt},
      {"empty ke", ""},
      {"ke not JSON", "{", true},
      {"ke not an object", "[1]", true},
      {"nc under a key we hold", keText("", nc)},
      {"nc under a key we lack", keText("", foreign)},
  };
  for (const auto& c : cases) {
    Error err = keys_->Apply(ck(json::Value(50), c.ke));
    if (c.reject) {
      EXPECT_TRUE(IsPermanentReject(err)) << c.name;
      EXPECT_NE(err.text().find("chatkeys: контент CK не разобран: "), std::string::npos) << c.name;
    } else {
      VOX_EXPECT_OK(err) << c.name;
    }
  }
  auto versions = [&] {
    std::vector<int64_t> v;
    auto recs = store().ListChatKeys(kChat, "content");
    for (const auto& r : recs.value_or({})) v.push_back(r.Version);
    return v;
  };
  // Epoch 50 was added to the two planted ones, newest first; epoch 60 is absent because its "nc"
  // stayed closed.
  EXPECT_EQ(versions(), (std::vector<int64_t>{50, 2, 1}));
  // Of the six cases only the one sealed under the key we lack may warn, so the count has to be
  // exactly one.
  int warned = 0;
  for (const auto& l : logs.Records()) {
    warned += l.find("ключ груза новой эпохи не снялся ни одним известным ключом груза") !=
              std::string::npos;
  }
  EXPECT_EQ(warned, 1);

  // A meta epoch that cannot be taken stops the event before "nc".
  Error bad = keys_->Apply(ck(json::Value(51), keText(R"({"key":"x","version":51,"keyType":"side"})", nc)));
  // The stream "side" is not known, so the meta part fails, and the prefix of the error shows
  // which part stopped the event.
  EXPECT_NE(bad.text().find("chatkeys: новый meta-ключ: "), std::string::npos) << bad.text();
}

// A "CK" applied by a node killed after any one of its writes ends, once
// the restarted node applies it again, where an uncut apply does: the same
// epochs, the same notes of what it brought, the same epoch mark.
TEST_F(ChatKeysTest, ACKCutAfterAnyOfItsWritesEndsWhereAnUncutOneDoes) {
  struct row {
    std::string name;
    std::function<Event()> event;
  };
  // Content epoch 20 is sealed under epoch 1, which is planted before the loop; without that row
  // the "nc" part would write no epoch and there would be fewer writes to cut between.
  const std::string nc =
      crypto::EncryptAESGCM(exportOf(kChat, "content", 20, keyBytes(21)), keyBytes(1)).value();
  const std::string ke = keText(exportOf(kChat, "meta", 20, keyBytes(20)), nc);
  const std::vector<row> rows = {
      {"a meta and a content epoch", [&] { return ck(json::Value(20), ke, 500); }},
      {"one signed with a key given up",
       [&] {
         // The same event as in the first row apart from the flag in the meta, so any difference
         // in the writes comes from that flag.
         Event ev = ck(json::Value(20), ke, 500);
         ev.Meta.Set(std::string(kSignedWithGivenUpKey), true);
         return ev;
       }},
      {"one not wrapped for us",
       [&] {
         Event ev = ck(json::Value(20), std::nullopt, 500);
         ev.ContentBlind = true;
         return ev;
       }},
  };
  seatSender();
  putKey(store(), kChat, "content", 1, keyBytes(1));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Event ev = r.event();
    // A new ChatKeys is built on the store handed in at each call. It stands for a restarted node:
    // nothing kept in memory by an earlier apply can help the next one, and keys_, which is bound
    // to the fixture's store, is not used.
    sqlitestore::testing::ExpectCutAppliesEndAlike(
        temp_, {"chat_keys", "config"}, [&](sqlitestore::Store& st) {
          return ChatKeys(&st, self_, [] { return kNowMS; }).Apply(ev);
        });
  }
}

TEST_F(ChatKeysTest, FutureVersionsAndTheMaterialLimit) {
  struct Case {
    std::string name;
    int64_t version;
    bool stored;
  };
  // The tolerance is inclusive: a version of exactly now plus the tolerance is stored, one
  // millisecond more is not.
  const std::vector<Case> cases = {
      {"a day ahead", kNowMS + kFutureEpochToleranceMS, true},
      {"a day and a millisecond ahead", kNowMS + kFutureEpochToleranceMS + 1, false},
  };
  for (const auto& c : cases) {
    // Both rows expect success. saveExported drops a version too far ahead without an error,
    // whereas Apply turns such a meta epoch into a permanent reject.
    VOX_EXPECT_OK(keys_->saveExported(kChat, kSender, exportOf(kChat, "meta", c.version, keyBytes(1))));
    auto recs = store().ListChatKeys(kChat, "meta").value();
    bool found = std::any_of(recs.begin(), recs.end(),
                             [&](const storage::ChatKey& r) { return r.Version == c.version; });
    EXPECT_EQ(found, c.stored) << c.name;
  }

  // Seeds 10 to 17 give eight different materials for content epoch 3, which fills the limit for
  // that one version.
  for (unsigned char s = 10; s < 10 + kMaterialLimit; ++s) {
    VOX_ASSERT_OK(keys_->saveExported(kChat, kSender, exportOf(kChat, "content", 3, keyBytes(s))));
  }
  EXPECT_EQ(recordIDs(store(), "content").size(), 8u);
  // A ninth is refused; one already held is taken again.
  VOX_EXPECT_OK(keys_->saveExported(kChat, kSender, exportOf(kChat, "content", 3, keyBytes(30))));
  // Seed 12 is among the eight already held, so taking it again adds no row.
  VOX_EXPECT_OK(keys_->saveExported(kChat, kSender, exportOf(kChat, "content", 3, keyBytes(12))));
  EXPECT_EQ(recordIDs(store(), "content").size(), 8u);
  // ...unless it opens an envelope held blind ("p" for content).
  holdBlind(keyBytes(40), keyBytes(30));
  EXPECT_EQ(blindEnvelopes(store(), kChat).size(), 1u);
  // The exception belongs to the material and not to the epoch. Seed 31 opens nothing and stays
  // out; seed 30, refused above, is the content key of the envelope now held and becomes the ninth
  // row.
  VOX_EXPECT_OK(keys_->saveExported(kChat, kSender, exportOf(kChat, "content", 3, keyBytes(31))));
  EXPECT_EQ(recordIDs(store(), "content").size(), 8u);
  VOX_EXPECT_OK(keys_->saveExported(kChat, kSender, exportOf(kChat, "content", 3, keyBytes(30))));
  EXPECT_EQ(recordIDs(store(), "content").size(), 9u);

  // A row the timeline fill found blind counts as well: the ninth meta
  // material opens a logged envelope named only there.
  for (unsigned char s = 50; s < 50 + kMaterialLimit; ++s) {
    VOX_ASSERT_OK(keys_->saveExported(kChat, kSender, exportOf(kChat, "meta", 4, keyBytes(s))));
  }
  // This envelope goes to the raw log and not into quarantine, so a search of the held entries
  // alone does not find it.
  const protocol::Envelope logged = sealedUnder(keyBytes(70), keyBytes(71));
  VOX_ASSERT_OK(store().SaveRawEnvelope(
      {logged.ID, kChat, logged.TS, protocol::MarshalEnvelope(logged), "recv", "M", "", 0}));
  const givenEpoch ninth{"meta", 4, fingerprintRaw(keyBytes(70)), keyBytes(70)};
  // Without the envelope's ID the answer is no; with the ID passed in, the same material is found
  // to open it.
  EXPECT_FALSE(materialOpensBlind(store(), store(), kChat, ninth));
  EXPECT_TRUE(materialOpensBlind(store(), store(), kChat, ninth, {"", logged.ID}));
  // Replaces the test that saveExported consults for material beyond the limit, adding the logged
  // envelope's ID to what it looks at.
  keys_->setBlindTest([&](const std::string& chat, const givenEpoch& g) {
    return materialOpensBlind(store(), store(), chat, g, {logged.ID});
  });
  VOX_EXPECT_OK(keys_->saveExported(kChat, kSender, exportOf(kChat, "meta", 4, keyBytes(70))));
  // Two more than the limit: the day-ahead epoch stored by the first table, the eight materials of
  // epoch 4, and the ninth just admitted.
  EXPECT_EQ(recordIDs(store(), "meta").size(), 2u + kMaterialLimit);

  struct Bad {
    std::string text, want;
  };
  // Each text fails at a different check: the first is not JSON, the second names an unknown
  // stream, and the third has version 0, which counts as no version.
  for (const auto& b : std::vector<Bad>{
           {"{", "разбор ключа: "},
           {R"({"key":"x","version":3,"keyType":"side"})", "неизвестный поток ключа: \"side\""},
           {R"({"key":"x","version":0,"keyType":"meta"})", "ключ без версии"},
       }) {
    Error err = keys_->saveExported(kChat, kSender, b.text);
    EXPECT_NE(err.text().find(b.want), std::string::npos) << err.text();
  }
}

// Links of three rotations after epoch 1: each carries the previous epoch
// sealed under its own.
struct chain {
  std::vector<ChainLink> links;  // oldest rotation first
  chain() {
    // Link v holds epoch v - 1 sealed under the key of epoch v. Meta epoch v uses keyBytes(v) and
    // content epoch v uses keyBytes(100 + v), so at v = 3 the content link holds keyBytes(102)
    // sealed under keyBytes(103). Three rotations of two streams make six links.
    for (int64_t v = 2; v <= 4; ++v) {
      for (const std::string stream : {"meta", "content"}) {
        unsigned char prev = static_cast<unsigned char>(v - 1 + (stream == "content" ? 100 : 0));
        unsigned char next = static_cast<unsigned char>(v + (stream == "content" ? 100 : 0));
        links.push_back({stream, crypto::EncryptAESGCM(exportOf(kChat, stream, v - 1, keyBytes(prev)),
                                                       keyBytes(next))
                                     .value(),
                         ""});
      }
    }
  }
};

TEST_F(ChatKeysTest, RestoreChainInEitherOrder) {
  const chain c;
  std::vector<std::vector<std::string>> restoredSets;
  for (bool newestFirst : {false, true}) {
    sqlitestore::testing::TempStore fresh;
    ChatKeys keys(&fresh.store(), self_, [] { return kNowMS; });
    // Only the newest epoch of each stream is planted from the chain, with the seeds 4 and 104
    // that the last links are sealed under.
    putKey(fresh.store(), kChat, "meta", 4, keyBytes(4));
    putKey(fresh.store(), kChat, "content", 4, keyBytes(104));
    // Epoch 2 of the meta stream is already held under other material: the
    // link that opens to it counts nothing, and epoch 1, sealed under the
    // material not taken, stays out of reach.
    putKey(fresh.store(), kChat, "meta", 2, keyBytes(77));
    auto links = c.links;
    // With the oldest link first, its sealing key is not held yet when the walk begins, so one
    // pass in the given order would not be enough. The result must not depend on the order.
    if (newestFirst) std::reverse(links.begin(), links.end());
    auto n = keys.RestoreChain(kChat, links);
    VOX_ASSERT_OK(n);
    // Content gives epochs 3, 2 and 1, meta gives only epoch 3, which makes four.
    EXPECT_EQ(*n, 4) << "newest first: " << newestFirst;
    std::vector<std::string> ids = recordIDs(fresh.store(), "meta");
    for (auto& id : recordIDs(fresh.store(), "content")) ids.push_back(id);
    restoredSets.push_back(ids);
    // A second run over the same links finds nothing new and counts zero, so restoring can be
    // repeated.
    EXPECT_EQ(keys.RestoreChain(kChat, links).value(), 0);
  }
  EXPECT_EQ(restoredSets[0], restoredSets[1]);
  // Meta ends with epochs 4, 3 and the planted 2; content ends with 4, 3, 2 and 1.
  EXPECT_EQ(restoredSets[0].size(), 3u + 4u);
}

// ---- export and the key-sharing gate ----

class accountSettings final : public CollectionsPort {
 public:
  // Four states can be set: true, false, absent (the default) and an error for a setting that
  // cannot be read.
  Result<std::optional<bool>> value = std::optional<bool>();
  int asked = 0;
  Result<std::optional<bool>> accountSettingBool(const std::string& name) override {
    ++asked;
    EXPECT_EQ(name, "askBeforeKeySharing");
    return value;
  }
};

// An empty key store and config store in one object. Only key lookups are counted, so a test can
// show that a refusal came before any of them; config reads do not raise the count.
class countingKeys final : public storage::KeyStore, public storage::ConfigStore {
 public:
  int reads = 0;
  Result<std::optional<storage::ChatKey>> GetCurrentChatKey(const std::string&,
                                                            const storage::ChatKeyType&) override {
    ++reads;
    return std::optional<storage::ChatKey>();
  }
  Result<std::vector<storage::ChatKey>> ListChatKeys(const std::string&,
                                                     const storage::ChatKeyType&) override {
    ++reads;
    return std::vector<storage::ChatKey>();
  }
  Error SaveChatKey(const storage::ChatKey&) override { return {}; }
  Result<std::optional<std::string>> GetConfig(const std::string&) override {
    return std::optional<std::string>();
  }
  Error SetConfig(const std::string&, const std::string&) override { return {}; }
};

TEST(KeySharingGate, RefusesUnconfirmedAskingPurposesWhenSetOrUnreadable) {
  struct Case {
    std::string name;
    Result<std::optional<bool>> setting;
    std::string purpose;
    bool confirmed;
    bool allowed;
  };
  // An error in place of a value stands for an account that could not be read. It refuses like
  // "on", but only for a purpose that asks and has no confirmation.
  const Result<std::optional<bool>> on = std::optional<bool>(true), off = std::optional<bool>(false),
                                    absent = std::optional<bool>(), unreadable = Errorf("диск");
  const std::vector<Case> cases = {
      {"on, invite", on, "invite", false, false},
      {"on, knock", on, "knock", false, false},
      {"on, bot-api", on, "bot-api", false, false},
      {"on, invite confirmed", on, "invite", true, true},
      {"on, own copy", on, "own-copy", false, true},
      {"off, invite", off, "invite", false, true},
      {"absent, knock", absent, "knock", false, true},
      {"unreadable, invite", unreadable, "invite", false, false},
      {"unreadable, invite confirmed", unreadable, "invite", true, true},
      {"unreadable, own copy", unreadable, "own-copy", false, true},
  };
  for (const auto& c : cases) {
    accountSettings account;
    account.value = c.setting;
    countingKeys keys;
    auto out = ExportChatKeyRecord(account, keys, keys, kChat, "meta", {c.purpose, c.confirmed});
    if (c.allowed) {
      // The fake store is empty, so ErrNoChatKey proves that the gate let the request through to
      // the lookup.
      EXPECT_TRUE(Is(out.error(), ErrNoChatKey)) << c.name;
    } else {
      // The refusal names its purpose and comes before the key store is touched.
      EXPECT_TRUE(Is(out.error(), ErrKeySharingUnconfirmed)) << c.name;
      EXPECT_NE(out.error().text().find(c.purpose), std::string::npos) << c.name;
      EXPECT_EQ(keys.reads, 0) << c.name;
    }
  }
}

// Of epochs 3 and 7 the higher version is the current one. The export is also read back through
// parseGivenEpoch, which ties the written format to the one that is accepted.
TEST_F(ChatKeysTest, ExportTakesTheCurrentRecord) {
  putKey(store(), kChat, "content", 3, keyBytes(3));
  putKey(store(), kChat, "content", 7, keyBytes(7));
  auto out = exportChatKey(store(), store(), kChat, "content");
  VOX_ASSERT_OK(out);
  auto v = obj(*out);
  EXPECT_EQ(v.Find("version")->AsInt64(), 7);
  EXPECT_EQ(v.GetString("keyType"), "content");
  EXPECT_EQ(v.GetString("chatId"), kChat);
  EXPECT_EQ(v.GetString("id"), epochRecordID(kChat, "content", 7, fingerprintRaw(keyBytes(7))));
  EXPECT_EQ(crypto::ExtractAES256Key(*v.Find("key")).value(), keyBytes(7));
  auto given = parseGivenEpoch(*out);
  VOX_ASSERT_OK(given);
  EXPECT_EQ(given->raw, keyBytes(7));

  auto none = exportChatKey(store(), store(), kChat, "meta");
  EXPECT_TRUE(Is(none.error(), ErrNoChatKey));
  EXPECT_EQ(none.error().text(), "узел: ключа чата нет: meta для " + kChat);
  // No meta epoch is stored, so the export fails and the caller's raw bytes are wrapped instead.
  // That form has a fixed "-v1" ID and no "version" member, by which it differs from a real
  // export.
  auto fallback = obj(exportedKeyOrRaw(store(), store(), kChat, "meta", "meta", keyBytes(5)));
  EXPECT_EQ(fallback.GetString("id"), kChat + "-meta-v1");
  EXPECT_EQ(fallback.GetString("chatId"), kChat);
  EXPECT_EQ(crypto::ExtractAES256Key(*fallback.Find("key")).value(), keyBytes(5));
  EXPECT_EQ(fallback.Find("version"), nullptr);

  // A stored record whose key text cannot be read is an error of its own and is not reported as a
  // missing key.
  putKey(store(), kChat, "meta", 2, "", "unusable text");
  EXPECT_TRUE(exportChatKey(store(), store(), kChat, "meta").error().text().starts_with("узел: ключ meta непригоден: "));
}

TEST(ChatKeyJWK, MembersAndValidFrom) {
  std::string counting(32, '\0');
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<char>(i);
  auto jwk = obj(aesJWK(counting).value());
  auto want = obj(R"({"kty":"oct","alg":"A256GCM","ext":true,"key_ops":["encrypt","decrypt"],
                      "k":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})");
  // Members are compared after sorting, so the test fixes their names and values but not their
  // order.
  json::SortKeysRecursively(&jwk);
  json::SortKeysRecursively(&want);
  EXPECT_EQ(json::Marshal(jwk).value(), json::Marshal(want).value());
  for (unsigned char s : {0, 1, 255}) {
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters of base64url without
    // padding.
    EXPECT_EQ(obj(aesJWK(keyBytes(s)).value()).GetString("k").size(), 43u);
  }

  // 12:00:05.5 in a zone two hours east of UTC.
  const char* oldTZ = std::getenv("TZ");
  // Copied before setenv, because the pointer from getenv may no longer be valid once the variable
  // changes.
  std::string saved = oldTZ ? oldTZ : "";
  // In POSIX zone strings the sign is reversed: "-2" means two hours east of UTC. The local time
  // 12:00 is therefore 10:00 UTC.
  setenv("TZ", "XET-2", 1);
  tzset();
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 12;
  local.tm_min = 0;
  local.tm_sec = 5;
  local.tm_isdst = 0;
  const std::time_t at = std::mktime(&local);
  sqlitestore::testing::TempStore s;
  storage::ChatKey k;
  k.ID = "k";
  k.ChatID = kChat;
  k.Type = "meta";
  k.Version = 1;
  k.JWK = testing::jwkOf(keyBytes(1));
  // The extra half second shows that "validFrom" drops the fraction.
  k.CreatedAt = std::chrono::system_clock::from_time_t(at) + std::chrono::milliseconds(500);
  VOX_ASSERT_OK(s->SaveChatKey(k));
  auto out = exportChatKey(s.store(), s.store(), kChat, "meta");
  // The zone belongs to the whole process, so it is put back before the result is asserted on.
  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  VOX_ASSERT_OK(out);
  // 12:00:05.5 less two hours, without its fraction, is 10:00:05; a formatter using local time
  // would give 12.
  EXPECT_EQ(obj(*out).GetString("validFrom"), "2026-01-02T10:00:05Z");
}

// A "CK" may lead its own time by kCKVersionLead at most: the epoch it
// names and the epochs it brings alike. An epoch far ahead becomes the
// newest version this node knows, which the next epoch an administrator
// makes must pass: that one's "CK" would then be dated as far ahead. Signed
// with a key its sender gave up (taken only as a late honest event), it
// must not steer the chat's versions either.
struct aheadCase {
  std::string name;
  int64_t nv;       // ms past the CK's time
  int64_t brought;  // the meta epoch's own version, ms past the CK's time
  bool givenUp;
  bool refused;
};

class CKLead : public ChatKeysTest, public ::testing::WithParamInterface<aheadCase> {};

TEST_P(CKLead, NoEpochRunsFurtherAheadOfItsCKThanTheLead) {
  const aheadCase& c = GetParam();
  seatSender();
  const int64_t tsMS = kNowMS - 1000;
  // Versions count milliseconds while the event time counts microseconds, hence tsMS * 1000.
  Event ev = ck(json::Value(tsMS + c.nv),
                keText(exportOf(kChat, "meta", tsMS + c.brought, keyBytes(9)), ""), tsMS * 1000);
  if (c.givenUp) ev.Meta.Set(std::string(kSignedWithGivenUpKey), json::Value(true));
  const Error err = keys_->Apply(ev);
  if (c.refused) {
    EXPECT_TRUE(IsPermanentReject(err)) << err.text();
  } else {
    VOX_EXPECT_OK(err);
  }
  int64_t newest = 0;
  for (const auto& r : store().ListChatKeys(kChat, "meta").value()) {
    newest = std::max<int64_t>(newest, r.Version);
  }
  // Holds for both outcomes: a refused event stores nothing and leaves newest at 0, and an
  // accepted one may reach the lead but not pass it.
  EXPECT_LE(newest, tsMS + kCKVersionLead);
}

std::string caseName(const ::testing::TestParamInfo<aheadCase>& info) {
  std::string n = info.param.name;
  // gtest does not accept spaces in parameter names, so "at the lead" becomes "at_the_lead". The
  // cast matters because isalnum is undefined for negative char values.
  std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return n;
}

// The lead is inclusive, as the first two rows show with the limit and one millisecond more. Here
// "nv" and the brought version move together.
INSTANTIATE_TEST_SUITE_P(
    Lead, CKLead,
    ::testing::Values(aheadCase{"at the lead", kCKVersionLead, kCKVersionLead, false, false},
                      aheadCase{"past the lead", kCKVersionLead + 1, kCKVersionLead + 1, false, true},
                      aheadCase{"given up past the lead", kCKVersionLead + 1, kCKVersionLead + 1,
                                true, true}),
    caseName);

// The epoch a "CK" brings carries a version of its own, which no other
// road holds closer than a day past this node's clock: the "CK" naming its
// own time is refused for an epoch twenty hours ahead, in "nm" or in "nc".
INSTANTIATE_TEST_SUITE_P(
    Brought, CKLead,
    ::testing::Values(aheadCase{"brought ahead", 0, 20 * 3'600'000, false, true},
                      aheadCase{"given up brought ahead", 0, 20 * 3'600'000, true, true}),
    caseName);

TEST_F(ChatKeysTest, ACKWhoseContentEpochRunsPastTheLeadTakesNothing) {
  seatSender();
  putKey(store(), kChat, "content", 1, keyBytes(1));
  const int64_t tsMS = kNowMS - 1000;
  // Twenty hours is within a day of the clock, so it is the distance from the event's own time
  // that gets this epoch refused.
  const std::string nc =
      crypto::EncryptAESGCM(exportOf(kChat, "content", tsMS + 20 * 3'600'000, keyBytes(21)),
                            keyBytes(1))
          .value();
  const Error err = keys_->Apply(
      ck(json::Value(tsMS), keText(exportOf(kChat, "meta", tsMS, keyBytes(20)), nc), tsMS * 1000));
  EXPECT_TRUE(IsPermanentReject(err)) << err.text();
  // The meta epoch is acceptable by itself, yet it is not stored either: the content version has
  // to be checked before the first write.
  EXPECT_TRUE(recordIDs(store(), "meta").empty());
  // Only the planted content epoch 1 remains.
  EXPECT_EQ(recordIDs(store(), "content").size(), 1u);
}

}  // namespace
}  // namespace vox::engine
