/*
 * Checks the store-backed key source by writing epoch records, seats and configuration entries
 * into a temporary store and asking the source what it would read and send with. Most tests go
 * through one fixture, where a single store stands behind all three ports of the source, so a
 * write through any port shows in the next answer unless a cache holds it back. The fingerprint
 * and exported-epoch tests need no store. Order matters in many tests: the same question is asked
 * before and after a write, and a source is rebuilt to show which answers rest on stored records
 * rather than on memory.
 */
#include "engine/chatkeys/keysource.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "crypto/wrap.h"
#include "engine/chatkeys/exported_epoch.h"
#include "engine/chatkeys/testing_chatkeys.h"
#include "engine/chatkeys/withdrawn.h"
#include "engine/membership/membership.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using testing::keyBytes;
using testing::putKey;

// Tests that loop over cases add a suffix to this, since all cases of one test share a store and
// records of one chat would change the sending pair of the next.
const std::string kChat = "pool:chat:abc";

// The bytes 0 to 31, each different, so a key cut short or put in another order gets another
// fingerprint; keyBytes, with its equal bytes, would not show a changed order.
std::string countingBytes() {
  std::string b(32, '\0');
  for (int i = 0; i < 32; ++i) b[i] = static_cast<char>(i);
  return b;
}

TEST(ChatKeyFingerprint, RawTextsAndJWKsNameOneKey) {
  const std::string counting = countingBytes();
  struct Case {
    std::string name, text, want;
  };
  // The three spellings of the counting bytes must meet in one mark, because record identifiers
  // are built from it: the same key received as raw bytes, as a JWK or as base64url must not
  // become two records.
  const std::vector<Case> cases = {
      {"zero bytes", keyBytes(0), "66687aadf862"},
      {"counting bytes", counting, "630dcd2966c4"},
      {"JWK of counting bytes", testing::jwkOf(counting), "630dcd2966c4"},
      {"base64url of counting bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
       "630dcd2966c4"},
      {"no key: the text's own bytes", "not a key", fingerprintRaw("not a key")},
  };
  for (const auto& c : cases) EXPECT_EQ(keyFingerprint(c.text), c.want) << c.name;
  EXPECT_EQ(fingerprintRaw(keyBytes(0)), "66687aadf862");
  // The identifier joins chat, stream, "v" with the version, and mark by hyphens, so two materials
  // under one version keep separate records.
  EXPECT_EQ(epochRecordID(kChat, "meta", 7, "630dcd2966c4"), kChat + "-meta-v7-630dcd2966c4");
}

TEST(ChatKeyFingerprint, ParseGivenEpoch) {
  // The export carries the key as a JWK, while the parsed epoch holds the 32 raw bytes and a mark
  // computed from them.
  auto g = parseGivenEpoch(testing::exportOf(kChat, "content", 9, countingBytes()));
  VOX_ASSERT_OK(g);
  EXPECT_EQ(g->stream, "content");
  EXPECT_EQ(g->version, 9);
  EXPECT_EQ(g->mark, "630dcd2966c4");
  EXPECT_EQ(g->raw, countingBytes());
  // The two prefixes tell the failing step apart: "{" is already refused as JSON, while "short"
  // reads as a key text and fails only when key bytes are asked of it.
  EXPECT_TRUE(parseGivenEpoch("{").error().text().starts_with("разбор вручённой эпохи: "));
  EXPECT_TRUE(parseGivenEpoch(R"({"key":"short","version":1,"keyType":"meta"})")
                  .error()
                  .text()
                  .starts_with("материал вручённой эпохи: "));
}

// One reader for every road that takes an exported epoch.
TEST(ExportedEpoch, OneReader) {
  struct Case {
    std::string name, text;
    bool ok;
    std::string keyText;
    int64_t version;
    std::string keyType;
  };
  // A version must be a whole JSON number: "3" and 3.5 are refused, not converted or rounded. A
  // key object keeps its inner spaces, so its text is taken from the input and not written anew.
  // Absent and null fields give an empty text or 0.
  const std::vector<Case> cases = {
      {"key text", R"({"key":"abc","version":3,"keyType":"meta"})", true, "abc", 3, "meta"},
      {"key object kept as received", R"({"key": {"k" : "x"},"version":4})", true, R"({"k" : "x"})",
       4, ""},
      {"nulls are absent", R"({"key":null,"version":null,"keyType":null})", true, "", 0, ""},
      {"version as text", R"({"version":"3"})", false, "", 0, ""},
      {"version with a fraction", R"({"version":3.5})", false, "", 0, ""},
      {"keyType not text", R"({"keyType":1})", false, "", 0, ""},
      {"not an object", "[1]", false, "", 0, ""},
      {"not JSON", "{", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = readExportedEpoch(c.text);
    ASSERT_EQ(e.ok(), c.ok);
    // A refused text has no value to look into, so the field checks below must not run for it.
    if (!c.ok) continue;
    EXPECT_EQ(e->keyText, c.keyText);
    EXPECT_EQ(e->version, c.version);
    EXPECT_EQ(e->keyType, c.keyType);
  }
}

// Strict first, Known second, so one comparison covers both: (false, false) is a chat whose class
// is not known, (false, true) one known not to be strict.
std::pair<bool, bool> strictOf(KeySource& src, const std::string& chat) {
  StrictInfo s = src.ChatStrict(chat);
  return {s.Strict, s.Known};
}

// temp_ is declared before src_ and so destroyed after it; the source holds plain pointers into
// the store and must not outlive it.
class StoreKeySourceTest : public ::testing::Test {
 protected:
  StoreKeySourceTest() {
    self_ = testing::identityOf(identity::Generate("self").value());
    src_ = std::make_unique<StoreKeySource>(&store(), &store(), &store(), self_);
  }
  storage::Store& store() { return temp_.store(); }
  // Simulates a restart: the new source has empty caches and knows only what the store kept.
  void reopenSource() {
    src_ = std::make_unique<StoreKeySource>(&store(), &store(), &store(), self_);
  }

  sqlitestore::testing::TempStore temp_;
  std::shared_ptr<testing::fixedIdentity> self_;
  std::unique_ptr<StoreKeySource> src_;
};

// Withdrawn records, by id or by version, are never the sending pair, the
// current record or the live one; what is left of their version still is.
TEST_F(StoreKeySourceTest, WithdrawnEpochsNeitherSealNorServeNorGoLive) {
  struct Case {
    std::string name;
    bool secondMaterial;  // another meta material under version 5
    std::vector<std::string> withdraw;  // "meta5", "content5" or "v5"
    unsigned char meta, content;        // the pair's seeds
  };
  // With meta5 withdrawn and a second material present, version 5 still has meta seed 5 beside
  // content seed 4, so the pair stays at 5. Withdrawing "v5" takes both meta materials and the
  // content, and the pair falls back to version 1, seeds 1 and 2.
  const std::vector<Case> cases = {
      {"nothing withdrawn", false, {}, 3, 4},
      {"both records of the top version", false, {"meta5", "content5"}, 1, 2},
      {"the top version whole", true, {"v5"}, 1, 2},
      {"one of two materials", true, {"meta5"}, 5, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The suffix is the case's index, taken from its place in the vector; this works only because
    // c is a reference into cases and not a copy.
    const std::string chat = kChat + ":" + std::to_string(&c - cases.data());
    putKey(store(), chat, "meta", 1, keyBytes(1));
    putKey(store(), chat, "content", 1, keyBytes(2));
    std::map<std::string, std::string> ids = {
        {"meta5", putKey(store(), chat, "meta", 5, keyBytes(3))},
        {"content5", putKey(store(), chat, "content", 5, keyBytes(4))},
        {"v5", "v5"}};
    if (c.secondMaterial) putKey(store(), chat, "meta", 5, keyBytes(5));
    std::vector<std::string> lines;
    for (const auto& w : c.withdraw) lines.push_back(ids[w]);
    VOX_ASSERT_OK(withdrawEpochLines(store(), chat, lines));
    VOX_ASSERT_OK(withdrawEpochLines(store(), chat, lines));  // twice: kept once
    EXPECT_EQ(withdrawnEpochs::Read(store(), chat).lines().size(), lines.size());
    reopenSource();
    EXPECT_EQ(src_->MetaKey(chat), keyBytes(c.meta));
    EXPECT_EQ(src_->ContentKey(chat), keyBytes(c.content));
    auto current = currentServedKey(store(), store(), chat, "content");
    VOX_ASSERT_OK(current);
    ASSERT_TRUE(current->has_value());
    // The served record holds a JWK and the expected key is raw bytes, so the two are compared by
    // fingerprint.
    EXPECT_EQ(keyFingerprint((*current)->JWK), fingerprintRaw(keyBytes(c.content)));
    // Envelopes opened under the withdrawn records still read, but do not
    // make them live.
    EXPECT_EQ(src_->MetaEpochs(chat).size(), c.secondMaterial ? 3u : 2u);
    // Reports an envelope opened with the version 5 records of seeds 3 and 4, whatever was
    // withdrawn; the configuration entry read below shows whether the source accepted the meta
    // record as live.
    src_->NoteOpenedEpoch(chat, EpochKey{5, ids["meta5"], keyBytes(3)},
                          EpochKey{5, ids["content5"], keyBytes(4)});
    // Each case that withdraws anything covers the meta5 record, by its identifier or by its
    // version, so a non-empty list is enough to expect no live entry.
    const bool metaWithdrawn = !c.withdraw.empty();
    EXPECT_EQ(store().GetConfig("chatkey.live.meta." + chat).value().value_or(""),
              metaWithdrawn ? "" : ids["meta5"]);
  }
}

TEST_F(StoreKeySourceTest, SendingPair) {
  struct rec {
    std::string stream;
    int64_t version;
    unsigned char seed;
    // When false, the record is stored with a text that yields no 32-byte key.
    bool usable = true;
  };
  struct Case {
    std::string name;
    std::vector<rec> recs;
    std::optional<unsigned char> meta, content;
  };
  // The pair takes the highest version both streams hold: with meta 5 and 3 and content 3 it is
  // version 3, seeds 2 and 3, although meta 5 is newer. Without a shared version the top meta goes
  // alone, and content without meta gives nothing.
  const std::vector<Case> cases = {
      {"shared version below the top meta", {{"meta", 5, 1}, {"meta", 3, 2}, {"content", 3, 3}},
       2, 3},
      {"no content: top meta only", {{"meta", 5, 1}, {"meta", 3, 2}}, 1, std::nullopt},
      {"no shared version: top meta only", {{"meta", 5, 1}, {"content", 4, 2}}, 1, std::nullopt},
      {"unusable records are skipped",
       {{"meta", 9, 7, false}, {"meta", 5, 1}, {"content", 9, 8, false}, {"content", 5, 2}},
       1, 2},
      {"no meta: no pair", {{"content", 5, 2}}, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string chat = kChat + std::to_string(n++);
    for (const auto& r : c.recs) {
      putKey(store(), chat, r.stream, r.version, keyBytes(r.seed),
             r.usable ? "" : "{\"kty\":\"oct\",\"k\":\"c2hvcnQ\"}-" + std::to_string(r.seed));
    }
    auto meta = src_->MetaKey(chat);
    auto content = src_->ContentKey(chat);
    EXPECT_EQ(meta, c.meta ? std::optional(keyBytes(*c.meta)) : std::nullopt) << c.name;
    EXPECT_EQ(content, c.content ? std::optional(keyBytes(*c.content)) : std::nullopt) << c.name;
    // Unusable records must be missing from the epoch lists as well, not only from the pair, or a
    // decoder would be handed a key of the wrong length.
    for (const auto& e : src_->MetaEpochs(chat)) EXPECT_EQ(e.Key.size(), 32u) << c.name;
    for (const auto& e : src_->ContentEpochs(chat)) EXPECT_EQ(e.Key.size(), 32u) << c.name;
  }
}

TEST_F(StoreKeySourceTest, LiveRecordWinsAndTheWarningComesOnce) {
  // The sink has to exist before the first question, since the warning is logged then and not
  // repeated.
  log::CaptureSink logs;
  std::string a = putKey(store(), kChat, "meta", 4, keyBytes(1));
  std::string b = putKey(store(), kChat, "meta", 4, keyBytes(2));
  // The test takes the order from the source instead of assuming that a or b comes first; without
  // a live record the first one listed is sent with.
  const auto listed = src_->MetaEpochs(kChat);
  ASSERT_EQ(listed.size(), 2u);
  const EpochKey first = listed[0], second = listed[1];

  EXPECT_EQ(src_->MetaKey(kChat), first.Key);
  // Asked again to show that the same conflict does not warn a second time.
  EXPECT_EQ(src_->MetaKey(kChat), first.Key);
  auto warnings = [&] {
    int w = 0;
    for (const auto& l : logs.Records()) w += l.find("под эпохой ключа чата разные ключи") != std::string::npos;
    return w;
  };
  EXPECT_EQ(warnings(), 1);

  // Only the meta side names a record; the empty content epoch stands for none.
  src_->NoteOpenedEpoch(kChat, second, EpochKey{});
  EXPECT_EQ(src_->MetaKey(kChat), second.Key);
  EXPECT_EQ(warnings(), 1);
  // The live epoch survives a restart through its configuration record.
  reopenSource();
  EXPECT_EQ(src_->MetaKey(kChat), second.Key);
  auto stored = store().GetConfig("chatkey.live.meta." + kChat);
  VOX_ASSERT_OK(stored);
  EXPECT_EQ(stored->value_or(""), second.ID);
  EXPECT_TRUE(second.ID == a || second.ID == b);
}

// Material an invite added beside held material is not sent with until an
// envelope of the chat opened with it; a chat that holds nothing else sends
// with it at once.
TEST_F(StoreKeySourceTest, LinkMaterialWaitsForAnOpenedEnvelope) {
  putKey(store(), kChat, "meta", 1, keyBytes(1));
  putKey(store(), kChat, "content", 1, keyBytes(2));
  const std::string m9 = putKey(store(), kChat, "meta", 9, keyBytes(9));
  const std::string c9 = putKey(store(), kChat, "content", 9, keyBytes(10));
  // Marks the version 9 records as added by an invite. Without these two notes version 9 would win
  // at once as the highest shared version.
  VOX_ASSERT_OK(noteLinkEpoch(store(), kChat, m9));
  VOX_ASSERT_OK(noteLinkEpoch(store(), kChat, c9));
  EXPECT_EQ(src_->MetaKey(kChat), keyBytes(1));
  EXPECT_EQ(src_->ContentKey(kChat), keyBytes(2));
  // One opened envelope proves both records, and the pair moves from version 1 to 9 on both
  // streams together.
  src_->NoteOpenedEpoch(kChat, EpochKey{9, m9, keyBytes(9)}, EpochKey{9, c9, keyBytes(10)});
  EXPECT_EQ(src_->MetaKey(kChat), keyBytes(9));
  EXPECT_EQ(src_->ContentKey(kChat), keyBytes(10));

  const std::string only = kChat + "-only";
  VOX_ASSERT_OK(noteLinkEpoch(store(), only, putKey(store(), only, "meta", 4, keyBytes(4))));
  EXPECT_EQ(src_->MetaKey(only), keyBytes(4));

  // The list keeps the newest identifiers only.
  for (size_t i = 0; i < kMaxLinkEpochs + 3; ++i) {
    // Writes 35 identifiers with a limit of 32, so id0, id1 and id2 are dropped and the list runs
    // from id3 to id34.
    VOX_ASSERT_OK(noteLinkEpoch(store(), "bounded", "id" + std::to_string(i)));
  }
  auto ids = linkEpochs(store(), "bounded");
  ASSERT_EQ(ids.size(), kMaxLinkEpochs);
  EXPECT_EQ(ids.front(), "id3");
  EXPECT_EQ(ids.back(), "id" + std::to_string(kMaxLinkEpochs + 2));
}

TEST_F(StoreKeySourceTest, ClassSeatsAndHotKeys) {
  const std::string other = "did:key:other";
  VOX_ASSERT_OK(store().UpsertIntroduction(testing::seatOf(kChat, other, "otherpub", false)));
  // A former seat still names its key but is no active seat.
  EXPECT_EQ(src_->HotPub(kChat, other), "otherpub");
  EXPECT_FALSE(src_->Seat(kChat, other).Seated);
  // No seat is stored for the node itself; its own key comes from the identity.
  EXPECT_EQ(src_->HotPub(kChat, self_->did), self_->pub);
  EXPECT_EQ(src_->HotPub(kChat, "did:key:nobody"), std::nullopt);
  EXPECT_FALSE(src_->Seat(kChat, "").Seated);

  EXPECT_EQ(strictOf(*src_, kChat), std::make_pair(false, false));
  EXPECT_FALSE(src_->ChannelAuthor(kChat).Known);
  // The creator entry is what makes the class known: strictness and author are both unknown before
  // it, and afterwards a missing strict entry reads as a plain no.
  VOX_ASSERT_OK(store().SetConfig(creatorKey(kChat), other));
  EXPECT_EQ(strictOf(*src_, kChat), std::make_pair(false, true));
  VOX_ASSERT_OK(store().SetConfig(strictBindingKey(kChat), "1"));
  EXPECT_EQ(strictOf(*src_, kChat), std::make_pair(true, true));
  auto author = src_->ChannelAuthor(kChat);
  EXPECT_TRUE(author.Known);
  EXPECT_EQ(author.Author, other);
  // The author's key is found through the seat stored above, even though that seat is no longer
  // active.
  EXPECT_EQ(author.HotPub, "otherpub");

  EXPECT_EQ(src_->ChatEncryption(kChat), "");
  // A stored mode other than "enhanced" is not passed on; here it reads the same as no mode at
  // all.
  VOX_ASSERT_OK(store().SetConfig(genesisModeKey(kChat), "secret"));
  EXPECT_EQ(src_->ChatEncryption(kChat), "");
  VOX_ASSERT_OK(store().SetConfig(genesisModeKey(kChat), "enhanced"));
  EXPECT_EQ(src_->ChatEncryption(kChat), "enhanced");
  VOX_ASSERT_OK(store().SetConfig(genesisFormKey(kChat), "channel"));
  EXPECT_EQ(src_->ChatForm(kChat), "channel");
}

TEST_F(StoreKeySourceTest, UnwrapTriesEveryOwnKeyCurrentFirst) {
  auto old = identity::Generate("old").value();
  // Placed behind the current key, so opening an entry made for it requires going past the first
  // private key.
  self_->privs.push_back(old.HotKey.PrivatePKCS8B64);
  const std::string eventKey = keyBytes(9);
  auto forOld = crypto::WrapKeyForRecipient(eventKey, self_->did, old.HotKey.PublicSPKIB64, "env1");
  // Wrapped to the same hot key but under another DID, which separates a match by person from a
  // match by key.
  auto forOther = crypto::WrapKeyForRecipient(eventKey, "did:key:x", old.HotKey.PublicSPKIB64, "env1");
  VOX_ASSERT_OK(forOld);
  VOX_ASSERT_OK(forOther);
  EXPECT_EQ(src_->UnwrapEventKey({*forOther, *forOld}, "env1"), eventKey);
  // The blinding value takes part in the wrapping, so an entry made for "env1" does not open under
  // "env2".
  EXPECT_EQ(src_->UnwrapEventKey({*forOld}, "env2"), std::nullopt);
  EXPECT_EQ(src_->UnwrapEventKey({*forOther}, "env1"), std::nullopt);
}

TEST_F(StoreKeySourceTest, PassKeysRemembersAnswersForItsBatch) {
  VOX_ASSERT_OK(store().UpsertIntroduction(testing::seatOf(kChat, "did:key:a", "apub")));
  auto inner = std::make_shared<StoreKeySource>(&store(), &store(), &store(), self_);
  auto batch = NewPassKeys(inner);
  EXPECT_TRUE(batch->Seat(kChat, "did:key:a").Seated);
  EXPECT_EQ(batch->MetaEpochs(kChat).size(), 0u);
  // The store changes behind the batch: the seat is closed and a meta epoch appears. The batch
  // must repeat its earlier answers, the empty epoch list included, while a new batch sees the
  // closed seat.
  VOX_ASSERT_OK(store().UpsertIntroduction(testing::seatOf(kChat, "did:key:a", "apub", false)));
  putKey(store(), kChat, "meta", 1, keyBytes(1));
  EXPECT_TRUE(batch->Seat(kChat, "did:key:a").Seated);
  EXPECT_EQ(batch->MetaEpochs(kChat).size(), 0u);
  // A DID that only differs across the joint of chat and DID is another key.
  EXPECT_FALSE(batch->Seat(kChat + "did:key:", "a").Seated);
  EXPECT_FALSE(NewPassKeys(inner)->Seat(kChat, "did:key:a").Seated);
  // This question was not put to the batch before, so it is answered from the store as it is now,
  // despite the remembered empty list.
  EXPECT_EQ(batch->MetaKey(kChat), keyBytes(1));
  // A batch reading old history leaves the live epoch where live receipt
  // put it.
  const std::string live = putKey(store(), kChat, "meta", 2, keyBytes(2));
  const std::string old = putKey(store(), kChat, "meta", 2, keyBytes(3));
  inner->NoteOpenedEpoch(kChat, EpochKey{2, live, keyBytes(2)}, EpochKey{});
  batch->NoteOpenedEpoch(kChat, EpochKey{2, old, keyBytes(3)}, EpochKey{});
  EXPECT_EQ(store().GetConfig("chatkey.live.meta." + kChat).value().value_or(""), live);
  EXPECT_EQ(inner->MetaKey(kChat), keyBytes(2));
}

TEST_F(StoreKeySourceTest, EpochMarkAndPreviousHotKeys) {
  EXPECT_EQ(readEpochAt(store(), kChat), 0);
  VOX_EXPECT_OK(noteEpochAt(store(), kChat, 500));
  // An earlier time does not move the mark back; it stays at 500.
  VOX_EXPECT_OK(noteEpochAt(store(), kChat, 400));
  EXPECT_EQ(readEpochAt(store(), kChat), 500);
  // A value with trailing characters counts as unreadable and gives 0, not 12.
  VOX_ASSERT_OK(store().SetConfig("keys:epoch-at:" + kChat, "12x"));
  EXPECT_EQ(readEpochAt(store(), kChat), 0);

  // Spelled out instead of calling prevHotPubsKey, which pins the stored form of the key.
  const std::string key = "membership:hotpub-prev:" + kChat + ":did:key:a";
  EXPECT_TRUE(src_->PrevHotPubs(kChat, "did:key:a").empty());
  // An empty entry must give an empty list, not a list with one empty key.
  VOX_ASSERT_OK(store().SetConfig(key, ""));
  EXPECT_TRUE(src_->PrevHotPubs(kChat, "did:key:a").empty());
  VOX_ASSERT_OK(store().SetConfig(key, "k1\nk2"));
  EXPECT_EQ(src_->PrevHotPubs(kChat, "did:key:a"), (std::vector<std::string>{"k1", "k2"}));
}

// Notes written inside a transaction: the source read on another connection
// before the commit keeps the store as it was; once the transaction has
// ended and settled, it reads the notes.
TEST_F(StoreKeySourceTest, NotesWrittenInsideATransactionAreReadOnceSettled) {
  auto* tx = storage::Port<storage::OneTransaction>(&store());
  ASSERT_NE(tx, nullptr);
  VOX_ASSERT_OK(tx->RunInOneTransaction([&]() -> Error {
    VOX_RETURN_IF_ERROR(noteGivenUpHotPub(store(), "did:key:a", "old", 100, 100, "new"));
    VOX_RETURN_IF_ERROR(noteRefusedLate(store(), kChat, "e1", "m1"));
    // A second thread reads while the transaction is open, and is joined inside it, so the read
    // surely comes before the commit.
    std::thread other([&] {
      EXPECT_TRUE(src_->GivenUpKeys("did:key:a").empty()) << "the commit is still to come";
      EXPECT_FALSE(src_->RefusedLate(kChat, "e1").has_value());
    });
    other.join();
    return {};
  }));
  // Must follow the end of the transaction. The reads above cached empty answers under the
  // generation the notes had already moved to; without another move those answers would go on
  // being served.
  settleKeyNotes();
  const auto keys = src_->GivenUpKeys("did:key:a");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.front().Pub, "old");
  EXPECT_EQ(src_->RefusedLate(kChat, "e1"), std::optional<std::string>("m1"));
}

TEST_F(StoreKeySourceTest, CKMaterialLanded) {
  // Builds the nesting a "CK" carries: the export is a text under "nm", and that object is itself
  // stored as JSON text under "ke".
  auto ckWith = [](const std::string& nm) {
    Event ev;
    ev.Content = json::Value::MakeObject();
    json::Value ke = json::Value::MakeObject();
    ke.Set("nm", nm);
    ev.Content->Set("ke", json::Marshal(ke).value());
    return ev;
  };
  const Event ev = ckWith(testing::exportOf(kChat, "meta", 7, keyBytes(3)));
  EXPECT_FALSE(ckMaterialLanded(store(), kChat, ev));
  // The right version with another material does not count as landed; only the key bytes of seed 3
  // do.
  putKey(store(), kChat, "meta", 7, keyBytes(4));
  EXPECT_FALSE(ckMaterialLanded(store(), kChat, ev));
  // The same material stored as raw base64 text is the same key.
  putKey(store(), kChat, "meta", 7, keyBytes(3), Base64StdEncode(keyBytes(3)));
  EXPECT_TRUE(ckMaterialLanded(store(), kChat, ev));
  // An empty "nm" and an event without content both answer false rather than fail.
  EXPECT_FALSE(ckMaterialLanded(store(), kChat, ckWith("")));
  EXPECT_FALSE(ckMaterialLanded(store(), kChat, Event{}));
}

}  // namespace
}  // namespace vox::engine
