// An announcement on its way through the envelope layer: made on one
// device, sealed into an "FA" envelope of a basic chat, opened by another
// member's store decoder and handed to that member's transfer.
#include <gtest/gtest.h>

#include "base/reader_forms.h"
#include "crypto/crypto.h"
#include "engine/core/testing_fakes.h"
#include "engine/pipeline/decoder.h"
#include "filesync/testing_peer.h"
#include "filesync/transfer.h"
#include "protocol/build.h"
#include "protocol/envelope.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

const std::string kChat = "chat-files";
const std::string kAliceDID = "did:vox:avatar-alice";

// The frame the engine's file projection builds from a decoded "FA": "f"
// only from the opened content, "fid" and "fch" only from the metadata.
json::Value frameOf(const engine::Event& ev) {
  json::Value frame = json::Value::MakeObject();
  frame.Set("T", ev.Type);
  frame.Set("S", ev.Sender);
  // A blind event may carry no content. The frame then has no "f", which HandleFA reads as a
  // non-object, so it falls to the blind path that stores from "fid" and "fch".
  if (ev.Content) {
    if (const json::Value* f = ev.Content->Find("f")) frame.Set("f", *f);
  }
  if (const json::Value* fid = ev.Meta.Find("fid")) frame.Set("fid", *fid);
  if (const json::Value* fch = ev.Meta.Find("fch")) frame.Set("fch", *fch);
  return frame;
}

// Each test gets a fresh fixture, hence fresh keys and two empty stores. Alice's record reaches
// Bob through seal, decode and frameOf, never through a shared peer.
class AnnouncementEnvelopeTest : public ::testing::Test {
 protected:
  AnnouncementEnvelopeTest()
      : alicePeer_(std::make_shared<testing::FakePeer>()),
        alice_(alicePeer_),
        bobPeer_(std::make_shared<testing::FakePeer>()),
        bob_(bobPeer_) {
    alicePeer_->setIdentity(kAliceDID, "device-a");
    bobPeer_->setIdentity("did:vox:avatar-bob", "device-b");
  }

  // Bob's view of the chat's keys; without the content key he reads only
  // the metadata.
  std::shared_ptr<engine::testing::FakeKeySource> bobKeys(bool withContentKey) {
    auto k = std::make_shared<engine::testing::FakeKeySource>();
    k->encryption[kChat] = "basic";
    k->form[kChat] = "group";
    k->meta[kChat] = {{1, "m1", metaKey_}};
    // The "c1" entry stays listed with an empty key, so the blind case differs from the readable
    // one in this value alone.
    k->content[kChat] = {{1, "c1", withContentKey ? contentKey_ : std::string()}};
    // Alice's public key is filed under chat and DID together, so both must match what seal puts
    // in the envelope.
    k->hotPubs[{kChat, kAliceDID}] = aliceKeys_.pub;
    return k;
  }

  // Sealing takes both keys in every test; whether the content opens is decided later by Bob's key
  // source. The envelope is handed on as marshalled text, so the decoder has to parse it again.
  storage::RawEnvelope seal(const json::Value& payload) {
    protocol::BuildParams p;
    p.ChatID = kChat;
    p.HotPriv = aliceKeys_.priv;
    p.HotPub = aliceKeys_.pub;
    p.MetaKey = metaKey_;
    p.ContentKey = contentKey_;
    p.Fields = payload;
    auto env = protocol::BuildEnvelope(std::move(p));
    EXPECT_TRUE(env.ok()) << env.error().text();
    storage::RawEnvelope raw;
    raw.EnvelopeID = env->ID;
    raw.ChatID = env->C;
    raw.TS = env->TS;
    raw.JSON = protocol::MarshalEnvelope(*env);
    raw.Origin = "recv";
    return raw;
  }

  // A new decoder and key source per call means a second decode of the same envelope owes nothing
  // to the first. EXPECT is used because ASSERT cannot return from a non-void function.
  engine::Event decode(const storage::RawEnvelope& raw, bool withContentKey) {
    engine::StoreDecoder dec(bobKeys(withContentKey));
    auto ev = dec.Decode(raw);
    EXPECT_TRUE(ev.ok()) << ev.error().text();
    return ev.ok() ? *ev : engine::Event{};
  }

  std::string metaKey_ = crypto::GenerateAES256Key().value();
  std::string contentKey_ = crypto::GenerateAES256Key().value();
  crypto::P256KeyPair aliceKeys_ = crypto::GenerateP256KeyPair().value();
  // Each peer is declared before its transfer, since members are initialised in declaration order
  // and the transfer's constructor takes the peer.
  std::shared_ptr<testing::FakePeer> alicePeer_;
  Transfer alice_;
  std::shared_ptr<testing::FakePeer> bobPeer_;
  Transfer bob_;
};

TEST_F(AnnouncementEnvelopeTest, AMemberStoresTheAnnouncedRecord) {
  AnnounceOptions o;
  // Matches the 19 bytes of the reader's text. For a chunk size of 19 or more, (19 + chunkSize -
  // 1) / chunkSize gives 1, the single chunk HandleFA will demand.
  o.Size = 19;
  o.Media.Title = "Заметка";
  auto a = alice_.AnnounceStreamWith(kChat, "note.txt", "text/plain",
                                     std::make_unique<BytesReader>("the announced bytes"), o);
  ASSERT_TRUE(a.ok()) << a.error().text();
  storage::FileRecord sent = *alicePeer_->File(a->FileID);

  storage::RawEnvelope raw = seal(a->Payload);
  engine::Event ev = decode(raw, true);
  ASSERT_EQ(ev.Type, "FA");
  ASSERT_FALSE(ev.ContentBlind);
  ASSERT_TRUE(bob_.HandleFA(kChat, frameOf(ev), ev.TS).ok());

  // HandleFA also returns success when it refuses an announcement, so only reading the record back
  // proves that it was stored.
  auto got = bobPeer_->File(a->FileID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SenderDID, kAliceDID);
  // The time comes from the envelope. The record's own TS is taken from the receiver's clock and
  // is therefore not compared with Alice's.
  EXPECT_EQ(got->AnnouncedTS, ev.TS);
  EXPECT_FALSE(got->Downloaded);
  for (auto field : {&storage::FileRecord::Name, &storage::FileRecord::MIME,
                     &storage::FileRecord::EK, &storage::FileRecord::IV,
                     &storage::FileRecord::Hash, &storage::FileRecord::Title}) {
    EXPECT_EQ((*got).*field, sent.*field);
  }
  EXPECT_EQ(got->Chunks, sent.Chunks);
  EXPECT_EQ(got->Size, sent.Size);
  EXPECT_EQ(got->ChunkSize, sent.ChunkSize);
}

TEST_F(AnnouncementEnvelopeTest, WithoutTheContentKeyTheRecordIsBlindUntilItOpens) {
  AnnounceOptions o;
  o.Size = 6;
  auto a = alice_.AnnounceStreamWith(kChat, "s.bin", "application/octet-stream",
                                     std::make_unique<BytesReader>("secret"), o);
  ASSERT_TRUE(a.ok()) << a.error().text();
  storage::RawEnvelope raw = seal(a->Payload);

  engine::Event blind = decode(raw, false);
  ASSERT_TRUE(blind.ContentBlind);
  json::Value frame = frameOf(blind);
  EXPECT_FALSE(frame.Find("f"));
  ASSERT_TRUE(bob_.HandleFA(kChat, frame, blind.TS).ok());
  auto held = bobPeer_->File(a->FileID);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Chunks, alicePeer_->File(a->FileID)->Chunks);
  // Blind storage leaves the key, name and sender empty; the empty sender is what lets a readable
  // "FA" of the same chat complete the record.
  EXPECT_EQ(held->EK, "");
  EXPECT_EQ(held->Name, "");

  // The key arrives: the same envelope now opens and completes the record.
  engine::Event open = decode(raw, true);
  // The record is neither downloaded nor bound to another chat or sender, so HandleFA passes its
  // early returns and saves the full description over it.
  ASSERT_TRUE(bob_.HandleFA(kChat, frameOf(open), open.TS).ok());
  auto keyed = bobPeer_->File(a->FileID);
  EXPECT_EQ(keyed->EK, alicePeer_->File(a->FileID)->EK);
  EXPECT_EQ(keyed->Name, "s.bin");
  EXPECT_EQ(keyed->SenderDID, kAliceDID);
}

}  // namespace
}  // namespace vox::filesync
