#include <gtest/gtest.h>

#include "base/log.h"
#include "crypto/vault.h"
#include "rerave/testing_server.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// Chat creation stands in: the chat is named after the pool it is made in.
class fakeCreation : public accountSteps {
 public:
  Result<std::string> createStorageChat(engine::Node&, const engine::PoolCreds& pool) override {
    made.push_back(pool);
    if (fail) return fail;
    return pool.Slug + ":sync:new";
  }
  std::vector<engine::PoolCreds> made;
  Error fail;
};

class StorageChat : public ServerTest {
 protected:
  std::unique_ptr<Server> open(std::shared_ptr<accountSteps> account, bool init) {
    return openHome(init, [&](serverParts& p) { p.account = std::move(account); });
  }
  std::shared_ptr<fakeCreation> creation = std::make_shared<fakeCreation>();
};

TEST_F(StorageChat, AFreshProfileMakesSyncInThePersonalPool) {
  auto s = open(creation, true);
  ASSERT_TRUE(s);
  ASSERT_EQ(creation->made.size(), 1u);
  const engine::PoolCreds& pool = creation->made[0];
  EXPECT_EQ(pool.Slug, crypto::VaultSlug(pool.VaultPublicKey));
  EXPECT_FALSE(pool.VaultPrivateKey.empty());
  EXPECT_EQ(s->storageChatID(), pool.Slug + ":sync:new");
  s->Close();

  // A later opening neither makes nor replaces it.
  s = open(creation, false);
  EXPECT_EQ(creation->made.size(), 1u);
  EXPECT_EQ(s->storageChatID(), pool.Slug + ":sync:new");
}

TEST_F(StorageChat, AFailedCreationFailsTheProfile) {
  creation->fail = Error::New("релей молчит");
  serverOptions o = options();
  o.parts.account = creation;
  auto s = newServer(std::move(o));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Init(kPassword, "первый", NewClientKeyText(), "").ok());
  Error err = s->openNodeWith("Анна", "ru");
  EXPECT_EQ(err.text(), "rerave: хранилище учётки не заведено: релей молчит");
  EXPECT_EQ(s->nodeStore(), nullptr);
}

// The real creation: the chat is made and joined, owned and keyed in the
// personal pool, so a later opening would adopt it as well.
TEST_F(StorageChat, AFreshProfileWithNoChatsCreatesSyncAndRecordsIt) {
  auto s = open(std::make_shared<accountSteps>(), true);
  ASSERT_TRUE(s);
  const std::string id = s->storageChatID();
  const std::string pool = id.substr(0, id.find(':'));
  EXPECT_TRUE(pool.starts_with("__v")) << id;
  EXPECT_TRUE(id.starts_with(pool + ":sync:")) << id;
  EXPECT_GT(id.size(), pool.size() + 6) << "the id ends in the genesis suffix: " << id;
  storage::Store& store = *s->poolStoreOf().store;
  auto row = store.GetChat(id);
  VOX_ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->EncryptionMode, "basic");
  auto keys = store.ListChatKeys(id, "meta");
  VOX_ASSERT_OK(keys);
  EXPECT_FALSE(keys->empty());
  bool stored = false;
  for (const storedPool& p : loadStored(store, s->key())) {
    if (p.Slug == pool) stored = !p.VaultKey.empty();
  }
  EXPECT_TRUE(stored) << "the personal pool is stored with its private key";
  s->Close();

  s = open(std::make_shared<accountSteps>(), false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->storageChatID(), id);
}

TEST_F(StorageChat, ALaterOpeningAdoptsTheFirstUsableSyncChat) {
  // A profile that lost its record (as one taken over from elsewhere may).
  auto s = open(creation, true);
  ASSERT_TRUE(s);
  storage::Store& store = *s->poolStoreOf().store;
  VOX_ASSERT_OK(store.SetConfig("storage:chat", ""));
  struct Chat {
    std::string id;
    bool keyed;
  } chats[] = {
      {"foreign:sync:1", true},  // a pool the node holds no key of
      {"default:sync:2", false},  // no meta key
      {"default:sync:3", true},
      {"default:sync:4", true},
      {"default:other", true},
  };
  int64_t at = 1;
  for (const Chat& c : chats) {
    storage::Chat row;
    row.ID = c.id;
    row.JoinedAt = storage::Time(std::chrono::milliseconds(at++));
    VOX_ASSERT_OK(store.UpsertChat(row));
    if (c.keyed) {
      storage::ChatKey key;
      key.ID = "meta-" + c.id;
      key.ChatID = c.id;
      key.Type = "meta";
      key.JWK = "{}";
      key.Version = 1;
      VOX_ASSERT_OK(store.SaveChatKey(key));
    }
  }
  s->Close();
  // Every opening, the adopting one and one with a record, warns about the
  // chats it passes over.
  auto expectWarned = [](const log::CaptureSink& logs) {
    std::string said;
    for (const std::string& line : logs.Records()) said += line + "\n";
    EXPECT_NE(said.find("WARN хранилище учётки лежит в пуле, ключа которого у узла нет — оно не "
                        "синхронизируется chat=foreign:sync:1"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("WARN хранилище учётки приехало без ключей — прочесть его нечем "
                        "chat=default:sync:2"),
              std::string::npos)
        << said;
  };
  {
    log::CaptureSink logs;
    s = open(creation, false);
    ASSERT_TRUE(s);
    expectWarned(logs);
  }
  EXPECT_EQ(s->storageChatID(), "default:sync:3");
  EXPECT_EQ(creation->made.size(), 1u) << "a later opening makes none";

  // A recorded chat stays.
  VOX_ASSERT_OK(s->poolStoreOf().store->SetConfig("storage:chat", "default:sync:4"));
  s->Close();
  {
    log::CaptureSink logs;
    s = open(creation, false);
    expectWarned(logs);
  }
  EXPECT_EQ(s->storageChatID(), "default:sync:4");
}

}  // namespace
}  // namespace vox::rerave::testing
