// A node that joined late, holding only the newest epoch, restores the
// older ones from the chain links of the chat's logged rotations and then
// reads every message of the log.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "base/test_ok.h"
#include "engine/chatkeys/chatkeys.h"
#include "engine/chatkeys/testing_chatkeys.h"
#include "engine/membership/testing_kit.h"

namespace vox::engine::testing {
namespace VOX_FILE_LOCAL {

json::Value obj(std::string_view text) { return json::Parse(text).value(); }

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct epoch {
  int64_t version;
  std::string meta, content;
};

// A rotation to `next` published under `prev`: the new meta epoch in clear
// inside the sealed content, the new content epoch sealed under the previous
// content key, and the chain links back to `prev`.
Result<built> buildRotation(const kitMember& m, const std::string& chat, const epoch& prev,
                            const epoch& next, int64_t ts) {
  json::Value ke = json::Value::MakeObject();
  ke.Set("nm", exportOf(chat, "meta", next.version, next.meta));
  VOX_ASSIGN_OR_RETURN(std::string nc, crypto::EncryptAESGCM(
                                           exportOf(chat, "content", next.version, next.content),
                                           prev.content));
  ke.Set("nc", nc);
  json::Value f = json::Value::MakeObject();
  f.Set("T", "CK");
  f.Set("nv", next.version);
  VOX_ASSIGN_OR_RETURN(std::string keText, json::Marshal(ke));
  f.Set("ke", keText);
  VOX_ASSIGN_OR_RETURN(built b, buildSealed(m, chat, std::move(f), prev.meta, prev.content, ts));
  VOX_ASSIGN_OR_RETURN(b.env.PM, crypto::EncryptAESGCM(
                                     exportOf(chat, "meta", prev.version, prev.meta), next.meta));
  VOX_ASSIGN_OR_RETURN(b.env.PC,
                       crypto::EncryptAESGCM(exportOf(chat, "content", prev.version, prev.content),
                                             next.content));
  b.json = protocol::MarshalEnvelope(b.env);
  return b;
}

Result<built> buildMessage(const kitMember& m, const std::string& chat, const epoch& e,
                           const std::string& text, int64_t ts) {
  json::Value f = json::Value::MakeObject();
  f.Set("T", "M");
  f.Set("m", text);
  return buildSealed(m, chat, std::move(f), e.meta, e.content, ts);
}

// Stands in for the timeline: the messages the pipeline decoded and applied.
class messageRecorder final : public Projection {
 public:
  Error Apply(const Event& ev) override {
    std::lock_guard lock(mu_);
    texts_[ev.ID] = ev.Content ? std::string(ev.Content->GetString("m")) : "";
    return {};
  }
  std::vector<std::string> Types() override { return {"M"}; }
  std::string text(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = texts_.find(id);
    return it == texts_.end() ? "" : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> texts_;
};

bool delivered(kitNode& n, const std::string& chat, const std::string& id) {
  auto d = n.store->IsEnvelopeDelivered(chat, id);
  return d.ok() && *d;
}

TEST(ChatKeysNode, RestoresTheChainAndReadsEveryEpoch) {
  const int64_t t0 = nowMicros() - 60'000'000;
  const int64_t v0 = t0 / 1000;
  kitMember c = newMember("C");
  const std::vector<epoch> epochs = {
      {1, keyBytes(1), keyBytes(101)},
      {v0 + 2000, keyBytes(2), keyBytes(102)},
      {v0 + 3000, keyBytes(3), keyBytes(103)},
      {v0 + 4000, keyBytes(4), keyBytes(104)},
  };
  built g = buildGenesis(c, obj(R"({"ct":"group","em":"basic","im":"open"})"), "default", true, t0)
                .value();
  const std::string chat = g.env.C;
  // The creator's own join, sealed under the first epoch as every event
  // after the genesis of an encrypted chat.
  json::Value join = json::Value::MakeObject();
  join.Set("T", "J");
  join.Set("pk", c.hotPub());
  join.Set("cpk", c.id.ColdKey.PublicSPKIB64);
  join.Set("cps", keyProof(c, c.hotPub()).GetString("cps"));
  std::vector<built> log = {
      g, buildSealed(c, chat, std::move(join), epochs[0].meta, epochs[0].content, t0 + 1).value()};
  std::vector<std::string> messages;
  for (size_t i = 0; i < epochs.size(); ++i) {
    const int64_t ts = t0 + 1'000'000 * static_cast<int64_t>(i + 1);
    if (i > 0) log.push_back(buildRotation(c, chat, epochs[i - 1], epochs[i], ts).value());
    log.push_back(buildMessage(c, chat, epochs[i], "epoch " + std::to_string(i), ts + 10).value());
    messages.push_back(log.back().id());
  }

  ChatKeys* chatKeys = nullptr;
  NodeParts parts = kitNodeParts();
  // Blind envelopes are read from the store's quarantine rows.
  parts.quarantine = nullptr;
  parts.makeChatKeys = [&chatKeys](storage::Store* store, std::shared_ptr<ChatKeyIdentity> self) {
    auto ck = std::make_shared<ChatKeys>(store, std::move(self));
    chatKeys = ck.get();
    return ck;
  };
  auto messagesSeen = std::make_shared<messageRecorder>();
  parts.timeline = messagesSeen;
  kitNode n({chat}, std::move(parts));
  ASSERT_NE(n.node, nullptr);
  ASSERT_NE(chatKeys, nullptr);
  // Joined by an invite that carried the newest epoch only.
  putKey(n.store.store(), chat, "meta", epochs.back().version, epochs.back().meta);
  putKey(n.store.store(), chat, "content", epochs.back().version, epochs.back().content);
  for (const auto& b : log) {
    storage::RawEnvelope raw = b.raw();
    raw.EventType = b.env.PM.empty() ? "" : "CK";
    VOX_ASSERT_OK(n.store->SaveRawEnvelope(raw));
  }

  VOX_ASSERT_OK(n.node->Sweep(chat));
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(delivered(n, chat, messages[i])) << "message under epoch " << i;
    EXPECT_EQ(messagesSeen->text(messages[i]), "epoch " + std::to_string(i));
  }
  for (const char* stream : {"meta", "content"}) {
    auto recs = n.store->ListChatKeys(chat, stream);
    VOX_ASSERT_OK(recs);
    EXPECT_EQ(recs->size(), epochs.size()) << stream;
  }
  EXPECT_EQ(readEpochAt(n.store.store(), chat), t0 + 4'000'000);

  // A message under an epoch the node has not seen yet is held blind.
  const epoch next{v0 + 5000, keyBytes(5), keyBytes(105)};
  built blind = buildMessage(c, chat, next, "blind", t0 + 5'000'000).value();
  n.node->Receive(blind.json);
  ASSERT_EQ(blindEnvelopes(n.store.store(), chat), std::vector<std::string>{blind.id()});

  // Eight materials fill the version; a ninth stranger is refused, the one
  // that opens the blind envelope is taken.
  for (unsigned char s = 50; s < 50 + kMaterialLimit; ++s) {
    VOX_ASSERT_OK(chatKeys->saveExported(chat, "someone", exportOf(chat, "meta", next.version, keyBytes(s))));
  }
  VOX_ASSERT_OK(chatKeys->saveExported(chat, "someone", exportOf(chat, "meta", next.version, keyBytes(70))));
  auto count = [&] {
    int k = 0;
    for (const auto& r : n.store->ListChatKeys(chat, "meta").value_or({})) k += r.Version == next.version;
    return k;
  };
  EXPECT_EQ(count(), kMaterialLimit);
  VOX_ASSERT_OK(chatKeys->saveExported(chat, "someone", exportOf(chat, "meta", next.version, next.meta)));
  VOX_ASSERT_OK(chatKeys->saveExported(chat, "someone", exportOf(chat, "content", next.version, next.content)));
  EXPECT_EQ(count(), kMaterialLimit + 1);
  n.node->Receive(blind.json);
  EXPECT_TRUE(eventually([&] { return messagesSeen->text(blind.id()) == "blind"; }));
}

class unreadableAccount final : public CollectionsPort {
 public:
  Result<std::optional<bool>> accountSettingBool(const std::string&) override {
    return Errorf("аккаунт не прочитан");
  }
};

TEST(ChatKeysNode, ExportWaitsForAPersonWhileTheAccountIsUnreadable) {
  NodeParts parts = kitNodeParts();
  parts.ports.collections = std::make_shared<unreadableAccount>();
  kitNode n({"c:chat:1"}, std::move(parts));
  ASSERT_NE(n.node, nullptr);
  putKey(n.store.store(), "c:chat:1", "meta", 1, keyBytes(1));
  auto refused = n.node->ExportChatKeyRecord("c:chat:1", "meta", {"invite", false});
  EXPECT_TRUE(Is(refused.error(), ErrKeySharingUnconfirmed));
  VOX_EXPECT_OK(n.node->ExportChatKeyRecord("c:chat:1", "meta", {"invite", true}));
  VOX_EXPECT_OK(n.node->ExportChatKeyRecord("c:chat:1", "meta", {"own-copy", false}));
  // The activity indicators still read an unreadable setting as absent.
  EXPECT_EQ(n.node->AccountSettingBool("shareActivityIndicators"), std::make_pair(false, false));
}

}  // namespace
}  // namespace vox::engine::testing
