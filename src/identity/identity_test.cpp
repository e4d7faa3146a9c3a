/*
 * Exercises identity creation, the JSON form, DID derivation, the hot key history and proofs
 * signed by the cold key. Where keys are signed with or checked as pairs, the tests take real
 * P-256 pairs from Generate or NewPair; encoding and decoding mostly run on short texts in place
 * of keys. Expected DIDs are computed with the derivation functions, and a separate test pins
 * those functions to plain SHA-256, hex and Base58. The history test is one long sequence in which
 * each step depends on the state left by the step before it.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>

#include "base/shared_values.h"
#include "crypto/crypto.h"

namespace vox::identity {
namespace VOX_FILE_LOCAL {

// Makes a pair that belongs to no identity. AdoptHotKey parses both halves and checks that they
// match before adding a new key, so the history test cannot use short texts here.
KeyPair NewPair() {
  auto kp = crypto::GenerateP256KeyPair();
  EXPECT_TRUE(kp.ok());
  return {kp->priv, kp->pub};
}

// Decode never parses the keys, so files can carry short stand-in texts.
std::string FileWith(std::string_view did, std::string_view cold_pub, std::string_view extra = "") {
  // The %q verb adds the quotes, so did and cold_pub are passed bare. The extra text goes in raw
  // just before the closing brace and must therefore start with its own comma, as in ,"lang":"".
  return Sprintf(
      R"({"did":%q,"name":"n","hot_key":{"private_pkcs8_b64":"HP","public_spki_b64":"HPUB"},)"
      R"("cold_key":{"private_pkcs8_b64":"CP","public_spki_b64":%q},)"
      R"("created_at":"2024-05-01T10:20:30Z"%s})",
      did, cold_pub, extra);
}

TEST(Identity, GenerateNamesAndDerives) {
  // An empty name is replaced by the default display name; a name that is given, such as the
  // Cyrillic one below, is kept as it is.
  auto anon = Generate("");
  ASSERT_TRUE(anon.ok()) << anon.error().text();
  EXPECT_EQ(anon->Name, kDefaultDisplayName);
  EXPECT_TRUE(anon->IsColdDerivedDID());
  EXPECT_TRUE(anon->CreatedAt.utc);
  EXPECT_TRUE(anon->HotHistory.empty());
  EXPECT_NE(anon->HotKey, anon->ColdKey);
  EXPECT_TRUE(CheckKeyPair(anon->HotKey.PrivatePKCS8B64, anon->HotKey.PublicSPKIB64).ok());

  auto named = Generate("Маша");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->Name, "Маша");

  auto text = named->Encode();
  ASSERT_TRUE(text.ok());
  // This sequence can only match if a value ending in Z is the last member before the closing
  // brace. It shows that the creation time is written in UTC and that no optional field follows
  // it.
  EXPECT_NE(text->find("Z\"\n}"), std::string::npos) << *text;
  auto back = Decode(*text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, *named);
}

TEST(Identity, EncodeWritesFieldOrderAndLeavesOutEmptyOptionals) {
  Identity id;
  // The DID is derived from the same short cold public text stored below, so that Decode accepts
  // the encoded result later in this test.
  id.DID = DeriveDIDFromCold("CPUB");
  id.Name = "a<b";
  id.HotKey = {"HP", "HPUB"};
  id.ColdKey = {"CP", "CPUB"};
  // The input has an offset and a fraction with a trailing zero. Encoding keeps +03:00 instead of
  // converting to UTC, and shortens .120 to .12.
  auto t = ParseRFC3339("2024-05-01T13:20:30.120+03:00");
  ASSERT_TRUE(t.ok());
  id.CreatedAt = *t;

  auto bare = id.Encode();
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, "{\n"
                   "  \"did\": \"" + id.DID + "\",\n"
                   "  \"name\": \"a\\u003cb\",\n"
                   "  \"hot_key\": {\n"
                   "    \"private_pkcs8_b64\": \"HP\",\n"
                   "    \"public_spki_b64\": \"HPUB\"\n"
                   "  },\n"
                   "  \"cold_key\": {\n"
                   "    \"private_pkcs8_b64\": \"CP\",\n"
                   "    \"public_spki_b64\": \"CPUB\"\n"
                   "  },\n"
                   "  \"created_at\": \"2024-05-01T13:20:30.12+03:00\"\n"
                   "}");

  id.Lang = "pt-BR";
  id.Image = "JPEG";
  id.ImageStamp = 17;
  id.HotHistory = {{"OP", "OPUB"}};
  auto full = id.Encode();
  ASSERT_TRUE(full.ok());
  std::vector<size_t> at;
  // The keys are listed in the expected output order, and their offsets must come out ascending.
  // The closing quote is part of each search text, so "image" cannot match inside "image_stamp".
  for (const char* key : {"\"did\"", "\"name\"", "\"hot_key\"", "\"cold_key\"", "\"created_at\"",
                          "\"lang\"", "\"image\"", "\"image_stamp\"", "\"hot_history\""}) {
    at.push_back(full->find(key));
    ASSERT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // The text ends at the closing brace, with no newline after it.
  EXPECT_NE(full->back(), '\n');

  // The zone and the fraction survive a round trip byte for byte.
  auto back = Decode(*full);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, id);
  auto again = back->Encode();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *full);
}

TEST(Identity, DecodeCases) {
  // Both DIDs come from the short key texts that FileWith writes, CPUB and HPUB. Decode compares
  // the DID with these derivations, so changing a key text in the helper means changing it here
  // too.
  std::string cold_did = DeriveDIDFromCold("CPUB");
  std::string legacy_did = DeriveDIDLegacyFromHot("HPUB");
  struct Case {
    const char* name;
    std::string file;
    std::string want_err;  // empty: decodes; ending in '*': prefix
  };
  // Optional or unknown members may be absent, empty or extra, but a DID and a hot private key are
  // required. An empty cold key is accepted only with the legacy DID derived from the hot key. In
  // the "bad time" row created_at appears twice, valid first and then invalid, so the row also
  // shows that a repeated key does not hide a bad value.
  const std::vector<Case> cases = {
      {"cold DID", FileWith(cold_did, "CPUB"), ""},
      {"legacy DID, empty cold key", FileWith(legacy_did, ""), ""},
      {"cold-style DID, empty cold key", FileWith(cold_did, ""),
       "identity DID matches neither cold (" + DeriveDIDFromCold("") + ") nor legacy hot (" +
           legacy_did + ") derivation, got " + cold_did},
      {"empty lang", FileWith(cold_did, "CPUB", R"(,"lang":"")"), ""},
      {"language tag", FileWith(cold_did, "CPUB", R"(,"lang":"zh-Hant-TW")"), ""},
      {"bad language tag", FileWith(cold_did, "CPUB", R"(,"lang":"English")"),
       "identity: неверный тег языка \"English\""},
      {"unknown keys ignored", FileWith(cold_did, "CPUB", R"(,"extra":{"x":[1,2]},"v":3)"), ""},
      {"keys without regard to case",
       Sprintf(R"({"DID":%q,"Hot_Key":{"PRIVATE_PKCS8_B64":"HP","Public_Spki_B64":"HPUB"},)"
               R"("Cold_Key":{"private_pkcs8_b64":"CP","public_spki_b64":"CPUB"}})",
               cold_did),
       ""},
      {"missing hot private key",
       Sprintf(R"({"did":%q,"hot_key":{"public_spki_b64":"HPUB"}})", legacy_did),
       "identity file missing required fields"},
      {"missing DID", R"({"hot_key":{"private_pkcs8_b64":"HP","public_spki_b64":"HPUB"}})",
       "identity file missing required fields"},
      {"not JSON", "{\"did\":", "parse identity: *"},
      {"wrong type", R"({"did":5})", "parse identity: *"},
      {"bad time", FileWith(cold_did, "CPUB", R"(,"created_at":"yesterday")"),
       "parse identity: *"},
      {"not an object", "[1]", "parse identity: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.file);
    if (c.want_err.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().text();
    } else if (c.want_err.back() == '*') {
      ASSERT_FALSE(got.ok());
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the error begins with the wanted text, less its '*'. The prefix form leaves the parser's
      // own detail out of the comparison.
      EXPECT_EQ(got.error().text().rfind(c.want_err.substr(0, c.want_err.size() - 1), 0), 0u)
          << got.error().text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_err);
    }
  }

  // Index 7 is the "keys without regard to case" row; a row inserted above it would make this
  // check decode another file. The loop only shows that the row decodes, while this shows that the
  // values reached the right fields.
  auto folded = Decode(cases[7].file);
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->HotKey, (KeyPair{"HP", "HPUB"}));
  EXPECT_EQ(folded->ColdKey.PublicSPKIB64, "CPUB");
}

TEST(Identity, Derivations) {
  std::string legacy = DeriveDIDLegacyFromHot("HPUB");
  // The prefix has 12 characters and is followed by 16 hex digits, the first 8 bytes of the
  // SHA-256 of the key text, giving 28 in total.
  ASSERT_EQ(legacy.size(), std::string("did:vox:bot-").size() + 16);
  EXPECT_EQ(legacy.rfind("did:vox:bot-", 0), 0u);
  EXPECT_EQ(legacy.substr(12), crypto::SHA256Hex("HPUB").substr(0, 16));
  // Unlike the legacy form, this one encodes the whole raw digest in Base58. The hash is taken
  // over the key's text as passed in, not over decoded key bytes.
  EXPECT_EQ(DeriveDIDFromCold("K"), "did:vox:avatar-" + crypto::Base58Encode(crypto::SHA256("K")));
  EXPECT_EQ(DeriveDIDWithPrefix("p:", "K"), "p:" + crypto::Base58Encode(crypto::SHA256("K")));
  // Signer and verifier must build the same bytes: the fixed prefix, the DID, a colon and the hot
  // public key.
  EXPECT_EQ(DidOwnershipPayload("did:x", "PK"), std::string(kDIDOwnershipPrefix) + "did:x:PK");

  // The DID does equal the derivation of an empty key, yet the answer is false: without a cold
  // public key an identity never counts as cold-derived.
  Identity no_cold;
  no_cold.DID = DeriveDIDFromCold("");
  EXPECT_FALSE(no_cold.IsColdDerivedDID());
}

TEST(Identity, HotHistoryOperations) {
  auto gen = Generate("x");
  ASSERT_TRUE(gen.ok());
  Identity id = *gen;
  KeyPair current = id.HotKey;
  KeyPair a = NewPair(), b = NewPair(), c = NewPair(), stray = NewPair();

  // The current key is known: nothing is added and the pair is not checked.
  auto same = id.AdoptHotKey(stray.PrivatePKCS8B64, current.PublicSPKIB64);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);

  // Both halves parse but come from different pairs. The history must still be empty afterwards,
  // so the check has to come before the append.
  auto mismatch = id.AdoptHotKey(stray.PrivatePKCS8B64, a.PublicSPKIB64);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(Is(mismatch.error(), ErrHotKeyMismatch));
  EXPECT_TRUE(id.HotHistory.empty());

  // A half that does not parse gives its own error, whose prefix tells whether the private or the
  // public key was at fault.
  auto garbled = id.AdoptHotKey("not a key", a.PublicSPKIB64);
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.error().text().rfind("identity: приватный hot-ключ: ", 0), 0u);
  auto garbled_pub = id.AdoptHotKey(a.PrivatePKCS8B64, "bm90IGEga2V5");
  ASSERT_FALSE(garbled_pub.ok());
  EXPECT_EQ(garbled_pub.error().text().rfind("identity: открытый hot-ключ: ", 0), 0u);

  // Each newly adopted key goes to the end of the history, so the order a, b, c runs from oldest
  // to newest. Adopting does not change the current key.
  for (const KeyPair* kp : {&a, &b, &c}) {
    auto added = id.AdoptHotKey(kp->PrivatePKCS8B64, kp->PublicSPKIB64);
    ASSERT_TRUE(added.ok()) << added.error().text();
    EXPECT_TRUE(*added);
  }
  // Adopting a key already in the history succeeds with false, and neither duplicates it nor moves
  // it to the end.
  auto again = id.AdoptHotKey(b.PrivatePKCS8B64, b.PublicSPKIB64);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(id.HotHistory, (std::vector<KeyPair>{a, b, c}));

  EXPECT_TRUE(id.KnowsHotKey(b.PublicSPKIB64));
  EXPECT_TRUE(id.KnowsHotKey(current.PublicSPKIB64));
  EXPECT_FALSE(id.KnowsHotKey(stray.PublicSPKIB64));
  EXPECT_FALSE(id.KnowsHotKey(""));

  // The current key comes first, then the history from newest to oldest, which is the reverse of
  // the stored order.
  EXPECT_EQ(id.HotPrivateKeys(),
            (std::vector<std::string>{current.PrivatePKCS8B64, c.PrivatePKCS8B64,
                                      b.PrivatePKCS8B64, a.PrivatePKCS8B64}));

  // Switching to the current key or an unknown one changes nothing.
  EXPECT_FALSE(id.SwitchHotKey(current.PublicSPKIB64));
  EXPECT_FALSE(id.SwitchHotKey(stray.PublicSPKIB64));
  EXPECT_EQ(id.HotHistory, (std::vector<KeyPair>{a, b, c}));

  // The chosen key leaves the history and the former current key is appended as the newest entry:
  // {a, b, c} with current becomes {a, c, current} with b in use.
  EXPECT_TRUE(id.SwitchHotKey(b.PublicSPKIB64));
  EXPECT_EQ(id.HotKey, b);
  EXPECT_EQ(id.HotHistory, (std::vector<KeyPair>{a, c, current}));

  id.DropHotKey(b.PublicSPKIB64);  // the current key is never dropped
  id.DropHotKey(stray.PublicSPKIB64);
  EXPECT_EQ(id.HotKey, b);
  EXPECT_EQ(id.HotHistory, (std::vector<KeyPair>{a, c, current}));
  // Dropping from the middle keeps the order of the remaining keys.
  id.DropHotKey(c.PublicSPKIB64);
  EXPECT_EQ(id.HotHistory, (std::vector<KeyPair>{a, current}));

  // With no current key set, its empty private text is left out, so the result has two entries and
  // not three.
  Identity bare;
  bare.HotHistory = {a, b};
  EXPECT_EQ(bare.HotPrivateKeys(),
            (std::vector<std::string>{b.PrivatePKCS8B64, a.PrivatePKCS8B64}));
}

TEST(Identity, ProveDIDOwnership) {
  auto id = Generate("x");
  ASSERT_TRUE(id.ok());
  auto proof = id->ProveDIDOwnership();
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(proof->ColdPublicKey, id->ColdKey.PublicSPKIB64);
  // The proof's signature is tied to the identity's current hot key, so that public key is
  // supplied here together with the DID and the cold public key.
  EXPECT_TRUE(VerifyKeyProofs(id->DID, proof->ColdPublicKey,
                              {{id->HotKey.PublicSPKIB64, proof->Signature}}));

  // Only the private half is cleared. The public half stays, which shows that it is the missing
  // signing key that leads to this error.
  Identity legacy = *id;
  legacy.ColdKey.PrivatePKCS8B64.clear();
  auto none = legacy.ProveDIDOwnership();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "identity has no cold key");

  Identity broken = *id;
  // A private key that is present but unreadable gets past the "no cold key" check and fails while
  // signing, hence the different error prefix.
  broken.ColdKey.PrivatePKCS8B64 = "????";
  auto bad = broken.ProveDIDOwnership();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("sign did ownership: ", 0), 0u);
}

TEST(Identity, VerifyKeyProofsLimits) {
  auto id = Generate("x");
  ASSERT_TRUE(id.ok());
  const std::string& cold = id->ColdKey.PublicSPKIB64;
  std::vector<KeyProof> proofs;
  // Makes 17 valid proofs, one more than the verifier accepts. They are signed by hand because
  // ProveDIDOwnership covers only the identity's own hot key.
  for (int i = 0; i < 17; ++i) {
    KeyPair hot = NewPair();
    auto sig = crypto::SignP256(id->ColdKey.PrivatePKCS8B64,
                                DidOwnershipPayload(id->DID, hot.PublicSPKIB64));
    ASSERT_TRUE(sig.ok());
    proofs.push_back({hot.PublicSPKIB64, *sig});
  }
  // The first 16 pass together, so the refusal of all 17 can be due to the extra entry alone. An
  // empty list is refused too and does not pass as having nothing to disprove.
  std::vector<KeyProof> sixteen(proofs.begin(), proofs.begin() + 16);
  EXPECT_TRUE(VerifyKeyProofs(id->DID, cold, sixteen));
  EXPECT_FALSE(VerifyKeyProofs(id->DID, cold, proofs));
  EXPECT_FALSE(VerifyKeyProofs(id->DID, cold, {}));

  // The repeated proof is valid by itself; the duplicate is what makes the list fail.
  auto dup = std::vector<KeyProof>{proofs[0], proofs[0]};
  EXPECT_FALSE(VerifyKeyProofs(id->DID, cold, dup));
  EXPECT_FALSE(VerifyKeyProofs(id->DID + "x", cold, {proofs[0]}));
  EXPECT_FALSE(VerifyKeyProofs(id->DID, cold, {{proofs[0].Pk, ""}}));
  EXPECT_FALSE(VerifyKeyProofs(id->DID, cold, {{"", proofs[0].Cps}}));
  // The second entry joins the key of one proof with the signature of another. One bad entry fails
  // the whole list even when the first is good.
  EXPECT_FALSE(VerifyKeyProofs(id->DID, cold, {proofs[0], {proofs[1].Pk, proofs[2].Cps}}));
  EXPECT_FALSE(VerifyKeyProofs(id->DID, cold, {{proofs[0].Pk, "c2hvcnQ="}}));
}

TEST(Identity, ParseKeyProofs) {
  struct Case {
    const char* json;
    bool ok;
    std::vector<KeyProof> want;
  };
  // A pk or cps that is missing or not a string becomes empty text and parsing goes on;
  // VerifyKeyProofs refuses such entries later. A value that is not an array, or an element that
  // is not an object, fails the whole parse.
  const Case cases[] = {
      {R"([])", true, {}},
      {R"([{"pk":"a","cps":"b"},{"pk":1,"cps":"c"},{}])", true, {{"a", "b"}, {"", "c"}, {"", ""}}},
      {R"({"pk":"a","cps":"b"})", false, {}},
      {R"([{"pk":"a","cps":"b"},"x"])", false, {}},
      {R"(null)", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v.ok());
    auto [proofs, ok] = ParseKeyProofs(*v);
    EXPECT_EQ(ok, c.ok);
    // Also compared on failure: the list must then be empty, even when a good element came before
    // the bad one.
    EXPECT_EQ(proofs, c.want);
  }
}

}  // namespace
}  // namespace vox::identity
