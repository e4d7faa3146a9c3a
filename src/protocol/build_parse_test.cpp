/*
 * Exercises version 3 envelopes from both ends: events are built, optionally altered, then parsed,
 * and the result or the error text is compared. The fixture holds three parties and two symmetric
 * keys, and its helpers hand matching parameters to the building and the reading side, so a test
 * changes only the piece it is about. Altered envelopes are made by opening the metadata half,
 * editing it and sealing it again, with or without a new signature. Re-signing with the author's
 * own key is what lets a test reach a check other than the signature check. A few tests bypass
 * building and call the binding checks, the pre-signed path or the content signature functions
 * directly.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "protocol/build.h"
#include "protocol/canonical.h"
#include "protocol/parse.h"

namespace vox::protocol {
namespace VOX_FILE_LOCAL {

// A DID with its hot key pair. The private half signs events and unwraps message keys; the public
// half goes to readers for checking and to builders for wrapping.
struct Party {
  std::string did;
  crypto::P256KeyPair keys;
};

// Uses EXPECT, not ASSERT: the fatal gtest macros return without a value, so they only compile in
// functions returning void. The same holds for the other helpers here that return something.
Party NewParty(std::string did) {
  auto kp = crypto::GenerateP256KeyPair();
  EXPECT_TRUE(kp.ok());
  return Party{std::move(did), *kp};
}

std::string NewKey() {
  auto k = crypto::GenerateAES256Key();
  EXPECT_TRUE(k.ok());
  return *k;
}

json::Value Obj(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return *v;
}

// gtest constructs a new fixture for each test, so keys are shared by builder and reader within
// one test but never between tests.
class EnvelopeTest : public ::testing::Test {
 protected:
  Party alice_ = NewParty("did:vox:avatar-alice");
  Party bob_ = NewParty("did:vox:avatar-bob");
  Party carol_ = NewParty("did:vox:avatar-carol");
  std::string meta_key_ = NewKey();
  std::string content_key_ = NewKey();

  // A lookup that knows alice (and, when asked, someone else's key for her).
  SenderKeyFunc Known(std::string alice_key = "") {
    // An empty argument stands for alice's real key. The lambda copies the key but captures this,
    // so the lookup must not outlive the fixture. A DID other than alice's gets no key, which is
    // how the tests get an unknown sender.
    if (alice_key.empty()) alice_key = alice_.keys.pub;
    return [this, alice_key](const std::string& did) -> std::optional<std::string> {
      if (did == alice_.did) return alice_key;
      return std::nullopt;
    };
  }

  // Fills in more than a basic event needs: HotPub matters only once a test adds Recipients, and
  // ContentKey may stay set then, although it is not what seals the content.
  BuildParams Basic(json::Value fields) {
    BuildParams p;
    p.ChatID = "chat-1";
    p.HotPriv = alice_.keys.priv;
    p.HotPub = alice_.keys.pub;
    p.MetaKey = meta_key_;
    p.ContentKey = content_key_;
    p.Fields = std::move(fields);
    return p;
  }

  // Stores a pointer to env, not a copy. The envelope must outlive the parameters, and changes
  // made to it after this call are seen by the parse.
  ParseParams Reader(const Envelope& env) {
    ParseParams p;
    p.Envelope = &env;
    p.MetaKey = meta_key_;
    p.ContentKey = content_key_;
    p.SenderKey = Known();
    return p;
  }

  Envelope MustBuild(BuildParams p) {
    auto env = BuildEnvelope(std::move(p));
    EXPECT_TRUE(env.ok()) << env.error().text();
    // A failed build has already been reported, so an empty envelope is returned to let the test
    // run on without reading a missing value.
    return env.ok() ? *env : Envelope{};
  }

  // Works only on envelopes sealed with meta_key_; the open form is plain base64 and would fail to
  // decrypt here.
  json::Value OpenMeta(const Envelope& env) {
    auto plain = crypto::DecryptAESGCM(env.E, meta_key_);
    EXPECT_TRUE(plain.ok());
    return Obj(*plain);
  }

  // Rewrites the sealed metadata; signer empty keeps the old signature.
  void Reseal(Envelope* env, const std::function<void(json::Value&)>& change,
              const std::string& signer_priv) {
    // The change comes before the signing, so a new signature covers it. With no signer the old
    // "sig" stays in place over metadata it no longer matches.
    json::Value meta = OpenMeta(*env);
    change(meta);
    if (!signer_priv.empty()) {
      // The old "sig" is still in meta at this point, so the canonical text must not depend on it,
      // or the new signature would not verify.
      auto canon = CanonicalizeForSigning(meta);
      // A failed ASSERT leaves only this helper, not the calling test, and env->E then keeps its
      // old value.
      ASSERT_TRUE(canon.ok());
      auto sig = crypto::SignP256(signer_priv, *canon);
      ASSERT_TRUE(sig.ok());
      meta.Set("sig", *sig);
    }
    auto text = MarshalJSONNoHTMLEscape(meta);
    ASSERT_TRUE(text.ok());
    auto e = crypto::EncryptAESGCM(*text, meta_key_);
    ASSERT_TRUE(e.ok());
    env->E = *e;
  }
};

// Build, send as JSON, parse: across chat kinds and types.
TEST_F(EnvelopeTest, RoundTrip) {
  enum Kind { kOpen, kBasic, kEnhanced };
  struct Case {
    Kind kind;
    const char* fields;  // "S" is filled in; "pk" too when the text holds it
    bool content;
  };
  // The last column says whether the fields include content, which depends on more than the type:
  // "M" with only "x" has none, while "J" with "m" has some. The cases also cover HTML characters,
  // non-ASCII text, U+2028 and an empty "a".
  const Case cases[] = {
      {kOpen, R"({"T":"M","m":"hi <b>&","f":"md","x":1})", true},
      {kOpen, R"({"T":"M","x":1})", false},
      {kOpen, R"({"T":"G","pk":"","n":"chan"})", false},
      {kBasic, R"({"T":"M","m":"привет\u2028","a":[],"rids":["r1"]})", true},
      {kBasic, R"({"T":"M","x":"no content"})", false},
      {kBasic, R"({"T":"G","pk":"","ct":"group"})", false},
      {kBasic, R"({"T":"J","pk":"","m":"hello"})", true},
      {kBasic, R"({"T":"BRQ","h":"abc"})", false},
      {kBasic, R"({"T":"BRN","h":"abc"})", false},
      {kEnhanced, R"({"T":"M","m":"secret","em":"e","a":[{"id":1}],"q":"x"})", true},
      {kEnhanced, R"({"T":"M","x":1})", false},
      {kEnhanced, R"({"T":"J","pk":"","m":"hi"})", true},
      {kEnhanced, R"({"T":"BRN","h":"abc"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind == kOpen ? "open " : c.kind == kBasic ? "basic " : "enh ") +
                 c.fields);
    json::Value fields = Obj(c.fields);
    fields.Set("S", alice_.did);
    // An empty "pk" in the case text is only a placeholder. It becomes alice's public key because
    // "G" and "J" are checked against the key they carry, and alice signs every case that is
    // signed.
    if (fields.Find("pk")) fields.Set("pk", alice_.keys.pub);
    const std::string type(TypeOf(fields));
    BuildParams bp = Basic(fields);
    if (c.kind == kOpen) {
      bp.Open = true;
      bp.MetaKey.clear();
      bp.ContentKey.clear();
    }
    if (c.kind == kEnhanced) {
      // Dropping the content key shows that recipients replace it: the message key is made during
      // the build and wrapped once for bob and once for carol.
      bp.ContentKey.clear();
      bp.Recipients = {{bob_.did, bob_.keys.pub}, {carol_.did, carol_.keys.pub}};
    }
    Envelope built = MustBuild(bp);
    EXPECT_EQ(built.V, 3);
    EXPECT_EQ(built.C, "chat-1");
    EXPECT_EQ(built.ID.size(), 32u);
    EXPECT_EQ(built.P.empty(), !c.content);

    // Parsing runs on the copy that went through JSON, so a field lost or altered on the wire
    // breaks the equality below before it can confuse later checks.
    auto wire = UnmarshalEnvelope(MarshalEnvelope(built));
    ASSERT_TRUE(wire.ok());
    Envelope env = *wire;
    ASSERT_EQ(env, built);

    ParseParams pp = Reader(env);
    if (c.kind == kOpen) {
      // Starts again from empty parameters, so an open envelope has to parse with no symmetric key
      // at all.
      pp = ParseParams{};
      pp.Envelope = &env;
      pp.Open = true;
      pp.SenderKey = Known();
    }
    if (c.kind == kEnhanced) {
      pp.ContentKey.clear();
      pp.OwnDID = bob_.did;
      pp.OwnHotPriv = bob_.keys.priv;
    }
    auto res = ParseEnvelope(pp);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->Envelope, &env);
    const json::Value& meta = res->Metadata;
    // "BRQ" goes out without a signature, so it is accepted but never counted as verified.
    EXPECT_EQ(res->Verified, type != "BRQ");
    EXPECT_EQ(meta.Find("sig") != nullptr, type != "BRQ");
    EXPECT_EQ(HasBindings(meta), type != "G");
    if (type != "G") {
      EXPECT_EQ(meta.GetString("cb"), "chat-1");
      EXPECT_EQ(meta.GetString("ib"), env.ID);
    }
    EXPECT_FALSE(res->ContentBlind);
    EXPECT_EQ(res->Content.has_value(), c.content);
    // Content is tied to the metadata in one of two ways: by its hash "ph" in open and basic
    // chats, or by "csg" plus the wrapped keys "k" in enhanced ones. An enhanced event without
    // content carries none of the three.
    const bool keyed = c.content && c.kind == kEnhanced;
    EXPECT_EQ(meta.Find("ph") != nullptr, c.content && !keyed);
    EXPECT_EQ(meta.Find("csg") != nullptr, keyed);
    EXPECT_EQ(meta.Find("k") != nullptr, keyed);
    EXPECT_EQ(res->ContentSigVerified, keyed);
    if (c.content) {
      SplitResult want = SplitEnvelope(fields);
      json::Value got = *res->Content;
      // The salt is 16 random bytes, and base64 writes each started group of 3 bytes as 4
      // characters: 6 groups give 24. Being random, it is removed before the comparison.
      EXPECT_EQ(got.GetString("sl").size(), 24u);
      got.Erase("sl");
      json::Value want_content = *want.content;
      // Sorting at every depth lets the case text list its fields in whatever order it likes.
      json::SortKeysRecursively(&want_content);
      EXPECT_EQ(got, want_content);
      // Looks up only the fields that were put in, since the built metadata also holds additions
      // such as "sig" and the bindings.
      for (const auto& m : want.metadata.object()) EXPECT_EQ(meta.Get(m.first), m.second);
    }
    if (keyed) {
      // The second reader opens it too.
      pp.OwnDID = carol_.did;
      pp.OwnHotPriv = carol_.keys.priv;
      auto other = ParseEnvelope(pp);
      ASSERT_TRUE(other.ok()) << other.error().text();
      EXPECT_EQ(other->Content, res->Content);
      // Someone not listed reads the metadata only.
      pp.OwnDID = "did:vox:avatar-dave";
      // carol's private key is still set, but no key record matches dave's DID. That is reported
      // as ContentBlind and not as an error, and the author's content signature is still handed
      // back from the metadata.
      auto blind = ParseEnvelope(pp);
      ASSERT_TRUE(blind.ok()) << blind.error().text();
      EXPECT_TRUE(blind->ContentBlind);
      EXPECT_FALSE(blind->Content.has_value());
      EXPECT_TRUE(blind->ContentSig.has_value());
    }
  }
}

TEST_F(EnvelopeTest, EnhancedKeysAndContentHash) {
  BuildParams bp = Basic(Obj(R"({"T":"M","S":"x","m":"hi"})"));
  bp.Recipients = {{bob_.did, bob_.keys.pub}, {carol_.did, carol_.keys.pub}};
  // Two builds from identical parameters, so anything that differs between them was generated by
  // the build itself.
  Envelope a = MustBuild(bp);
  Envelope b = MustBuild(bp);
  json::Value meta = OpenMeta(a);
  const json::Value& k = meta.Get("k");
  ASSERT_EQ(k.size(), 2u);
  // A record names its reader by a value derived from the DID and the envelope id, not by the DID
  // itself. Records follow the order of Recipients: bob at 0, carol at 1.
  EXPECT_EQ(k.array()[0].GetString("d"), crypto::BlindKid(bob_.did, a.ID));
  EXPECT_EQ(k.array()[1].GetString("d"), crypto::BlindKid(carol_.did, a.ID));
  // The metadata half writes the records in field order.
  auto plain = crypto::DecryptAESGCM(a.E, meta_key_);
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain->find(R"("csg":{"ch":")"), std::string::npos);
  EXPECT_NE(plain->find(R"({"d":")"), std::string::npos);
  // Unwrapping needs the reader's DID and the envelope id as well as the private key. The
  // reference e points into m, so m has to live until the key is out.
  auto key_of = [&](const Envelope& env) {
    json::Value m = OpenMeta(env);
    const json::Value& e = m.Get("k").array()[0];
    auto key = crypto::UnwrapKeyForRecipient(e.GetString("d"), e.GetString("k"), bob_.did,
                                             bob_.keys.priv, env.ID);
    EXPECT_TRUE(key.ok());
    return *key;
  };
  std::string ka = key_of(a), kb = key_of(b);
  // The message key is fresh for each envelope, and it is not the chat's content key even though
  // Basic supplied one.
  EXPECT_NE(ka, kb);
  EXPECT_NE(ka, content_key_);
  EXPECT_FALSE(crypto::DecryptAESGCM(a.P, content_key_).ok());

  // Basic: "ph" is the hash of exactly the sealed bytes.
  Envelope basic = MustBuild(Basic(Obj(R"({"T":"M","S":"x","m":"<&>\u2028"})")));
  auto bytes = crypto::DecryptAESGCM(basic.P, content_key_);
  ASSERT_TRUE(bytes.ok());
  // The hash is taken over the plaintext bytes as sealed. Here "<&>" stays as it is while U+2028
  // is written as an escape, so hashing a text serialized by other rules would give a different
  // "ph".
  EXPECT_EQ(OpenMeta(basic).GetString("ph"), crypto::SHA256Hex(*bytes));
  EXPECT_NE(bytes->find("<&>\\u2028"), std::string::npos);
}

TEST_F(EnvelopeTest, BuildOptionsAndErrors) {
  // Time: 0 takes the next process tick, a given time is used as is.
  Envelope first = MustBuild(Basic(Obj(R"({"T":"TY","S":"x"})")));
  Envelope second = MustBuild(Basic(Obj(R"({"T":"TY","S":"x"})")));
  // Strictly greater: two events built back to back in one process must not share a time, even
  // within the same microsecond.
  EXPECT_GT(second.TS, first.TS);
  BuildParams old = Basic(Obj(R"({"T":"TY","S":"x"})"));
  old.TS = 1000;
  Envelope given = MustBuild(old);
  EXPECT_EQ(given.TS, 1000);
  EXPECT_EQ(OpenMeta(given).Get("tb"), json::Value(1000));

  // Class and sync class.
  BuildParams q = Basic(Obj(R"({"T":"TY","S":"x"})"));
  // Class "q" is also copied into the sync class Sy, while class "x" further down leaves Sy empty.
  // The reply route is passed through to Rt.
  q.Class = "q";
  q.ReplyRoute = "tag";
  Envelope eq = MustBuild(q);
  EXPECT_EQ(eq.Cl, "q");
  EXPECT_EQ(eq.Sy, "q");
  EXPECT_EQ(eq.Rt, "tag");
  q.Class = "x";
  Envelope ex = MustBuild(q);
  EXPECT_EQ(ex.Cl, "x");
  EXPECT_EQ(ex.Sy, "");

  // Relay clock offset, only when the clock answers.
  struct FixedClock : ClockOffset {
    std::optional<int64_t> answer;
    int64_t asked = 0;
    std::optional<int64_t> OffsetFor(int64_t ts) override {
      asked = ts;
      return answer;
    }
  } clock;
  BuildParams withClock = Basic(Obj(R"({"T":"TY","S":"x"})"));
  withClock.Clock = &clock;
  // With no known offset "o" is left out altogether, so a reader can tell an unknown offset from
  // an offset of 0.
  EXPECT_EQ(OpenMeta(MustBuild(withClock)).Find("o"), nullptr);
  clock.answer = -1500;
  Envelope eo = MustBuild(withClock);
  // TS was 0 in the parameters, so the build must settle the envelope time first and ask the clock
  // about that value, not about 0.
  EXPECT_EQ(clock.asked, eo.TS);
  EXPECT_EQ(OpenMeta(eo).Get("o"), json::Value(-1500));

  // Caller's fields are never changed.
  BuildParams keep = Basic(Obj(R"({"T":"M","S":"x","m":"y"})"));
  json::Value before = keep.Fields;
  // MustBuild takes its parameters by value, so this also checks that copying a json::Value gives
  // the build fields of its own to modify.
  MustBuild(keep);
  EXPECT_EQ(keep.Fields, before);

  struct Bad {
    std::function<void(BuildParams&)> change;
    const char* message;
  };
  // Each row breaks one thing in parameters that otherwise build. Where the message ends in a
  // colon, the rest comes from a lower layer and is not pinned. The infinite number fails because
  // JSON has no way to write it.
  const Bad bad[] = {
      {[](BuildParams& p) { p.ChatID.clear(); }, "chatID required"},
      {[](BuildParams& p) { p.MetaKey.resize(31); }, "metaKey must be 32 bytes, got 31"},
      {[](BuildParams& p) { p.ContentKey.clear(); },
       "contentKey required for content-bearing types (got 0 bytes)"},
      {[this](BuildParams& p) {
         // Enhanced content must carry the author's signature with its public key, so a missing
         // HotPub stops the build. Without recipients the same omission would not matter.
         p.Recipients = {{bob_.did, bob_.keys.pub}};
         p.HotPub.clear();
       },
       "закрытый класс: содержимое без подписи автора не отправляется (нет hot-ключа)"},
      {[](BuildParams& p) { p.Recipients = {{"", "x"}}; },
       "enhanced: у получателя нет DID или hot-ключа"},
      {[](BuildParams& p) { p.HotPriv = "bm90IGEga2V5"; }, "sign: "},
      {[](BuildParams& p) { p.Fields.Set("n", std::numeric_limits<double>::infinity()); },
       "canonicalize: "},
  };
  for (const Bad& b : bad) {
    BuildParams p = Basic(Obj(R"({"T":"M","S":"x","m":"y"})"));
    b.change(p);
    auto r = BuildEnvelope(p);
    ASSERT_FALSE(r.ok()) << b.message;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(r.error().text().rfind(b.message, 0), 0u) << r.error().text();
  }
}

// Each tampering is answered with its own refusal.
TEST_F(EnvelopeTest, Tamper) {
  // A null sentinel is itself an expectation: the error must then match none of the five named
  // errors, and only its text identifies it.
  struct Case {
    const char* name;
    std::function<void(Envelope&, ParseParams&)> tamper;
    const Error* sentinel;  // nullptr: no sentinel, the message below
    const char* message;
  };
  const std::string alice = alice_.keys.priv;
  const Case cases[] = {
      {"replayed into another chat",
       [](Envelope& e, ParseParams&) { e.C = "chat-2"; }, &ErrChatBinding,
       "событие не привязано к этому чату: подписано для chat-1"},
      {"cb re-signed for another chat",
       [&](Envelope& e, ParseParams&) {
         // alice signs the new "cb" herself, so the signature holds and the refusal has to come
         // from comparing "cb" with the envelope's chat.
         Reseal(&e, [](json::Value& m) { m.Set("cb", "chat-2"); }, alice);
       },
       &ErrChatBinding, nullptr},
      {"ts moved", [](Envelope& e, ParseParams&) { e.TS += 1; }, &ErrTransportBinding, nullptr},
      {"tb re-signed",
       [&](Envelope& e, ParseParams&) {
         // A fractional time cannot equal an integer envelope time. The expected text stops before
         // the envelope's own ts, which changes from run to run.
         Reseal(&e, [](json::Value& m) { m.Set("tb", 1.5); }, alice);
       },
       &ErrTransportBinding, "событие не привязано к своему транспорту: tb 1.5, ts конверта"},
      {"id changed",
       [](Envelope& e, ParseParams&) { e.ID = "00000000000000000000000000000000"; },
       &ErrTransportBinding, "событие не привязано к своему транспорту: ib "},
      {"metadata changed without signing",
       [&](Envelope& e, ParseParams&) {
         // "x" was 1 when the event was signed. With no signer given, the old signature is kept
         // and no longer fits.
         Reseal(&e, [](json::Value& m) { m.Set("x", 2); }, "");
       },
       &ErrSenderSignature,
       "подпись отправителя не принята: подпись M от did:vox:avatar-alice не сошлась"},
      {"signed by another key",
       [&](Envelope& e, ParseParams&) {
         // Nothing changes but the signer: "S" still names alice, so bob's signature is checked
         // against her key and fails.
         Reseal(&e, [](json::Value&) {}, bob_.keys.priv);
       },
       &ErrSenderSignature, nullptr},
      {"sender known with another key",
       [this](Envelope&, ParseParams& p) { p.SenderKey = Known(bob_.keys.pub); },
       &ErrSenderSignature, nullptr},
      {"wrong meta key", [](Envelope&, ParseParams& p) { p.MetaKey = std::string(32, 'k'); },
       &ErrNotDecrypted, "конверт не расшифровался этим ключом: метаданные: "},
      {"wrong content key",
       [](Envelope&, ParseParams& p) { p.ContentKey = std::string(32, 'k'); }, &ErrNotDecrypted,
       nullptr},
      {"ph re-signed",
       [&](Envelope& e, ParseParams&) {
         Reseal(&e, [](json::Value& m) { m.Set("ph", std::string(64, '0')); }, alice);
       },
       nullptr, "content hash mismatch (ph)"},
      {"content swapped",
       [&](Envelope& e, ParseParams&) {
         // The other envelope's content was sealed with the same content key, so it decrypts
         // without trouble. Only "ph", computed over the original content, gives the swap away.
         e.P = MustBuild(Basic(Obj(R"({"T":"M","S":"x","m":"other"})"))).P;
       },
       nullptr, "content hash mismatch (ph)"},
      {"ph dropped and re-signed",
       [&](Envelope& e, ParseParams&) {
         // Leaving "ph" out is answered like a wrong one, even under a good signature. If absence
         // were accepted, content could be exchanged without notice.
         Reseal(&e, [](json::Value& m) { m.Erase("ph"); }, alice);
       },
       nullptr, "content hash mismatch (ph)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope env = MustBuild(Basic(Obj(R"({"T":"M","S":"did:vox:avatar-alice","m":"hi","x":1})")));
    // The parameters point at env, so they can be prepared before the change and still see it.
    ParseParams pp = Reader(env);
    c.tamper(env, pp);
    auto res = ParseEnvelope(pp);
    ASSERT_FALSE(res.ok());
    if (c.sentinel) {
      EXPECT_TRUE(Is(res.error(), *c.sentinel)) << res.error().text();
    }
    // Callers branch on these errors, so it is not enough that the right one matches: each of the
    // others must not.
    for (const Error* s : {&ErrNotDecrypted, &ErrSenderSignature, &ErrSelfKeyedSignature,
                           &ErrChatBinding, &ErrTransportBinding}) {
      if (s != c.sentinel) {
        EXPECT_FALSE(Is(res.error(), *s)) << res.error().text();
      }
    }
    if (c.message) {
      EXPECT_EQ(res.error().text().rfind(c.message, 0), 0u) << res.error().text();
    }
  }
}

TEST_F(EnvelopeTest, TamperEnhanced) {
  auto build = [&] {
    BuildParams bp = Basic(Obj(R"({"T":"M","S":"did:vox:avatar-alice","m":"hi","f":"md"})"));
    bp.Recipients = {{bob_.did, bob_.keys.pub}};
    return MustBuild(bp);
  };
  auto reader = [&](const Envelope& env) {
    ParseParams pp = Reader(env);
    pp.ContentKey.clear();
    pp.OwnDID = bob_.did;
    pp.OwnHotPriv = bob_.keys.priv;
    return pp;
  };
  // Takes the same steps as a listed reader, which is why a reader always ends up holding the key
  // that can seal content again.
  auto message_key = [&](const Envelope& env) {
    json::Value m = OpenMeta(env);
    const json::Value& e = m.Get("k").array()[0];
    return *crypto::UnwrapKeyForRecipient(e.GetString("d"), e.GetString("k"), bob_.did,
                                          bob_.keys.priv, env.ID);
  };

  // A reader changes the content and seals it again with the message key.
  Envelope env = build();
  std::string mk = message_key(env);
  std::string plain = *crypto::DecryptAESGCM(env.P, mk);
  std::string forged = plain;
  // The quotes are part of the search, so exactly the 4 characters of the value are replaced.
  // Sealing with the real message key makes decryption succeed and leaves the refusal to the
  // author's signature.
  forged.replace(forged.find("\"hi\""), 4, "\"ha\"");
  env.P = *crypto::EncryptAESGCM(forged, mk);
  auto r = ParseEnvelope(reader(env));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "content signature mismatch (csg)");

  // A field outside the signed five may change; "m" may not even in spacing.
  forged = plain;
  // Index 1 is right after the opening brace, so {… becomes {"q":"added",…. The signature text
  // takes only "a", "em", "f", "m" and "sl", so it stays the same and the signature holds.
  forged.insert(1, "\"q\":\"added\",");
  env.P = *crypto::EncryptAESGCM(forged, mk);
  EXPECT_TRUE(ParseEnvelope(reader(env)).ok());

  // csg by a key other than the sender's known hot key.
  env = build();
  Reseal(&env, [&](json::Value& m) {
    // plain comes from the earlier envelope, with a different salt, so this signature does not fit
    // the new content either. Getting the foreign key message shows that the signer's key is
    // compared before the content.
    auto cs = SignContentRaw(plain, bob_.keys.priv, bob_.keys.pub);
    m.Set("csg", cs->ToJSON());
  }, alice_.keys.priv);
  r = ParseEnvelope(reader(env));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "content signature signed by a foreign key (csg.pub != sender hot key)");

  // Without csg.
  env = build();
  // alice signs again after the removal, so the missing "csg" is the only thing wrong.
  Reseal(&env, [](json::Value& m) { m.Erase("csg"); }, alice_.keys.priv);
  r = ParseEnvelope(reader(env));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "закрытый класс: содержимое без подписи автора (csg)");

  // The caller's unwrap hook is asked first; a wrong key is ErrNotDecrypted.
  env = build();
  ParseParams pp = reader(env);
  // pp still holds bob's DID and private key, which would open the content. The refusal shows that
  // a key returned by the hook is used as given, with no second try through the own key.
  pp.UnwrapKey = [](const std::vector<RecipientKey>& keys, const std::string&) {
    EXPECT_EQ(keys.size(), 1u);
    return std::optional<std::string>(std::string(32, 'x'));
  };
  r = ParseEnvelope(pp);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNotDecrypted));
  pp.UnwrapKey = [&](const std::vector<RecipientKey>&, const std::string&) {
    return std::optional<std::string>(message_key(env));
  };
  // Without an own DID, the hook is the only remaining source of the message key.
  pp.OwnDID.clear();
  r = ParseEnvelope(pp);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->ContentSigVerified);
}

TEST_F(EnvelopeTest, SignatureClasses) {
  // "G" without "pk" parses without any sender key.
  {
    Envelope env = MustBuild(Basic(Obj(R"({"T":"G","S":"did:x","ct":"group"})")));
    ParseParams pp = Reader(env);
    pp.SenderKey = nullptr;
    auto r = ParseEnvelope(pp);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->Verified);
  }
  // "J" without "pk", or with someone else's, is refused.
  for (const char* pk : {"", "bob"}) {
    json::Value f = Obj(R"({"T":"J","S":"did:x"})");
    if (*pk) f.Set("pk", bob_.keys.pub);
    Envelope env = MustBuild(Basic(f));
    auto r = ParseEnvelope(Reader(env));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrSelfKeyedSignature));
    EXPECT_EQ(r.error().text(), "самоподписанное событие: подпись не сходится с его pk: J");
  }
  // A declaring "CM" must carry "cb": a pre-signed one without it is refused.
  {
    json::Value m = Obj(R"({"T":"CM","S":"did:x","kp":null})");
    m.Set("pk", alice_.keys.pub);
    // Signed by hand because BuildEnvelope would add "cb" by itself. With alice's matching "pk"
    // the signature is good, which leaves the missing "cb" as the one reason to refuse.
    m.Set("sig", *crypto::SignP256(alice_.keys.priv, *CanonicalizeForSigning(m)));
    auto env = BuildPreSignedEnvelope("chat-1", meta_key_, m);
    ASSERT_TRUE(env.ok());
    auto r = ParseEnvelope(Reader(*env));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrChatBinding));
    EXPECT_EQ(r.error().text(), "событие не привязано к этому чату: объявление класса без cb");
  }
  // Deferred and unsigned types from an unknown sender pass unverified; a
  // seated type does not.
  for (const char* t : {"SR", "BRQ", "BRN", "M"}) {
    SCOPED_TRACE(t);
    json::Value f = Obj(R"({"S":"did:vox:avatar-stranger","x":1})");
    f.Set("T", t);
    Envelope env = MustBuild(Basic(f));
    auto r = ParseEnvelope(Reader(env));
    if (std::string_view(t) == "M") {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(Is(r.error(), ErrSenderSignature));
      ParseParams none = Reader(env);
      // Having no lookup is kept apart from a lookup that finds nothing: the first is the caller's
      // omission, so it is not ErrSenderSignature, and AllowUnverified can waive it.
      none.SenderKey = nullptr;
      auto r2 = ParseEnvelope(none);
      ASSERT_FALSE(r2.ok());
      EXPECT_FALSE(Is(r2.error(), ErrSenderSignature));
      EXPECT_EQ(r2.error().text(),
                "подпись M от did:vox:avatar-stranger не проверена: вызывающий не дал ключей "
                "участников");
      none.AllowUnverified = true;
      EXPECT_TRUE(ParseEnvelope(none).ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_FALSE(r->Verified);
    }
  }
  // Strict turns an unverified or failing check into an error.
  {
    Envelope env = MustBuild(Basic(Obj(R"({"T":"SR","S":"did:vox:avatar-alice"})")));
    ParseParams pp = Reader(env);
    pp.Strict = true;
    // Two ways to fail under Strict: first the lookup returns a key that did not sign the event,
    // then it returns none. Each has its own message.
    pp.SenderKey = Known(bob_.keys.pub);
    auto r = ParseEnvelope(pp);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "signature verification failed");
    pp.SenderKey = [](const std::string&) { return std::optional<std::string>(); };
    r = ParseEnvelope(pp);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "verify sig: unknown sender DID \"did:vox:avatar-alice\"");
  }
}

TEST_F(EnvelopeTest, KeyHistoryOnlyForKeyChange) {
  Party old = alice_;
  Party fresh = NewParty(alice_.did);
  for (const char* t : {"K", "M"}) {
    SCOPED_TRACE(t);
    json::Value f = Obj(R"({"S":"did:vox:avatar-alice","x":1})");
    f.Set("T", t);
    BuildParams bp = Basic(f);
    bp.HotPriv = old.keys.priv;
    Envelope env = MustBuild(bp);
    ParseParams pp = Reader(env);
    // The lookup now returns the new key while the event was signed with the old one, as for an
    // event sent before a key change.
    pp.SenderKey = Known(fresh.keys.pub);
    std::vector<std::string> asked;
    pp.KeyHistory = [&](const std::string& did) {
      asked.push_back(did);
      // The history holds an empty entry and the current key before the one that fits, so the
      // search must get past entries that do not verify.
      return std::vector<std::string>{"", fresh.keys.pub, old.keys.pub};
    };
    auto r = ParseEnvelope(pp);
    if (std::string_view(t) == "K") {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_TRUE(r->Verified);
      // Only an earlier key held: a seat must not move for it.
      EXPECT_TRUE(r->VerifiedByEarlierKey);
      // With the old key as the current one, the first check already succeeds, so the event does
      // not count as verified by an earlier key.
      pp.SenderKey = Known(old.keys.pub);
      r = ParseEnvelope(pp);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_TRUE(r->Verified);
      EXPECT_FALSE(r->VerifiedByEarlierKey);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(Is(r.error(), ErrSenderSignature));
      // For "M" the history is not even consulted: a retired key must not keep working for
      // ordinary events.
      EXPECT_TRUE(asked.empty());
    }
  }
}

TEST_F(EnvelopeTest, ContentBlindAndKeyErrors) {
  Envelope env = MustBuild(Basic(Obj(R"({"T":"M","S":"did:vox:avatar-alice","m":"hi"})")));
  ParseParams pp = Reader(env);
  // No key means the reader cannot see the content, which is a normal result. The signature covers
  // the metadata, so it is verified all the same. A key that is present but wrong is an error, as
  // the next step shows.
  pp.ContentKey.clear();
  auto r = ParseEnvelope(pp);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ContentBlind);
  EXPECT_FALSE(r->Content.has_value());
  EXPECT_TRUE(r->Verified);

  pp.ContentKey = std::string(32, 'w');
  r = ParseEnvelope(pp);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNotDecrypted));
  // The error lists the names of the metadata fields, without their values, in byte order:
  // capitals sort before small letters, so "S" and "T" come first.
  EXPECT_NE(r.error().text().find("(поля метаданных: S,T,cb,ib,ph,sig,tb)"), std::string::npos)
      << r.error().text();

  pp.ContentKey = std::string(16, 'w');
  r = ParseEnvelope(pp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "contentKey must be 32 bytes, got 16");

  // The content key is still the wrong 16 bytes, so this also pins that the metadata key's length
  // is checked first.
  pp.MetaKey.resize(5);
  r = ParseEnvelope(pp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "metaKey must be 32 bytes, got 5");

  ParseParams none;
  r = ParseEnvelope(none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "envelope is nil");
}

TEST_F(EnvelopeTest, OpenChannel) {
  // Assembles an open envelope by hand to leave out what BuildEnvelope adds, such as "ph" and the
  // bindings. "S" has to be set before signing, or the signature would not cover it.
  auto open_meta = [&](json::Value meta, std::string content) {
    Envelope env;
    env.V = 3;
    env.ID = "00112233445566778899aabbccddeeff";
    env.C = "chan";
    env.TS = 5;
    meta.Set("S", alice_.did);
    meta.Set("sig", *crypto::SignP256(alice_.keys.priv, *CanonicalizeForSigning(meta)));
    env.E = Base64StdEncode(*MarshalJSONNoHTMLEscape(meta));
    if (!content.empty()) env.P = Base64StdEncode(content);
    return env;
  };
  // The result can point back at the envelope passed in, so when a temporary is given, only the
  // error may be read after the call.
  auto parse = [&](const Envelope& env) {
    ParseParams pp;
    pp.Envelope = &env;
    pp.Open = true;
    pp.SenderKey = Known();
    return ParseEnvelope(pp);
  };
  // Content without "ph" is refused; with a wrong one too.
  Envelope env = open_meta(Obj(R"({"T":"M"})"), R"({"m":"x"})");
  auto r = parse(env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "открытый канал: содержимое без привязки к подписи (ph)");
  json::Value m = Obj(R"({"T":"M"})");
  // The hash is properly signed but belongs to "{}", not to {"m":"x"}, so the signature is fine
  // and only the comparison with the content fails.
  m.Set("ph", crypto::SHA256Hex("{}"));
  r = parse(open_meta(m, R"({"m":"x"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "открытый канал: содержимое не сходится с ph");
  // Bad halves.
  env.E = "***";
  r = parse(env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("открытый канал: метаданные: не base64: ", 0), 0u);
  // "[1]" is valid JSON, but metadata must be an object, and an array is refused with the same
  // message as broken text.
  env.E = Base64StdEncode("[1]");
  r = parse(env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("открытый канал: метаданные: не JSON: ", 0), 0u);
  // An unverified event is the caller's decision, unless Strict.
  Envelope other = open_meta(Obj(R"({"T":"M"})"), "");
  ParseParams pp;
  pp.Envelope = &other;
  pp.Open = true;
  // bob's key does not fit alice's signature. In an open channel this gives Verified false, while
  // the same mismatch in a closed chat is refused outright.
  pp.SenderKey = Known(bob_.keys.pub);
  r = ParseEnvelope(pp);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Verified);
  pp.Strict = true;
  r = ParseEnvelope(pp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "открытый канал: подпись не сошлась");
}

TEST_F(EnvelopeTest, BindingChecks) {
  Envelope env;
  env.ID = "abc";
  // The two numbers are written alike and are refused all the same. 2^53 + 1 is the first whole
  // number a double cannot hold (it becomes 9007199254740992), so equality there would prove
  // nothing.
  env.TS = 9007199254740993;  // 2^53 + 1
  EXPECT_FALSE(checkTransportBinding(Obj(R"({"tb":9007199254740993})"), env).ok());
  env.TS = 1700000000000000;
  EXPECT_TRUE(checkTransportBinding(Obj(R"({"tb":1700000000000000,"ib":"abc"})"), env).ok());
  // The number's value counts, not its spelling: 1.7e15 is 1700000000000000, well below 2^53.
  EXPECT_TRUE(checkTransportBinding(Obj(R"({"tb":1.7e15})"), env).ok());
  // A binding that is absent passes, but one that is present must fit. The list below covers a
  // string, a value beyond int64, an explicit null, a number as "ib" and an id differing in one
  // letter.
  EXPECT_TRUE(checkTransportBinding(Obj(R"({})"), env).ok());
  for (const char* bad : {R"({"tb":"1700000000000000"})", R"({"tb":1e300})", R"({"tb":null})",
                          R"({"ib":1})", R"({"ib":"abd"})"}) {
    EXPECT_TRUE(Is(checkTransportBinding(Obj(bad), env), ErrTransportBinding)) << bad;
  }
  EXPECT_TRUE(checkChatBinding(Obj(R"({"T":"G"})"), "c").ok());
  // "G" may lack "cb", as above, but a "cb" that is there and is not a string counts as a
  // mismatch.
  EXPECT_TRUE(Is(checkChatBinding(Obj(R"({"cb":1})"), "c"), ErrChatBinding));
}

// The test-only switch drops the time and id bindings and nothing else: the
// event stays bound to its chat, signed, and readable.
TEST_F(EnvelopeTest, TestUnboundLeavesOutTimeAndID) {
  // "pk" can be any text here because the event is only built and opened, and its signature is
  // never checked.
  BuildParams bp = Basic(Obj(R"({"T":"J","S":"did:vox:avatar-alice","pk":"x"})"));
  bp.TEST_Unbound = true;
  auto env = BuildEnvelope(bp);
  ASSERT_TRUE(env.ok()) << env.error().text();
  auto plain = crypto::DecryptAESGCM(env->E, meta_key_);
  ASSERT_TRUE(plain.ok());
  json::Value meta = Obj(*plain);
  EXPECT_EQ(meta.Find("tb"), nullptr);
  EXPECT_EQ(meta.Find("ib"), nullptr);
  EXPECT_EQ(meta.GetString("cb"), "chat-1");
  EXPECT_NE(meta.Find("sig"), nullptr);
}

TEST_F(EnvelopeTest, PreSigned) {
  json::Value m = Obj(R"({"T":"G","S":"did:x","n":"<b>"})");
  EXPECT_EQ(BuildPreSignedEnvelope("c", meta_key_, m).error().text(),
            "metadata must already be signed");
  // m is unsigned here too, so the chat id must be checked before the signature.
  EXPECT_EQ(BuildPreSignedEnvelope("", meta_key_, m).error().text(), "chatID required");
  m.Set("pk", alice_.keys.pub);
  m.Set("sig", *crypto::SignP256(alice_.keys.priv, *CanonicalizeForSigning(m)));
  EXPECT_EQ(BuildPreSignedEnvelope("c", "short", m).error().text(),
            "metaKey must be 32 bytes, got 5");
  auto env = BuildPreSignedEnvelope("c", meta_key_, m);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->V, 3);
  EXPECT_TRUE(env->P.empty());
  auto plain = crypto::DecryptAESGCM(env->E, meta_key_);
  // This path writes "<" and ">" as escapes, unlike the content half of a built event. The
  // signature still verifies below because it covers the canonical form, not these bytes.
  EXPECT_NE(plain->find("\\u003cb\\u003e"), std::string::npos);
  auto r = ParseEnvelope(Reader(*env));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->Verified);
  // Open form: plain base64.
  auto open = BuildPreSignedEnvelope("c", "", m);
  ASSERT_TRUE(open.ok());
  ParseParams pp;
  pp.Envelope = &*open;
  pp.Open = true;
  auto ro = ParseEnvelope(pp);
  ASSERT_TRUE(ro.ok()) << ro.error().text();
  EXPECT_TRUE(ro->Verified);
}

TEST_F(EnvelopeTest, ContentSigText) {
  // "a" is dropped because it is an empty list and "q" because it is not a signed field; the
  // remaining three appear in key order.
  json::Value c = Obj(R"({"a":[],"f":"md","m":"hi","q":"x","sl":"s"})");
  auto text = canonicalContentFields(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"f":"md","m":"hi","sl":"s"})");
  // Raw bytes are taken as they stand, not rewritten.
  auto raw = canonicalContentFieldsRaw(R"({"m" : "h\u0069" ,"a":[ 1 ],"em":1.0})");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, R"({"a":[ 1 ],"em":1.0,"m":"h\u0069"})");
  EXPECT_FALSE(canonicalContentFieldsRaw("[1]").ok());
  auto cs = SignContent(c, alice_.keys.priv, alice_.keys.pub);
  ASSERT_TRUE(cs.ok());
  EXPECT_EQ(cs->CH, crypto::SHA256Hex(*text));
  auto bytes = MarshalJSONNoHTMLEscape(c);
  EXPECT_TRUE(*VerifyContentSigRaw(*bytes, &*cs));
  // Content that does not match gives false, an ordinary answer. A missing signature, in the last
  // check, is an error, so callers must handle the two cases apart.
  EXPECT_FALSE(*VerifyContentSigRaw(R"({"m":"ho"})", &*cs));
  EXPECT_EQ(VerifyContentSigRaw(*bytes, nullptr).error().text(),
            "enhanced: подписи содержимого нет");
}

}  // namespace
}  // namespace vox::protocol
