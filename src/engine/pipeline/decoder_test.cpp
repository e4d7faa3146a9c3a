/*
 * Runs StoreDecoder over envelopes that are really built, sealed and signed, and checks whether
 * each becomes an event, a wait or a permanent rejection. The fixture holds one chat's state in a
 * FakeKeySource shared with the decoder, so a test sets the scene by changing keys_ and the next
 * Decode sees it. Envelopes come from Raw, or from Reseal when the metadata must be altered yet
 * still carry a valid signature; ExpectOutcome then sorts the result by error class and text. One
 * test compares Decode with DecodeParsed, and the last calls EpochsThatOpenFrame directly.
 */
#include "engine/pipeline/decoder.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "engine/pipeline/services.h"
#include "engine/core/testing_fakes.h"
#include "protocol/build.h"
#include "protocol/canonical.h"
#include "protocol/parse.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using testing::FakeKeySource;

// A DID with the hot key pair that signs for it. The two are independent, so a test can pair one
// party's DID with another's keys to forge a sender, or give the same DID a second pair to rotate
// it.
struct Party {
  std::string did;
  crypto::P256KeyPair keys;
};

// Key generation goes through value(), as does NewKey: without a key there is nothing to test.
// Each call gives a fresh pair, so signatures of two parties are never interchangeable.
Party NewParty(std::string did) { return Party{std::move(did), crypto::GenerateP256KeyPair().value()}; }
std::string NewKey() { return crypto::GenerateAES256Key().value(); }

json::Value Obj(std::string_view text) { return json::Parse(text).value(); }

const std::string kChat = "chat-1";

// GoogleTest builds a new fixture for each test, so changes to keys_ in one test don't reach the
// next. The chat starts as a keyed group with two meta and two content epochs.
class DecoderTest : public ::testing::Test {
 protected:
  // The members are initialised in the order they are declared, whatever this list says: the epoch
  // keys and parties, then keys_, then dec_. That is why the body can already use meta1_ and
  // alice_, and why dec_ receives a filled keys_. New members that the body reads are fine
  // anywhere, but keys_ must stay above dec_.
  DecoderTest() : keys_(std::make_shared<FakeKeySource>()), dec_(keys_) {
    keys_->encryption[kChat] = "basic";
    keys_->form[kChat] = "group";
    keys_->meta[kChat] = {{1, "m1", meta1_}, {2, "m2", meta2_}};
    keys_->content[kChat] = {{1, "c1", content1_}, {2, "c2", content2_}};
    // bob_ is left out on purpose: he is the sender whose key the chat does not know, which the
    // unknown-sender and join cases rely on.
    keys_->hotPubs[{kChat, alice_.did}] = alice_.keys.pub;
    keys_->hotPubs[{kChat, admin_.did}] = admin_.keys.pub;
    keys_->hotPubs[{kChat, member_.did}] = member_.keys.pub;
    keys_->hotPubs[{kChat, roleless_.did}] = roleless_.keys.pub;
  }

  // fields: the event without "S" (and "pk" for self-keyed types, added).
  storage::RawEnvelope Raw(const Party& from, const std::string& fields, std::string metaKey = "",
                           std::string contentKey = "", bool open = false,
                           std::string origin = "recv") {
    protocol::BuildParams p;
    p.ChatID = kChat;
    p.HotPriv = from.keys.priv;
    p.HotPub = from.keys.pub;
    // An empty key argument means the newest epoch, meta2_ here and content2_ below, unless open
    // is set; then it stays empty and the envelope is built without keys. A caller wanting a key
    // nobody holds passes NewKey().
    p.MetaKey = metaKey.empty() && !open ? meta2_ : metaKey;
    p.ContentKey = contentKey.empty() && !open ? content2_ : contentKey;
    p.Open = open;
    p.Fields = Obj(fields);
    p.Fields.Set("S", from.did);
    // Read after "S" is set and not used again once "pk" is added, because adding a field may move
    // the text this view points into.
    std::string_view t = p.Fields.GetString("T");
    if (t == "G" || t == "J" || t == "CM") p.Fields.Set("pk", from.keys.pub);
    auto env = protocol::BuildEnvelope(std::move(p));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and would not compile in a
    // function that returns an envelope.
    EXPECT_TRUE(env.ok()) << env.error().text();
    return ToRaw(*env, origin);
  }

  // The row's id, chat and time are copied from the envelope, so they agree with its JSON. A test
  // that wants them to disagree changes the row afterwards.
  static storage::RawEnvelope ToRaw(const protocol::Envelope& env, std::string origin = "recv") {
    storage::RawEnvelope raw;
    raw.EnvelopeID = env.ID;
    raw.ChatID = env.C;
    raw.TS = env.TS;
    raw.JSON = protocol::MarshalEnvelope(env);
    raw.Origin = std::move(origin);
    return raw;
  }

  // Re-seals the metadata (under meta2) after a change, signed by signer.
  storage::RawEnvelope Reseal(const storage::RawEnvelope& raw, const Party& signer,
                              const std::function<void(json::Value&)>& change) {
    // Works only on an envelope whose metadata is sealed under meta2_, Raw's default; with another
    // key the decryption fails and value() has nothing to return.
    auto env = protocol::UnmarshalEnvelope(raw.JSON).value();
    json::Value meta = Obj(crypto::DecryptAESGCM(env.E, meta2_).value());
    // The change comes before signing, so the new signature covers it. A refusal is then due to
    // the altered field and not to a broken signature.
    change(meta);
    meta.Set("sig", crypto::SignP256(signer.keys.priv,
                                     protocol::CanonicalizeForSigning(meta).value())
                        .value());
    // Only the sealed metadata is replaced; the id, the time and the sealed content remain those
    // of the source envelope.
    env.E = crypto::EncryptAESGCM(protocol::MarshalJSONNoHTMLEscape(meta).value(), meta2_).value();
    return ToRaw(env, raw.Origin);
  }

  std::string meta1_ = NewKey(), meta2_ = NewKey(), content1_ = NewKey(), content2_ = NewKey();
  Party alice_ = NewParty("did:vox:avatar-alice");
  Party bob_ = NewParty("did:vox:avatar-bob");
  Party admin_ = NewParty("did:vox:avatar-admin");
  Party member_ = NewParty("did:vox:avatar-member");
  Party roleless_ = NewParty("did:vox:avatar-roleless");
  // Shared with dec_, so what a test writes here is what the decoder reads, and what the decoder
  // reports as opened can be read back here.
  std::shared_ptr<FakeKeySource> keys_;
  StoreDecoder dec_;
};

// kWait is any error that is not a permanent rejection. kReject and kRejectByRight are kept apart:
// the first also demands that the refusal is not one of rights.
enum class Kind { kEvent, kWait, kReject, kRejectByRight };

// The ASSERTs leave only this helper, and the calling test runs on. A caller that must stop on a
// failure needs its own ASSERT, as the blind case does.
void ExpectOutcome(const Result<Event>& got, Kind want, const std::string& textPart,
                   const std::string& label) {
  SCOPED_TRACE(label);
  switch (want) {
    case Kind::kEvent:
      ASSERT_TRUE(got.ok()) << got.error().text();
      // An event has no error text, so textPart is ignored for it.
      return;
    case Kind::kWait:
      ASSERT_FALSE(got.ok());
      EXPECT_FALSE(IsPermanentReject(got.error())) << got.error().text();
      break;
    case Kind::kReject:
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(IsPermanentReject(got.error())) << got.error().text();
      EXPECT_FALSE(IsRejectByRight(got.error()));
      break;
    case Kind::kRejectByRight:
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(IsRejectByRight(got.error())) << got.error().text();
      break;
  }
  // An empty textPart is found at position 0 and so accepts any text; pass one only when the class
  // of the error is enough.
  EXPECT_NE(got.error().text().find(textPart), std::string::npos) << got.error().text();
}

// Walks a keyed group through its outcomes. The first envelope, ok, is reused at the end as the
// source for the unreadable and the rebound one.
TEST_F(DecoderTest, KeyedChatOutcomes) {
  auto ok = Raw(alice_, R"({"T":"M","m":"hi","n":"Alice"})");
  auto got = dec_.Decode(ok);
  ExpectOutcome(got, Kind::kEvent, "", "seated message");
  EXPECT_EQ(got->Type, "M");
  EXPECT_EQ(got->Sender, alice_.did);
  EXPECT_EQ(got->Text, "hi");
  EXPECT_EQ(got->Name, "Alice");
  EXPECT_EQ(got->TS, ok.TS);
  EXPECT_EQ(got->Meta.Get("verified"), json::Value(true));
  for (const char* k : {"T", "S", "m", "n"}) EXPECT_EQ(got->Meta.Find(k), nullptr) << k;
  // Only "T", "S", "m" and "n" leave the metadata; the chat binding "cb" must still be there for
  // later readers.
  EXPECT_NE(got->Meta.Find("cb"), nullptr);
  ASSERT_EQ(keys_->opened.size(), 1u);
  EXPECT_EQ(keys_->opened[0], std::make_pair(std::string("m2"), std::string("c2")));

  // An own envelope is never reported as opened.
  ExpectOutcome(dec_.Decode(Raw(alice_, R"({"T":"M","m":"x"})", "", "", false, "sent")),
                Kind::kEvent, "", "own");
  // The count stays at 1 because this row's origin is "sent"; with "recv" it would have become 2.
  EXPECT_EQ(keys_->opened.size(), 1u);

  // Older meta epoch, content sealed under the newer content epoch.
  auto mixed = dec_.Decode(Raw(alice_, R"({"T":"M","m":"mixed"})", meta1_, content2_));
  ExpectOutcome(mixed, Kind::kEvent, "", "content of another epoch");
  EXPECT_EQ(mixed->Text, "mixed");
  // The metadata opens with m1, whose paired content epoch is c1, but the content was sealed with
  // c2's key. What is noted is the epoch that really opened the content, so the pair is m1 with
  // c2, not m1 with c1.
  EXPECT_EQ(keys_->opened.back(), std::make_pair(std::string("m1"), std::string("c2")));

  ExpectOutcome(dec_.Decode(Raw(alice_, R"({"T":"M","m":"x"})", NewKey())), Kind::kWait,
                "(ждём CK)", "no epoch");
  // Callers tell this wait from others by its cause, not by its text, so ErrNoEpoch must stay
  // reachable through the error chain.
  EXPECT_TRUE(Is(dec_.Decode(Raw(alice_, R"({"T":"M","m":"x"})", NewKey())).error(), ErrNoEpoch));

  auto unknown = dec_.Decode(Raw(bob_, R"({"T":"M","m":"x"})"));
  ExpectOutcome(unknown, Kind::kWait, "decoder: parse " + std::string(), "unknown sender");
  // The metadata did open, so the sender is known although his signature can't be checked. The
  // wait therefore carries his DID, which lets a caller file the envelope under him.
  EXPECT_TRUE(Is(unknown.error(), protocol::ErrSenderSignature));
  ASSERT_NE(As<decodeWait>(unknown.error()), nullptr);
  EXPECT_EQ(As<decodeWait>(unknown.error())->sender(), bob_.did);

  // A join is deferred: accepted without a known key.
  ExpectOutcome(dec_.Decode(Raw(bob_, R"({"T":"J"})")), Kind::kEvent, "", "join");

  // Keeps the good row's id and time and spoils only the text. Unreadable JSON is expected to be a
  // wait, not a rejection for good.
  storage::RawEnvelope bad = ok;
  bad.JSON = "{not json";
  ExpectOutcome(dec_.Decode(bad), Kind::kWait, "decoder: bad envelope json", "bad json");

  // Signed by alice_ again after the change, so only the binding to another chat is wrong; unlike
  // a missing key, no later event can mend that, hence a permanent rejection.
  auto rebound = Reseal(ok, alice_, [](json::Value& m) { m.Set("cb", "elsewhere"); });
  ExpectOutcome(dec_.Decode(rebound), Kind::kReject, "decoder: " + ok.EnvelopeID + ": ",
                "chat binding");
}

// The receiver hands on the envelope it already read: decoding it gives
// what decoding the text gives, outcome, fields and named sender alike,
// and the text is not read again.
TEST_F(DecoderTest, AnEnvelopeAlreadyReadDecodesAsItsText) {
  auto ok = Raw(alice_, R"({"T":"M","m":"hi","n":"Alice"})");
  const struct {
    const char* label;
    storage::RawEnvelope raw;
  } cases[] = {
      {"seated message", ok},
      {"content of another epoch", Raw(alice_, R"({"T":"M","m":"mixed"})", meta1_, content2_)},
      {"genesis with its signable text", Raw(alice_, R"({"T":"G","ct":"group"})")},
      {"unknown sender waits", Raw(bob_, R"({"T":"M","m":"x"})")},
      {"no epoch", Raw(alice_, R"({"T":"M","m":"x"})", NewKey())},
      {"chat binding", Reseal(ok, alice_, [](json::Value& m) { m.Set("cb", "elsewhere"); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const protocol::Envelope env = protocol::UnmarshalEnvelope(c.raw.JSON).value();
    // The parsed envelope comes from the real text while the row gets unreadable text. If
    // DecodeParsed read the row's JSON, it would end in the bad-json wait and differ from want.
    storage::RawEnvelope textless = c.raw;
    textless.JSON = "{not json";
    const Result<Event> want = dec_.Decode(c.raw);
    const Result<Event> got = dec_.DecodeParsed(textless, env);
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().text() : got.error().text());
    if (!want.ok()) {
      EXPECT_EQ(got.error().text(), want.error().text());
      EXPECT_EQ(IsPermanentReject(got.error()), IsPermanentReject(want.error()));
      // Both must be a decodeWait or neither: a wait without an epoch and one for an unknown
      // sender are compared by the same lines.
      const auto* w = As<decodeWait>(want.error());
      const auto* g = As<decodeWait>(got.error());
      ASSERT_EQ(g != nullptr, w != nullptr);
      if (w != nullptr) { EXPECT_EQ(g->sender(), w->sender()); }
      continue;
    }
    EXPECT_EQ(got->Type, want->Type);
    EXPECT_EQ(got->Sender, want->Sender);
    EXPECT_EQ(got->Text, want->Text);
    EXPECT_EQ(got->Name, want->Name);
    EXPECT_EQ(got->Meta, want->Meta);
    EXPECT_EQ(got->Content, want->Content);
    EXPECT_EQ(got->Signable, want->Signable);
    // The signable text is taken before the metadata's values move on.
    if (got->Type == "G") { EXPECT_NE(got->Signable.find(R"("ct":"group")"), std::string::npos); }
  }
}

TEST_F(DecoderTest, ContentBlindAndEmptyOtherKeys) {
  // The paired content epoch is not held: the metadata decodes, blind.
  keys_->content[kChat] = {{1, "c1", ""}, {2, "c2", ""}};
  // Metadata opens with m2, and its pair c2 is listed with an empty key. Having no key to try
  // gives a blind event with empty text, not an error.
  auto blind = dec_.Decode(Raw(alice_, R"({"T":"M","m":"secret"})"));
  ASSERT_TRUE(blind.ok()) << blind.error().text();
  EXPECT_TRUE(blind->ContentBlind);
  EXPECT_FALSE(blind->Content.has_value());
  EXPECT_EQ(blind->Text, "");

  // The paired key fails and the only other epoch has no key: not tried.
  keys_->content[kChat] = {{1, "c1", ""}, {2, "c2", NewKey()}};
  auto failed = dec_.Decode(Raw(alice_, R"({"T":"M","m":"x"})"));
  // Here c2 does have a key, but the wrong one. A key that was tried and failed makes the envelope
  // wait instead of passing as blind.
  ExpectOutcome(failed, Kind::kWait, "decoder: parse", "wrong content key");
}

TEST_F(DecoderTest, ChannelRights) {
  // Encryption stays "basic", so this is a keyed channel: the signatures already hold, and what is
  // tested is who may post.
  keys_->form[kChat] = "channel";
  ExpectOutcome(dec_.Decode(Raw(admin_, R"({"T":"M","m":"x"})")), Kind::kWait,
                "decoder: канал chat-1: автор ещё неизвестен", "author unknown");
  keys_->authors[kChat] = {alice_.did, alice_.keys.pub, true};
  // The author gets no seat and may post all the same. Of the seated three, only the "admin" role
  // allows a post; a seat with no roles is refused just like a plain member.
  keys_->seats[{kChat, admin_.did}] = {true, {"admin"}};
  keys_->seats[{kChat, member_.did}] = {true, {"member"}};
  keys_->seats[{kChat, roleless_.did}] = {true, {}};
  ExpectOutcome(dec_.Decode(Raw(alice_, R"({"T":"M","m":"x"})")), Kind::kEvent, "", "author");
  ExpectOutcome(dec_.Decode(Raw(admin_, R"({"T":"M","m":"x"})")), Kind::kEvent, "", "admin");
  ExpectOutcome(dec_.Decode(Raw(member_, R"({"T":"M","m":"x"})")), Kind::kRejectByRight,
                "канал: событие M не от автора и не от соавтора (did:vox:avatar-member)",
                "member");
  ExpectOutcome(dec_.Decode(Raw(roleless_, R"({"T":"M","m":"x"})")), Kind::kRejectByRight,
                "не от автора", "no roles");
  ExpectOutcome(dec_.Decode(Raw(bob_, R"({"T":"J"})")), Kind::kEvent, "", "join by anyone");
}

TEST_F(DecoderTest, BeforeGenesis) {
  // With no encryption class on record the chat is as it is before its genesis is applied. The
  // epochs stay in place, so the envelopes can still be opened.
  keys_->encryption.erase(kChat);
  ExpectOutcome(dec_.Decode(Raw(alice_, R"({"T":"G","ct":"group"})")), Kind::kEvent, "", "G");
  ExpectOutcome(dec_.Decode(Raw(bob_, R"({"T":"J"})")), Kind::kEvent, "", "J");
  ExpectOutcome(dec_.Decode(Raw(alice_, R"({"T":"CM","ct":"group"})")), Kind::kEvent, "", "CM");
  ExpectOutcome(dec_.Decode(Raw(alice_, R"({"T":"TY"})")), Kind::kEvent, "", "ephemeral");
  ExpectOutcome(dec_.Decode(Raw(alice_, R"({"T":"M","m":"x"})")), Kind::kWait,
                "decoder: класс чата chat-1 неизвестен, событие M ждёт genesis", "M waits");
  ExpectOutcome(dec_.Decode(Raw(alice_, R"({"T":"M","m":"x"})", "", "", false, "sent")),
                Kind::kEvent, "", "own M");
  // Several envelopes opened with m2 above, yet none was noted: epochs are not reported as live
  // before the genesis.
  EXPECT_TRUE(keys_->opened.empty());
  // Sealed under an epoch not held (a newcomer after a rotation meets the
  // genesis and early joins so): it waits for that epoch, whatever its
  // type, and is no open channel's.
  for (const char* fields : {R"({"T":"G","ct":"group"})", R"({"T":"J"})", R"({"T":"M","m":"x"})"}) {
    // The same "G" and "J" types that passed above now wait, since the key is new and fits no held
    // epoch. Type decides nothing until the metadata opens.
    auto got = dec_.Decode(Raw(alice_, fields, NewKey(), NewKey()));
    ExpectOutcome(got, Kind::kWait, "(ждём CK)", fields);
    EXPECT_TRUE(Is(got.error(), ErrNoEpoch)) << fields;
  }
  // No key at all: read as open.
  keys_->meta[kChat].clear();
  ExpectOutcome(dec_.Decode(Raw(alice_, R"({"T":"G","ct":"channel"})", "", "", true)),
                Kind::kEvent, "", "open G");
  auto sealed = dec_.Decode(Raw(alice_, R"({"T":"G","ct":"group"})", NewKey(), NewKey()));
  ASSERT_FALSE(sealed.ok());
  // With no epoch held at all the envelope is read as an open one, so the sealed text fails for
  // another reason than a missing epoch.
  EXPECT_FALSE(Is(sealed.error(), ErrNoEpoch));
}

TEST_F(DecoderTest, OpenChannel) {
  keys_->encryption[kChat] = "none";
  // Builds without keys, as an open channel's envelopes are.
  auto open = [&](const Party& p, const std::string& f) { return Raw(p, f, "", "", true); };
  // Author unknown: joins pass, others wait for the author's key.
  ExpectOutcome(dec_.Decode(open(bob_, R"({"T":"J"})")), Kind::kEvent, "", "J, author unknown");
  ExpectOutcome(dec_.Decode(open(alice_, R"({"T":"M","m":"x"})")), Kind::kWait,
                "decoder: открытый канал chat-1: ключ автора ещё неизвестен", "M, author unknown");

  keys_->authors[kChat] = {alice_.did, alice_.keys.pub, true};
  ExpectOutcome(dec_.Decode(open(alice_, R"({"T":"M","m":"x"})")), Kind::kEvent, "", "author M");
  // The same kind of join from bob_ passed a few lines up while the author was unknown. Once the
  // author is known, it is refused for good, and not as a matter of rights.
  ExpectOutcome(dec_.Decode(open(bob_, R"({"T":"J"})")), Kind::kReject,
                "открытый канал: событие J не от автора канала (did:vox:avatar-bob)", "J, other");
  ExpectOutcome(dec_.Decode(open(alice_, R"({"T":"G","ct":"channel"})")), Kind::kEvent, "", "G");

  // Claims the author's DID, signed with another key.
  Party forger{alice_.did, bob_.keys};
  ExpectOutcome(dec_.Decode(open(forger, R"({"T":"M","m":"x"})")), Kind::kReject,
                "открытый канал: подпись события M не сходится с ключом автора", "forged");
}

// An open channel's author rotated from k1 to k2 at t: re-read after it,
// a post and the "K" the author made with k1 up to t stay the author's,
// a post under k1 dated after t is nobody's, and a post under k2 is the
// author's.
TEST_F(DecoderTest, AnOpenChannelReadsItsAuthorUnderTheKeyOfEachPostsTime) {
  keys_->encryption[kChat] = "none";
  const int64_t t = 1'700'000'000'000'000;
  const Party k2{alice_.did, crypto::GenerateP256KeyPair().value()};
  // Built here rather than with Raw because each post needs its own time, which Raw does not set.
  auto post = [&](const Party& p, const std::string& f, int64_t ts) {
    protocol::BuildParams b;
    b.ChatID = kChat;
    b.HotPriv = p.keys.priv;
    b.HotPub = p.keys.pub;
    b.Open = true;
    b.TS = ts;
    b.Fields = Obj(f);
    b.Fields.Set("S", p.did);
    auto env = protocol::BuildEnvelope(std::move(b));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return ToRaw(*env);
  };
  const auto before = post(alice_, R"({"T":"M","m":"до"})", t - 5'000'000);
  json::Value k = Obj(R"({"T":"K"})");
  k.Set("opk", alice_.keys.pub);
  k.Set("npk", k2.keys.pub);
  // Signed with k1 and dated exactly t, so it tests the boundary: k1 must still count at t itself.
  const auto rotation = post(alice_, protocol::MarshalJSONNoHTMLEscape(k).value(), t);
  const auto stolen = post(alice_, R"({"T":"M","m":"вор"})", t + 5'000'000);
  const auto after = post(k2, R"({"T":"M","m":"после"})", t + 6'000'000);

  // Everything is built before this point and decoded after it, as on a re-read: the channel and
  // the seat now hold k2, and k1 survives only as an earlier key given up at t.
  keys_->authors[kChat] = {alice_.did, k2.keys.pub, true};
  keys_->hotPubs[{kChat, alice_.did}] = k2.keys.pub;
  keys_->prevHotPubs[{kChat, alice_.did}] = {alice_.keys.pub};
  keys_->givenUp[alice_.did] = {{alice_.keys.pub, t, t, k2.keys.pub}};
  ExpectOutcome(dec_.Decode(before), Kind::kEvent, "", "post before the rotation");
  ExpectOutcome(dec_.Decode(rotation), Kind::kEvent, "", "the K itself");
  // At t + 5 s the author's key is k2, so a signature by k1 does not hold. Five seconds before t
  // the same key is accepted, so the post's time decides, not the key alone.
  ExpectOutcome(dec_.Decode(stolen), Kind::kReject, "", "post under k1 after the rotation");
  ExpectOutcome(dec_.Decode(after), Kind::kEvent, "", "post under k2");
}

TEST_F(DecoderTest, StrictChat) {
  keys_->strict[kChat] = {true, true};
  auto m = Raw(alice_, R"({"T":"M","m":"x"})");
  ExpectOutcome(dec_.Decode(m), Kind::kEvent, "", "bound M");
  // Re-signed without "ib", so the refusal comes from the strict rule and not from the signature.
  auto noIB = Reseal(m, alice_, [](json::Value& meta) { meta.Erase("ib"); });
  ExpectOutcome(dec_.Decode(noIB), Kind::kReject,
                "строгий чат chat-1, событие M без cb/tb/ib", "M without ib");
  auto brq = Reseal(Raw(alice_, R"({"T":"BRQ"})"), alice_, [](json::Value& meta) {
    meta.Erase("cb");
    meta.Erase("tb");
    meta.Erase("ib");
  });
  // Lacks all three bindings, where "M" is refused for lacking one: the strict rule depends on the
  // event's type.
  ExpectOutcome(dec_.Decode(brq), Kind::kEvent, "", "BRQ without bindings");
  ExpectOutcome(dec_.Decode(Raw(alice_, R"({"T":"G","ct":"group"})")), Kind::kEvent, "", "G");
}

TEST_F(DecoderTest, EpochsThatOpenFrame) {
  auto env = protocol::UnmarshalEnvelope(Raw(alice_, R"({"T":"M","m":"x"})", meta1_, content2_).JSON)
                 .value();
  // Metadata is under m1 and content under c2, so the search must go beyond the paired epoch c1 to
  // find the content key.
  FrameEpochs f = EpochsThatOpenFrame(*keys_, kChat, env);
  EXPECT_TRUE(f.Found);
  EXPECT_EQ(f.Meta.ID, "m1");
  EXPECT_EQ(f.Content.ID, "c2");
  EXPECT_TRUE(f.ContentOpens);
  keys_->content[kChat] = {{1, "c1", content1_}};
  f = EpochsThatOpenFrame(*keys_, kChat, env);
  EXPECT_TRUE(f.Found);
  EXPECT_FALSE(f.ContentOpens);
  // With c2 gone nothing opens the content. The frame is still found through its metadata, and
  // Content falls back to the pair of m1, so ContentOpens must be read before Content is used.
  EXPECT_EQ(f.Content.ID, "c1");
}

}  // namespace
}  // namespace vox::engine
