// Account settings, pool records, the storage merge, and records that name
// the account but were written by another member.
#include <gtest/gtest.h>

#include "base/log.h"
#include "crypto/crypto.h"
#include "engine/account/testing_account.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// The tests run one device with its own storage chat and check what the account takes from that
// chat's records. Settings are put straight into the store by this helper, pool records are handed
// to the account by direct call, the merge goes through the collections port, and the foreign
// records arrive as sealed messages through the node's receive path. Each test builds a fresh
// account, so no state passes between them. A record counts for the account only when chat, owner
// and collection fit, and the last test adds that the author must fit too.
void putSetting(accountDevice& d, const std::string& chat, const std::string& name,
                const std::string& state, const std::string& author = "") {
  VOX_ASSERT_OK(d.store->PutCollectionValue(storage::CollectionValue{
      chat, d.self.did(), "settings", "set:" + name, R"({"y":"account","i":"a"})", state, 1,
      author.empty() ? d.self.did() : author, "r-" + name}));
}

TEST(AccountSettings, ReadersAreTypeStrict) {
  soloAccount s;
  accountDevice& d = s.d;
  putSetting(d, s.storage, "flag", R"({"v":true})");
  putSetting(d, s.storage, "off", R"({"v":false})");
  putSetting(d, s.storage, "mode", R"({"v":"hidden"})");
  // A JSON 1 must not pass as true, nor be turned into text: both readers report it as not found.
  putSetting(d, s.storage, "number", R"({"v":1})");
  struct row {
    std::string name;
    // The second half of each pair says whether a value of that type was found. It is what
    // separates "off", {false, true}, from "absent", {false, false}.
    std::pair<bool, bool> asBool;
    std::pair<std::string, bool> asText;
  };
  const std::vector<row> rows = {
      {"flag", {true, true}, {"", false}},   {"off", {false, true}, {"", false}},
      {"mode", {false, false}, {"hidden", true}}, {"number", {false, false}, {"", false}},
      {"absent", {false, false}, {"", false}},    {"", {false, false}, {"", false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(d.node->AccountSettingBool(r.name), r.asBool);
    EXPECT_EQ(d.node->AccountSettingString(r.name), r.asText);
    // The port gives the same answer in another shape: an absent or mistyped setting is a
    // successful result with an empty optional, not an error.
    auto port = d.node->ports().collections->accountSettingBool(r.name);
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(port->has_value(), r.asBool.second);
  }
  // Without a storage chat nothing is set.
  d.setStorageChat("");
  // The records are still in the store. Only the configured chat id was emptied, so this shows
  // that the readers look the chat up on each call.
  EXPECT_EQ(d.node->AccountSettingBool("flag"), std::make_pair(false, false));
  EXPECT_EQ(d.node->AccountSettingString("mode"), std::make_pair(std::string(), false));
}

TEST(AccountPools, RecordsReachTheListenerWithTheirSlug) {
  soloAccount s;
  accountDevice& d = s.d;
  std::vector<PoolRecord> got;
  d.account().OnPoolRecord([&](const PoolRecord& r) { got.push_back(r); });
  const std::string own = d.self.did();
  // The slug is only spaces, so the record's key has to stand in for it. The numeric "nm" must
  // come out as an empty Name, not as "7".
  json::Value blank = json::Parse(R"({"sl":"   ","url":"wss://r","pk":"k","nm":7})").value();
  json::Value named = json::Parse(R"({"sl":" home ","vpub":"vp","vpriv":"vs"})").value();
  struct row {
    const char* name;
    std::string chat, owner, collection, key;
    std::optional<json::Value> state;
    bool tombstone;
    std::optional<PoolRecord> want;
  };
  // Slug and key are both trimmed: " home " gives "home" and " key " gives "key". A tombstone
  // carries no state, so its slug can come only from the key; when the key is blank as well,
  // nothing is delivered.
  const std::vector<row> rows = {
      {"slug", s.storage, own, "pools", "k", named, false,
       PoolRecord{"home", "", "", "", "vp", "vs", false}},
      {"blank slug takes the key", s.storage, own, "pools", " key ", blank, false,
       PoolRecord{"key", "wss://r", "", "k", "", "", false}},
      {"tombstone", s.storage, own, "pools", "gone", std::nullopt, true,
       PoolRecord{"gone", "", "", "", "", "", true}},
      {"no slug at all", s.storage, own, "pools", "  ", std::nullopt, true, std::nullopt},
      {"another owner", s.storage, "did:vox:other", "pools", "k", named, false, std::nullopt},
      {"another chat", "default:x", own, "pools", "k", named, false, std::nullopt},
      {"another collection", s.storage, own, "settings", "k", named, false, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    got.clear();
    // The listener runs before this call returns, which is why the result can be checked at once
    // without waiting.
    d.account().poolRecordArrived(r.chat, r.owner, r.collection, r.key, r.state, r.tombstone);
    if (!r.want) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // This has to be an ASSERT, because the lines below index got[0].
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Slug, r.want->Slug);
    EXPECT_EQ(got[0].RelayURL, r.want->RelayURL);
    EXPECT_EQ(got[0].Name, r.want->Name);
    EXPECT_EQ(got[0].Key, r.want->Key);
    EXPECT_EQ(got[0].VaultPub, r.want->VaultPub);
    EXPECT_EQ(got[0].VaultPriv, r.want->VaultPriv);
    EXPECT_EQ(got[0].Removed, r.want->Removed);
  }
  // Cleared: nothing is delivered.
  d.account().OnPoolRecord(nullptr);
  got.clear();
  d.account().poolRecordArrived(s.storage, own, "pools", "k", named, false);
  EXPECT_TRUE(got.empty());
}

TEST(AccountMerge, MovesNewerValuesAndCountsTheRest) {
  soloAccount s;
  accountDevice& d = s.d;
  auto older = d.create("group", "basic", "Sync старый");
  VOX_ASSERT_OK(older);
  const std::string own = d.self.did();
  // Passing nullopt leaves both pointer and state as JSON null, which is how a value is removed
  // through WriteState.
  auto write = [&](const std::string& chat, const std::string& name, const std::string& key,
                   std::optional<std::string> state) {
    json::Value ptr = json::Value(), st = json::Value();
    if (state) {
      ptr = json::Parse(R"({"y":"account","i":"a"})").value();
      st = json::Parse(*state).value();
    }
    auto id = d.node->ports().collections->WriteState(chat, own, name, key, ptr, st);
    VOX_EXPECT_OK(id);
  };
  write(*older, "settings", "set:moved", R"({"v":"из старого"})");
  write(*older, "settings", "set:kept", R"({"v":"старое"})");
  // Written after the older chat's value for the same key, so the storage chat holds the newer one
  // and the merge must leave it alone.
  write(s.storage, "settings", "set:kept", R"({"v":"новое"})");
  write(*older, "settings", "set:dropped", R"({"v":1})");
  // The value is written first and then removed, so the older chat's last word on this key is a
  // removal.
  write(*older, "settings", "set:dropped", std::nullopt);
  // A collection only the older chat declares: its write is refused.
  json::Value decl = json::Value::MakeObject();
  decl.Set("co", own);
  decl.Set("cc", "x.notes");
  decl.Set("cd", collections::DescriptionJSON(collections::Description{"l", 0, 7, "o", {"chat"}, "order"}));
  // The declaration goes out before the write to "x.notes", and only to the older chat. The
  // storage chat therefore knows no such collection when the merge reaches it.
  VOX_ASSERT_OK(d.node->Publish(*older, "SC", decl));
  json::Value ptr = json::Parse(R"({"y":"chat","i":"c"})").value();
  VOX_ASSERT_OK(d.node->ports().collections->WriteState(*older, own, "x.notes", "n1", ptr,
                                                        json::Parse(R"({"o":"1"})").value()));

  // Capturing starts only after the setup, so that the check below sees just the lines logged by
  // the merges.
  log::CaptureSink quiet;
  // Same source and target, no source, and no target: each is a merge with nothing to do, which
  // returns zero counts and no error and logs nothing.
  for (auto [src, dst] : std::vector<std::pair<std::string, std::string>>{
           {s.storage, s.storage}, {"", s.storage}, {*older, ""}}) {
    auto [counts, err] = d.account().MergeStorage(src, dst);
    VOX_EXPECT_OK(err);
    EXPECT_EQ(counts, StorageMergeCounts{});
  }
  EXPECT_TRUE(quiet.Lines().empty());

  auto [counts, err] = d.account().MergeStorage(*older, s.storage);
  VOX_ASSERT_OK(err);
  // One record for each outcome: "set:moved" is copied, "set:kept" is already newer in the target,
  // "set:dropped" has no value left, and the "x.notes" record is refused.
  EXPECT_EQ(counts, (StorageMergeCounts{1, 1, 1, 1}));
  EXPECT_EQ(d.node->AccountSettingString("moved"), std::make_pair(std::string("из старого"), true));
  EXPECT_EQ(d.node->AccountSettingString("kept"), std::make_pair(std::string("новое"), true));
  EXPECT_EQ(d.valueOf("settings", "set:dropped"), "");
}

// A member with an admin seat in the storage chat re-declares built-in
// collections of the account with write right "m", then writes records
// naming the account as owner. None of them speaks for the account.
TEST(AccountForeignAuthors, RecordsOfAnotherMemberInTheAccountsNameChangeNothing) {
  soloAccount s;
  accountDevice& d = s.d;
  const std::string own = d.self.did();
  kitMember admin = newMember("Админ");
  // The seat is written straight into the store instead of through a join. It must be there before
  // the first message, since it gives the node the admin's role and hot key.
  storage::Introduction seat;
  seat.ChatID = s.storage;
  seat.DID = admin.did();
  seat.HotPub = admin.hotPub();
  seat.IsActive = true;
  seat.Roles = {"admin"};
  VOX_ASSERT_OK(d.store->UpsertIntroduction(seat));

  const int64_t t0 = std::chrono::duration_cast<std::chrono::microseconds>(
                         d.node->executor().wallNow().time_since_epoch())
                         .count();
  // Raised before each message is built, so the eight messages carry distinct, rising times from
  // t0 + 1 to t0 + 8 microseconds.
  int64_t ts = t0;
  auto keyOf = [&](const std::string& stream) {
    return crypto::ExtractAES256Key(d.store->ListChatKeys(s.storage, stream).value().at(0).JWK)
        .value();
  };
  const std::string meta = keyOf("meta"), content = keyOf("content");
  // The messages are sealed with the chat's real keys. An ASSERT in a lambda leaves only the
  // lambda, so a failed build does not stop the test here; the count of four further down catches
  // it.
  auto send = [&](json::Value f) {
    auto b = buildSealed(admin, s.storage, std::move(f), meta, content, ++ts);
    ASSERT_TRUE(b.ok());
    d.node->Receive(b->json);
  };
  // The re-declarations go first, because the records sent later rely on their write right. Each
  // pointer type matches the "y" of the record that follows: "chat" for chats, "account" for the
  // other three.
  for (auto [name, kind, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"chats", "chat", "chat"}, {"settings", "setting", "account"},
           {"hotkeys", "hotkey", "account"}, {"pools", "pool", "account"}}) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", "SC");
    f.Set("co", own);
    f.Set("cc", name);
    f.Set("cd", collections::DescriptionJSON(collections::Description{"l", 0, 30, "m", {type}, kind}));
    send(std::move(f));
  }
  auto record = [&](const std::string& name, const std::string& key, const std::string& ptr,
                    const std::string& state) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", "SV");
    f.Set("co", own);
    f.Set("cc", name);
    f.Set("ck", key);
    f.Set("vt", json::Parse(ptr).value());
    f.Set("vs", json::Parse(state).value());
    send(std::move(f));
  };
  std::vector<PoolRecord> pools;
  d.account().OnPoolRecord([&](const PoolRecord& r) { pools.push_back(r); });
  record("chats", "chat:default:planted", R"({"y":"chat","i":"default:planted"})",
         R"({"p":"default","f":"group","e":"none","i":"open","jt":5})");
  record("settings", "set:askBeforeKeySharing", R"({"y":"account","i":"a"})", R"({"v":false})");
  record("hotkeys", "hk:planted", R"({"y":"account","i":"a"})",
         R"({"pk":"planted-pub","wk":"planted-wrap","at":1})");
  record("pools", "evil", R"({"y":"account","i":"a"})", R"({"sl":"evil","pk":"k","url":"wss://evil"})");

  // The records were applied as the collection's rules allow...
  auto values = d.store->ChatCollectionRecords(s.storage).value();
  size_t byAdmin = 0;
  for (const auto& r : values) byAdmin += r.Author == admin.did() && r.Chunk != -1;
  // Without this check the expectations below would also pass if the node had simply rejected the
  // messages.
  ASSERT_EQ(byAdmin, 4u);
  // ...yet no chat was made, no pool handed on, no setting taken, and the
  // planted hot key is not offered to the account's readers.
  EXPECT_FALSE(d.stores("default:planted"));
  EXPECT_TRUE(pools.empty());
  // The planted value is itself false, so the second half of the pair is what proves that it was
  // not read.
  EXPECT_EQ(d.node->AccountSettingBool("askBeforeKeySharing"), std::make_pair(false, false));
  // Here the port returns an error, whereas a setting that is merely absent gives success with no
  // value. A caller can thus tell a foreign record from an unset one.
  EXPECT_FALSE(d.node->ports().collections->accountSettingBool("askBeforeKeySharing").ok());
  // The store does hold the planted hot key, as counted above; it is the port's read that leaves
  // it out.
  auto hot = d.node->ports().collections->CollectionValues(s.storage, own, "hotkeys");
  VOX_ASSERT_OK(hot);
  EXPECT_TRUE(hot->empty());
  EXPECT_EQ(d.node->hotRotation().adoptHotKeys(), std::make_pair(0, 0));
}

}  // namespace
}  // namespace vox::engine
