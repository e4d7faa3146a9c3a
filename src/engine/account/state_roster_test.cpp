// The chat roster: what a record says of a chat, and what a device does with
// a record that arrives; stateTime.
#include <gtest/gtest.h>

#include "base/log.h"
#include "crypto/crypto.h"
#include "engine/account/testing_account.h"
#include "engine/rotation/key_rotate.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// Matches a part of a line, so callers can look for a message and for one of its fields
// separately.
bool logged(const log::CaptureSink& cap, std::string_view text) {
  for (const auto& l : cap.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// A chat without a record and one with a tombstone both read as empty text and come back as a null
// value, which is why callers check IsObject or expect fields to be absent.
json::Value stateOf(accountDevice& d, const std::string& chat) {
  const std::string text = d.valueOf("chats", "chat:" + chat);
  if (text.empty()) return json::Value();
  return json::Parse(text).value();
}

TEST(AccountStateTime, ReadsNumbersAndOnlyNumbers) {
  struct row {
    const char* name;
    json::Value t;
    // The time and whether one could be read; a failed read gives 0 with false, so a 0 alone does
    // not tell the two apart.
    std::pair<int64_t, bool> want;
  };
  const std::vector<row> rows = {
      {"int64", json::Value(int64_t{-42}), {-42, true}},
      {"uint64", json::Value(uint64_t{7}), {7, true}},
      {"parsed integer", json::Parse("1700000000000001").value(), {1700000000000001, true}},
      {"double toward zero", json::Value(12.9), {12, true}},
      {"negative double toward zero", json::Value(-3.7), {-3, true}},
      {"number text", json::Value::Lexeme("123456"), {123456, true}},
      {"number text not an integer", json::Value::Lexeme("1.5"), {0, false}},
      {"double beyond int64", json::Value(1e300), {0, false}},
      {"string", json::Value("5"), {0, false}},
      {"bool", json::Value(true), {0, false}},
      {"null", json::Value(), {0, false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    json::Value s = json::Value::MakeObject();
    s.Set("t", r.t);
    EXPECT_EQ(stateTime(s), r.want);
  }
  // A missing "t" and a state that is not an object at all get the same answer as an unreadable
  // number.
  EXPECT_EQ(stateTime(json::Value::MakeObject()), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(stateTime(json::Value("t")), std::make_pair(int64_t{0}, false));
}

// setStorageChat is not called here. Publishing and pinning must then return the very
// ErrNoAccountStorage, while dropping and the backfill succeed and do nothing.
TEST(AccountRoster, WithoutStorageChatPublishFailsByIdentityAndTheRestIsQuiet) {
  auto hub = std::make_shared<LoopbackHub>();
  accountDevice d(newMember("Я"), hub);
  auto chat = d.create();
  VOX_ASSERT_OK(chat);
  EXPECT_TRUE(d.account().PublishChatMembership(*chat).SameAs(ErrNoAccountStorage));
  VOX_EXPECT_OK(d.account().DropChatMembership(*chat));
  // Captures from here on, so the check below covers the backfill and not the calls before it.
  log::CaptureSink cap;
  VOX_EXPECT_OK(d.account().PublishChatMemberships());
  EXPECT_TRUE(cap.Lines().empty());
  EXPECT_TRUE(d.store->ChatCollectionRecords(*chat).value().empty());
  EXPECT_TRUE(d.account().SetPinned(*chat, true).SameAs(ErrNoAccountStorage));
}

TEST(AccountRoster, RecordNamesPoolClassJoinTimeKeysAndGenesis) {
  soloAccount s;
  accountDevice& d = s.d;
  auto chat = d.create("group", "basic");
  VOX_ASSERT_OK(chat);
  // Creating announced it.
  json::Value st = stateOf(d, *chat);
  ASSERT_TRUE(st.IsObject());
  EXPECT_EQ(st.GetString("p"), "default");
  EXPECT_EQ(st.GetString("f"), "group");
  EXPECT_EQ(st.GetString("e"), "basic");
  EXPECT_EQ(st.GetString("i"), "open");
  auto stored = d.store->GetChat(*chat).value().value();
  // "jt" holds microseconds since the epoch and must equal the stored join time exactly, without
  // rounding to a coarser unit.
  EXPECT_EQ(stateTimeOf(st, "jt").first,
            std::chrono::duration_cast<std::chrono::microseconds>(stored.JoinedAt.time_since_epoch())
                .count());
  // "g" is the envelope id of the chat's "G" envelope as this device stores it; applyRosterRecord
  // compares a received record against the local one.
  auto g = d.store->ListRawEnvelopesOfTypes(*chat, {"G"}).value();
  ASSERT_FALSE(g.empty());
  EXPECT_EQ(st.GetString("g"), g.front().EnvelopeID);
  const json::Value* ks = st.Find("ks");
  ASSERT_TRUE(ks != nullptr && ks->IsArray());
  // A new chat has a single key version, hence one element, which carries both streams: "m" for
  // meta and "c" for content.
  ASSERT_EQ(ks->size(), 1u);
  EXPECT_TRUE(ks->array()[0].Find("m") != nullptr && ks->array()[0].Find("c") != nullptr);

  // The storage chat itself is never in its own roster.
  VOX_EXPECT_OK(d.account().PublishChatMembership(s.storage));
  VOX_EXPECT_OK(d.account().DropChatMembership(s.storage));
  EXPECT_EQ(d.valueOf("chats", "chat:" + s.storage), "");

  // Dropping writes a tombstone.
  VOX_ASSERT_OK(d.account().DropChatMembership(*chat));
  // Reads back as empty, the same as a record that was never written; stateOf relies on that too.
  EXPECT_EQ(d.valueOf("chats", "chat:" + *chat), "");
}

TEST(AccountRoster, BareChatsAndKeyVersions) {
  soloAccount s;
  accountDevice& d = s.d;
  auto keyed = d.create("group", "basic");
  VOX_ASSERT_OK(keyed);
  // One real JWK serves for the four stored keys further down, which differ just in id, stream and
  // version.
  const std::string jwk = d.store->ListChatKeys(*keyed, "meta").value().at(0).JWK;

  auto upsert = [&](const std::string& id) {
    storage::Chat c;
    c.ID = id;
    c.JoinedAt = storage::Time(std::chrono::microseconds(1'700'000'000'000'000));
    VOX_EXPECT_OK(d.store->UpsertChat(c));
  };
  // No keys, no "G": neither "ks" nor "g", and nothing recorded of its class.
  upsert("default:bare");
  VOX_ASSERT_OK(d.account().PublishChatMembership("default:bare"));
  json::Value st = stateOf(d, "default:bare");
  // The field has to be absent, not present and empty, so Find is compared with nullptr.
  EXPECT_EQ(st.Find("ks"), nullptr);
  EXPECT_EQ(st.Find("g"), nullptr);
  EXPECT_EQ(st.GetString("f"), "");
  EXPECT_EQ(stateTimeOf(st, "jt").first, 1'700'000'000'000'000);

  // A chat id without a pool is refused by the record's kind.
  for (const std::string id : {"bare", ":lead"}) {
    SCOPED_TRACE(id);
    upsert(id);
    Error err = d.account().PublishChatMembership(id);
    ASSERT_FALSE(err.ok());
    // rfind with position 0 is a prefix test: the wrapping is fixed here, the inner reason is not.
    EXPECT_EQ(err.text().rfind("участие: ", 0), 0u) << err.text();
    EXPECT_EQ(d.valueOf("chats", "chat:" + id), "");
  }
  Error missing = d.account().PublishChatMembership("default:nowhere");
  EXPECT_EQ(missing.text(), "участие: чата default:nowhere нет");

  // Versions 3 and 5 in both streams, newest first.
  upsert("default:ver");
  // Saved in ascending order, so the expected order of 5 before 3 cannot come from the order of
  // insertion alone.
  for (int64_t v : {3, 5}) {
    for (const std::string stream : {"meta", "content"}) {
      VOX_ASSERT_OK(d.store->SaveChatKey(storage::ChatKey{"k" + stream + std::to_string(v),
                                                          "default:ver", stream, jwk, v,
                                                          storage::Time()}));
    }
  }
  json::Value ks = d.account().chatKeyEpochs("default:ver");
  // Four keys fold into two elements, since the meta and content keys of one version share an
  // element.
  ASSERT_EQ(ks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const json::Value& el = ks.array()[i];
    const int64_t v = i == 0 ? 5 : 3;
    EXPECT_EQ(stateTimeOf(el, "v").first, v);
    // "m" and "c" are strings that themselves hold JSON, so they need a second parse to reach the
    // key id.
    auto m = json::Parse(el.Find("m")->str()).value();
    auto c = json::Parse(el.Find("c")->str()).value();
    EXPECT_EQ(m.GetString("id"), "kmeta" + std::to_string(v));
    EXPECT_EQ(c.GetString("id"), "kcontent" + std::to_string(v));
  }
}

// Builds a record as another device would send it. "f", "e" and "i" are set even when empty,
// whereas "jt", "ks" and "g" are left out when not given, so a test can tell a missing field from
// a bad one.
json::Value roster(const std::string& f, const std::string& e, const std::string& i,
                   std::optional<json::Value> jt, std::optional<json::Value> ks = std::nullopt,
                   const std::string& g = "") {
  json::Value s = json::Value::MakeObject();
  s.Set("p", "default");
  s.Set("f", f);
  s.Set("e", e);
  s.Set("i", i);
  if (jt) s.Set("jt", *jt);
  if (ks) s.Set("ks", *ks);
  if (!g.empty()) s.Set("g", g);
  return s;
}

TEST(AccountRoster, ArrivingRecordsMakeChatsWithTheirHintOrChangeNothing) {
  soloAccount s;
  accountDevice& d = s.d;
  d.safety->block("default:blocked");
  // Taken from the node's own wall clock before any record is applied, as the lower bound for
  // chats whose record gives no usable join time.
  const int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                             d.node->executor().wallNow().time_since_epoch())
                             .count();
  struct row {
    const char* name;
    std::string chat;
    std::optional<json::Value> state;
    // Whether the store has the chat afterwards. For the storage chat this is true because it was
    // there before, not because of the record.
    bool stored;
    std::string hint;   // "" for none
    // A negative value skips the field checks, which would not hold for a chat that the record did
    // not create.
    int64_t joinedAt;   // 0: about now
  };
  // The hint is form, encryption and invite mode joined by dots, as in "group.basic.open". An
  // empty invite mode or the unknown "secret" gives no hint, but the chat is still made. A "jt" of
  // 0 or the string "9" is no time and falls back to now.
  const std::vector<row> rows = {
      {"tombstone", "default:t", std::nullopt, false, "", 0},
      {"the storage chat", s.storage, roster("group", "basic", "open", json::Value(1)), true, "", -1},
      {"blocked", "default:blocked", roster("group", "basic", "open", json::Value(5)), false, "", 0},
      {"jt 0", "default:zero", roster("group", "basic", "open", json::Value(0)), true,
       "group.basic.open", 0},
      {"jt a string", "default:str", roster("channel", "none", "closed", json::Value("9")), true,
       "channel.none.closed", 0},
      {"jt given", "default:jt", roster("group", "basic", "", json::Value(int64_t{1'600'000'000'000'000})),
       true, "", 1'600'000'000'000'000},
      {"class not valid", "default:bad", roster("group", "secret", "open", json::Value(3)), true, "",
       3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Records that change nothing, such as a tombstone for an unknown chat or one for a blocked
    // chat, still return success.
    VOX_EXPECT_OK(d.account().applyRosterRecord("chat:" + r.chat, r.state));
    EXPECT_EQ(d.stores(r.chat), r.stored);
    if (!r.stored || r.joinedAt < 0) continue;
    auto c = d.store->GetChat(r.chat).value().value();
    // A chat made from a record starts as someone else's, unread and without invite data; the
    // record supplies none of these.
    EXPECT_FALSE(c.IsOwner);
    EXPECT_EQ(c.ReadAt, 0);
    EXPECT_EQ(c.InviteToken, "");
    EXPECT_EQ(c.InviterDID, "");
    // Taken over as written, even the "secret" that was not good enough for a hint.
    EXPECT_EQ(c.EncryptionMode, r.state->GetString("e"));
    const int64_t joined =
        std::chrono::duration_cast<std::chrono::microseconds>(c.JoinedAt.time_since_epoch()).count();
    if (r.joinedAt > 0) {
      EXPECT_EQ(joined, r.joinedAt);
    } else {
      EXPECT_GE(joined, before);
    }
    EXPECT_EQ(d.store->GetConfig("invite:class-hint:" + r.chat).value().value_or(""), r.hint);
  }
  // Keys that do not begin with "chat:" or name nothing are not roster keys.
  VOX_EXPECT_OK(d.account().applyRosterRecord("chat:", roster("group", "basic", "open", json::Value(1))));
  VOX_EXPECT_OK(d.account().applyRosterRecord("x:default:y", roster("group", "basic", "open", json::Value(1))));
  EXPECT_FALSE(d.stores("default:y"));
}

TEST(AccountRoster, KeyEpochsStoreOnlyNewIdsAndGenesisMismatchIsOnlyLogged) {
  soloAccount s;
  accountDevice& d = s.d;
  const std::string chat = "default:keys";
  // Each call draws new random key bytes, so the exports for versions 1 and 2 are different keys.
  auto exportOf = [&](int64_t v) {
    return epochExport(chat, crypto::RandomBytes(32).value(), v, "meta").value();
  };
  const std::string k1 = exportOf(1), k2 = exportOf(2);
  // Turns pairs of meta and content exports into a "ks" array, leaving out empty halves: {{k1,
  // ""}} becomes one element with just "m".
  auto ksOf = [](std::vector<std::pair<std::string, std::string>> els) {
    json::Value ks = json::Value::MakeArray();
    for (auto& [m, c] : els) {
      json::Value el = json::Value::MakeObject();
      if (!m.empty()) el.Set("m", m);
      if (!c.empty()) el.Set("c", c);
      ks.Append(std::move(el));
    }
    return ks;
  };
  // This first record both creates the chat and stores its one key.
  VOX_ASSERT_OK(d.account().applyRosterRecord(
      "chat:" + chat, roster("group", "basic", "open", json::Value(1), ksOf({{k1, ""}}))));
  ASSERT_EQ(d.store->ListChatKeys(chat, "meta").value().size(), 1u);

  // The known chat takes only the new key; an export without an id is
  // logged under its stream and skipped.
  log::CaptureSink cap;
  VOX_ASSERT_OK(d.account().applyRosterRecord(
      "chat:" + chat, roster("group", "basic", "open", json::Value(1),
                             ksOf({{k2, R"({"id":"","key":"x"})"}, {k1, "not json"}}),
                             "some-other-genesis")));
  // Two, not three: k2 is new, k1 is already held and is not stored again. The bad content exports
  // beside them neither block the meta keys nor fail the call.
  EXPECT_EQ(d.store->ListChatKeys(chat, "meta").value().size(), 2u);
  EXPECT_TRUE(logged(cap, "участие: ключ в записи не разбирается"));
  EXPECT_TRUE(logged(cap, "поток=c"));
  // The chat has no "G" here: nothing to compare.
  EXPECT_FALSE(logged(cap, "не тот genesis"));

  auto own = d.create("group", "basic");
  VOX_ASSERT_OK(own);
  const std::string local = d.store->ListRawEnvelopesOfTypes(*own, {"G"}).value().at(0).EnvelopeID;
  // The record contradicts this chat in form, encryption, invite mode and genesis. It is still
  // accepted without an error, and the local chat stays as it is.
  VOX_ASSERT_OK(d.account().applyRosterRecord(
      "chat:" + *own, roster("channel", "none", "closed", json::Value(1), std::nullopt, "elsewhere")));
  EXPECT_TRUE(logged(cap, "участие: запись называет не тот genesis, что лежит у нас"));
  // The log line has to give both ids, the one from the record and the local one, so the two can
  // be compared.
  EXPECT_TRUE(logged(cap, "elsewhere"));
  EXPECT_TRUE(logged(cap, local));
  // A known chat keeps its class.
  EXPECT_EQ(d.node->ChatForm(*own), "group");
}

TEST(AccountRoster, BackfillPublishesMemberChatsWithoutARecordOnce) {
  auto hub = std::make_shared<LoopbackHub>();
  // Not soloAccount: the chats must be created while no storage chat is set, so that creating them
  // announces nothing and the backfill has work to do.
  accountDevice d(newMember("Я"), hub);
  auto storage = d.create("group", "basic", "Sync");
  VOX_ASSERT_OK(storage);
  auto first = d.create();
  auto second = d.create();
  VOX_ASSERT_OK(first);
  VOX_ASSERT_OK(second);
  storage::Chat gone;
  gone.ID = "default:gone";
  VOX_ASSERT_OK(d.store->UpsertChat(gone));
  // A chat the account has left keeps its row in the store; the participation state is what keeps
  // it out of the roster.
  VOX_ASSERT_OK(d.store->SetParticipation("default:gone", storage::ChatParticipation{"departed", 1, 1}));
  d.setStorageChat(*storage);

  log::CaptureSink cap;
  VOX_ASSERT_OK(d.account().PublishChatMemberships());
  EXPECT_NE(d.valueOf("chats", "chat:" + *first), "");
  EXPECT_NE(d.valueOf("chats", "chat:" + *second), "");
  EXPECT_EQ(d.valueOf("chats", "chat:default:gone"), "");
  EXPECT_EQ(d.valueOf("chats", "chat:" + *storage), "");
  // Two of the four stored chats: the departed one and the storage chat are neither announced nor
  // counted.
  EXPECT_TRUE(logged(cap, "участие: прежние чаты объявлены своим устройствам чатов=2"));

  // A second sink, since the first already holds the line of the first run. With records in place
  // the backfill finds nothing to publish and must not log either.
  log::CaptureSink again;
  VOX_ASSERT_OK(d.account().PublishChatMemberships());
  EXPECT_TRUE(again.Lines().empty());
}

}  // namespace
}  // namespace vox::engine
