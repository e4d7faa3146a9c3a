// Three nodes on the loopback network with real crypto and the real
// pipeline: an administrator removes a member and pays the rotation the
// removal owes; the remaining member follows the new epoch, the removed
// one cannot; a member who left cannot come back past a newer epoch.
#include <gtest/gtest.h>

#include <thread>

#include "base/test_ok.h"
#include "crypto/wrap.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/participation/participation.h"
#include "engine/participation/returning.h"
#include "engine/participation/testing_participation.h"
#include "engine/rotation/debt.h"
#include "engine/rotation/key_rotate.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

int activeSeats(partNode& n, const std::string& chat) {
  int count = 0;
  const auto seats = n.store->ListIntroductions(chat).value();
  for (const auto& s : seats) count += s.IsActive ? 1 : 0;
  return count;
}

storage::RawEnvelope newestOf(partNode& n, const std::string& chat, const std::string& type) {
  const auto raws = n.store->ListRawEnvelopesOfTypes(chat, {type}).value();
  EXPECT_FALSE(raws.empty());
  storage::RawEnvelope r = raws.empty() ? storage::RawEnvelope{} : raws.back();
  r.Origin = "recv";
  return r;
}

TEST(ThreeNodes, RemovalRotatesAndShutsTheRemovedMemberOut) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub, true), b("B", hub, true), c("C", hub, true);
  auto chat = createChat(*a, "default", "Трое", "three", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  const KeySharingGrant grant{"invite", true};
  VOX_ASSERT_OK(JoinByInvite(*b, CreateInvite(*a, *chat, "https://vox.example", grant).value()));
  VOX_ASSERT_OK(JoinByInvite(*c, CreateInvite(*a, *chat, "https://vox.example", grant).value()));
  ASSERT_TRUE(eventually([&] {
    return activeSeats(a, *chat) == 3 && activeSeats(b, *chat) == 3 && activeSeats(c, *chat) == 3;
  })) << activeSeats(a, *chat) << " " << activeSeats(b, *chat) << " " << activeSeats(c, *chat);
  EXPECT_TRUE(CanRemove(*a, *chat, c.self.did()));
  EXPECT_FALSE(CanRemove(*b, *chat, c.self.did()));

  // The removal applied on A leaves the debt; the follow-up pays it at once.
  VOX_ASSERT_OK(RemoveMember(*a, *chat, c.self.did()));
  const int64_t version = CurrentKeyVersion(*a, *chat).value();
  EXPECT_GT(version, 1);
  EXPECT_EQ(a.cfg(rotationDueKey(*chat)), "");
  EXPECT_EQ(KeyRotationState(*a, *chat), kRotated);

  // B takes the new epoch and reads A's next message.
  ASSERT_TRUE(eventually([&] { return CurrentKeyVersion(*b, *chat).value() == version; }));
  json::Value m = json::Value::MakeObject();
  m.Set("m", "после исключения");
  auto sent = a.node->Publish(*chat, "M", m);
  VOX_ASSERT_OK(sent);
  ASSERT_TRUE(eventually([&] {
    auto d = b.store->IsEnvelopeDelivered(*chat, sent->ID);
    return d.ok() && *d;
  }));
  auto onB = b.node->engine().decoder().Decode(b.store->RawEnvelopeByID(*chat, sent->ID).value().value());
  VOX_ASSERT_OK(onB);
  EXPECT_EQ(onB->Text, "после исключения");

  // C still opens the rotation's metadata, but not the new keys in it, and
  // not A's next message at all. Being removed does not move C's own state.
  auto ck = c.node->engine().decoder().Decode(newestOf(a, *chat, "CK"));
  VOX_ASSERT_OK(ck);
  EXPECT_EQ(ck->Type, "CK");
  EXPECT_FALSE(ck->Content.has_value() && ck->Content->Find("ke") != nullptr);
  EXPECT_FALSE(c.node->engine().decoder().Decode(newestOf(a, *chat, "M")).ok());
  EXPECT_EQ(CurrentKeyVersion(*c, *chat).value(), 1);
  EXPECT_EQ(c.node->Participation(*chat), "member");

  for (partNode* n : {&a, &b, &c}) {
    SCOPED_TRACE(n->self.id.Name);
    EXPECT_TRUE(eventually([&] { return KeyRotationState(**n, *chat) == kRotated; }));
  }

  // B leaves and comes back inside the week.
  VOX_ASSERT_OK(Leave(*b, *chat));
  EXPECT_EQ(b.node->Participation(*chat), "leaving");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  VOX_ASSERT_OK(Return(*b, *chat));
  EXPECT_EQ(b.node->Participation(*chat), "member");
  ASSERT_TRUE(eventually([&] { return activeSeats(a, *chat) == 2; }));

  // After a rotation later than B's next leave, the way back is closed.
  VOX_ASSERT_OK(Leave(*b, *chat));
  ASSERT_TRUE(eventually([&] { return activeSeats(a, *chat) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  VOX_ASSERT_OK(RotateChatKey(*a, *chat, ""));
  const std::string mark = "keys:epoch-at:" + *chat;
  const int64_t leftAt =
      storage::UnixMicro(b.store->GetIntroduction(*chat, b.self.did()).value()->LeftAt);
  ASSERT_TRUE(eventually([&] {
    const std::string v = b.cfg(mark);
    return !v.empty() && std::stoll(v) > leftAt;
  }));
  const Error check = ReturnCheck(*b, *chat);
  const ReturnRefusal* refused = IsReturnRefusal(check);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Code(), "key-rotated");
  EXPECT_FALSE(Return(*b, *chat).ok());
  EXPECT_EQ(b.node->Participation(*chat), "leaving");
}

// Whether the newest "CK" of the chat, as a decodes it, wraps its content
// key for did.
bool ckWrappedFor(partNode& a, const std::string& chat, const std::string& did) {
  auto ck = a.node->engine().decoder().Decode(newestOf(a, chat, "CK"));
  EXPECT_TRUE(ck.ok());
  if (!ck.ok()) return false;
  const json::Value* k = ck->Meta.Find("k");
  if (k == nullptr || !k->IsArray()) return false;
  for (const auto& entry : k->array()) {
    if (entry.GetString("d") == crypto::BlindKid(did, ck->ID)) return true;
  }
  return false;
}

// A member's join stamped in 2255 is refused, neither seats it anew nor
// outlives its removal: the removal ends the seat, and the epoch that pays
// it is not wrapped for the removed member.
TEST(ThreeNodes, AFutureDatedJoinDoesNotOutliveTheRemoval) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub, true), c("C", hub, true);
  auto chat = createChat(*a, "default", "Двое", "two", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(JoinByInvite(*c, CreateInvite(*a, *chat, "https://vox.example", {"invite", true}).value()));
  // The seat can stand a moment before its join's time is written to it.
  auto introducedAt = [&] {
    auto seat = a.store->GetIntroduction(*chat, c.self.did());
    return seat.ok() && seat->has_value() ? storage::UnixMicro((*seat)->IntroducedAt) : 0;
  };
  ASSERT_TRUE(eventually([&] { return activeSeats(a, *chat) == 2 && introducedAt() > 0; }));
  const int64_t seatedAt = introducedAt();

  auto keyOf = [&](const char* stream) {
    return crypto::ExtractAES256Key(a.store->GetCurrentChatKey(*chat, stream).value()->JWK).value();
  };
  constexpr int64_t k2255 = 8'994'000'000'000'000;
  built future = buildSealed(c.self, *chat, joinFields(c.self), keyOf("meta"), keyOf("content"), k2255)
                     .value();
  auto sender = hub->Join();
  EXPECT_FALSE(sender->Send(future.json));
  ASSERT_TRUE(eventually([&] { return a.store->HasRawEnvelope(*chat, future.id()).value_or(false); }));
  // Dated further ahead than any wait is kept: refused at once (the row is
  // logged first and marked refused by the same handling, a moment later).
  EXPECT_TRUE(eventually([&] {
    auto conn = a.store.db().Acquire();
    auto row = (*conn)->QueryRow("SELECT rejected FROM raw_envelopes WHERE envelope_id = ?",
                                 {future.id()});
    return row.ok() && row->found() && row->Int(0) == 1;
  }));
  EXPECT_EQ(storage::UnixMicro(a.store->GetIntroduction(*chat, c.self.did()).value()->IntroducedAt),
            seatedAt);

  VOX_ASSERT_OK(RemoveMember(*a, *chat, c.self.did()));
  EXPECT_EQ(activeSeats(a, *chat), 1);
  EXPECT_EQ(KeyRotationState(*a, *chat), kRotated);
  EXPECT_GT(CurrentKeyVersion(*a, *chat).value(), 1);
  EXPECT_TRUE(ckWrappedFor(a, *chat, a.self.did()));
  EXPECT_FALSE(ckWrappedFor(a, *chat, c.self.did()));
  sender->Stop();
}

// A "CK" without key material, from any seated member, moves no epoch
// mark: it answers no removal and closes no way back.
TEST(ThreeNodes, AnEmptyCKMovesNoEpochMark) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub, true), b("B", hub, true);
  auto chat = createChat(*a, "default", "Двое", "two", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(JoinByInvite(*b, CreateInvite(*a, *chat, "https://vox.example", {"invite", true}).value()));
  ASSERT_TRUE(eventually([&] { return activeSeats(a, *chat) == 2 && activeSeats(b, *chat) == 2; }));
  const std::string mark = "keys:epoch-at:" + *chat;
  const std::string before = a.cfg(mark);

  json::Value empty = json::Value::MakeObject();
  empty.Set("nv", 99);
  auto sent = b.node->Publish(*chat, "CK", empty);
  VOX_ASSERT_OK(sent);
  ASSERT_TRUE(eventually([&] { return a.store->IsEnvelopeDelivered(*chat, sent->ID).value_or(false); }));
  EXPECT_EQ(a.cfg(mark), before);
  EXPECT_EQ(b.cfg(mark), before);
}

}  // namespace
}  // namespace vox::engine
