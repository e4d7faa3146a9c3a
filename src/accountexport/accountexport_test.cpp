/*
 * Runs the collecting and building of account files against in-memory fakes. The fake exporter
 * answers with the chat and key type it was asked for, so a key stored under the wrong chat or
 * field shows up in a comparison. The first test gives each chat a different outcome; the second
 * checks the refusals and then opens a built file again through accountfile. Both tests change the
 * fakes between calls, so the order of their steps matters.
 */
#include "accountexport/accountexport.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "base/test_ok.h"

namespace vox::accountexport {
namespace VOX_FILE_LOCAL {

class fakeLister : public ChatLister {
 public:
  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    auto it = config.find(key);
    if (it == config.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<std::vector<storage::Chat>> ListChats() override {
    // A default Error tests false, so listing works until a test sets this field.
    if (listFails) return listFails;
    return chats;
  }
  Result<std::vector<storage::MembershipEnvelope>> MembershipEnvelopes(
      const std::string& chat) override {
    // Fails for the one chat named here. The others get a single event whose envelope carries the
    // chat id, so mixed-up events would be noticed.
    if (chat == membershipFails) return Error::New("диск");
    return std::vector<storage::MembershipEnvelope>{{"G", "{\"c\":\"" + chat + "\"}"}};
  }
  std::vector<storage::Chat> chats;
  std::map<std::string, std::string> config;
  std::string membershipFails;
  Error listFails;
};

// Answers "<chat>/<type>", or the error set for the chat and type.
class fakeExporter : public ChatKeyExporter {
 public:
  Result<std::string> ExportChatKeyRecord(const std::string& chat, const std::string& keyType,
                                          const engine::KeySharingGrant& grant) override {
    // Recorded before the failure lookup, so the grants of failed exports are checked as well.
    grants.push_back(grant);
    auto it = fails.find(chat + "/" + keyType);
    if (it != fails.end()) return it->second;
    return chat + "/" + keyType;
  }
  std::map<std::string, Error> fails;
  std::vector<engine::KeySharingGrant> grants;
};

// Leaving joinedMS at 0 keeps JoinedAt at its default, which should come out as an empty
// LastActivity.
storage::Chat chat(std::string id, int64_t joinedMS = 0, std::string mode = "basic") {
  storage::Chat c;
  c.ID = std::move(id);
  c.EncryptionMode = std::move(mode);
  if (joinedMS > 0) c.JoinedAt = storage::FromUnixMilli(joinedMS);
  return c;
}

TEST(CollectChatKeys, KeepsWhatExportsAndReportsWhatFailed) {
  fakeLister lister;
  // One chat per path: everything exports, no current key, a meta key that fails, a content key
  // that fails, and membership events that fail.
  lister.chats = {chat("p:sync:1", 1714555800250), chat("p:nokey"), chat("p:broken"),
                  chat("p:nocontent"), chat("p:nomembers")};
  lister.config["chat:title:p:sync:1"] = "Sync";
  lister.membershipFails = "p:nomembers";
  fakeExporter exporter;
  exporter.fails["p:nokey/meta"] = engine::ErrNoChatKey;
  // A wrapped error that is not ErrNoChatKey, so the chat must be reported and not dropped in
  // silence.
  exporter.fails["p:broken/meta"] = Errorf("распечатка: %w", Error::New("не тот ключ"));
  exporter.fails["p:nocontent/content"] = Error::New("нет");

  auto got = CollectChatKeys(lister, exporter, "p:sync:1");
  VOX_ASSERT_OK(got);
  // A chat without a current key is left out silently.
  EXPECT_EQ(got->skipped, (std::vector<std::string>{"p:broken", "p:nomembers (членство)"}));
  // Stops the test before the indexing below. The kept chats follow the list order: p:sync:1,
  // p:nocontent, p:nomembers.
  ASSERT_EQ(got->chats.size(), 3u);
  const accountfile::ChatKey& sys = got->chats[0];
  EXPECT_EQ(sys.ChatID, "p:sync:1");
  EXPECT_TRUE(sys.IsSystem);
  EXPECT_EQ(sys.ChatName, "Sync");
  EXPECT_EQ(sys.EncryptionMode, "basic");
  EXPECT_EQ(sys.MetaKey, "p:sync:1/meta");
  EXPECT_EQ(sys.ContentKey, "p:sync:1/content");
  // The join time 1714555800250 ms, with its 250 ms kept as the fraction.
  EXPECT_EQ(sys.LastActivity, "2024-05-01T09:30:00.250Z");
  ASSERT_EQ(sys.Membership.size(), 1u);
  EXPECT_EQ(sys.Membership[0].T, "G");
  EXPECT_EQ(sys.Membership[0].Env, R"({"c":"p:sync:1"})");
  const accountfile::ChatKey& noContent = got->chats[1];
  EXPECT_EQ(noContent.ChatID, "p:nocontent");
  EXPECT_FALSE(noContent.IsSystem);
  EXPECT_EQ(noContent.ContentKey, "");
  EXPECT_EQ(noContent.LastActivity, "");
  // p:nomembers is kept although its events could not be read.
  EXPECT_TRUE(got->chats[2].Membership.empty());
  // Every export is the node's own copy.
  for (const auto& g : exporter.grants) {
    EXPECT_EQ(g.Purpose, "own-copy");
    EXPECT_FALSE(g.Confirmed);
  }

  // The lister is reused, now failing as a whole: the error comes back instead of a partial
  // result.
  lister.listFails = Error::New("база");
  EXPECT_EQ(CollectChatKeys(lister, exporter, "").error().text(), "список чатов: база");
}

TEST(BuildAccount, RefusesAndBuildsAFileThatOpens) {
  identity::Identity id;
  id.DID = "did:vox:avatar-A";
  id.Name = "Анна";
  id.Lang = "ru";
  // The private half comes first in these initializers; the HOTPRIV check below depends on that
  // order.
  id.ColdKey = {"COLDPRIV", "COLDPUB"};
  id.HotKey = {"HOTPRIV", "HOTPUB"};
  id.CreatedAt = Time::FromUnixMilli(1700000000123);
  fakeLister lister;
  lister.chats = {chat("p:a"), chat("p:b")};
  fakeExporter exporter;
  exporter.fails["p:b/meta"] = Error::New("сломано");
  accountfile::buildSeams fast;
  // The lowest count that iterationCandidates accepts from a file, so derivation is cheap and the
  // result can still be opened. The random source and the clock stay the real ones.
  fast.iterations = accountfile::kMinIterations;

  // Both refusals come before any key derivation, so the default iteration count costs nothing
  // here.
  EXPECT_TRUE(Is(BuildAccount("", &id, nullptr, nullptr, "", {}, std::nullopt).error(),
                 ErrNoPassword));
  EXPECT_TRUE(Is(BuildAccount("pw", nullptr, nullptr, nullptr, "", {}, std::nullopt).error(),
                 ErrNoIdentity));
  lister.listFails = Error::New("база");
  EXPECT_EQ(TEST_BuildAccountWith("pw", &id, &lister, &exporter, "", {}, std::nullopt, fast)
                .error()
                .text(),
            "rerave: ключи чатов не прочитаны: список чатов: база");
  // Without this reset the builds below would stop at the listing error.
  lister.listFails = {};

  // Captures the log of the build that follows, which must give exactly one record: the warning
  // that names p:b.
  log::CaptureSink logs;
  auto built = TEST_BuildAccountWith("pw", &id, &lister, &exporter, "", {}, std::nullopt, fast);
  VOX_ASSERT_OK(built);
  ASSERT_EQ(logs.Records().size(), 1u);
  EXPECT_NE(logs.Records()[0].find("копия учётки собрана без ключей части чатов"),
            std::string::npos);
  EXPECT_NE(logs.Records()[0].find("чаты=p:b"), std::string::npos) << logs.Records()[0];
  auto f = accountfile::Unpack(*built);
  VOX_ASSERT_OK(f);
  // The identity's own creation time, 1700000000123 ms, and not the time of the export.
  EXPECT_EQ(f->Avatars[0].OriginalCreatedAt, "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(f->OpenAvatar(0, "pw").value().HotPrivatePK8, "HOTPRIV");
  auto chats = f->OpenChatKeys("pw");
  VOX_ASSERT_OK(chats);
  // p:b lost its meta key, so p:a alone reaches the sealed part.
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0].ChatID, "p:a");

  // Without a node the file carries the identity alone.
  built = TEST_BuildAccountWith("pw", &id, &lister, nullptr, "", {}, std::nullopt, fast);
  VOX_ASSERT_OK(built);
  // The part is absent, not present with an empty list.
  EXPECT_FALSE(accountfile::Unpack(*built).value().ChatKeys.has_value());
}

}  // namespace
}  // namespace vox::accountexport
