/*
 * Runs account export and import on Server objects in temporary data directories and checks the
 * outcome through the node, its store, the log and the mark file. The files come either from
 * ExportAccount on another node or from fastAccountFile, which wraps the fixture's identity and
 * contents chosen by the test. Tests that feed several files to one node depend on their order,
 * because each pass meets what the last one left. The store can be read only once a node is open,
 * which a successful import or profiled() brings about.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "accountexport/accountexport.h"
#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "crypto/vault.h"
#include "engine/chatkeys/keysource.h"
#include "rerave/testing_account.h"
#include "rerave/testing_server.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

using engine::testing::keyBytes;
using engine::testing::putKey;

// Seals the account file only. The node's own lock is opened with kPassword, given to Init, and
// import takes just the file's password.
constexpr std::string_view kFilePassword = "пароль копии";

// Offers nodes in two states: bare() has a seal key and no identity, so an import may put one
// there, while profiled() already holds an identity and refuses a file that carries another.
class AccountTransfer : public ServerTest {
 protected:
  // A node with a lock password and no profile, in a data directory of its
  // own when given one. No relay fleet starts.
  std::unique_ptr<Server> bare(const TempDataDir* at = nullptr) {
    serverOptions o = options();
    o.parts.fleet = std::make_shared<fleetSteps>();
    auto s = Server::NewServer(at ? at->data() : dir.data(), std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (!s.ok()) return nullptr;
    // Import and export both need the seal key that the lock password brings; without it
    // adoptIdentity has nowhere to write the identity and refuses.
    EXPECT_TRUE((*s)->Init(kPassword, "первый", NewClientKeyText(), "").ok());
    return std::move(*s);
  }
  // The same with a profile of its own.
  std::unique_ptr<Server> profiled() {
    auto s = bare();
    if (s) {
      // Opening the node makes a new identity. It shares only the name with the anna member, so
      // their DIDs differ.
      VOX_EXPECT_OK(s->openNodeWith("Анна", "ru"));
    }
    return s;
  }
  // Looks in the fixture's own directory only. For a node made by bare(&other) the mark has to be
  // sought in that other directory.
  std::string markPath() const { return dir.file(kImportPendingFile); }
  bool marked() const { return std::filesystem::exists(markPath()); }

  // The identity inside the hand-built files, generated anew for each test, so expected slugs and
  // DIDs are derived from its keys and not written out.
  identity::Identity anna = identity::Generate("Анна").value();
};

// Needs an open node, as the store is null before that. The lease ends with this expression, so
// the reference holds only while the Server keeps its stores open.
storage::Store& storeOf(Server& s) { return *s.poolStoreOf().store; }

std::vector<std::string> keyIDs(Server& s, const std::string& chat, const std::string& stream) {
  std::vector<std::string> out;
  auto keys = storeOf(s).ListChatKeys(chat, stream);
  EXPECT_TRUE(keys.ok());
  for (const storage::ChatKey& k : keys.value()) {
    out.push_back(k.ID);
  }
  // Sorted so that a comparison does not hang on the order in which the store lists keys.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(AccountTransfer, ExportThenImportOnAFreshNodeBringsTheAccountAlong) {
  // Node A: a profile, its personal pool, a second pool (twice under one
  // slug), the storage chat and a chat with a title.
  auto a = profiled();
  ASSERT_TRUE(a);
  // The home pool lives in these fields and not in the stored list, so exportPools adds it after
  // the stored ones, and only if no stored pool has its slug.
  a->PoolName = "default";
  a->PoolKey = "k";
  a->SetRelayURL("wss://home.example/ws");
  VOX_ASSERT_OK(a->AddPool("Друзья", "friends", "wss://other.example", "fk", "", ""));
  VOX_ASSERT_OK(a->AddPool("Друзья 2", "friends", "", "fk2", "", ""));
  storage::Store& sa = storeOf(*a);
  std::string vaultSlug;
  for (const storedPool& p : loadStored(sa, a->key())) {
    if (!p.VaultPub.empty()) vaultSlug = p.Slug;
  }
  ASSERT_FALSE(vaultSlug.empty());
  // The profile made its storage chat in the personal pool.
  const std::string sync = a->storageChatID();
  // The part before the first colon matters: exportVaultPool cuts the storage chat's name there to
  // choose which vault pool goes into the file.
  ASSERT_TRUE(sync.starts_with(vaultSlug + ":sync:")) << sync;
  const std::string talk = "friends:talk";
  {
    storage::Chat row;
    row.ID = talk;
    // The odd 123 ms show that the time travels whole: the import would fall back to its own clock
    // if the file gave no readable time.
    row.JoinedAt = storage::FromUnixMilli(1700000000123);
    row.EncryptionMode = "basic";
    VOX_ASSERT_OK(sa.UpsertChat(row));
    putKey(sa, talk, "meta", 1700000000000, keyBytes(3));
    putKey(sa, talk, "content", 1700000000000, keyBytes(4));
  }
  VOX_ASSERT_OK(sa.SetConfig("chat:title:" + talk, "Болтовня"));
  const std::string did = a->Node()->IdentitySnapshot().DID;

  auto file = a->ExportAccount(kFilePassword);
  VOX_ASSERT_OK(file);
  {
    auto f = accountfile::Unpack(*file).value();
    auto pools = f.OpenPools(kFilePassword).value();
    std::vector<std::string> shown;
    for (const auto& p : pools) shown.push_back(p.ID + "|" + p.PoolKey + "@" + p.ServerURL);
    // The first pool of each slug, every one on the home relay; the home
    // pool last.
    ASSERT_EQ(pools.size(), 3u);
    EXPECT_EQ(pools[0].Type, "vault");
    // Key fk was added first, so fk2 is dropped as a repeat of the slug. The address given to
    // AddPool is not exported; the relay URL takes its place.
    EXPECT_EQ(shown[1], "friends|fk@wss://home.example/ws");
    EXPECT_EQ(shown[2], "default|k@wss://home.example/ws");
    auto vault = f.OpenVaultPool(kFilePassword).value();
    ASSERT_TRUE(vault);
    EXPECT_EQ(vault->Slug, vaultSlug);
    EXPECT_EQ(vault->ServerURL, "wss://home.example/ws");
  }

  // Declared before the server that uses it, so that it is destroyed after it and the directory
  // outlasts the open stores.
  TempDataDir other;
  auto b = bare(&other);
  ASSERT_TRUE(b);
  auto r = b->ImportAccount(*file, kFilePassword);
  VOX_ASSERT_OK(r);
  EXPECT_EQ(r->DID, did);
  EXPECT_EQ(r->Name, "Анна");
  // The storage chat counts as a chat like any other, so it and the talk make 2, with two keys
  // counted for each.
  EXPECT_EQ(r->Chats, 2);
  EXPECT_EQ(r->ChatKeys, 4);
  // The vault pool is in the file twice, in the pool list and in its own part. mergeVaultPool
  // finds it listed and adds no entry, so the count is 3 and not 4.
  EXPECT_EQ(r->Pools, 3);
  EXPECT_EQ(r->SkipChats, 0);

  auto node = b->Node();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->IdentitySnapshot().DID, did);
  EXPECT_EQ(node->IdentitySnapshot().Lang, "ru");
  EXPECT_EQ(b->storageChatID(), sync);
  storage::Store& sb = storeOf(*b);
  auto row = sb.GetChat(talk).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(storage::UnixMilli(row->JoinedAt), 1700000000123);
  EXPECT_EQ(sb.GetConfig("chat:title:" + talk).value(), std::optional<std::string>("Болтовня"));
  EXPECT_EQ(sb.GetCurrentChatKey(talk, "content").value()->JWK,
            engine::testing::jwkOf(keyBytes(4)));
  std::vector<std::string> pools;
  for (const storedPool& p : loadStored(sb, b->key())) pools.push_back(p.Slug + "/" + p.Key);
  // A vault pool has a key pair and no pool key, hence the empty part after its slash. The home
  // pool of the first node arrives here as an ordinary stored pool.
  EXPECT_EQ(pools, (std::vector<std::string>{vaultSlug + "/", "friends/fk", "default/k"}));
  EXPECT_FALSE(std::filesystem::exists(other.file(kImportPendingFile)));
  EXPECT_FALSE(b->importIncomplete());
}

// One node serves every case, which works only because each refusal comes before markImportPending
// and leaves neither a mark nor an identity for the next case to meet.
TEST_F(AccountTransfer, RefusalsBeforeTheMarkLeaveNothing) {
  auto s = bare();
  ASSERT_TRUE(s);
  const std::string good = fastAccountFile(anna, kFilePassword);
  // The built file is Base64 over JSON. The edited documents below are handed in as bare JSON,
  // which the import takes as well.
  json::Value doc = json::Parse(Base64StdDecode(good).value()).value();
  json::Value two = doc;
  json::Value second = two.Get("avatars").array()[0];
  // Both flags must be off to reach the refusal, since a default avatar would be chosen. The copy
  // was taken before this loop, so its flag is cleared separately.
  for (json::Value& av : two.Find("avatars")->array()) av.Set("isDefault", false);
  second.Set("isDefault", false);
  two.Find("avatars")->Append(second);
  identity::Identity liar = anna;
  // The file is sealed properly and opens; only the comparison with the DID derived from the cold
  // public key can refuse it.
  liar.DID = "did:vox:avatar-ложь";
  const std::string derived =
      identity::DeriveDIDWithPrefix(identity::kColdDIDPrefix, anna.ColdKey.PublicSPKIB64);

  struct Case {
    std::string name;
    std::string file;
    std::string_view password;
    Error kind;  // empty: "import_failed"
    std::string text;  // the whole text, or its beginning when it ends with ": "
  } cases[] = {
      {"not a file", "@@@", kFilePassword, errAccountFileUnusable,
       "rerave: файл учётки не разбирается: accountfile: файл копии не разбирается как base64: "},
      {"two avatars, none default", json::Marshal(two).value(), kFilePassword,
       errAccountFileUnusable,
       "rerave: файл учётки не разбирается: rerave: в файле 2 учёток и ни одна не основная — "
       "выбирать не узлу"},
      {"wrong password", good, "пароль", errAccountPassword,
       "rerave: пароль файла учётки не подошёл: accountfile: ключи учётки не открылись этим "
       "паролем: "},
      {"a DID its cold key does not give", fastAccountFile(liar, kFilePassword), kFilePassword,
       {},
       "rerave: файл заявляет did:vox:avatar-ложь, а его холодный ключ даёт " + derived},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->ImportAccount(c.file, c.password);
    ASSERT_FALSE(r.ok());
    if (c.kind) {
      EXPECT_TRUE(Is(r.error(), c.kind));
    } else {
      // The DID mismatch is a plain error joined to neither named refusal, so a caller can tell it
      // from a bad file or a wrong password.
      EXPECT_FALSE(Is(r.error(), errAccountFileUnusable) || Is(r.error(), errAccountPassword));
    }
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_FALSE(marked());
    EXPECT_FALSE(s->hasIdentity());
  }
  // One avatar is taken whatever it says of itself; an image that is no
  // image is dropped and the identity taken without it.
  doc.Find("avatars")->array()[0].Set("isDefault", false);
  doc.Find("avatars")->array()[0].Set("image", "data:image/jpeg;base64,/9j/");
  // The node that has just refused four files takes this one, so the refusals did not get in the
  // way of a later import.
  VOX_EXPECT_OK(s->ImportAccount(json::Marshal(doc).value(), kFilePassword));
  EXPECT_EQ(s->Node()->IdentitySnapshot().Image, "");
}

TEST_F(AccountTransfer, AnotherIdentityIsRefusedAndTheMarkPutBackAsItWas) {
  auto s = profiled();  // lives as another "Анна"
  ASSERT_TRUE(s);
  const std::string file = fastAccountFile(anna, kFilePassword);
  // The round without a mark must come first: the second one ends with its old mark still on disk.
  // In both, the import has already written its own mark when adoptIdentity refuses, so
  // restoreMark has to remove it or write the old content back.
  for (std::optional<std::string> earlier : {std::optional<std::string>(),
                                             std::optional<std::string>("did:vox:avatar-прежний")}) {
    SCOPED_TRACE(earlier.value_or("no earlier mark"));
    if (earlier) {
      VOX_ASSERT_OK(WriteFileAtomic(markPath(), *earlier, 0600));
    }
    auto r = s->ImportAccount(file, kFilePassword);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), errAnotherIdentity));
    EXPECT_EQ(r.error().text(), "rerave: на узле уже живёт другая личность");
    EXPECT_EQ(marked(), earlier.has_value());
    if (earlier) {
      EXPECT_EQ(ReadFile(markPath()).value(), *earlier);
    } else {
      EXPECT_FALSE(s->importIncomplete());
    }
  }
}

TEST_F(AccountTransfer, ChatsAndPoolsAreTakenByTheirRules) {
  auto s = bare();
  ASSERT_TRUE(s);
  const auto vault = crypto::DeriveVaultKeyPair(anna.ColdKey.PrivatePKCS8B64).value();
  const std::string vaultSlug = crypto::VaultSlug(vault.pub);
  const std::string sync = vaultSlug + ":sync:1";
  // Two days ahead of the test clock, past the tolerance of about a day that parseImportedKey
  // allows for a key version.
  const int64_t farAhead = clock.Now().UnixMilli() + 2 * 86400000;

  accountContents want;
  accountfile::ChatKey named = chatRecord("p:a", 1, 1700000000000, 2);
  named.ChatName = "Чат А";
  named.LastActivity = "2024-01-02T03:04:05.678Z";
  named.Membership.push_back({"G", "{не конверт"});  // handed on, outcome unchecked
  accountfile::ChatKey noContent = chatRecord("p:nocontent", 3);
  accountfile::ChatKey badMeta = chatRecord("p:badmeta", 4);
  // Valid JSON but not an object, so it gets through the parser and is refused by the check after
  // it.
  badMeta.MetaKey = "[1]";
  accountfile::ChatKey future = chatRecord("p:future", 5, farAhead, 6);
  accountfile::ChatKey system = chatRecord(sync, 7);
  system.IsSystem = true;
  accountfile::ChatKey laterSystem = chatRecord(vaultSlug + ":sync:2", 8);
  laterSystem.IsSystem = true;
  // Four are taken: named, noContent and both system chats. Three are skipped: badMeta, the record
  // with no chat ID, and future. Only the first system chat with ":sync:" in its name becomes the
  // storage chat; the later one is an ordinary import.
  want.chats = {named, noContent, badMeta, chatRecord("", 9), future, system, laterSystem};
  accountfile::Pool friends;
  friends.Slug = "friends";
  friends.PoolKey = "fk";
  friends.ServerURL = "wss://ignored.example";
  accountfile::Pool keyless;
  keyless.Slug = "keyless";
  accountfile::Pool listedVault;
  listedVault.Slug = vaultSlug;
  listedVault.Type = "vault";
  listedVault.VaultPublicKey = vault.pub;
  listedVault.VaultPrivateKey = vault.priv;
  listedVault.CreatedAt = "2024-03-01T00:00:00.000Z";
  // The keyless pool is passed over, which leaves friends and the vault pool, so the count below
  // is 2.
  want.pools = {friends, keyless, listedVault};
  // The same key pair as the listed vault but a year older. The merge keeps the earlier known
  // time, so 2023-03-01 wins over 2024-03-01.
  want.vault = accountfile::VaultPoolKeys{vault.pub, vault.priv, "", vaultSlug,
                                          "2023-03-01T00:00:00.000Z"};

  log::CaptureSink logs;
  auto r = s->ImportAccount(fastAccountFile(anna, kFilePassword, want), kFilePassword);
  VOX_ASSERT_OK(r);
  EXPECT_EQ(r->Chats, 4);
  EXPECT_EQ(r->ChatKeys, 8);  // two for each chat, a missing content key too
  EXPECT_EQ(r->SkipChats, 3);
  EXPECT_EQ(r->Pools, 2);

  storage::Store& st = storeOf(*s);
  EXPECT_EQ(keyIDs(*s, "p:nocontent", "content"), std::vector<std::string>{});
  EXPECT_EQ(keyIDs(*s, "p:a", "meta").size(), 1u);
  EXPECT_FALSE(st.GetChat("p:badmeta").value());
  // A refused key leaves none of the chat's keys behind.
  EXPECT_TRUE(keyIDs(*s, "p:future", "meta").empty());
  // This is 2024-01-02T03:04:05.678Z in milliseconds, the LastActivity of the record and not the
  // time of the import.
  EXPECT_EQ(storage::UnixMilli(st.GetChat("p:a").value()->JoinedAt), 1704164645678);
  EXPECT_EQ(st.GetConfig("chat:title:p:a").value(), std::optional<std::string>("Чат А"));
  EXPECT_EQ(s->storageChatID(), sync);
  // The vault pool is stored once, with the earlier time.
  std::vector<std::string> pools;
  for (const storedPool& p : loadStored(st, s->key())) {
    pools.push_back(p.Slug + "/" + p.Key + "/" + accountexport::ISOMs(p.Created));
  }
  // The friends pool names no creation time, so it is stored with the time of the import.
  EXPECT_EQ(pools, (std::vector<std::string>{"friends/fk/" + accountexport::ISOMs(
                                                 clock.Now().UnixMilli()),
                                             vaultSlug + "//2023-03-01T00:00:00.000Z"}));

  std::string said;
  for (const std::string& line : logs.Records()) said += line + "\n";
  EXPECT_NE(said.find("импорт: чат не принят chat=p:badmeta"), std::string::npos) << said;
  // A log line may name a refused key by its fingerprint; the checks below make sure the raw key
  // itself stays out.
  EXPECT_NE(said.find("отпечаток " + engine::fingerprintRaw(keyBytes(5))), std::string::npos)
      << said;
  // Neither key material nor the password is ever written out.
  EXPECT_EQ(said.find(Base64RawURLEncode(keyBytes(5))), std::string::npos);
  EXPECT_EQ(said.find(kFilePassword), std::string::npos);
}

// The storage chat a file names wins over the recorded one and says so; the
// same name again, or no name, leaves the record alone.
TEST_F(AccountTransfer, TheStorageChatAFileNamesIsRecorded) {
  auto s = bare();
  ASSERT_TRUE(s);
  const auto vault = crypto::DeriveVaultKeyPair(anna.ColdKey.PrivatePKCS8B64).value();
  const std::string first = crypto::VaultSlug(vault.pub) + ":sync:1";
  const std::string second = crypto::VaultSlug(vault.pub) + ":sync:2";
  const std::string named = "INFO хранилище учётки названо ею самой";
  const std::string moved = "WARN учётка назвала своё хранилище — переходим на него";
  // The cases run in order on one node, each starting from the chat the last one recorded: none to
  // first, first to second with a warning, second again in silence, and then no name, which keeps
  // second.
  struct Case {
    std::string name;  // the storage chat the file names
    std::string want;  // the recorded chat after the import
    std::string said;  // the record's line; none of the two when empty
  } cases[] = {
      {first, first, named + " chat=" + first},
      {second, second, moved + " было=" + first + " стало=" + second},
      {second, second, ""},
      {"", second, ""},
  };
  // Each record gets key material of its own, so the third import brings the second chat another
  // key and still must not touch the recorded name.
  unsigned char seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    accountContents contents;
    // The slug is left empty on purpose of no harm to the result: vaultPoolEntry works it out from
    // the public key.
    contents.vault = accountfile::VaultPoolKeys{vault.pub, vault.priv, "", "", ""};
    if (!c.name.empty()) {
      contents.chats = {chatRecord(c.name, seed++)};
      // Without this flag the import would take the chat but not consider it as the storage chat,
      // whatever its name.
      contents.chats[0].IsSystem = true;
    }
    log::CaptureSink logs;
    VOX_ASSERT_OK(s->ImportAccount(fastAccountFile(anna, kFilePassword, contents), kFilePassword));
    EXPECT_EQ(s->storageChatID(), c.want);
    std::string said;
    for (const std::string& line : logs.Records()) {
      if (line.starts_with(named) || line.starts_with(moved)) said += line;
    }
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_TRUE(said.starts_with(c.said)) << said;
    }
  }
}

TEST_F(AccountTransfer, AgainTheSameIdentityAddsAndNeverReplacesKeyMaterial) {
  auto s = bare();
  ASSERT_TRUE(s);
  accountContents first;
  first.chats = {chatRecord("p:k", 1, 5)};
  VOX_ASSERT_OK(s->ImportAccount(fastAccountFile(anna, kFilePassword, first), kFilePassword));
  storage::Store& st = storeOf(*s);
  // A read position exists only in the node's own row, so it shows whether a later import rewrote
  // that row.
  VOX_ASSERT_OK(st.SetChatRead("p:k", 42));

  // Other material under the same version is a record of its own; known
  // material under another version adds nothing; the chat row stays.
  accountContents second;
  second.chats = {chatRecord("p:k", 2, 5), chatRecord("p:new", 3)};
  accountfile::Pool more;
  more.Slug = "more";
  more.PoolKey = "mk";
  second.pools = {more};
  auto r = s->ImportAccount(fastAccountFile(anna, kFilePassword, second), kFilePassword);
  VOX_ASSERT_OK(r);
  // Counts chats accepted, not rows created: p:k is counted again although its row was there
  // already.
  EXPECT_EQ(r->Chats, 2);
  EXPECT_EQ(r->Pools, 1);
  // A vault part that does not open is passed over.
  accountContents third;
  third.chats = {chatRecord("p:k", 1, 9)};
  third.vault = accountfile::VaultPoolKeys{"VPUB", "VPRIV", "", "", ""};
  json::Value doc =
      json::Parse(Base64StdDecode(fastAccountFile(anna, kFilePassword, third)).value()).value();
  // Spoils the vault part alone. Chats or pools that fail to open refuse the whole import before
  // the mark, while this failure is only logged and the rest goes on.
  doc.Find("vaultPool")->Set("keyPair", Base64StdEncode(std::string(40, 'x')));
  VOX_ASSERT_OK(s->ImportAccount(json::Marshal(doc).value(), kFilePassword));
  EXPECT_FALSE(s->hasPoolSlug(crypto::VaultSlug("VPUB")));

  const std::string fp1 = engine::fingerprintRaw(keyBytes(1));
  const std::string fp2 = engine::fingerprintRaw(keyBytes(2));
  // Two records for three imports: materials 1 and 2 share version 5, and material 1 offered again
  // as version 9 adds no record.
  std::vector<std::string> want{"p:k-meta-v5-" + fp1, "p:k-meta-v5-" + fp2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keyIDs(*s, "p:k", "meta"), want);
  EXPECT_EQ(st.GetChat("p:k").value()->ReadAt, 42);
  EXPECT_TRUE(st.GetChat("p:new").value());
  EXPECT_TRUE(s->hasPoolSlug("more"));
  EXPECT_FALSE(marked());
}

TEST_F(AccountTransfer, ExportRefusalsAndAFileWithoutAnOpenNode) {
  {
    serverOptions o = options();
    o.parts.fleet = std::make_shared<fleetSteps>();
    auto sealed = newServer(std::move(o));  // no lock password yet: no seal key
    ASSERT_TRUE(sealed);
    // The empty password is checked before the seal key, so even a locked node reports the
    // password first.
    EXPECT_TRUE(Is(sealed->ExportAccount("").error(), accountexport::ErrNoPassword));
    EXPECT_EQ(sealed->ExportAccount("pw").error().text(),
              "rerave: узел заперт — личность не прочесть");
  }
  auto s = bare();
  ASSERT_TRUE(s);
  Error none = s->ExportAccount("pw").error();
  EXPECT_EQ(none.text(), "rerave: на узле нет личности — копировать нечего");
  // The error has a text of its own and is still recognised as ErrNoIdentity, so callers should
  // compare the kind and not the words.
  EXPECT_TRUE(Is(none, accountexport::ErrNoIdentity));

  // An identity on disk and no node open: the file carries the identity alone.
  VOX_ASSERT_OK(s->saveIdentityWith(s->key(), anna));
  auto file = s->ExportAccount(kFilePassword);
  VOX_ASSERT_OK(file);
  auto f = accountfile::Unpack(*file).value();
  EXPECT_FALSE(f.ChatKeys);
  EXPECT_FALSE(f.Pools);
  // The hot private key comes back exactly as saved, so the file is complete as an identity even
  // without chats and pools.
  EXPECT_EQ(f.OpenAvatar(0, kFilePassword).value().HotPrivatePK8, anna.HotKey.PrivatePKCS8B64);
}

}  // namespace
}  // namespace vox::rerave::testing
