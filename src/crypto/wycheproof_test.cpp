// The public Wycheproof vectors, run through our wrappers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/json.h"
#include "base/test_ok.h"
#include "crypto/primitives.h"

namespace vox::crypto {
namespace VOX_FILE_LOCAL {

// Reads one vector file from the repository's copy of the suite (the build
// gives its folder); a null value when the file is not there.
json::Value LoadVectors(const std::string& name) {
  std::string path = std::string(VOX_TESTDATA_DIR) + "/wycheproof/testvectors_v1/" + name;
  std::ifstream in(path, std::ios::binary);
  // The null value reaches LOAD_OR_FAIL, which ends the calling test.
  if (!in) return json::Value();
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::Parse(ss.str());
  VOX_EXPECT_OK(v) << name;
  return v.ok() ? *v : json::Value();
}

// Bad hex is recorded as a failure and read as empty bytes, so the helper can return a value and
// the loop goes on.
std::string Hex(const json::Value& t, std::string_view key) {
  auto bytes = HexDecode(t.GetString(key));
  VOX_EXPECT_OK(bytes) << key;
  return bytes.ok() ? *bytes : std::string();
}

// Names the vector in failure messages, since one test body runs through hundreds of them.
std::string Id(const json::Value& t) {
  int64_t id = 0;
  t.GetInt64("tcId", &id);
  return "tcId " + std::to_string(id) + " (" + std::string(t.GetString("comment")) + ")";
}

// Calls fn(group, test) for every test; counts how many ran.
template <class Fn>
int ForEachTest(const json::Value& file, Fn fn) {
  // Counts calls, including those where fn returns early, so tests that skip vectors keep a count
  // of their own.
  int n = 0;
  for (const json::Value& g : file.Get("testGroups").array()) {
    for (const json::Value& t : g.Get("tests").array()) {
      fn(g, t);
      n++;
    }
  }
  return n;
}

// Missing vectors fail the test: a skipped suite would pass unseen.
#define LOAD_OR_FAIL(var, name)        \
  json::Value var = LoadVectors(name); \
  ASSERT_FALSE(var.IsNull()) << "vectors not found: " << name

// A scalar as 32 bytes (the vectors may add a sign byte or drop zeros).
std::string Scalar32(std::string s) {
  while (s.size() > 32 && s[0] == '\0') s.erase(0, 1);
  // A 33-byte value with a leading zero loses that byte, and a 31-byte one gains a zero in front.
  // A longer value with no leading zero stays too long.
  if (s.size() < 32) s.insert(0, 32 - s.size(), '\0');
  return s;
}

// Runs each signature through Verify, which takes raw r || s. With der set the signature is
// converted first, and a failed conversion counts as a refusal just like a failed Verify.
void CheckVerify(const json::Value& file, bool der) {
  int ran = ForEachTest(file, [&](const json::Value& g, const json::Value& t) {
    auto pub = PublicKey::FromSPKI(Hex(g, "publicKeyDer"));
    VOX_ASSERT_OK(pub);
    std::string sig = Hex(t, "sig");
    bool ok;
    if (der) {
      auto raw = SignatureFromDER(sig);
      ok = raw.ok() && pub->Verify(Hex(t, "msg"), *raw);
    } else {
      ok = pub->Verify(Hex(t, "msg"), sig);
    }
    std::string_view result = t.GetString("result");
    // A vector with some other result, such as "acceptable", may go either way and is not checked.
    if (result == "valid") {
      EXPECT_TRUE(ok) << Id(t);
    } else if (result == "invalid") {
      EXPECT_FALSE(ok) << Id(t);
    }
  });
  // Guards against a file whose groups are empty or laid out differently, where the loop would
  // check nothing and still pass.
  EXPECT_GT(ran, 200);
}

TEST(WycheproofTest, ECDSAP256SHA256P1363) {
  LOAD_OR_FAIL(file, "ecdsa_secp256r1_sha256_p1363_test.json");
  CheckVerify(file, false);
}

TEST(WycheproofTest, ECDSAP256SHA256DER) {
  LOAD_OR_FAIL(file, "ecdsa_secp256r1_sha256_test.json");
  CheckVerify(file, true);
}

// With spki set the public key is read as SubjectPublicKeyInfo, otherwise as a bare curve point;
// the rest is the same for both files.
void CheckECDH(const json::Value& file, bool spki) {
  int ran = ForEachTest(file, [&](const json::Value&, const json::Value& t) {
    auto priv = PrivateKey::FromScalar(Scalar32(Hex(t, "private")));
    VOX_ASSERT_OK(priv) << Id(t);
    std::string pub_bytes = Hex(t, "public");
    auto pub = spki ? PublicKey::FromSPKI(pub_bytes) : PublicKey::FromPoint(pub_bytes);
    // A key refused while parsing passes its error on, so an invalid vector may be stopped either
    // there or in ECDH.
    Result<std::string> shared =
        pub.ok() ? priv->ECDH(*pub) : Result<std::string>(pub.error());
    std::string_view result = t.GetString("result");
    if (result == "valid") {
      VOX_ASSERT_OK(shared) << Id(t);
    }
    if (result == "invalid") {
      EXPECT_FALSE(shared.ok()) << Id(t);
    }
    // Also covers vectors that are neither valid nor invalid: those may be refused, but a secret
    // that does come out must be the right one.
    if (shared.ok()) {
      EXPECT_EQ(HexEncode(*shared), t.GetString("shared")) << Id(t);
    }
  });
  EXPECT_GT(ran, 300);
}

TEST(WycheproofTest, ECDHP256RawPoints) {
  LOAD_OR_FAIL(file, "ecdh_secp256r1_ecpoint_test.json");
  CheckECDH(file, false);
}

TEST(WycheproofTest, ECDHP256SubjectPublicKeyInfo) {
  LOAD_OR_FAIL(file, "ecdh_secp256r1_test.json");
  CheckECDH(file, true);
}

TEST(WycheproofTest, AESGCM) {
  LOAD_OR_FAIL(file, "aes_gcm_test.json");
  int ran = 0;
  ForEachTest(file, [&](const json::Value& g, const json::Value& t) {
    int64_t iv_bits = 0, key_bits = 0, tag_bits = 0;
    g.GetInt64("ivSize", &iv_bits);
    g.GetInt64("keySize", &key_bits);
    g.GetInt64("tagSize", &tag_bits);
    // Keeps 12-byte nonces, 16-byte tags and key sizes other than 192 bits; the other groups are
    // passed over and left out of ran.
    if (iv_bits != 96 || tag_bits != 128 || key_bits == 192) return;
    ran++;
    std::string key = Hex(t, "key"), iv = Hex(t, "iv"), aad = Hex(t, "aad");
    // The wrappers treat the tag as the tail of the sealed text, while the vectors list it apart.
    std::string msg = Hex(t, "msg"), sealed = Hex(t, "ct") + Hex(t, "tag");
    auto opened = OpenAESGCM(key, iv, sealed, aad);
    if (t.GetString("result") == "valid") {
      VOX_ASSERT_OK(opened) << Id(t);
      EXPECT_EQ(*opened, msg) << Id(t);
      // GCM gives the same output for the same key, nonce, text and associated data, so sealing
      // can be compared byte for byte.
      auto out = SealAESGCM(key, iv, msg, aad);
      VOX_ASSERT_OK(out) << Id(t);
      EXPECT_EQ(*out, sealed) << Id(t);
    } else {
      // Anything not marked valid must be refused here, with no middle result allowed.
      EXPECT_FALSE(opened.ok()) << Id(t);
    }
  });
  EXPECT_GT(ran, 100);
}

TEST(WycheproofTest, HKDFSHA256) {
  LOAD_OR_FAIL(file, "hkdf_sha256_test.json");
  ForEachTest(file, [&](const json::Value&, const json::Value& t) {
    int64_t size = 0;
    t.GetInt64("size", &size);
    auto okm = HKDFSHA256(Hex(t, "ikm"), Hex(t, "salt"), Hex(t, "info"), static_cast<size_t>(size));
    if (t.GetString("result") == "valid") {
      VOX_ASSERT_OK(okm) << Id(t);
      EXPECT_EQ(HexEncode(*okm), t.GetString("okm")) << Id(t);
    } else {
      // HKDF with SHA-256 can give at most 255 * 32 = 8160 bytes; a request that cannot be met
      // must be an error, not a shorter output.
      EXPECT_FALSE(okm.ok()) << Id(t);
    }
  });
}

TEST(WycheproofTest, HMACSHA256) {
  LOAD_OR_FAIL(file, "hmac_sha256_test.json");
  ForEachTest(file, [&](const json::Value& g, const json::Value& t) {
    int64_t tag_bits = 0;
    g.GetInt64("tagSize", &tag_bits);
    std::string mac = HMACSHA256(Hex(t, "key"), Hex(t, "msg"));
    // The vectors include shortened tags: a tagSize of 128 compares the first 16 of the 32 MAC
    // bytes.
    bool match = ConstantTimeEqual(mac.substr(0, static_cast<size_t>(tag_bits / 8)), Hex(t, "tag"));
    // Compared as a yes or no, so a wrong tag that matches fails the test just as a right tag that
    // does not.
    EXPECT_EQ(match, t.GetString("result") == "valid") << Id(t);
  });
}

TEST(WycheproofTest, PBKDF2HMACSHA256) {
  LOAD_OR_FAIL(file, "pbkdf2_hmacsha256_test.json");
  int ran = 0;
  ForEachTest(file, [&](const json::Value&, const json::Value& t) {
    int64_t iterations = 0, len = 0;
    t.GetInt64("iterationCount", &iterations);
    t.GetInt64("dkLen", &len);
    if (iterations > 10000) return;  // keeps the suite fast; the loop is OpenSSL's own
    ran++;
    auto dk = PBKDF2SHA256(Hex(t, "password"), Hex(t, "salt"), static_cast<uint32_t>(iterations),
                           static_cast<size_t>(len));
    VOX_ASSERT_OK(dk) << Id(t);
    EXPECT_EQ(HexEncode(*dk), t.GetString("dk")) << Id(t);
  });
  // Counts only the vectors left after the iteration limit, so a limit set too low shows up as a
  // failure.
  EXPECT_GT(ran, 20);
}

}  // namespace
}  // namespace vox::crypto
