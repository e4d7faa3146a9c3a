#include "crypto/primitives.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace vox::crypto {
namespace VOX_FILE_LOCAL {

// A fixed P-256 key: PKCS#8 in the usual form (public key inside, no
// repeated parameters) and its SubjectPublicKeyInfo text.
constexpr char kPKCS8Hex[] =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b020101042005e5c65dd2e13b2a856953"
    "c232dc04eb5318cf5a7d17ec6adc18f9eed9a3f042a144034200043409c11b7a181cf48afda545904eedec38971d0b"
    "243a38539acebd194d9a0c7ff292752b0c8d0c47aff080d0bc10e1bb0d874d98553c64c12d864c369bd16204";
constexpr char kScalarHex[] = "05e5c65dd2e13b2a856953c232dc04eb5318cf5a7d17ec6adc18f9eed9a3f042";
constexpr char kPointHex[] =
    "043409c11b7a181cf48afda545904eedec38971d0b243a38539acebd194d9a0c7ff292752b0c8d0c47aff080d0bc10"
    "e1bb0d874d98553c64c12d864c369bd16204";
constexpr char kSPKIText[] =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAENAnBG3oYHPSK/aVFkE7t7DiXHQskOjhTms69GU2aDH/yknUrDI0MR6/"
    "wgNC8EOG7DYdNmFU8ZMEthkw2m9FiBA==";

std::string Hex(std::string_view h) { return *HexDecode(h); }

// Nonces come from a per-thread supply: none may repeat, across refills,
// threads, or a fork (the child must not hand out what the parent will).
TEST(NonceTest, NeverRepeats) {
  std::set<std::string> seen;
  for (size_t i = 0; i < 3 * kNonceSupply / 12 + 5; ++i) {
    auto n = NonceBytes(12);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(n->size(), 12u);
    EXPECT_TRUE(seen.insert(*n).second) << "repeated at " << i;
  }
  std::vector<std::string> other(40);
  std::thread([&] {
    for (auto& n : other) n = NonceBytes(12).value();
  }).join();
  for (const auto& n : other) EXPECT_TRUE(seen.insert(n).second);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  (void)NonceBytes(12);  // the supply holds more than the next one
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto n = NonceBytes(12);
    const bool ok = n.ok() && write(fds[1], n->data(), n->size()) == 12;
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::string fromChild(12, '\0');
  ASSERT_EQ(read(fds[0], fromChild.data(), 12), 12);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(fromChild, NonceBytes(12).value());

  EXPECT_TRUE(NonceBytes(0).ok());
  EXPECT_FALSE(NonceBytes(kNonceSupply + 1).ok());
}

TEST(KeysTest, EncodingsArePinnedToTheByte) {
  auto key = PrivateKey::FromPKCS8(Hex(kPKCS8Hex));
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(HexEncode(key->PKCS8()), kPKCS8Hex);
  EXPECT_EQ(HexEncode(key->Scalar()), kScalarHex);
  EXPECT_EQ(HexEncode(key->Public().Point()), kPointHex);
  std::string spki = key->Public().SPKI();
  EXPECT_EQ(spki.size(), kP256SPKISize);
  EXPECT_EQ(Base64StdEncode(spki), kSPKIText);

  auto pub = PublicKey::FromSPKI(spki);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->SPKI(), spki);
  auto from_point = PublicKey::FromPoint(Hex(kPointHex));
  ASSERT_TRUE(from_point.ok());
  EXPECT_EQ(from_point->SPKI(), spki);
}

TEST(KeysTest, PKCS8InnerKeyWithOrWithoutParametersAndPublicKey) {
  std::string scalar = Hex(kScalarHex), point = Hex(kPointHex);
  std::string alg = Hex("301306072a8648ce3d020106082a8648ce3d030107");
  std::string params = Hex("a00a06082a8648ce3d030107");
  std::string pubkey = Hex("a144034200") + point;
  auto wrap = [&](const std::string& inner_body) {
    std::string inner = "\x30" + std::string(1, static_cast<char>(inner_body.size())) + inner_body;
    std::string octets = "\x04" + std::string(1, static_cast<char>(inner.size())) + inner;
    std::string body = Hex("020100") + alg + octets;
    return Hex("3081") + std::string(1, static_cast<char>(body.size())) + body;
  };
  std::string base = Hex("020101") + Hex("0420") + scalar;
  for (const std::string& inner : {base, base + params, base + pubkey, base + params + pubkey}) {
    auto key = PrivateKey::FromPKCS8(wrap(inner));
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_EQ(key->Scalar(), scalar);
    EXPECT_EQ(key->Public().Point(), point);
    EXPECT_EQ(HexEncode(key->PKCS8()), kPKCS8Hex);
  }
  auto from_scalar = PrivateKey::FromScalar(scalar);
  ASSERT_TRUE(from_scalar.ok());
  EXPECT_EQ(HexEncode(from_scalar->PKCS8()), kPKCS8Hex);
  // A public key carried beside the secret that belongs to another key is
  // not handed out: the public key is the one the secret gives.
  auto stranger = PrivateKey::Generate();
  ASSERT_TRUE(stranger.ok());
  auto mixed = PrivateKey::FromPKCS8(wrap(base + Hex("a144034200") + stranger->Public().Point()));
  ASSERT_TRUE(mixed.ok()) << mixed.error().text();
  EXPECT_EQ(mixed->Public().Point(), point);
  EXPECT_EQ(HexEncode(mixed->PKCS8()), kPKCS8Hex);
  EXPECT_TRUE(mixed->Public().Verify("m", *mixed->Sign("m")));
  // Trailing bytes are not a key.
  EXPECT_FALSE(PrivateKey::FromPKCS8(Hex(kPKCS8Hex) + "x").ok());
}

TEST(KeysTest, InvalidInputsRefused) {
  std::string point = Hex(kPointHex);
  std::string off_curve = point;
  off_curve[64] ^= 1;
  EXPECT_FALSE(PublicKey::FromPoint(off_curve).ok());
  EXPECT_FALSE(PublicKey::FromPoint(point.substr(0, 33)).ok());
  std::string compressed = point;
  compressed[0] = 0x02;
  EXPECT_FALSE(PublicKey::FromPoint(compressed).ok());
  EXPECT_FALSE(PublicKey::FromSPKI("garbage").ok());
  // The same point spelled compressed (0x02: Y is even) or hybrid (0x06) is
  // not a key text.
  std::string alg = Hex("301306072a8648ce3d020106082a8648ce3d030107");
  for (const std::string& spki :
       {Hex("3039") + alg + Hex("03220002") + point.substr(1, 32),
        Hex("3059") + alg + Hex("03420006") + point.substr(1)}) {
    auto got = PublicKey::FromSPKI(spki);
    ASSERT_FALSE(got.ok()) << HexEncode(spki);
    EXPECT_EQ(got.error().text(), "parse spki: point not in uncompressed form");
  }
  EXPECT_FALSE(PrivateKey::FromScalar(std::string(32, '\0')).ok());
  EXPECT_FALSE(PrivateKey::FromScalar(std::string(32, '\xff')).ok());
  EXPECT_FALSE(PrivateKey::FromScalar("short").ok());
}

TEST(KeysTest, SignVerifyAndECDH) {
  auto a = PrivateKey::Generate();
  auto b = PrivateKey::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  auto sig1 = a->Sign("hello");
  auto sig2 = a->Sign("hello");
  ASSERT_TRUE(sig1.ok() && sig2.ok());
  EXPECT_EQ(sig1->size(), 64u);
  EXPECT_NE(*sig1, *sig2);  // fresh nonce each time
  EXPECT_TRUE(a->Public().Verify("hello", *sig1));
  EXPECT_TRUE(a->Public().Verify("hello", *sig2));
  EXPECT_FALSE(a->Public().Verify("hellO", *sig1));
  EXPECT_FALSE(b->Public().Verify("hello", *sig1));
  EXPECT_FALSE(a->Public().Verify("hello", sig1->substr(1)));

  auto ab = a->ECDH(b->Public());
  auto ba = b->ECDH(a->Public());
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);
}

// Key objects are shared between threads without locks of their own.
TEST(KeysTest, SharedAcrossThreads) {
  auto key = PrivateKey::Generate();
  auto peer = PrivateKey::Generate();
  ASSERT_TRUE(key.ok() && peer.ok());
  std::string want = *key->ECDH(peer->Public());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; i++) {
        auto sig = key->Sign("m");
        if (!sig.ok() || !key->Public().Verify("m", *sig)) bad++;
        auto shared = key->ECDH(peer->Public());
        if (!shared.ok() || *shared != want) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(SignatureDERTest, RoundTripAndStrictness) {
  std::string raw = std::string(31, '\0') + "\x01" + "\x80" + std::string(31, '\x11');
  auto der = SignatureToDER(raw);
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(HexEncode(*der), "3026020101022100" + HexEncode(raw.substr(32)));
  auto back = SignatureFromDER(*der);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, raw);

  EXPECT_EQ(SignatureToDER("short").error().text(), "invalid signature length 5 (want 64)");
  for (const char* bad : {
           "3006020101020101ff",            // trailing byte
           "300702020001020101",            // non-minimal r
           "3006020181020101",              // negative r
           "30060201010201",                // truncated
           "308106020101020101",            // long-form length
       }) {
    EXPECT_FALSE(SignatureFromDER(Hex(bad)).ok()) << bad;
  }
  // A positive number of 33 significant bytes does not fit r.
  std::string wide = Hex("3026022101") + std::string(32, '\x11') + Hex("020101");
  EXPECT_FALSE(SignatureFromDER(wide).ok());
}

TEST(AESGCMTest, SealOpenWithAADAndKeySizes) {
  std::string nonce(12, '\x07');
  for (size_t key_size : {16u, 32u}) {
    std::string key(key_size, '\x42');
    auto sealed = SealAESGCM(key, nonce, "secret", "aad");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->size(), 6u + kGCMTagSize);
    EXPECT_EQ(*OpenAESGCM(key, nonce, *sealed, "aad"), "secret");
    EXPECT_FALSE(OpenAESGCM(key, nonce, *sealed, "aaD").ok());
    EXPECT_FALSE(OpenAESGCM(key, nonce, *sealed).ok());
    EXPECT_FALSE(OpenAESGCM(key, nonce, sealed->substr(0, 15), "aad").ok());
  }
  EXPECT_FALSE(SealAESGCM(std::string(24, 'k'), nonce, "x").ok());
  auto empty = SealAESGCM(std::string(32, 'k'), nonce, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*OpenAESGCM(std::string(32, 'k'), nonce, *empty), "");
}

// A thread keeps its context set up for the last key: every seal and open
// must still use the key it is given, whichever came before on the thread
// (another key of the same or another size, a failed open, another nonce
// size), and give the bytes a fresh thread gives.
TEST(AESGCMTest, KeptContextsFollowEveryKeyGiven) {
  const std::string k1(32, '\x01'), k2(32, '\x02'), k3(16, '\x03'), n12(12, '\x07'), n16(16, '\x08');
  struct step {
    const std::string* key;
    const std::string* nonce;
  };
  const step steps[] = {{&k1, &n12}, {&k2, &n12}, {&k1, &n12}, {&k3, &n12},
                        {&k1, &n16}, {&k1, &n12}, {&k2, &n16}, {&k2, &n12}};
  // What a thread with nothing kept gives.
  std::vector<std::string> fresh;
  for (const auto& st : steps) {
    std::thread([&] { fresh.push_back(*SealAESGCM(*st.key, *st.nonce, "text", "aad")); }).join();
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE(i);
      const step& st = steps[i];
      EXPECT_EQ(*SealAESGCM(*st.key, *st.nonce, "text", "aad"), fresh[i]);
      EXPECT_EQ(*OpenAESGCM(*st.key, *st.nonce, fresh[i], "aad"), "text");
      // Opened with the key kept before it, it fails, and the next open
      // with the right key still succeeds.
      const std::string& other = st.key == &k1 ? k2 : k1;
      EXPECT_FALSE(OpenAESGCM(other, *st.nonce, fresh[i], "aad").ok());
      EXPECT_EQ(*OpenAESGCM(*st.key, *st.nonce, fresh[i], "aad"), "text");
    }
  }
}

// Long plaintexts are sealed and opened in blocks; a byte changed in any
// block, or in the tag, still fails the whole open.
TEST(AESGCMTest, LongPlaintextsOpenWholeOrNotAtAll) {
  const std::string key(32, 'k'), nonce(12, '\x07');
  std::string plain(200 * 1024 + 5, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + i / 251);
  auto sealed = SealAESGCM(key, nonce, plain, "aad");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*OpenAESGCM(key, nonce, *sealed, "aad"), plain);
  // The cipher runs as a counter: a prefix sealed in one block gives the
  // same bytes as the long seal's first block.
  auto prefix = SealAESGCM(key, nonce, plain.substr(0, 60000), "aad");
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(prefix->substr(0, 60000), sealed->substr(0, 60000));
  for (size_t at : {size_t{0}, size_t{65536}, size_t{150000}, sealed->size() - 1}) {
    SCOPED_TRACE(at);
    std::string bad = *sealed;
    bad[at] ^= 1;
    EXPECT_FALSE(OpenAESGCM(key, nonce, bad, "aad").ok());
    // Appending: a failed open leaves no unauthenticated byte behind.
    std::string out = "head";
    EXPECT_TRUE(OpenAESGCMAppend(key, nonce, bad, out, "aad"));
    EXPECT_EQ(out, "head");
  }
  std::string out = "head";
  ASSERT_FALSE(OpenAESGCMAppend(key, nonce, *sealed, out, "aad"));
  EXPECT_EQ(out, "head" + plain);
  // Sealing behind what a buffer holds gives the same bytes; a refused
  // seal leaves the buffer as it was.
  std::string packed = nonce;
  ASSERT_FALSE(SealAESGCMAppend(key, nonce, plain, packed, "aad"));
  EXPECT_EQ(packed, nonce + *sealed);
  EXPECT_TRUE(SealAESGCMAppend(std::string(24, 'k'), nonce, plain, packed));
  EXPECT_EQ(packed, nonce + *sealed);
}

TEST(KDFTest, HKDFBoundsAndPBKDF2) {
  EXPECT_TRUE(HKDFSHA256("ikm", "", "", 255 * 32).ok());
  EXPECT_FALSE(HKDFSHA256("ikm", "", "", 255 * 32 + 1).ok());
  EXPECT_FALSE(HKDFSHA256("ikm", "", "", 0).ok());
  EXPECT_FALSE(PBKDF2SHA256("pw", "salt", 0, 32).ok());
  // RFC 7914 section 11 vector.
  EXPECT_EQ(HexEncode(*PBKDF2SHA256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

}  // namespace
}  // namespace vox::crypto
