// Epochs taken by a road other than a "CK" the chat's log accepts: held for
// reading, never sealed with, made live or served until a "CK" names them.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chatkeys/testing_chatkeys.h"
#include "engine/chatkeys/withdrawn.h"
#include "engine/rotation/key_rotate.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using testing::jwkOf;
using testing::keyBytes;
using testing::putKey;

const std::string kChat = "pool:chat:unproven";

class UnvouchedEpochs : public ::testing::Test {
 protected:
  UnvouchedEpochs() {
    self_ = testing::identityOf(identity::Generate("self").value());
    src_ = std::make_unique<StoreKeySource>(&store(), &store(), &store(), self_);
  }
  storage::Store& store() { return temp_.store(); }
  // Takes seed's material under version as a give would.
  epochEntry take(const std::string& stream, int64_t version, unsigned char seed,
                  const std::string& chat = kChat) {
    auto e = saveTakenMaterial(store(), chat, stream, version, jwkOf(keyBytes(seed)),
                               storage::Time(std::chrono::seconds(1700000000 + seed)));
    EXPECT_TRUE(e.ok()) << e.error().text();
    return e.ok() ? *e : epochEntry::full;
  }
  std::string id(const std::string& stream, int64_t version, unsigned char seed) {
    return epochRecordID(kChat, stream, version, fingerprintRaw(keyBytes(seed)));
  }
  bool unproven(const std::string& recordID) {
    return withdrawnEpochs::Read(store(), kChat).unproven(recordID);
  }
  std::string served(const std::string& stream) {
    auto rec = currentServedKey(store(), store(), kChat, stream);
    return rec.ok() && rec->has_value() ? (*rec)->ID : "";
  }
  size_t held(const std::string& chat) {
    return store().ListChatKeys(chat, "meta").value().size();
  }

  sqlitestore::testing::TempStore temp_;
  std::shared_ptr<testing::fixedIdentity> self_;
  std::unique_ptr<StoreKeySource> src_;
};

TEST_F(UnvouchedEpochs, ReadOnlyUntilACKNamesThem) {
  const std::string m1 = putKey(store(), kChat, "meta", 1, keyBytes(1));
  const std::string c1 = putKey(store(), kChat, "content", 1, keyBytes(2));
  EXPECT_EQ(take("meta", 5, 3), epochEntry::unproven);
  EXPECT_EQ(take("content", 5, 4), epochEntry::unproven);
  // Held, and it opens what it sealed; nothing else.
  EXPECT_EQ(src_->MetaEpochs(kChat).size(), 2u);
  EXPECT_EQ(src_->MetaKey(kChat), keyBytes(1));
  EXPECT_EQ(src_->ContentKey(kChat), keyBytes(2));
  EXPECT_EQ(served("meta"), m1);
  src_->NoteOpenedEpoch(kChat, EpochKey{5, id("meta", 5, 3), keyBytes(3)},
                        EpochKey{5, id("content", 5, 4), keyBytes(4)});
  EXPECT_EQ(src_->MetaKey(kChat), keyBytes(1));
  // Material held already enters as it is held.
  EXPECT_EQ(take("meta", 1, 1), epochEntry::proven);

  // A "CK" that brought the records vouches for them.
  VOX_ASSERT_OK(proveNamedEpochs(store(), kChat, {id("meta", 5, 3), id("content", 5, 4)}, 5));
  EXPECT_EQ(src_->MetaKey(kChat), keyBytes(3));
  EXPECT_EQ(src_->ContentKey(kChat), keyBytes(4));
  EXPECT_EQ(served("content"), id("content", 5, 4));
  (void)c1;
}

// A "CK" this node could not open names its version only: it vouches for
// the material of that version taken first, per stream, and a version
// named before vouches for the first material taken after; never for a
// second one beside a vouched record.
// A version names no material: a "CK" this node could not open vouches
// for the one material of its version it holds, or for none while it
// holds two, until a "CK" that opens here names one by its record; and a
// second material of a version only named takes the first one's
// vouching back. The first version, which comes with the chat itself,
// stays with the material taken first.
TEST_F(UnvouchedEpochs, AVersionVouchesForOneMaterialPerStream) {
  putKey(store(), kChat, "meta", 1, keyBytes(1));
  EXPECT_EQ(take("meta", 5, 3), epochEntry::unproven);
  EXPECT_EQ(take("meta", 5, 7), epochEntry::unproven);
  VOX_ASSERT_OK(proveNamedEpochs(store(), kChat, {}, 5));
  EXPECT_TRUE(unproven(id("meta", 5, 3)));
  EXPECT_TRUE(unproven(id("meta", 5, 7)));
  VOX_ASSERT_OK(proveNamedEpochs(store(), kChat, {id("meta", 5, 7)}, 5));
  EXPECT_TRUE(unproven(id("meta", 5, 3)));
  EXPECT_FALSE(unproven(id("meta", 5, 7)));

  // One material held when the version is named: vouched for.
  EXPECT_EQ(take("content", 6, 2), epochEntry::unproven);
  VOX_ASSERT_OK(proveNamedEpochs(store(), kChat, {}, 6));
  EXPECT_FALSE(unproven(id("content", 6, 2)));

  VOX_ASSERT_OK(proveNamedEpochs(store(), kChat, {}, 9));
  EXPECT_EQ(take("meta", 9, 5), epochEntry::proven);
  EXPECT_EQ(take("meta", 9, 6), epochEntry::unproven);
  EXPECT_TRUE(unproven(id("meta", 9, 5)));
  EXPECT_EQ(take("content", 9, 8), epochEntry::proven);
  // Named by record, one of them serves; the other stays read-only, and
  // a third material gives nothing back.
  VOX_ASSERT_OK(proveNamedEpochs(store(), kChat, {id("meta", 9, 6)}, 9));
  EXPECT_FALSE(unproven(id("meta", 9, 6)));
  EXPECT_TRUE(unproven(id("meta", 9, 5)));
  EXPECT_EQ(take("meta", 9, 4), epochEntry::unproven);
  EXPECT_FALSE(unproven(id("meta", 9, 6)));
  EXPECT_FALSE(unproven(id("content", 9, 8)));
  // The content stream's material was vouched by the version alone: a
  // second one of it leaves neither.
  EXPECT_EQ(take("content", 9, 11), epochEntry::unproven);
  EXPECT_TRUE(unproven(id("content", 9, 8)));

  // The genesis names the first version: a node holding nothing of it
  // takes it vouched, and keeps it when another material of it comes.
  EXPECT_EQ(take("content", 1, 9), epochEntry::proven);
  EXPECT_EQ(take("content", 1, 10), epochEntry::unproven);
  EXPECT_FALSE(unproven(id("content", 1, 9)));
}

// A chat joined by a link, or imported, holds nothing vouched for yet:
// what it holds seals until the log vouches for something else.
TEST_F(UnvouchedEpochs, ANodeHoldingNothingElseSealsWithThem) {
  EXPECT_EQ(take("meta", 5, 3), epochEntry::unproven);
  EXPECT_EQ(take("content", 5, 4), epochEntry::unproven);
  EXPECT_EQ(src_->MetaKey(kChat), keyBytes(3));
  EXPECT_EQ(served("meta"), id("meta", 5, 3));
  // A link record beside it, vouched by a "CK" of its version, wins.
  EXPECT_EQ(take("meta", 4, 5), epochEntry::unproven);
  EXPECT_EQ(take("content", 4, 6), epochEntry::unproven);
  VOX_ASSERT_OK(proveNamedEpochs(store(), kChat, {}, 4));
  EXPECT_EQ(src_->MetaKey(kChat), keyBytes(5));
  EXPECT_EQ(served("content"), id("content", 4, 6));
}

// A member floods the node with made-up epochs: past kMaxUnprovenEpochs
// nothing more is taken (a record forgotten from the list would be one
// vouched for), and the list empties as "CK"s vouch.
TEST_F(UnvouchedEpochs, AFloodOfGivesStopsAtTheBound) {
  putKey(store(), kChat, "meta", 1, keyBytes(1));
  const size_t flood = kMaxUnprovenEpochs + 20;
  size_t full = 0;
  for (size_t i = 0; i < flood; ++i) {
    const std::string raw = crypto::SHA256("flood" + std::to_string(i)).substr(0, 32);
    auto e = saveTakenMaterial(store(), kChat, "meta", 100 + static_cast<int64_t>(i), jwkOf(raw),
                               storage::Time(std::chrono::seconds(1700000000)));
    VOX_ASSERT_OK(e);
    full += *e == epochEntry::full ? 1 : 0;
  }
  EXPECT_EQ(full, flood - kMaxUnprovenEpochs);
  EXPECT_EQ(held(kChat), kMaxUnprovenEpochs + 1);
  EXPECT_EQ(src_->MetaKey(kChat), keyBytes(1));
  EXPECT_EQ(take("meta", 50, 9), epochEntry::full);
  VOX_ASSERT_OK(proveNamedEpochs(store(), kChat, {}, 100));
  EXPECT_EQ(take("meta", 50, 9), epochEntry::unproven);
}

// Past kMaxNamedVersions the lowest versions are forgotten: material of
// one of them taken later stays unvouched; of a kept one it is vouched.
TEST_F(UnvouchedEpochs, NamedVersionsKeepTheNewestAtTheBound) {
  const std::string chat = "pool:chat:named";
  const int64_t over = static_cast<int64_t>(kMaxNamedVersions) + 5;
  for (int64_t v = 2; v < 2 + over; ++v) VOX_ASSERT_OK(proveNamedEpochs(store(), chat, {}, v));
  const std::string named = store().GetConfig(namedVersionsKey(chat)).value().value_or("");
  EXPECT_EQ(static_cast<size_t>(std::count(named.begin(), named.end(), '\n')) + 1,
            kMaxNamedVersions);
  EXPECT_EQ(take("meta", 2, 3, chat), epochEntry::unproven);
  EXPECT_EQ(take("meta", 1 + over, 4, chat), epochEntry::proven);
}

// Roads taking material, the log naming versions and withdrawing, all at
// once on their own threads: every line each one wrote is kept.
TEST_F(UnvouchedEpochs, ConcurrentNotesLoseNoLine) {
  constexpr int kThreads = 6;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        const std::string raw = crypto::SHA256("note" + std::to_string(n)).substr(0, 32);
        auto e = saveTakenMaterial(store(), kChat, "meta", 1000 + n, jwkOf(raw),
                                   storage::Time(std::chrono::seconds(1700000000)));
        EXPECT_TRUE(e.ok() && *e == epochEntry::unproven);
        EXPECT_TRUE(withdrawEpochLines(store(), kChat, {"w" + std::to_string(n)}).ok());
        EXPECT_TRUE(noteCKEpochs(store(), "env-1", {"r" + std::to_string(n)}, 0).ok());
        EXPECT_TRUE(proveNamedEpochs(store(), "pool:chat:other", {}, 5000 + n).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto count = [&](const std::string& key) {
    const std::string v = store().GetConfig(key).value().value_or("");
    return v.empty() ? 0 : static_cast<int>(std::count(v.begin(), v.end(), '\n')) + 1;
  };
  EXPECT_EQ(count(unprovenEpochsKey(kChat)), kThreads * kEach);
  EXPECT_EQ(count(withdrawnEpochsKey(kChat)), kThreads * kEach);
  EXPECT_EQ(count(ckEpochsKey("env-1")), kThreads * kEach);
  EXPECT_EQ(count(namedVersionsKey("pool:chat:other")), kThreads * kEach);
}

// Records vouched by their version alone stop at kMaxVersionVouched: at
// the bound the oldest line goes and the newest is kept.
TEST_F(UnvouchedEpochs, VouchedByVersionStopsAtTheBound) {
  std::string full;
  for (size_t i = 0; i < kMaxVersionVouched; ++i) {
    if (!full.empty()) full += '\n';
    full += "old-" + std::to_string(i);
  }
  VOX_ASSERT_OK(store().SetConfig(versionVouchedKey(kChat), full));
  VOX_ASSERT_OK(proveNamedEpochs(store(), kChat, {}, 7));
  EXPECT_EQ(take("meta", 7, 3), epochEntry::proven);
  const std::string kept = store().GetConfig(versionVouchedKey(kChat)).value().value_or("");
  EXPECT_EQ(static_cast<size_t>(std::count(kept.begin(), kept.end(), '\n')) + 1,
            kMaxVersionVouched);
  EXPECT_EQ(kept.find("old-0\n"), std::string::npos);
  EXPECT_NE(kept.find(id("meta", 7, 3)), std::string::npos);
}

}  // namespace VOX_FILE_LOCAL
}  // namespace vox::engine
