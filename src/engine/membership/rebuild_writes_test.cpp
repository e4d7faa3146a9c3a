// What the holder of a given-up key wrote outside seats and the timeline
// (collection values, file records, read receipts) before the node learnt
// of the rotation is undone by the rebuild, and what the person wrote
// honestly before and after it stays.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "collections/collections.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/chats/testing_chats.h"
#include "engine/collections/node_collections.h"
#include "engine/core/testing_network.h"
#include "engine/membership/membership.h"
#include "engine/membership/rebuild.h"
#include "engine/membership/testing_given_up.h"
#include "invite/token.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

constexpr int64_t kDayMicros = int64_t{86'400'000'000};

// A short wait: what the member takes in lands at once.
template <class F>
bool eventuallyWithin(int seconds, F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

json::Value fa(const std::string& sender, const std::string& fileID, const std::string& name = "") {
  json::Value file = json::Value::MakeObject();
  file.Set("id", fileID);
  file.Set("name", name.empty() ? fileID + ".txt" : name);
  file.Set("mime", "text/plain");
  file.Set("size", int64_t{1000});
  file.Set("chunkSize", int64_t{1000});
  json::Value chunks = json::Value::MakeArray();
  chunks.Append(json::Value(crypto::SHA256Hex(fileID)));
  file.Set("chunks", std::move(chunks));
  file.Set("hash", crypto::SHA256Hex(fileID + "whole"));
  json::Value f = fields("FA", sender);
  f.Set("f", std::move(file));
  return f;
}

// A member's node hears nothing from the person while the person rotates,
// and takes in what the thief of the old key signs after the rotation: a
// collection record over the person's own key and one on a key of its
// own, a file announcement, another over the person's own file, an edit
// of the person's file's info and its revocation, a
// read receipt, rules opening the person's collection to every member
// (under which the member writes too), and a stranger's seat by a link
// made with the old key, from which the stranger writes as well. Once the
// "K" arrives, the values are those the person's records give (the one
// from days before on the key the thief wrote over, the honest ones the
// thief did not touch, the new one signed with the new key; nothing under
// the thief's rules), the thief's file is withdrawn and the person's are
// back as announced, and only the honest receipt stands.
TEST(MembershipRebuild, WhatAGivenUpKeyWroteBesidesTheTimelineIsUndone) {
  givenUpChat t;
  ASSERT_TRUE(t.open());
  chatNode& a = t.a;
  memberNode& b = t.b;
  const std::string& chat = t.chat;
  const std::string did = a.self.did();
  const identity::KeyPair k1 = t.k1;
  t.deafenB();
  const signer as{*a, chat};
  auto deliver = [&](const std::string& env) { (void)b.node->Receive(env); };

  // The person's own, before the rotation.
  json::Value sc = declaration(did);
  deliver(as.make(std::move(sc), k1));
  deliver(as.make(sv(did, "a", "days ago"), k1, nowMicros() - 3 * kDayMicros));
  deliver(as.make(sv(did, "b", "honest"), k1));
  deliver(as.make(fa(did, "f_honest"), k1));
  deliver(as.make(fa(did, "f_over"), k1));
  json::Value m1 = fields("M", did);
  m1.Set("m", "первое");
  const std::string first = as.make(std::move(m1), k1);
  json::Value m2 = fields("M", did);
  m2.Set("m", "второе");
  const std::string second = as.make(std::move(m2), k1);
  deliver(first);
  deliver(second);
  auto receipt = [&](const std::string& of) {
    json::Value rr = fields("RR", did);
    json::Value rids = json::Value::MakeArray();
    rids.Append(json::Value(idOf(of)));
    rr.Set("rids", std::move(rids));
    rr.Set("rat", static_cast<double>(nowMicros()) / 1'000'000);
    return rr;
  };
  deliver(as.make(receipt(first), k1));

  // The rotation, kept from the member for now.
  const identity::KeyPair k2 = newHotKey();
  json::Value k = rotation(a.self.id, k1, k2);
  const std::string rotation = as.make(std::move(k), k1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The thief's, after it.
  deliver(as.make(sv(did, "a", "thief"), k1));
  deliver(as.make(sv(did, "c", "thief"), k1));
  deliver(as.make(fa(did, "f_thief"), k1));
  // Over the person's own file, not fetched yet: the same id, another name.
  deliver(as.make(fa(did, "f_over", "счёт.pdf"), k1));
  json::Value fi = fields("FI", did);
  fi.Set("t", "f_honest");
  fi.Set("info", json::Parse(R"([{"t":"user","v":{"a":"от вора"}}])").value());
  deliver(as.make(std::move(fi), k1));
  json::Value fd = fields("FD", did);
  fd.Set("t", "f_honest");
  deliver(as.make(std::move(fd), k1));
  deliver(as.make(receipt(second), k1));
  // Opened to every member's writes, which the member's node takes at its
  // word and writes under.
  json::Value widened = declaration(did, 1, "m");
  deliver(as.make(std::move(widened), k1));
  json::Value own = json::Value::MakeObject();
  own.Set("o", "member");
  json::Value ownPointer = json::Value::MakeObject();
  ownPointer.Set("y", "chat");
  ownPointer.Set("i", "default:chat:f");
  ASSERT_TRUE(eventuallyWithin(10, [&] {
    return b.node->ports().collections->WriteState(chat, did, "x.notes", "f", ownPointer, own).ok();
  }));
  // A stranger seated by a link made with the old key, writing in turn.
  const kitMember stranger = newMember("D");
  const signer byStranger{*a, chat};
  json::Value j = fields("J", stranger.did());
  auto proof = stranger.id.ProveDIDOwnership();
  VOX_ASSERT_OK(proof);
  j.Set("n", "Гость вора");
  j.Set("pk", stranger.hotPub());
  j.Set("cpk", proof->ColdPublicKey);
  j.Set("cps", proof->Signature);
  j.Set("it", invite::CreateToken(chat, did, k1.PrivatePKCS8B64).value());
  deliver(byStranger.make(std::move(j), stranger.id.HotKey));
  ASSERT_TRUE(eventuallyWithin(10, [&] {
    auto s = b.store->GetIntroduction(chat, stranger.did());
    return s.ok() && s->has_value() && (*s)->IsActive;
  }));
  json::Value strangers = sv(stranger.did(), "e", "stranger");
  strangers.Set("co", did);
  deliver(byStranger.make(std::move(strangers), stranger.id.HotKey));

  auto values = [&] { return notes(b.store, chat, did); };
  auto withdrawn = [&](const std::string& id) {
    auto f = b.store->GetFile(id);
    EXPECT_TRUE(f.ok() && f->has_value()) << id;
    return f.ok() && f->has_value() && (*f)->Deleted;
  };
  auto readBy = [&](const std::string& msg) {
    auto rows = b.node->Receipts(chat);
    if (!rows.ok()) return false;
    return std::any_of(rows->begin(), rows->end(), [&](const ReceiptRow& r) {
      return r.MessageID == idOf(msg) && r.SenderDID == did;
    });
  };
  auto infoOf = [&](const std::string& id) {
    auto f = b.store->GetFile(id);
    return f.ok() && f->has_value() ? (*f)->Info : std::string();
  };
  auto nameOf = [&](const std::string& id) {
    auto f = b.store->GetFile(id);
    return f.ok() && f->has_value() ? (*f)->Name : std::string();
  };
  using kv = std::map<std::string, std::string>;
  ASSERT_TRUE(eventuallyWithin(10, [&] {
    return values() == kv{{"a", "thief"},
                          {"b", "honest"},
                          {"c", "thief"},
                          {"e", "stranger"},
                          {"f", "member"}} &&
           withdrawn("f_honest") && !withdrawn("f_thief") && nameOf("f_over") == "счёт.pdf" &&
           infoOf("f_honest").find("от вора") != std::string::npos &&
           readBy(first) && readBy(second);
  })) << "values: " << ::testing::PrintToString(values()) << " honest file withdrawn "
      << withdrawn("f_honest") << ", thief's " << withdrawn("f_thief") << ", receipts "
      << readBy(first) << readBy(second);

  deliver(rotation);
  // Signed with the new key, after the rotation: the person's own.
  deliver(as.make(sv(did, "d", "after"), k2));
  EXPECT_TRUE(eventuallyWithin(20, [&] {
    return values() == kv{{"a", "days ago"}, {"b", "honest"}, {"d", "after"}} &&
           !withdrawn("f_honest") && withdrawn("f_thief") && nameOf("f_over") == "f_over.txt" &&
           !withdrawn("f_over") && infoOf("f_honest").empty() && readBy(first) &&
           !readBy(second) &&
           b.store->GetConfig(rebuildDueKey(did)).value().value_or("").empty();
  })) << "values: " << ::testing::PrintToString(values()) << " honest file withdrawn "
      << withdrawn("f_honest") << ", thief's " << withdrawn("f_thief") << ", receipts "
      << readBy(first) << readBy(second);
  // The thief's record is gone, not only outvalued.
  auto records = b.store->CollectionRecords(chat, did, "x.notes");
  VOX_ASSERT_OK(records);
  for (const auto& r : *records) {
    EXPECT_NE(r.Key, "c");
    EXPECT_NE(r.Key, "e");
    EXPECT_NE(r.Key, "f");
  }
}

// A person rotates, and the member's node learns of it at once; what the
// person then writes with the new key (a collection record, a file, its
// info and its revocation, rules) is the person's own, and a pass asked for
// the rotation rebuilds no chat for it.
TEST(MembershipRebuild, HonestWritesAfterARotationRebuildNothing) {
  givenUpChat t;
  ASSERT_TRUE(t.open());
  chatNode& a = t.a;
  memberNode& b = t.b;
  const std::string& chat = t.chat;
  const std::string did = a.self.did();
  const identity::KeyPair k1 = t.k1;
  t.deafenB();
  const signer as{*a, chat};
  auto deliver = [&](const std::string& env) { (void)b.node->Receive(env); };
  json::Value sc = declaration(did);
  deliver(as.make(std::move(sc), k1));

  const identity::KeyPair k2 = newHotKey();
  json::Value k = rotation(a.self.id, k1, k2);
  const int64_t rotatedAt = nowMicros();
  deliver(as.make(std::move(k), k1, rotatedAt));
  ASSERT_TRUE(eventually([&] {
    auto s = b.store->GetIntroduction(chat, did);
    return s.ok() && s->has_value() && (*s)->HotPub == k2.PublicSPKIB64 &&
           b.store->GetConfig(rebuildDueKey(did)).value().value_or("").empty();
  }));

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  deliver(as.make(sv(did, "a", "after"), k2));
  deliver(as.make(fa(did, "f_after"), k2));
  json::Value fi = fields("FI", did);
  fi.Set("t", "f_after");
  fi.Set("info", json::Parse(R"([{"t":"user","v":{"a":"своё"}}])").value());
  deliver(as.make(std::move(fi), k2));
  json::Value fd = fields("FD", did);
  fd.Set("t", "f_after");
  deliver(as.make(std::move(fd), k2));
  json::Value widened = declaration(did, 1, "m");
  deliver(as.make(std::move(widened), k2));
  ASSERT_TRUE(eventuallyWithin(10, [&] {
    auto f = b.store->GetFile("f_after");
    auto v = b.store->CollectionValues(chat, did, "x.notes");
    return f.ok() && f->has_value() && (*f)->Deleted && v.ok() && v->size() == 1;
  }));

  VOX_ASSERT_OK(noteMembershipRebuildDue(b.store.store(), did, rotatedAt));
  auto rebuilt = b.node->rebuildDueMemberships();
  VOX_ASSERT_OK(rebuilt);
  EXPECT_EQ(*rebuilt, 0);
}

// The thief re-chunks the person's collection into one chunk a century
// long, writes over the person's records in the same chunk (each write of
// a key supersedes the one before there) and deletes keys with
// tombstones, one of them over a record from an older chunk of the
// person's that the century merged in, and the member's node, the only
// device in sight, takes it all before it learns of the rotation. Once it
// does, the person's own values are back at once, in the person's chunks,
// and the state it serves to other devices holds the person's records and
// none of the thief's.
TEST(MembershipRebuild, RecordsTheThiefSupersededInTheirChunkComeBack) {
  givenUpChat t;
  ASSERT_TRUE(t.open());
  chatNode& a = t.a;
  memberNode& b = t.b;
  const std::string& chat = t.chat;
  const std::string did = a.self.did();
  const identity::KeyPair k1 = t.k1;
  t.deafenB();
  const signer as{*a, chat};
  auto deliver = [&](const std::string& env) { (void)b.node->Receive(env); };

  // Chunks of thirty days: every record below shares one.
  json::Value sc = declaration(did, 30);
  deliver(as.make(std::move(sc), k1));
  const std::string honestA = as.make(sv(did, "a", "honest"), k1);
  const std::string honestT = as.make(sv(did, "t", "kept"), k1);
  deliver(honestA);
  deliver(honestT);
  // In an older chunk, untouched there.
  deliver(as.make(sv(did, "u", "older chunk"), k1, nowMicros() - 40 * kDayMicros));

  const identity::KeyPair k2 = newHotKey();
  json::Value k = rotation(a.self.id, k1, k2);
  const std::string rotation = as.make(std::move(k), k1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  json::Value century = declaration(did, 36500);
  deliver(as.make(std::move(century), k1));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Two writes over "a" (the second supersedes the first too), and
  // tombstones over "t" and "u".
  const std::string thief1 = as.make(sv(did, "a", "thief 1"), k1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string thief2 = as.make(sv(did, "a", "thief 2"), k1);
  json::Value tomb = fields("SV", did);
  tomb.Set("cc", "x.notes");
  tomb.Set("ck", "t");
  const std::string thiefT = as.make(std::move(tomb), k1);
  json::Value tombU = fields("SV", did);
  tombU.Set("cc", "x.notes");
  tombU.Set("ck", "u");
  deliver(thief1);
  deliver(thief2);
  deliver(thiefT);
  deliver(as.make(std::move(tombU), k1));
  auto* coll = dynamic_cast<nodeCollections*>(b.node->ports().collections.get());
  ASSERT_NE(coll, nullptr);
  // A member's record under the id of one kept aside (senders choose ids)
  // is refused, as where that one was never superseded: it neither takes
  // the place of the one coming back nor keeps it out.
  ASSERT_TRUE(eventuallyWithin(10, [&] {
    return !b.store->CollectionRecordsByIDs(chat, {idOf(thief2)})->empty();
  }));
  auto clash = coll->applyStateRecord(chat, did, "x.notes", true, idOf(honestA), "c", nowMicros(),
                                      did, collections::Pointer{"chat", "c", ""},
                                      json::Parse(R"({"o":"clash"})").value(), "{}");
  VOX_ASSERT_OK(clash);
  EXPECT_EQ(*clash, "rejected");
  // More writes over "z" than a key keeps aside push the person's out:
  // the key is left without a value here (another device's history brings
  // it back), never with the thief's.
  deliver(as.make(sv(did, "z", "pushed out"), k1, nowMicros() - 60'000'000));
  for (int64_t i = 0; i <= kSetAsidePerKey; ++i) {
    deliver(as.make(sv(did, "z", "thief " + std::to_string(i)), k1, nowMicros() + i));
  }

  auto values = [&] { return notes(b.store, chat, did); };
  using kv = std::map<std::string, std::string>;
  ASSERT_TRUE(eventuallyWithin(10, [&] {
    return values() == kv{{"a", "thief 2"}, {"z", "thief " + std::to_string(kSetAsidePerKey)}};
  }))
      << ::testing::PrintToString(values());

  deliver(rotation);
  EXPECT_TRUE(eventuallyWithin(20, [&] {
    return values() == kv{{"a", "honest"}, {"t", "kept"}, {"u", "older chunk"}} &&
           b.store->GetConfig(rebuildDueKey(did)).value().value_or("").empty();
  })) << ::testing::PrintToString(values());

  // What another device catching up from this one is handed: the chunk
  // lists the person's records, hashed as on a device that never took the
  // thief's, and serves their envelopes; the thief's are served to nobody.
  auto records = b.store->CollectionRecords(chat, did, "x.notes");
  VOX_ASSERT_OK(records);
  ASSERT_EQ(records->size(), 3u);  // "z" kept none
  // In the person's thirty-day chunks again.
  for (const auto& r : *records) EXPECT_EQ(r.Chunk, collections::ChunkNumber(r.TS, 30)) << r.Key;
  const std::string chunkKey =
      did + std::string(1, '\0') + "x.notes" + std::string(1, '\0') +
      std::to_string(records->back().Chunk);
  std::vector<std::string> listed;
  for (const auto& [bucket, ids] : coll->StatePartitions(chat, chunkKey)) {
    listed.insert(listed.end(), ids.begin(), ids.end());
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> honest{idOf(honestA), idOf(honestT)};
  std::sort(honest.begin(), honest.end());
  EXPECT_EQ(listed, honest);
  EXPECT_EQ(coll->StateAnnounce(chat).at(chunkKey), collections::ChunkHash(honest));
  const auto served = coll->StateEnvelopes(chat, honest);
  ASSERT_EQ(served.size(), 2u);
  std::vector<std::string> servedIDs{idOf(served[0]), idOf(served[1])};
  std::sort(servedIDs.begin(), servedIDs.end());
  EXPECT_EQ(servedIDs, honest);
  EXPECT_TRUE(coll->StateEnvelopes(chat, {idOf(thief1), idOf(thief2), idOf(thiefT)}).empty());
  // A device that still holds the thief's records hands them back in a
  // state answer: they change nothing.
  for (const std::string* env : {&thief1, &thief2, &thiefT}) {
    (void)b.node->Receive(*env, ReceiveOrigin::StateAnswer(chat));
  }
  EXPECT_EQ(values(), (kv{{"a", "honest"}, {"t", "kept"}, {"u", "older chunk"}}));
  EXPECT_EQ(b.store->CollectionRecords(chat, did, "x.notes")->size(), 3u);
}

// A new chat made in the person's name with a key the person gave up
// before, taken in by a member (through the thief's link) before the
// member knew of the rotation: once the rebuild refuses its genesis, the
// chat stands as one whose genesis never applied: no creator, no seat,
// nothing shown, and every envelope it holds still in the log, waiting.
TEST(MembershipRebuild, ANewChatByAGivenUpKeyStandsWithoutItsGenesis) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity person = identity::Generate("a").value();
  memberNode thief(person);
  memberNode b;
  auto netT = hub->Join(), netB = hub->Join();
  thief.node->AttachTransport(netT);
  b.node->AttachTransport(netB);
  netT->Authorise();
  netB->Authorise();
  const int64_t givenUpAt = nowMicros();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto chat = createChat(*thief.node, "default", "Чат вора", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(joinThroughLink(*b.node, *thief.node, *chat));
  auto cfg = [&](const std::string& key) { return b.store->GetConfig(key).value().value_or(""); };
  auto seats = [&] { return b.store->ListIntroductions(*chat).value().size(); };
  // What the chat shows of the person's (the member's own join aside,
  // which the member's node shows as it sent it).
  auto shown = [&] {
    auto items = b.node->timelineAll(*chat);
    std::string out;
    for (const auto& it : items.value()) {
      if (it.AuthorID != b.self.did()) out += it.Kind + ":" + it.Title + " ";
    }
    return out;
  };
  // Every row the log holds, refused ones too.
  auto logged = [&] {
    auto conn = b.store.db().Acquire();
    auto row = (*conn)->QueryRow("SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ?", {*chat});
    return row.ok() && row->found() ? row->Int(0) : -1;
  };
  ASSERT_TRUE(eventually([&] {
    return cfg(creatorKey(*chat)) == person.DID && seats() == 2 && !shown().empty();
  }));
  const int64_t held = logged();

  // The member learns (in another chat) that the key was given up before.
  const std::string next = crypto::GenerateP256KeyPair().value().pub;
  VOX_ASSERT_OK(noteGivenUpHotPub(b.store.store(), person.DID, person.HotKey.PublicSPKIB64,
                                  givenUpAt, nowMicros(), next));
  VOX_ASSERT_OK(noteMembershipRebuildDue(b.store.store(), person.DID, givenUpAt));
  thief.node->Close();
  auto rebuilt = b.node->rebuildDueMemberships();
  VOX_ASSERT_OK(rebuilt);
  EXPECT_EQ(*rebuilt, 1);
  EXPECT_TRUE(eventually([&] {
    return cfg(creatorKey(*chat)).empty() && cfg(genesisAppliedKey(*chat)).empty() &&
           seats() == 0 && shown().empty();
  })) << "creator " << cfg(creatorKey(*chat)) << ", seats " << seats() << ", shown " << shown();
  EXPECT_EQ(cfg(genesisFieldsKey(*chat)), "");
  EXPECT_EQ(logged(), held);
  EXPECT_TRUE(storesChat(*b.node, *chat));
}

// The same chat dated as the thief likes: made, and taken in by the
// member, before the give-up it claims to precede. The person never was in
// it, so no "K" of the person's ever comes to it, and the member learns of
// the rotation in another chat. The chat's genesis and the seat standing on
// the key given up are the thief's all the same: the rebuild should reach
// the chat, though nobody acted in it since, and the chat stand without
// its genesis as above. Today the rebuild passes it by and the chat stands
// as the person's. Disabled until the genesis check stops trusting the
// genesis's date.
TEST(MembershipRebuild, DISABLED_AChatWithoutThePersonsKStandsWithoutItsGenesisWhateverItsDate) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity person = identity::Generate("a").value();
  memberNode thief(person);
  memberNode b;
  auto netT = hub->Join(), netB = hub->Join();
  thief.node->AttachTransport(netT);
  b.node->AttachTransport(netB);
  netT->Authorise();
  netB->Authorise();
  auto chat = createChat(*thief.node, "default", "Чат вора", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(joinThroughLink(*b.node, *thief.node, *chat));
  auto cfg = [&](const std::string& key) { return b.store->GetConfig(key).value().value_or(""); };
  auto seats = [&] { return b.store->ListIntroductions(*chat).value().size(); };
  ASSERT_TRUE(eventually([&] { return cfg(creatorKey(*chat)) == person.DID && seats() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  thief.node->Close();

  const int64_t givenUpAt = nowMicros();
  const std::string next = crypto::GenerateP256KeyPair().value().pub;
  VOX_ASSERT_OK(noteGivenUpHotPub(b.store.store(), person.DID, person.HotKey.PublicSPKIB64,
                                  givenUpAt, nowMicros(), next));
  VOX_ASSERT_OK(noteMembershipRebuildDue(b.store.store(), person.DID, givenUpAt));
  auto rebuilt = b.node->rebuildDueMemberships();
  VOX_ASSERT_OK(rebuilt);
  EXPECT_EQ(*rebuilt, 1);
  EXPECT_TRUE(eventually([&] {
    return cfg(creatorKey(*chat)).empty() && cfg(genesisAppliedKey(*chat)).empty() && seats() == 0;
  })) << "creator " << cfg(creatorKey(*chat)) << ", seats " << seats();
  // A sweep of the chat later takes none of it back.
  VOX_ASSERT_OK(b.node->Sweep(*chat));
  EXPECT_EQ(seats(), 0u);
  EXPECT_EQ(cfg(creatorKey(*chat)), "");
}

}  // namespace VOX_FILE_LOCAL
}  // namespace vox::engine
