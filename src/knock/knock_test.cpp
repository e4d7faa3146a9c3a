/*
 * Seals, signs and opens knock frames end to end and checks the replay memory of a mailbox. The
 * fixture makes one sender with an ownership proof and one recipient key, and tests reach the
 * opener by two paths. The honest path goes through BuildSealed; the forging path takes a signed
 * envelope apart as JSON, edits it, signs it again if wanted and seals it into a hand-made frame.
 * Opening takes the clock as an argument, in microseconds, so time limits are tested to the exact
 * unit. The mailbox tests add state on top: what one Open accepted decides what the next one
 * refuses.
 */
#include "knock/knock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "base/test_ok.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "crypto/vault.h"
#include "identity/identity.h"
#include "knock/bounds.h"

namespace vox::knock {
namespace VOX_FILE_LOCAL {

// Serves as both the envelope time and the receiver's clock unless a test shifts one of them. In
// this unit ten minutes are 600'000'000, the figure the time tests are built around.
constexpr int64_t kT0 = 1'700'000'000'000'000;  // µs

crypto::P256KeyPair NewPair() {
  auto kp = crypto::GenerateP256KeyPair();
  VOX_EXPECT_OK(kp);
  return *kp;
}

// Parses with the default options, so number texts are not asked to be kept; tests that depend on
// the spelling of a number parse with keep_number_text instead.
json::Value Content(std::string_view text) {
  auto v = json::Parse(text);
  VOX_EXPECT_OK(v) << text;
  return *v;
}

// One sender, one recipient with its mailbox, and helpers to forge frames.
class KnockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = identity::Generate("sender");
    VOX_ASSERT_OK(id);
    me_ = *id;
    auto proof = me_.ProveDIDOwnership();
    VOX_ASSERT_OK(proof);
    // Filled by position: DID, hot public key, hot private key, cold public key, proof signature.
    // The proof ties the DID to this very hot key, so replacing one without the other makes the
    // ownership check fail.
    sender_ = {me_.DID, me_.HotKey.PublicSPKIB64, me_.HotKey.PrivatePKCS8B64,
               proof->ColdPublicKey, proof->Signature};
    hot_ = NewPair();
    // Derived from a second key pair, not from hot_. The chat id and the recipient key are
    // therefore independent here, and a test can break one match while the other still holds.
    chat_ = MailboxChatID(NewPair().pub);
  }

  // The honest path: ts ends up both in the signed envelope and on the outer frame, so the two
  // times agree. No payment callback is given, so the frame carries no pow.
  Transport Build(const json::Value& content, int64_t ts = kT0) {
    auto t = BuildSealed(content, chat_, hot_.pub, "knock-0123456789abcdef", ts, sender_);
    VOX_EXPECT_OK(t);
    return *t;
  }

  // The signed inner envelope as a JSON object, numbers kept as text.
  json::Value EnvelopeObject(int64_t ts = kT0) {
    auto e = SignEnvelope(Content(R"({"kind":"direct.refused","v":1,"reason":"x"})"), ts, chat_,
                          hot_.pub, sender_);
    VOX_EXPECT_OK(e);
    auto text = e->Marshal();
    VOX_EXPECT_OK(text);
    json::ParseOptions opts;
    // Needed so that numbers go back out in the spelling that was signed. Without it an object
    // nobody edited could stop matching its own signature after a round trip.
    opts.keep_number_text = true;
    auto v = json::Parse(*text, opts);
    VOX_EXPECT_OK(v);
    return *v;
  }

  // Signs an envelope object as it stands with the given hot key.
  std::string Resign(json::Value v, std::string_view hot_private) {
    // UnsignedCanonical leaves the sig member out, so the value put here does not enter the signed
    // bytes; the real signature is set once it is known.
    v.Set("sig", "");
    auto text = json::Marshal(v);
    VOX_EXPECT_OK(text);
    // The signature is made over the canonical text, not over the marshalled one, because the
    // receiver derives the same canonical form from whatever member order arrives.
    auto canonical = UnsignedCanonical(*text);
    VOX_EXPECT_OK(canonical);
    auto sig = crypto::SignP256(hot_private, *canonical);
    VOX_EXPECT_OK(sig);
    v.Set("sig", *sig);
    return *json::Marshal(v);
  }
  // Signs with the hot key that the ownership proof covers, so an edited envelope gets past the
  // signature check and fails only for the edit itself.
  std::string Resign(json::Value v) { return Resign(std::move(v), sender_.HotPrivateKey); }

  // Seals any text, valid or not, without the checks of the builder. The ts given here is only the
  // outer time: it has to equal the one inside the envelope or opening ends with ErrTimeMismatch.
  // An empty recipient means hot_.pub.
  Transport Frame(std::string_view plaintext, int64_t ts = kT0, std::string_view to = "") {
    auto blob = SealToPublicKey(plaintext, to.empty() ? hot_.pub : to);
    VOX_EXPECT_OK(blob);
    Transport t;
    t.ID = "knock-1";
    t.C = chat_;
    t.TS = ts;
    t.Route = "knock";
    t.E = *blob;
    return t;
  }

  // Opens without a mailbox, so nothing is remembered between calls and the same frame can be
  // opened again and again.
  Result<Envelope> Open(const Transport& t, int64_t now = kT0, int64_t allowed = 0) {
    return OpenSealed(&t, hot_.priv, chat_, hot_.pub, now, allowed);
  }

  identity::Identity me_;
  Sender sender_;
  crypto::P256KeyPair hot_;
  std::string chat_;
};

TEST_F(KnockTest, SealOpensAcrossTheFourKeyTextForms) {
  auto forms = [](const std::string& std_text) {
    auto raw = Base64StdDecode(std_text);
    VOX_EXPECT_OK(raw);
    // Standard alphabet with padding, standard without padding, URL alphabet without padding, URL
    // alphabet with padding. The key bytes are the same in all of them.
    return std::vector<std::string>{std_text, Base64RawStdEncode(*raw), Base64RawURLEncode(*raw),
                                    Base64URLEncode(*raw)};
  };
  auto pubs = forms(hot_.pub);
  auto privs = forms(hot_.priv);
  for (size_t i = 0; i < pubs.size(); ++i) {
    SCOPED_TRACE(i);
    auto blob = SealToPublicKey("привет", pubs[i]);
    VOX_ASSERT_OK(blob);
    // The private key is taken one form further than the public one, so the two sides differ in
    // each round: public form 0 meets private form 1, and public form 3 wraps round to private
    // form 0.
    auto plain = OpenWithPrivateKey(*blob, privs[(i + 1) % privs.size()]);
    VOX_ASSERT_OK(plain);
    EXPECT_EQ(*plain, "привет");
  }

  auto empty = SealToPublicKey("", hot_.pub);
  VOX_ASSERT_OK(empty);
  EXPECT_EQ(Base64StdDecode(*empty)->size(), 93u);
  EXPECT_NE(*SealToPublicKey("", hot_.pub), *empty);  // fresh ephemeral key and nonce
}

constexpr std::string_view kEd25519Public =
    "MCowBQYDK2VwAyEAAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kEd25519Private =
    "MC4CAQAwBQYDK2VwBCIEIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

TEST_F(KnockTest, SealAndOpenErrors) {
  auto blob = SealToPublicKey("", hot_.pub);
  VOX_ASSERT_OK(blob);
  std::string raw = *Base64StdDecode(*blob);

  // One byte less than the 93 bytes of this blob. The length has its own error text, so a
  // truncated blob is not reported as a failed decryption.
  auto short_blob = OpenWithPrivateKey(Base64StdEncode(raw.substr(0, 92)), hot_.priv);
  ASSERT_FALSE(short_blob.ok());
  EXPECT_EQ(short_blob.error().text(), "блоб короче формата");

  std::string bad_tag = raw;
  // Flips one bit of the last byte and keeps the length, so the blob passes the length check and
  // the key parsing and fails at authentication.
  bad_tag.back() ^= 1;
  auto tag = OpenWithPrivateKey(Base64StdEncode(bad_tag), hot_.priv);
  ASSERT_FALSE(tag.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the text comes from a lower layer and is left open.
  EXPECT_EQ(tag.error().text().rfind("расшифровка: ", 0), 0u) << tag.error().text();

  // A valid key that is simply not the recipient's gives the same kind of error as a damaged blob:
  // the opener cannot tell the two apart.
  auto other = OpenWithPrivateKey(*blob, NewPair().priv);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text().rfind("расшифровка: ", 0), 0u);

  // Each entry spoils one input and keeps the other valid, so the prefix names the input at fault.
  // Prefixes nest: a key text that decodes but is no PKCS8 structure reports first whose key it
  // was and then which parse failed.
  const std::pair<Result<std::string>, std::string> cases[] = {
      {OpenWithPrivateKey("***", hot_.priv), "разбор блоба: "},
      {OpenWithPrivateKey(Base64StdEncode(std::string(93, '\x04')), hot_.priv), "эфемерный ключ: "},
      {OpenWithPrivateKey(*blob, "!!!"), "свой ключ: "},
      {OpenWithPrivateKey(*blob, Base64StdEncode("not der")), "свой ключ: разбор PKCS8: "},
      {SealToPublicKey("x", "!!!"), "ключ получателя: "},
      {SealToPublicKey("x", Base64StdEncode("not der")), "ключ получателя: разбор SPKI: "},
      // Well-formed Ed25519 keys: keys, but not ones that do ECDH.
      {SealToPublicKey("x", kEd25519Public), "ключ получателя: ключ не пригоден для ECDH"},
      {OpenWithPrivateKey(*blob, kEd25519Private), "свой ключ: ключ не пригоден для ECDH"},
  };
  for (const auto& [got, prefix] : cases) {
    // Has to stop the test here, because the next line reads the error of a result that must have
    // failed.
    ASSERT_FALSE(got.ok()) << prefix;
    EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
  }
}

TEST_F(KnockTest, BuildThenOpen) {
  Transport t = Build(Content(R"({"kind":"chatkey.ask","v":1,"chatId":"c<1>"})"));
  // BuildSealed sets the version, route and chat itself; the caller passes only the id, the time
  // and the content.
  EXPECT_EQ(t.V, 3);
  EXPECT_EQ(t.Route, "knock");
  EXPECT_EQ(t.C, chat_);
  EXPECT_EQ(t.TS, kT0);
  EXPECT_FALSE(t.pow.has_value());

  auto e = Open(t);
  VOX_ASSERT_OK(e);
  EXPECT_EQ(e->T, "KN");
  EXPECT_EQ(e->S, me_.DID);
  EXPECT_EQ(e->Pk, me_.HotKey.PublicSPKIB64);
  EXPECT_EQ(e->To, hot_.pub);
  EXPECT_EQ(e->C, chat_);
  EXPECT_EQ(e->TS, kT0);
  // M is the content as JSON text, not a parsed value, and the marshaller writes the angle
  // brackets as escapes. That escaped spelling is what the receiver gets back.
  EXPECT_EQ(e->M, R"({"kind":"chatkey.ask","v":1,"chatId":"c\u003c1\u003e"})");

  // The frame survives its JSON form.
  auto text = t.Marshal();
  VOX_ASSERT_OK(text);
  auto back = Transport::Parse(*text);
  VOX_ASSERT_OK(back);
  // Opening the parsed copy repeats the signature check, so it proves more than equal fields: the
  // sealed blob came through the text form unchanged.
  VOX_EXPECT_OK(Open(*back));
}

// A mailbox opens every frame with one key: its text is parsed once, and
// later opens take the parsed key from the cache.
TEST_F(KnockTest, OpeningUsesTheParsedKeyCache) {
  Transport t = Build(Content(R"({"kind":"chatkey.ask","v":1})"));
  VOX_ASSERT_OK(Open(t));
  // Read after the first open, which has put the key into the cache. The counter does not start
  // from zero for each test, so only its growth by one is compared.
  const uint64_t before = crypto::TEST_PrivateKeyCacheHits();
  VOX_ASSERT_OK(Open(t));
  EXPECT_EQ(crypto::TEST_PrivateKeyCacheHits(), before + 1);
}

// The frame id is no part of what the sender signs, yet the receiver keeps
// it: a long one is refused before anything opens the frame.
TEST_F(KnockTest, AFrameIdPastItsBoundIsRefusedWhereTheFrameIsParsed) {
  Transport t = Build(Content(R"({"kind":"k","v":1})"));
  // The bound is inclusive: exactly kMaxFrameIDBytes parses, and one byte more is refused.
  // Changing the id after building is possible because no signature covers it.
  t.ID = std::string(kMaxFrameIDBytes, 'i');
  VOX_ASSERT_OK(Transport::Parse(*t.Marshal()));
  t.ID.push_back('i');
  auto over = Transport::Parse(*t.Marshal());
  ASSERT_FALSE(over.ok());
  // Looks for the part of the message that names the id, so a refusal for some other reason does
  // not pass the test.
  EXPECT_NE(over.error().text().find("id кадра"), std::string::npos) << over.error().text();
}

TEST_F(KnockTest, ProofOfWorkCallback) {
  std::string seen;
  // The callback gets the hex SHA-256 of the sealed text E, so it can run only after sealing.
  // Payment is thereby bound to this one blob: sealing the same content again gives another
  // digest.
  auto paid = BuildSealed(Content(R"({"kind":"k","v":1})"), chat_, hot_.pub, "id", kT0, sender_,
                          [&](std::string_view digest) -> Result<std::optional<Pow>> {
                            seen = std::string(digest);
                            return std::optional<Pow>(Pow{7, "42"});
                          });
  VOX_ASSERT_OK(paid);
  EXPECT_EQ(seen, crypto::SHA256Hex(paid->E));
  ASSERT_TRUE(paid->pow.has_value());
  EXPECT_EQ(*paid->pow, (Pow{7, "42"}));
  EXPECT_NE(paid->Marshal()->find(R"("pow":{"epoch":7,"nonce":"42"})"), std::string::npos);
  EXPECT_EQ(Transport::Parse(*paid->Marshal())->pow, paid->pow);

  // An empty optional is a valid answer meaning that no payment is due. The frame is built, and
  // the pow member is left out of the JSON rather than written as null.
  auto free = BuildSealed(Content(R"({"kind":"k","v":1})"), chat_, hot_.pub, "id", kT0, sender_,
                          [](std::string_view) -> Result<std::optional<Pow>> {
                            return std::optional<Pow>();
                          });
  VOX_ASSERT_OK(free);
  EXPECT_FALSE(free->pow.has_value());
  EXPECT_EQ(free->Marshal()->find(R"("pow")"), std::string::npos);

  // An error from the callback ends the build, and its text is kept behind a prefix that names the
  // payment step.
  auto refused = BuildSealed(Content(R"({"kind":"k","v":1})"), chat_, hot_.pub, "id", kT0,
                             sender_, [](std::string_view) -> Result<std::optional<Pow>> {
                               return Error::New("цена неизвестна");
                             });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "оплата кадра: цена неизвестна");
}

TEST_F(KnockTest, ContentTest) {
  // In turn: no v, v as text, empty kind, kind as a number, an array, a bare string. Each one is
  // valid JSON, so Content parses it and the refusal comes from the kind and v rule.
  for (const char* bad : {R"({"kind":"x"})", R"({"kind":"x","v":"1"})", R"({"kind":"","v":1})",
                          R"({"kind":5,"v":1})", R"([1])", R"("text")"}) {
    SCOPED_TRACE(bad);
    auto e = SignEnvelope(Content(bad), kT0, chat_, hot_.pub, sender_);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(Is(e.error(), ErrContentKindV));
    auto b = BuildSealed(Content(bad), chat_, hot_.pub, "id", kT0, sender_);
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(Is(b.error(), ErrContentKindV));

    // Forged past the builder, the same content is refused on receipt.
    json::Value env = EnvelopeObject();
    // EnvelopeObject has to sign acceptable content first, since the builder refuses the bad one.
    // The content is swapped afterwards and the envelope signed again, which leaves the content as
    // the only fault.
    env.Set("m", Content(bad));
    Transport t = Frame(Resign(env));
    auto opened = Open(t);
    ASSERT_FALSE(opened.ok());
    // The same fault has two names: the sender's side reports ErrContentKindV, the receiver's side
    // counts the frame as malformed.
    EXPECT_TRUE(Is(opened.error(), ErrMalformed));
  }

  // The content is valid, so the call gets as far as signing and fails on the unusable private
  // key. The empty cold key and proof do not stop it earlier.
  auto bad_key = SignEnvelope(Content(R"({"kind":"x","v":1})"), kT0, chat_, hot_.pub,
                              Sender{sender_.DID, sender_.HotPublicKey, "????", "", ""});
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().text().rfind("подпись конверта: ", 0), 0u);
}

// Each frame passes every check before the one it is made to fail, and
// where it can, fails the later ones too, so the order is visible.
TEST_F(KnockTest, TamperedFramesHitEachCheckInOrder) {
  // A genuine signature by the right cold key over the right DID, but for another hot key. It
  // fails because of what it vouches for, not because of how it was made.
  auto proof_for_other = crypto::SignP256(me_.ColdKey.PrivatePKCS8B64,
                                          identity::DidOwnershipPayload(me_.DID, NewPair().pub));
  VOX_ASSERT_OK(proof_for_other);
  std::string other_recipient = NewPair().pub;

  // With resign true the edited envelope gets a valid signature, so only the edit can cause the
  // refusal. With false it keeps the old signature, or the one set in changes, which leaves a
  // later fault waiting behind the check under test.
  auto with = [&](std::initializer_list<std::pair<std::string, json::Value>> changes,
                  bool resign, int64_t ts = kT0) {
    json::Value v = EnvelopeObject(ts);
    for (const auto& [k, val] : changes) v.Set(k, val);
    return resign ? Resign(v) : *json::Marshal(v);
  };
  // Edits the outer frame after sealing, so the envelope inside stays as it was signed.
  auto with_frame = [&](Transport t, auto&& edit) {
    edit(t);
    return t;
  };
  // Made with the right key over another text, so it has the form of a real signature and fails
  // only when it is verified.
  const std::string bad_sig = *crypto::SignP256(sender_.HotPrivateKey, "something else");

  struct Case {
    const char* name;
    std::optional<Transport> frame;  // nullopt: no frame at all
    Error want;
    std::string expect_chat;
  };
  // Listed in the order the checks run. Take "another recipient": it also carries a foreign DID
  // and a stale signature, yet the answer is ErrWrongMailbox, so the address is compared before
  // the sender is verified. In the same way "frame time 1µs off" has a bad proof and a bad
  // signature but reports the time. An edit here should keep such later faults, or the case no
  // longer shows any order. The last case is valid except for its time, one microsecond past ten
  // minutes, given to envelope and frame alike.
  const std::vector<Case> cases = {
      {"no frame", std::nullopt, ErrMalformed, ""},
      {"route", with_frame(Frame(with({}, true)), [](Transport& t) { t.Route = "chat"; }),
       ErrMalformed, ""},
      {"no blob", with_frame(Frame(with({}, true)), [](Transport& t) { t.E.clear(); }),
       ErrMalformed, ""},
      {"sealed to another key", Frame(with({}, true), kT0, NewPair().pub), ErrSealNotOurs, ""},
      {"not JSON", Frame("{\"T\":"), ErrMalformed, ""},
      {"not an object", Frame("[1,2]"), ErrMalformed, ""},
      {"wrong T", Frame(with({{"T", "KX"}}, true)), ErrMalformed, ""},
      {"empty sender", Frame(with({{"S", ""}}, true)), ErrMalformed, ""},
      {"no sig", Frame(with({{"sig", ""}}, false)), ErrMalformed, ""},
      {"ts as text", Frame(with({{"ts", "1"}}, true)), ErrMalformed, ""},
      {"m not an object", Frame(with({{"m", "x"}}, true)), ErrMalformed, ""},
      {"frame time 1µs off",
       with_frame(Frame(with({{"cps", bad_sig}, {"sig", bad_sig}}, false)),
                  [](Transport& t) { t.TS += 1; }),
       ErrTimeMismatch, ""},
      {"frame chat differs",
       with_frame(Frame(with({{"sig", bad_sig}}, false)), [](Transport& t) { t.C += "x"; }),
       ErrWrongMailbox, ""},
      {"another mailbox", Frame(with({{"sig", bad_sig}}, false)), ErrWrongMailbox, "other"},
      {"another recipient", Frame(with({{"to", other_recipient}, {"S", "did:x"}}, false)),
       ErrWrongMailbox, ""},
      {"DID not from cold key", Frame(with({{"S", "did:vox:avatar-x"}}, false)),
       ErrDIDNotFromCold, ""},
      {"proof for another hot key", Frame(with({{"cps", *proof_for_other}}, false)),
       ErrOwnershipProof, ""},
      {"content altered", Frame(with({{"m", Content(R"({"kind":"y","v":1})")}}, false)),
       ErrSignature, ""},
      {"extra key added", Frame(with({{"x", 1}}, false)), ErrSignature, ""},
      {"too far ahead", Frame(with({}, true, kT0 + 600'000'001), kT0 + 600'000'001),
       ErrClockSkew, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OpenSealed(c.frame ? &*c.frame : nullptr, hot_.priv,
                          c.expect_chat.empty() ? chat_ : c.expect_chat, hot_.pub, kT0, 0);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().SameAs(c.want)) << got.error().text();
  }
}

TEST_F(KnockTest, TimeWindow) {
  struct Case {
    int64_t ts_offset;  // envelope time minus now
    int64_t allowed;
    bool ok;
  };
  // Zero allowed means ten minutes each way, and the limit itself still passes. A nonzero value
  // replaces the limit for the past only: eleven minutes old fails by default and passes with
  // twenty allowed, while one minute and 1 µs fails when one minute is allowed.
  const Case cases[] = {
      {600'000'000, 0, true},
      {600'000'001, 0, false},
      {600'000'001, 3'600'000'000, false},  // ahead is never stretched
      {-600'000'000, 0, true},
      {-660'000'000, 0, false},
      {-660'000'000, 1'200'000'000, true},
      {-60'000'001, 60'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts_offset);
    Transport t = Build(Content(R"({"kind":"k","v":1})"), kT0 + c.ts_offset);
    auto got = Open(t, kT0, c.allowed);
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().text());
    // The error is read only when the open really failed; a wrong outcome has already been
    // reported by the line above.
    if (!c.ok && !got.ok()) {
      EXPECT_TRUE(got.error().SameAs(ErrClockSkew));
    }
  }
  // Without a given time the system clock decides.
  Transport now = Build(Content(R"({"kind":"k","v":1})"), NowUnixMicro());
  VOX_EXPECT_OK(OpenSealed(&now, hot_.priv, "", "", 0, 0));
}

TEST_F(KnockTest, SignatureCoversTheTextAsReceived) {
  // Keys this version does not know, and number texts as the sender wrote
  // them, are covered by the signature.
  json::Value v = EnvelopeObject();
  json::ParseOptions lexemes;
  lexemes.keep_number_text = true;
  // 1.0 and 1e2 are spellings that a parse into plain numbers could rewrite as 1 and 100, which
  // would change the signed bytes.
  v.Set("m", *json::Parse(R"({"kind":"k","v":1.0,"extra":{"n":1e2,"b":[true]}})", lexemes));
  v.Set("future", "x");
  std::string text = Resign(v);
  // Guards the test itself: if marshalling had already rewritten 1.0, the checks below would pass
  // without proving anything.
  ASSERT_NE(text.find("\"v\":1.0"), std::string::npos) << text;
  auto e = Open(Frame(text));
  VOX_ASSERT_OK(e);
  EXPECT_EQ(e->M, R"({"kind":"k","v":1.0,"extra":{"n":1e2,"b":[true]}})");

  // Signed by a key other than the one the proof covers.
  auto other = Open(Frame(Resign(EnvelopeObject(), NewPair().priv)));
  // The envelope still names the sender's own hot key and carries a valid proof for it, so
  // everything before the signature check passes.
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().SameAs(ErrSignature));
}

// The other valid signature of the same text: s replaced by n - s.
std::string Malleate(std::string_view sig_b64) {
  // In ECDSA both s and n - s verify with the same r, n being the order of the curve's group.
  // Anyone can compute the second form without the private key.
  static const std::string n = *HexDecode(
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::string raw = *Base64StdDecode(sig_b64);
  // The signature is two 32-byte big-endian numbers, r and then s, with no framing around them, so
  // s is everything from byte 32 on.
  std::string s = raw.substr(32);
  std::string out(32, '\0');
  int borrow = 0;
  // Subtraction by hand from the lowest byte, which is the last one. If that byte is 0x51 in n and
  // 0x60 in s, the difference is 81 - 96 = -15, so 241 is stored and 1 is borrowed from the next
  // byte.
  for (int i = 31; i >= 0; --i) {
    // The casts matter where char is signed: bytes above 0x7f would otherwise enter the difference
    // as negative numbers.
    int d = static_cast<unsigned char>(n[i]) - static_cast<unsigned char>(s[i]) - borrow;
    borrow = d < 0 ? 1 : 0;
    out[i] = static_cast<char>(d + (borrow ? 256 : 0));
  }
  return Base64StdEncode(raw.substr(0, 32) + out);
}

TEST_F(KnockTest, MailboxRefusesReplays) {
  int64_t now = kT0;
  auto make = [&] {
    auto m = std::make_unique<Mailbox>();
    m->ChatID = chat_;
    m->HotPublicKey = hot_.pub;
    m->HotPrivateKey = hot_.priv;
    // Holds a reference to the local clock variable, so assigning now later moves the time of each
    // mailbox made here.
    m->Now = [&now] { return FromUnixMicro(now); };
    return m;
  };
  auto box = make();
  EXPECT_TRUE(box->Open(nullptr).error().SameAs(ErrMalformed));

  Transport t = Build(Content(R"({"kind":"k","v":1})"));
  VOX_ASSERT_OK(box->Open(&t));
  auto again = box->Open(&t);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().SameAs(ErrReplay));
  EXPECT_EQ(again.error().text(), "knock: кадр уже обработан");

  // The same inner envelope in a new frame with another id.
  std::string inner = *OpenWithPrivateKey(t.E, hot_.priv);
  // Sealing again gives a new blob, and the id is new as well, so the refusal below shows that the
  // memory goes by the envelope and not by the frame around it.
  Transport resealed = Frame(inner);
  resealed.ID = "knock-other";
  EXPECT_TRUE(box->Open(&resealed).error().SameAs(ErrReplay));

  // The same envelope under the other valid form of its signature.
  json::ParseOptions opts;
  opts.keep_number_text = true;
  json::Value v = *json::Parse(inner, opts);
  std::string sig(v.GetString("sig"));
  v.Set("sig", Malleate(sig));
  Transport malleated = Frame(*json::Marshal(v));
  // Opening without a mailbox accepts this form, which proves that the signature is valid. The
  // refusal on the next line therefore comes from the memory, which must not depend on the
  // signature text.
  VOX_EXPECT_OK(OpenSealed(&malleated, hot_.priv, chat_, hot_.pub, kT0, 0));
  EXPECT_TRUE(box->Open(&malleated).error().SameAs(ErrReplay));

  // A rejected frame leaves the memory as it was.
  EXPECT_EQ(box->Remembered(), 1u);
  Transport wrong = Build(Content(R"({"kind":"k","v":1})"));
  // Moves only the outer time, so the frame fails before it is accepted. If refused frames were
  // remembered, the count below would grow.
  wrong.TS += 1;
  EXPECT_TRUE(box->Open(&wrong).error().SameAs(ErrTimeMismatch));
  EXPECT_EQ(box->Remembered(), 1u);

  // A fresh mailbox has no memory.
  auto fresh = make();
  // The frame itself is still good; it was the memory of the first mailbox that refused it.
  VOX_EXPECT_OK(fresh->Open(&t));

  // Frames for another mailbox or recipient key are refused.
  auto elsewhere = make();
  // Only the public key changes. The private key still opens the seal, so the refusal comes from
  // comparing the recipient named in the envelope.
  elsewhere->HotPublicKey = NewPair().pub;
  EXPECT_TRUE(elsewhere->Open(&t).error().SameAs(ErrWrongMailbox));

  // Entries are pruned once they expire: 10 minutes after the envelope time.
  now = kT0 + 600'000'001;
  // One microsecond past the ten minutes of the first entry. Opening this frame drops the old
  // entry and adds its own, so the count stays at 1 instead of reaching 2.
  Transport later = Build(Content(R"({"kind":"k","v":1})"), now);
  VOX_ASSERT_OK(box->Open(&later));
  EXPECT_EQ(box->Remembered(), 1u);
}

TEST_F(KnockTest, MailboxWindowOutlivesTheTimeCheck) {
  int64_t now = kT0;
  Mailbox box;
  box.ChatID = chat_;
  box.HotPublicKey = hot_.pub;
  box.HotPrivateKey = hot_.priv;
  // Sets both how old a frame may be and how long its entry is kept. If entries went after ten
  // minutes while frames stayed acceptable for thirty, a replay in between would get through.
  box.SkewWindow = std::chrono::minutes(30);
  box.Now = [&now] { return FromUnixMicro(now); };
  Transport t = Build(Content(R"({"kind":"k","v":1})"), kT0);
  VOX_ASSERT_OK(box.Open(&t));
  now = kT0 + 20 * 60'000'000LL;  // the longer window keeps the entry
  Transport other = Build(Content(R"({"kind":"k","v":2})"), now);
  VOX_ASSERT_OK(box.Open(&other));
  // Both entries are there although the first is twenty minutes old; with a ten-minute memory only
  // one would be left.
  EXPECT_EQ(box.Remembered(), 2u);
}

TEST_F(KnockTest, MailboxAcceptsAFrameOnceAcrossThreads) {
  Mailbox box;
  box.ChatID = chat_;
  box.HotPublicKey = hot_.pub;
  box.HotPrivateKey = hot_.priv;
  box.Now = [] { return FromUnixMicro(kT0); };
  Transport t = Build(Content(R"({"kind":"k","v":1})"));
  std::atomic<int> accepted{0}, replays{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // All eight threads open the same frame, so checking the memory and adding to it must be one
      // step. Otherwise two of them could both find no entry.
      auto got = box.Open(&t);
      if (got.ok()) {
        ++accepted;
      } else if (got.error().SameAs(ErrReplay)) {
        ++replays;
      }
    });
  }
  // Joined before the counters are read, and before the mailbox and frame that the threads hold by
  // reference go out of scope.
  for (auto& th : threads) th.join();
  // An error of another kind is counted in neither number, so 1 and 7 together also show that
  // nothing else went wrong.
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(replays.load(), 7);
}

TEST(Knock, UnsignedCanonicalKeepsNumberTexts) {
  auto c = UnsignedCanonical(R"({"sig":"x","b":1.50,"a":{"z":1e2,"y":"<\u2028"},"10":0,"2":-0})");
  VOX_ASSERT_OK(c);
  EXPECT_EQ(*c, "{\"2\":-0,\"10\":0,\"a\":{\"y\":\"<\u2028\",\"z\":1e2},\"b\":1.50}");
  // A canonical form exists only for a whole JSON object: an array is refused although it parses,
  // and so is text that breaks off.
  EXPECT_FALSE(UnsignedCanonical("[1]").ok());
  EXPECT_FALSE(UnsignedCanonical("{").ok());
}

TEST(Mailbox, ChatID) {
  std::string key = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE";
  std::string id = MailboxChatID(key);
  EXPECT_EQ(id, crypto::VaultSlug(key) + ":knock:" + crypto::SHA256Hex(key).substr(0, 12));
  // The slug takes 3 + 16 = 19 characters, so the separator starts at index 19 and fills 7,
  // followed by the first 12 hex digits of the key text's SHA-256: 38 in all.
  ASSERT_EQ(id.size(), 3u + 16 + 7 + 12);
  EXPECT_EQ(id.substr(0, 3), "__v");
  EXPECT_EQ(id.substr(19, 7), ":knock:");
}

}  // namespace
}  // namespace vox::knock
