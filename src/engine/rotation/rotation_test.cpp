#include <gtest/gtest.h>

#include "base/log.h"

#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "crypto/wrap.h"
#include "engine/chatkeys/chatkeys.h"
#include "engine/chatkeys/export.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/participation/participation.h"
#include "engine/participation/testing_participation.h"
#include "engine/rotation/debt.h"
#include "engine/rotation/key_rotate.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

TEST(KeyRotation, NextVersion) {
  struct row {
    int64_t base, now, want;
  } rows[] = {
      {1, 1000, 1000},     // a fresh chat moves to now
      {1000, 1000, 1001},  // equal is not below
      {5000, 1000, 5001},  // a version ahead of our clock grows by one
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.base);
    EXPECT_EQ(nextEpochVersion(r.base, r.now), r.want);
  }
}

int64_t keyCount(partNode& n, const std::string& chat) {
  return static_cast<int64_t>(n.store->ListChatKeys(chat, "meta").value().size() +
                              n.store->ListChatKeys(chat, "content").value().size());
}

// The newest "CK" as the node decodes it.
Event lastCK(partNode& n, const std::string& chat) {
  const auto raws = n.store->ListRawEnvelopesOfTypes(chat, {"CK"}).value();
  EXPECT_FALSE(raws.empty());
  if (raws.empty()) return {};
  return n.node->engine().decoder().Decode(raws.back()).value();
}

TEST(KeyRotation, RotatesToNowAndCarriesTheReasonOnlyWhenGiven) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "k", "k", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  EXPECT_EQ(CurrentKeyVersion(*a, *chat).value(), 1);

  VOX_ASSERT_OK(RotateChatKey(*a, *chat, ""));
  const int64_t now = a.clock->load();
  EXPECT_EQ(CurrentKeyVersion(*a, *chat).value(), now);
  EXPECT_EQ(keyCount(a, *chat), 4);
  EXPECT_EQ(lastCK(a, *chat).Meta.Find("rs"), nullptr);
  // The node sends with the new pair at once.
  auto meta = a.store->GetCurrentChatKey(*chat, "meta").value().value();
  EXPECT_EQ(crypto::ExtractAES256Key(meta.JWK).value(), a.node->keys().MetaKey(*chat).value());

  // A stored version ahead of the clock: the next one is that + 1.
  const std::string ahead = crypto::GenerateAES256Key().value();
  VOX_ASSERT_OK(saveEpochMaterial(a.store.store(), *chat, "meta", now + 5000, aesJWK(ahead).value(),
                                  storage::FromUnixMilli(now)));
  VOX_ASSERT_OK(RotateChatKey(*a, *chat, "removal"));
  EXPECT_EQ(CurrentKeyVersion(*a, *chat).value(), now + 5001);
  const Event ck = lastCK(a, *chat);
  ASSERT_NE(ck.Meta.Find("rs"), nullptr);
  EXPECT_EQ(ck.Meta.Find("rs")->str(), "removal");
}

TEST(KeyRotation, RefusalsAndUnencryptedChats) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto open = createChat(*a, "default", "o", "o", "channel", "none", "open", "");
  VOX_ASSERT_OK(open);
  const auto before = a.loggedTypes(*open);
  VOX_ASSERT_OK(RotateChatKey(*a, *open, "x"));
  EXPECT_EQ(a.loggedTypes(*open), before);
  EXPECT_EQ(keyCount(a, *open), 0);

  EXPECT_EQ(RotateChatKey(*a, "", "").text(), "ротация: не назван чат");

  // Encrypted, but the node holds no seat there.
  const std::string seatless = "loop:seatless";
  VOX_ASSERT_OK(a.store->SetConfig("membership:genesis-mode:" + seatless, "basic"));
  EXPECT_EQ(RotateChatKey(*a, seatless, "").text(),
            "ротация не по праву: нужно действующее место в чате (стр. 02)");

  auto chat = createChat(*a, "default", "k", "k", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(Leave(*a, *chat));
  EXPECT_NE(RotateChatKey(*a, *chat, "").text().find("(стр. 02)"), std::string::npos);
}

// Whether the newest "CK" wraps its content key to key as did.
bool ckOpensFor(partNode& n, const std::string& chat, const std::string& did,
                const identity::KeyPair& key) {
  const Event ck = lastCK(n, chat);
  const json::Value* k = ck.Meta.Find("k");
  if (k == nullptr || !k->IsArray()) return false;
  for (const auto& entry : k->array()) {
    if (crypto::UnwrapKeyForRecipient(entry.GetString("d"), entry.GetString("k"), did,
                                      key.PrivatePKCS8B64, ck.ID)
            .ok()) {
      return true;
    }
  }
  return false;
}

// A seat still naming a key its member gave up (a "J" of the key's holder
// taken in before the "K", waiting for the rebuild) gets no wrap of a new
// epoch; the other seats do.
TEST(KeyRotation, ANewEpochIsNeverWrappedToAKeyGivenUp) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "k", "k", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  const kitMember stolen = newMember("S"), honest = newMember("H");
  for (const kitMember* m : {&stolen, &honest}) {
    storage::Introduction in;
    in.ChatID = *chat;
    in.DID = m->did();
    in.HotPub = m->hotPub();
    in.IsActive = true;
    in.IntroducedAt = storage::FromUnixMilli(a.clock->load() - 1000);
    VOX_ASSERT_OK(a.store->UpsertIntroduction(in));
  }
  VOX_ASSERT_OK(noteGivenUpHotPub(a.store.store(), stolen.did(), stolen.hotPub(),
                                  storage::UnixMicro(std::chrono::system_clock::now())));
  VOX_ASSERT_OK(RotateChatKey(*a, *chat, ""));
  EXPECT_FALSE(ckOpensFor(a, *chat, stolen.did(), stolen.id.HotKey));
  EXPECT_TRUE(ckOpensFor(a, *chat, honest.did(), honest.id.HotKey));
  EXPECT_TRUE(ckOpensFor(a, *chat, a.self.did(), a.self.id.HotKey));
}

TEST(KeyRotation, SaveEpochStoresMaterialOnce) {
  sqlitestore::testing::TempStore db;
  const std::string raw = crypto::GenerateAES256Key().value();
  const std::string first = epochExport("c", raw, 1, "meta").value();
  VOX_ASSERT_OK(saveEpoch(db.store(), "c", first, storage::FromUnixMilli(1)));
  // The same material under another version is already held.
  VOX_ASSERT_OK(saveEpoch(db.store(), "c", epochExport("c", raw, 9, "meta").value(),
                          storage::FromUnixMilli(2)));
  auto recs = db->ListChatKeys("c", "meta").value();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ID, epochRecordID("c", "meta", 1, fingerprintRaw(raw)));
  EXPECT_EQ(crypto::ExtractAES256Key(recs[0].JWK).value(), raw);
  // The exported id is not trusted: the record id is rebuilt.
  storage::ChatKey rec = recs[0];
  rec.ID = "forged";
  const std::string other = crypto::GenerateAES256Key().value();
  rec.JWK = aesJWK(other).value();
  rec.Version = 2;
  VOX_ASSERT_OK(saveEpoch(db.store(), "c", epochExportFrom("c", rec, "meta").value(),
                          storage::FromUnixMilli(3)));
  EXPECT_EQ(db->GetCurrentChatKey("c", "meta").value()->ID,
            epochRecordID("c", "meta", 2, fingerprintRaw(other)));
  EXPECT_EQ(maxKnownEpoch(db.store(), "c", 2).value(), 2);
  EXPECT_EQ(maxKnownEpoch(db.store(), "c", 1).value(), 1);
  EXPECT_NE(saveEpoch(db.store(), "c", "[]", storage::FromUnixMilli(3)).text().find("разбор своей эпохи"),
            std::string::npos);
}

// Any member can give this node an epoch dated up to a day ahead (a give
// is held to that): it is read, but the node's next rotation is not dated
// past it, which would put its "CK" beyond the lead every member allows
// and have it refused everywhere.
TEST(KeyRotation, AGivenEpochFarAheadDoesNotDateTheNextRotation) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "k", "k", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  const int64_t now = a.node->nowMS();
  const int64_t farAhead = now + 20LL * 3600 * 1000;
  const std::string raw = crypto::GenerateAES256Key().value();
  auto taken = saveTakenMaterial(a.store.store(), *chat, "meta", farAhead, aesJWK(raw).value(),
                                 storage::FromUnixMilli(now));
  VOX_ASSERT_OK(taken);
  ASSERT_EQ(*taken, epochEntry::unproven);
  VOX_ASSERT_OK(RotateChatKey(*a, *chat, "test"));
  const int64_t version = CurrentKeyVersion(*a, *chat).value();
  EXPECT_GE(version, now);
  EXPECT_LE(version, a.node->nowMS() + kCKVersionLead);
}

TEST(RotationDebt, States) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "k", "k", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  auto open = createChat(*a, "default", "o", "o", "channel", "none", "open", "");
  VOX_ASSERT_OK(open);
  const std::string me = a.self.did();
  struct row {
    const char* name;
    std::string debt;
    int64_t mark;
    bool openChat;
    std::string want;
  } rows[] = {
      {"no debt", "", 0, false, kRotated},
      {"own removal", "removal|100|" + me + "|x", 0, false, kRotationDue},
      {"another remover", "removal|100|did:other|x", 0, false, kPendingAdmin},
      {"answered by a later epoch", "removal|100|did:other|x", 101, false, kRotated},
      {"an equal mark answers nothing", "removal|100|" + me + "|x", 100, false, kRotationDue},
      // Another member's epoch may have been wrapped before the removal
      // reached it: the remover pays its own debt.
      {"another's later epoch leaves the remover's debt", "removal|100|" + me + "|x", 101, false,
       kRotationDue},
      {"time 0 is never answered by the mark", "removal|0|" + me + "|x", 500, false, kRotationDue},
      {"an earlier build's reason word", "rekey", 500, false, kPendingAdmin},
      {"unencrypted chat", "rekey", 0, true, kRotated},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string c = r.openChat ? *open : *chat;
    VOX_ASSERT_OK(a.store->SetConfig(rotationDueKey(c), r.debt));
    VOX_ASSERT_OK(a.store->SetConfig("keys:epoch-at:" + c, std::to_string(r.mark)));
    EXPECT_EQ(KeyRotationState(*a, c), r.want);
  }
  VOX_ASSERT_OK(a.store->SetConfig("keys:epoch-at:" + *chat, "0"));
  VOX_ASSERT_OK(a.store->SetConfig(rotationDueKey(*chat), "rekey"));
  EXPECT_EQ(PendingKeyRotationCause(*a, *chat), (pendingCause{"", "", "rekey"}));

  // Settling: the unencrypted chat's debt is cleared, a pending one stays.
  settleRotationDebt(*a, *open);
  EXPECT_EQ(a.cfg(rotationDueKey(*open)), "");
  settleRotationDebt(*a, *chat);
  EXPECT_EQ(a.cfg(rotationDueKey(*chat)), "rekey");

  // The remover whose own seat ended waits for an administrator.
  VOX_ASSERT_OK(a.store->SetConfig(rotationDueKey(*chat), "removal|100|" + me + "|x"));
  VOX_ASSERT_OK(Leave(*a, *chat));
  EXPECT_EQ(KeyRotationState(*a, *chat), kPendingAdmin);
}

// A debt left to an administrator is told once, however many events settle
// it; another debt, or the same one again after it was answered, is told
// once more.
TEST(RotationDebt, APendingDebtIsToldOnce) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "k", "k", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  log::CaptureSink sink;
  toldDebts told;
  auto tellings = [&] {
    int n = 0;
    for (const auto& r : sink.Records()) {
      n += r.find("ключ чата повернёт администратор: у нас нет права") != std::string::npos;
    }
    return n;
  };
  auto settleWith = [&](const std::string& debt, int64_t mark, int times) {
    VOX_ASSERT_OK(a.store->SetConfig(rotationDueKey(*chat), debt));
    VOX_ASSERT_OK(a.store->SetConfig("keys:epoch-at:" + *chat, std::to_string(mark)));
    for (int i = 0; i < times; ++i) settleRotationDebt(*a, *chat, &told);
  };
  settleWith("removal|100|did:vox:other|x", 0, 5);
  EXPECT_EQ(tellings(), 1);
  settleWith("removal|200|did:vox:other|y", 0, 3);
  EXPECT_EQ(tellings(), 2);
  // Answered by a newer epoch, then owed again.
  settleWith("removal|200|did:vox:other|y", 300, 1);
  EXPECT_EQ(a.cfg(rotationDueKey(*chat)), "");
  settleWith("removal|200|did:vox:other|y", 0, 2);
  EXPECT_EQ(tellings(), 3);
  // Without a memory, every settle tells.
  settleRotationDebt(*a, *chat);
  settleRotationDebt(*a, *chat);
  EXPECT_EQ(tellings(), 5);
}

TEST(RotationDebt, DueDebtIsPaidByRotating) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "k", "k", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(a.store->SetConfig(rotationDueKey(*chat), "removal|100|" + a.self.did() + "|x"));
  FlushDueKeyRotations(*a);
  EXPECT_EQ(a.cfg(rotationDueKey(*chat)), "");
  EXPECT_EQ(CurrentKeyVersion(*a, *chat).value(), a.clock->load());
  EXPECT_EQ(KeyRotationState(*a, *chat), kRotated);
}

}  // namespace
}  // namespace vox::engine
