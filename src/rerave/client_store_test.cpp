/*
 * Drives a clientStore through real files in a temporary directory and checks both what the store
 * returns and what lies on disk. Loading, opening with a seal key and changing clients are
 * separate steps, so a test picks a moment in that sequence and looks at memory, at the raw file
 * text or at the text opened with the key. A restart is played by loading a second store over the
 * same directory. Time comes from a clock moved by hand, which makes the expected timestamps
 * exact.
 */
#include "rerave/client_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "rerave/node_key.h"
#include "rerave/testing_util.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using sqlitestore::testing::TempDir;
using testing::ManualClock;
using testing::NewClientKeyText;
using testing::StartsWith;

seal::Key NewSealKey() {
  auto key = seal::NewKey();
  EXPECT_TRUE(key.ok());
  return *key;
}

class ClientStoreTest : public ::testing::Test {
 protected:
  // Builds an independent store from whatever the directory holds at that moment, so a second call
  // in one test acts as a restart. A load error is reported as a test failure and gives null, so a
  // test that expects the error calls loadClients itself.
  std::unique_ptr<clientStore> Load() {
    auto store = loadClients(dir_.path(), clock_.AsClock());
    EXPECT_TRUE(store.ok()) << store.error().text();
    return store.ok() ? std::move(*store) : nullptr;
  }
  // A failed read gives an empty text, so tests that care whether the file exists ask the
  // filesystem instead.
  std::string FileText() { return ReadFile(dir_.File("facade.clients.json")).value_or(""); }
  // A text the key does not open becomes "?", which matches none of the expected contents, so the
  // check fails instead of passing by accident.
  std::string Plaintext(const seal::Key& key) { return key.Open(FileText()).value_or("?"); }

  TempDir dir_;
  ManualClock clock_;
};

TEST_F(ClientStoreTest, WritesTheListSealedInItsRecordForm) {
  auto store = Load();
  ASSERT_TRUE(store->isOpen());
  const seal::Key key = NewSealKey();
  auto adopted = store->unsealClients(key, false);
  VOX_ASSERT_OK(adopted);
  EXPECT_FALSE(*adopted);

  const std::string phone = NewClientKeyText();
  const std::string laptop = NewClientKeyText();
  VOX_ASSERT_OK(store->registerClient("телефон", phone, true));
  // From 10:20:30.5 a step of 1.5 s lands on 10:20:32 exactly, so the two records below show one
  // time with a fraction and one written without it.
  clock_.Advance(1500ms);
  VOX_ASSERT_OK(store->registerClient("", laptop, false));

  EXPECT_TRUE(StartsWith(FileText(), "sealed:1:"));
  EXPECT_EQ(FileText().find("телефон"), std::string::npos);
  // Masking with perms::all leaves the nine permission bits, so the only mode accepted is 0600.
  EXPECT_EQ(std::filesystem::status(dir_.File("facade.clients.json")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The whole text is compared, which pins the member order, the indent of two spaces, the default
  // name for an empty one and the absence of "device" for the laptop.
  EXPECT_EQ(Plaintext(key), "[\n"
                            "  {\n"
                            "    \"id\": \"" + clientID(phone) + "\",\n"
                            "    \"name\": \"телефон\",\n"
                            "    \"key\": \"" + phone + "\",\n"
                            "    \"createdAt\": \"2024-05-01T10:20:30.5Z\",\n"
                            "    \"lastSeenAt\": \"2024-05-01T10:20:30.5Z\",\n"
                            "    \"device\": true\n"
                            "  },\n"
                            "  {\n"
                            "    \"id\": \"" + clientID(laptop) + "\",\n"
                            "    \"name\": \"Клиент без имени\",\n"
                            "    \"key\": \"" + laptop + "\",\n"
                            "    \"createdAt\": \"2024-05-01T10:20:32Z\",\n"
                            "    \"lastSeenAt\": \"2024-05-01T10:20:32Z\"\n"
                            "  }\n"
                            "]");

  // A restart opens the same list with the same key.
  auto again = Load();
  ASSERT_FALSE(again->isOpen());
  EXPECT_EQ(again->count(), 0u);
  VOX_ASSERT_OK(again->unsealClients(key, true));
  // Clients compare member by member, so this also shows that the times and the omitted device
  // flag survive writing and reading.
  EXPECT_EQ(again->list(), store->list());
}

TEST_F(ClientStoreTest, RegisteringAKnownKeyAgainKeepsItsIdentity) {
  auto store = Load();
  VOX_ASSERT_OK(store->unsealClients(NewSealKey(), false));
  const std::string key = NewClientKeyText();
  auto first = store->registerClient("агент", key, true);
  VOX_ASSERT_OK(first);
  clock_.Advance(1h);
  auto second = store->registerClient("агент 2", key, false);
  VOX_ASSERT_OK(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Key, key);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_EQ(second->Name, "агент 2");
  // The hour is 3600 * 10^9 ns: last-seen moves with the clock while CreatedAt stays at the first
  // registration.
  EXPECT_EQ(*second->LastSeenAt, Time::FromUnixNano(first->CreatedAt.unix_nano + 3600'000'000'000));
  EXPECT_FALSE(second->Device);  // a PIN login clears a device mark
  EXPECT_EQ(store->count(), 1u);

  // Two spellings of one key are two clients.
  const std::string wrapped = key.substr(0, 40) + "\n" + key.substr(40);
  auto other = store->registerClient("агент", wrapped, false);
  VOX_ASSERT_OK(other);
  // The text with a line break after its 40th character is accepted too, yet gets another id,
  // because the id follows the text as sent and not the key it stands for.
  EXPECT_NE(other->ID, first->ID);
  EXPECT_EQ(store->count(), 2u);
}

TEST_F(ClientStoreTest, RefusesKeysThatAreNotP256AndStoresNothing) {
  auto store = Load();
  VOX_ASSERT_OK(store->unsealClients(NewSealKey(), false));
  const char* bad[] = {"", "abc", "!!", "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"};
  for (const char* key : bad) {
    SCOPED_TRACE(key);
    auto c = store->registerClient("x", key, false);
    ASSERT_FALSE(c.ok());
    // Only the common beginning is compared, since the rest of the message depends on why the key
    // was refused.
    EXPECT_TRUE(StartsWith(c.error().text(), "ключ клиента: ключ не ")) << c.error().text();
  }
  EXPECT_EQ(store->count(), 0u);
  // The store holds a seal key here and could write, so the missing file shows that a refused
  // registration never reaches the write.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("facade.clients.json")));
}

TEST_F(ClientStoreTest, ChangesBeforeAnyKeyAreWrittenAtTheFirstOpening) {
  auto store = Load();
  const std::string key = NewClientKeyText();
  VOX_ASSERT_OK(store->registerClient("рано", key, false));
  // With no stored file the store is already open and takes the client, but there is no key to
  // seal with, so nothing may appear on disk yet.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("facade.clients.json")));

  const seal::Key seal_key = NewSealKey();
  auto adopted = store->unsealClients(seal_key, false);
  VOX_ASSERT_OK(adopted);
  // The result speaks only of a list found in the clear; writing changes that waited in memory
  // does not count as adoption.
  EXPECT_FALSE(*adopted);
  EXPECT_NE(Plaintext(seal_key).find("рано"), std::string::npos);
}

TEST_F(ClientStoreTest, SealedListIsClosedUntilItsKeyOpensIt) {
  const seal::Key key = NewSealKey();
  std::string id;
  {
    // This store is gone at the end of the block, so the one loaded after it can know the client
    // only from the file.
    auto store = Load();
    VOX_ASSERT_OK(store->unsealClients(key, false));
    auto c = store->registerClient("телефон", NewClientKeyText(), false);
    VOX_ASSERT_OK(c);
    id = c->ID;
  }
  auto store = Load();
  EXPECT_FALSE(store->isOpen());
  EXPECT_EQ(store->count(), 0u);
  EXPECT_FALSE(store->get(id).has_value());

  // Another key does not open it, and the store stays closed.
  auto wrong = loadClients(dir_.path(), clock_.AsClock()).value();
  // The wrong key is tried on a separate store, which leaves the one loaded above untouched for
  // the steps that follow.
  auto refused = wrong->unsealClients(NewSealKey(), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(StartsWith(refused.error().text(), "rerave: список клиентов не открылся: "))
      << refused.error().text();
  EXPECT_FALSE(wrong->isOpen());
  EXPECT_EQ(wrong->count(), 0u);

  // A client registered in memory before the opening stays beside the list.
  const std::string early = NewClientKeyText();
  VOX_ASSERT_OK(store->registerClient("рано", early, false));
  VOX_ASSERT_OK(store->unsealClients(key, true));
  EXPECT_TRUE(store->get(id).has_value());
  EXPECT_TRUE(store->get(clientID(early)).has_value());
  // The opening itself writes the merged list: no change is made after it, yet the early client is
  // already in the sealed file.
  EXPECT_NE(Plaintext(key).find("рано"), std::string::npos);
}

TEST_F(ClientStoreTest, ClearListIsAdoptedOnlyWithoutTheSealedMark) {
  const std::string a = NewClientKeyText();
  const std::string b = NewClientKeyText();
  // Of these four entries one client can remain: a complete entry, one with an empty id, one
  // without a key, and one that repeats the first id under capitalised member names, which are
  // read as well.
  const std::string plain = "[\n"
      R"({"id":")" + clientID(a) + R"(","name":"старый","key":")" + a +
      R"(","createdAt":"2023-01-02T03:04:05.123456789+03:00"},)"
      R"({"id":"","name":"без id","key":")" + b + R"(","createdAt":"2023-01-02T03:04:05Z"},)"
      R"({"id":"x","name":"без ключа","createdAt":"2023-01-02T03:04:05Z"},)"
      R"({"ID":")" + clientID(a) + R"(","Name":"новее","Key":")" + a +
      R"(","CreatedAt":"2023-01-02T03:04:05Z","Device":true})"
      "]\n";

  struct Case {
    bool mark;
    bool adopted;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.mark);
    // Written anew for each case, because the adopted case replaces the clear file with a sealed
    // one.
    VOX_ASSERT_OK(WriteFileAtomic(dir_.File("facade.clients.json"), plain));
    auto store = Load();
    // A clear list needs no key to be read, but it is held back all the same until unsealClients
    // decides whether to take it.
    EXPECT_FALSE(store->isOpen());
    EXPECT_EQ(store->count(), 0u);

    // Created after Load(), so the single record expected below comes from the opening.
    log::CaptureSink sink;
    const seal::Key key = NewSealKey();
    auto adopted = store->unsealClients(key, c.mark);
    VOX_ASSERT_OK(adopted);
    EXPECT_EQ(*adopted, c.adopted);
    ASSERT_EQ(sink.Records().size(), 1u);
    if (c.adopted) {
      // The number logged counts the entries in the file, 4, not the one client that is kept.
      EXPECT_EQ(sink.Records()[0],
                "WARN rerave: список клиентов достался открытым текстом — переношу под печать "
                "клиентов=4");
      // Entries without id or key are skipped; the later duplicate wins.
      ASSERT_EQ(store->count(), 1u);
      Client got = store->list()[0];
      EXPECT_EQ(got.Name, "новее");
      EXPECT_TRUE(got.Device);
      EXPECT_TRUE(StartsWith(FileText(), "sealed:1:"));
      EXPECT_NE(Plaintext(key).find("новее"), std::string::npos);
    } else {
      EXPECT_EQ(sink.Records()[0],
                "ERROR rerave: открытый список клиентов при запечатанном замке — не принят "
                "\"клиентов в файле\"=4");
      EXPECT_EQ(store->count(), 0u);
      EXPECT_FALSE(store->get(clientID(a)).has_value());
      // Nothing changed, so nothing is written: the clear file stays until
      // the next change replaces it with the sealed list.
      EXPECT_EQ(FileText(), plain);
    }
    // Dropping the clear list is not an error: the key is accepted and the store opens in both
    // cases.
    EXPECT_TRUE(store->isOpen());
  }
}

TEST_F(ClientStoreTest, ACorruptClearListStopsLoading) {
  // Each text breaks at a different depth: unfinished JSON, an object where an array is expected,
  // an entry whose time does not parse, and an array element that is not an object.
  for (const char* text : {"{", R"({"id":"x"})", R"([{"createdAt":"yesterday"}])", "[1]"}) {
    SCOPED_TRACE(text);
    VOX_ASSERT_OK(WriteFileAtomic(dir_.File("facade.clients.json"), text));
    // Called directly because Load() would count the expected error as a failure. No key is
    // involved: a clear list is parsed while loading.
    auto store = loadClients(dir_.path());
    ASSERT_FALSE(store.ok());
    EXPECT_TRUE(StartsWith(store.error().text(), "rerave: клиенты не разбираются: "))
        << store.error().text();
  }
}

TEST_F(ClientStoreTest, RestartAfterWipeAndNewInitialisationUsesTheNewKey) {
  const seal::Key old_key = NewSealKey();
  auto store = Load();
  VOX_ASSERT_OK(store->unsealClients(old_key, false));
  VOX_ASSERT_OK(store->registerClient("до сноса", NewClientKeyText(), false));

  // The wipe removes the file and resets the store; a new first
  // initialisation brings a new key.
  std::filesystem::remove(dir_.File("facade.clients.json"));
  // A store keeps the first key it was given, so without this reset the new key below would not
  // replace the old one. reset() writes nothing, which is why the file is removed separately.
  store->reset();
  EXPECT_TRUE(store->isOpen());
  EXPECT_EQ(store->count(), 0u);
  const seal::Key new_key = NewSealKey();
  VOX_ASSERT_OK(store->unsealClients(new_key, false));
  auto after = store->registerClient("после", NewClientKeyText(), true);
  VOX_ASSERT_OK(after);

  auto restarted = Load();
  // This opening succeeds only if the file was sealed with the new key, and the count of 1 then
  // shows that the client from before the wipe has not come back.
  VOX_ASSERT_OK(restarted->unsealClients(new_key, true));
  ASSERT_EQ(restarted->count(), 1u);
  EXPECT_EQ(restarted->list()[0], *after);
}

TEST_F(ClientStoreTest, UnknownIdsAndFailedWrites) {
  auto store = Load();
  VOX_ASSERT_OK(store->unsealClients(NewSealKey(), false));
  EXPECT_EQ(store->markDevice("abc").text(), "клиента abc узел не знает");
  // Unlike markDevice, which puts the id into its message bare, revoke quotes and escapes it; the
  // quote mark inside this id makes the difference visible.
  EXPECT_EQ(store->revoke("a\"b").text(), "клиента \"a\\\"b\" нет");

  auto c = store->registerClient("агент", NewClientKeyText(), false);
  VOX_ASSERT_OK(c);
  VOX_ASSERT_OK(store->markDevice(c->ID));
  EXPECT_TRUE(store->get(c->ID)->Device);

  // The file's place taken by a directory: every write fails.
  std::filesystem::remove(dir_.File("facade.clients.json"));
  // The file has to be removed first, as a directory cannot be created under a name that a file
  // still holds.
  std::filesystem::create_directory(dir_.File("facade.clients.json"));
  log::CaptureSink sink;
  clock_.Advance(1s);
  store->touch(c->ID);
  store->touch("unknown");
  // Two touches give one record: the unknown id is passed over without a log line, and only the
  // known client's failed write is reported.
  ASSERT_EQ(sink.Records().size(), 1u);
  EXPECT_TRUE(StartsWith(sink.Records()[0],
                         "WARN rerave: время прихода клиента не записано client=" + c->ID + " err="))
      << sink.Records()[0];
  // The clock moved by a second after registration, so this equality shows the new time kept in
  // memory although the write failed.
  EXPECT_EQ(store->get(c->ID)->LastSeenAt, clock_.Now());

  EXPECT_FALSE(store->revoke(c->ID).ok());  // the error reaches the caller
  EXPECT_FALSE(store->get(c->ID).has_value());  // and the change stays in memory
}

}  // namespace
}  // namespace vox::rerave
