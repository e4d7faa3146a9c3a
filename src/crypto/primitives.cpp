#include "crypto/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

namespace vox::crypto {

const Error ErrNotECDSAPrivateKey = Error::New("not an ecdsa private key");
const Error ErrNotECDSAPublicKey = Error::New("not an ecdsa public key");
const Error ErrNotP256 = Error::New("not P-256");

namespace {

// Never hand OpenSSL a null pointer for an empty input.
const unsigned char kEmpty[1] = {0};
const unsigned char* U(std::string_view s) {
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The text of the first queued OpenSSL error; the thread's queue is emptied
// so a later failure does not report a stale reason.
Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error::New(std::move(text));
}

// Algorithms are fetched once: an implicit fetch per call costs a provider
// lookup every time.
const EVP_MD* MDSHA256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}
const EVP_CIPHER* GCMCipher(size_t key_size) {
  static EVP_CIPHER* c128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* c256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (key_size == 16) return c128;
  if (key_size == 32) return c256;
  return nullptr;
}
EVP_MAC* MACHMAC() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
EVP_KDF* KDFHKDF() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};
struct MDCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~MDCtx() { EVP_MD_CTX_free(p); }
};
struct PKeyCtx {
  EVP_PKEY_CTX* p = nullptr;
  ~PKeyCtx() { EVP_PKEY_CTX_free(p); }
};
struct BN {
  BIGNUM* p = nullptr;
  ~BN() { BN_free(p); }
};

// Sizes beyond int range are refused before they reach OpenSSL's int APIs.
constexpr size_t kMaxLen = static_cast<size_t>(INT_MAX) - 64;

const Error kErrAuth = Error::New("cipher: message authentication failed");

// The order n of P-256, big-endian.
const unsigned char kP256Order[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// SubjectPublicKeyInfo of a P-256 key up to the point: SEQUENCE { SEQUENCE {
// id-ecPublicKey, prime256v1 }, BIT STRING (65 bytes + 0 unused bits) }.
const unsigned char kSPKIPrefix[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// PKCS#8 of a P-256 key with the public key, up to the scalar.
const unsigned char kPKCS8Prefix[36] = {
    0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86,
    0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
    0x03, 0x01, 0x07, 0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
// Between the scalar and the point: [1] { BIT STRING }.
const unsigned char kPKCS8Mid[5] = {0xa1, 0x44, 0x03, 0x42, 0x00};
// PKCS#8 of a P-256 key without the public key, up to the scalar.
const unsigned char kPKCS8BarePrefix[35] = {
    0x30, 0x41, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
    0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03,
    0x01, 0x07, 0x04, 0x27, 0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};

std::string Bytes(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Whether the key is an EC key on P-256; the error names what is wrong.
Error CheckP256(EVP_PKEY* pkey, bool is_private) {
  if (!EVP_PKEY_is_a(pkey, "EC")) {
    return is_private ? ErrNotECDSAPrivateKey : ErrNotECDSAPublicKey;
  }
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1 ||
      std::string_view(name, len) != "prime256v1") {
    ERR_clear_error();
    return ErrNotP256;
  }
  // Curves given by explicit parameters are refused even when they match
  // P-256: key texts name the curve, and explicit parameters are how
  // invalid-curve keys are smuggled in.
  char encoding[32] = {0};
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding,
                                     &len) == 1 &&
      std::string_view(encoding, len) != OSSL_PKEY_EC_ENCODING_GROUP) {
    return ErrNotP256;
  }
  ERR_clear_error();
  return {};
}

// The uncompressed point of an EC key, whatever form it was read in. The
// point at infinity has no coordinates and is refused here.
Result<std::string> PointOf(EVP_PKEY* pkey) {
  BN x, y;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x.p) != 1 ||
      EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y.p) != 1) {
    return SSLError("invalid public point");
  }
  std::string point(kP256PointSize, '\0');
  point[0] = 0x04;
  if (BN_bn2binpad(x.p, U(point) + 1, 32) != 32 || BN_bn2binpad(y.p, U(point) + 33, 32) != 32) {
    return SSLError("invalid public point");
  }
  return point;
}

}  // namespace

// ---- hashing, MACs, KDFs, randomness ----

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (n > kMaxLen) return Error::New("random: too many bytes asked");
  if (RAND_bytes(U(out), static_cast<int>(n)) != 1) return SSLError("random");
  return out;
}

namespace {

// Counts forks in the child; a supply drawn under another count is dropped.
std::atomic<uint64_t> forks{0};
std::once_flag forkWatch;

struct nonceSupply {
  unsigned char bytes[kNonceSupply];
  size_t left = 0;
  uint64_t drawnAt = 0;
};
thread_local nonceSupply supply;

}  // namespace

Result<std::string> NonceBytes(size_t n) {
  if (n == 0) return std::string();
  if (n > kNonceSupply) return Error::New("random: nonce longer than the supply");
  std::call_once(forkWatch, [] {
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
  });
  nonceSupply& s = supply;
  const uint64_t now = forks.load(std::memory_order_relaxed);
  if (s.drawnAt != now) s.left = 0;
  if (s.left < n) {
    if (RAND_bytes(s.bytes, static_cast<int>(kNonceSupply)) != 1) {
      s.left = 0;
      return SSLError("random");
    }
    s.left = kNonceSupply;
    s.drawnAt = now;
  }
  unsigned char* at = s.bytes + (kNonceSupply - s.left);
  std::string out(reinterpret_cast<const char*>(at), n);
  // Handed out once: what is left never holds them.
  OPENSSL_cleanse(at, n);
  s.left -= n;
  return out;
}

std::string SHA256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_Digest(U(data), data.size(), U(out), &len, MDSHA256(), nullptr);
  return out;
}

std::string HMACSHA256(std::string_view key, std::string_view message) {
  std::string out(32, '\0');
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(MACHMAC());
  char digest[] = "SHA2-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  size_t len = 0;
  if (ctx == nullptr || EVP_MAC_init(ctx, U(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx, U(message), message.size()) != 1 ||
      EVP_MAC_final(ctx, U(out), &len, out.size()) != 1) {
    // Only an allocation failure gets here; there is no sound value to give.
    ERR_clear_error();
    out.clear();
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length) {
  if (length == 0 || length > 255 * 32) {
    return Errorf("hkdf: cannot produce %d bytes (1 to 8160)", length);
  }
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(KDFHKDF());
  if (ctx == nullptr) return SSLError("hkdf");
  char digest[] = "SHA2-256";
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(U(secret)),
                                           secret.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(U(salt)),
                                           salt.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(U(info)),
                                           info.size());
  *p = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  int rc = EVP_KDF_derive(ctx, U(out), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return SSLError("hkdf");
  return out;
}

Result<std::string> PBKDF2SHA256(std::string_view password, std::string_view salt,
                                 uint32_t iterations, size_t length) {
  if (iterations == 0 || iterations > INT_MAX) return Error::New("pbkdf2: bad iteration count");
  if (length == 0 || length > kMaxLen) return Error::New("pbkdf2: bad output length");
  if (password.size() > kMaxLen || salt.size() > kMaxLen) return Error::New("pbkdf2: input too long");
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(U(password)), static_cast<int>(password.size()),
                        U(salt), static_cast<int>(salt.size()), static_cast<int>(iterations),
                        MDSHA256(), static_cast<int>(length), U(out)) != 1) {
    return SSLError("pbkdf2");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(U(a), U(b), a.size()) == 0;
}

// ---- AES-GCM ----

namespace {

// Runs n bytes of in through the cipher (sealing or opening) via a block on
// the stack and appends what comes out to out, so an output of megabytes is
// written once instead of zero-filled first. The block is wiped after.
bool gcmUpdateInto(EVP_CIPHER_CTX* ctx, bool seal, const unsigned char* in, size_t n,
                   std::string& out) {
  unsigned char block[64 * 1024];
  const size_t touched = std::min(n, sizeof block);
  bool ok = true;
  for (size_t at = 0; at < n && ok;) {
    const size_t step = std::min(n - at, sizeof block);
    int len = 0;
    ok = (seal ? EVP_EncryptUpdate(ctx, block, &len, in + at, static_cast<int>(step))
               : EVP_DecryptUpdate(ctx, block, &len, in + at, static_cast<int>(step))) == 1;
    if (ok) out.append(reinterpret_cast<const char*>(block), static_cast<size_t>(len));
    at += step;
  }
  OPENSSL_cleanse(block, touched);
  return ok;
}

}  // namespace

namespace {

// One AES-GCM context per thread and direction, its key schedule kept for
// the key it was last given: the store seals and opens every timeline
// payload under one key, and setting a key up costs more than sealing a
// short text. Only the 12-byte nonce takes this road; the key is kept to
// tell it apart (a pointer or a hash could name a different key by chance)
// and wiped when it changes and when the thread ends.
struct gcmContext {
  EVP_CIPHER_CTX* p = nullptr;
  std::string key;
  ~gcmContext() {
    EVP_CIPHER_CTX_free(p);
    OPENSSL_cleanse(key.data(), key.size());
  }
};
thread_local gcmContext gcmSeal, gcmOpen;

// The thread's context of that direction, set up for key and nonce; null
// when it cannot be.
EVP_CIPHER_CTX* gcmFor(gcmContext& g, bool seal, const EVP_CIPHER* cipher, std::string_view key,
                       std::string_view nonce) {
  auto init = seal ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
  if (g.p != nullptr && g.key.size() == key.size() &&
      CRYPTO_memcmp(g.key.data(), key.data(), key.size()) == 0) {
    if (init(g.p, nullptr, nullptr, U(nonce), nullptr) == 1) return g.p;
  }
  OPENSSL_cleanse(g.key.data(), g.key.size());
  g.key.clear();
  if (g.p == nullptr) g.p = EVP_CIPHER_CTX_new();
  if (g.p == nullptr || init(g.p, cipher, U(key), U(nonce), nullptr) != 1) return nullptr;
  g.key.assign(key);
  return g.p;
}

// The context for one seal or open: the thread's kept one for the usual
// nonce size, a fresh one (held in own) for any other.
EVP_CIPHER_CTX* gcmStart(bool seal, const EVP_CIPHER* cipher, std::string_view key,
                         std::string_view nonce, std::optional<CipherCtx>& own) {
  if (nonce.size() == kGCMNonceSize) return gcmFor(seal ? gcmSeal : gcmOpen, seal, cipher, key, nonce);
  auto init = seal ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
  size_t ivlen = nonce.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivlen),
                         OSSL_PARAM_construct_end()};
  EVP_CIPHER_CTX* ctx = own.emplace().p;
  if (ctx == nullptr || init(ctx, cipher, nullptr, nullptr, params) != 1 ||
      init(ctx, nullptr, U(key), U(nonce), nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

Error SealAESGCMAppend(std::string_view key, std::string_view nonce, std::string_view plaintext,
                       std::string& out, std::string_view aad) {
  const EVP_CIPHER* cipher = GCMCipher(key.size());
  if (cipher == nullptr) return Errorf("aes-gcm: key must be 16 or 32 bytes, got %d", key.size());
  if (nonce.empty() || nonce.size() > 1024) return Error::New("aes-gcm: bad nonce length");
  if (plaintext.size() > kMaxLen || aad.size() > kMaxLen) return Error::New("aes-gcm: input too long");
  std::optional<CipherCtx> own;  // for other nonce sizes
  const size_t before = out.size();
  out.reserve(before + plaintext.size() + kGCMTagSize);
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* ctx = gcmStart(/*seal=*/true, cipher, key, nonce, own);
  if (ctx == nullptr) return SSLError("aes-gcm init");
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return SSLError("aes-gcm aad");
  }
  if (!gcmUpdateInto(ctx, /*seal=*/true, U(plaintext), plaintext.size(), out)) {
    out.resize(before);
    return SSLError("aes-gcm seal");
  }
  // GCM gives nothing more at the end; the tag follows the ciphertext.
  unsigned char tail[kGCMTagSize];
  if (EVP_EncryptFinal_ex(ctx, tail, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kGCMTagSize, tail) != 1) {
    out.resize(before);
    return SSLError("aes-gcm seal");
  }
  out.append(reinterpret_cast<const char*>(tail), kGCMTagSize);
  return {};
}

Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  std::string out;
  VOX_RETURN_IF_ERROR(SealAESGCMAppend(key, nonce, plaintext, out, aad));
  return out;
}

Error OpenAESGCMAppend(std::string_view key, std::string_view nonce, std::string_view sealed,
                       std::string& out, std::string_view aad) {
  const EVP_CIPHER* cipher = GCMCipher(key.size());
  if (cipher == nullptr) return Errorf("aes-gcm: key must be 16 or 32 bytes, got %d", key.size());
  if (nonce.empty() || nonce.size() > 1024) return Error::New("aes-gcm: bad nonce length");
  if (sealed.size() < kGCMTagSize) return kErrAuth;
  if (sealed.size() > kMaxLen || aad.size() > kMaxLen) return Error::New("aes-gcm: input too long");
  size_t n = sealed.size() - kGCMTagSize;
  std::optional<CipherCtx> own;  // for other nonce sizes
  const size_t start = out.size();
  // Unauthenticated plaintext never stays behind in out.
  auto fail = [&](Error err) {
    OPENSSL_cleanse(out.data() + start, out.size() - start);
    out.resize(start);
    return err;
  };
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* ctx = gcmStart(/*seal=*/false, cipher, key, nonce, own);
  if (ctx == nullptr) return SSLError("aes-gcm init");
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return SSLError("aes-gcm aad");
  }
  out.reserve(start + n);
  if (!gcmUpdateInto(ctx, /*seal=*/false, U(sealed), n, out)) return fail(SSLError("aes-gcm open"));
  std::string tag(sealed.substr(n));
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kGCMTagSize, U(tag)) != 1) {
    return fail(SSLError("aes-gcm open"));
  }
  // GCM gives nothing more at the end.
  unsigned char tail[kGCMTagSize];
  if (EVP_DecryptFinal_ex(ctx, tail, &fin) != 1) {
    ERR_clear_error();
    return fail(kErrAuth);
  }
  return {};
}

Result<std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  std::string out;
  if (Error err = OpenAESGCMAppend(key, nonce, sealed, out, aad)) return err;
  return out;
}

// ---- signatures in DER ----

namespace {

// Appends one DER INTEGER holding the unsigned big-endian number v.
void AppendDERInt(std::string* out, std::string_view v) {
  size_t i = 0;
  while (i + 1 < v.size() && v[i] == 0) i++;
  v.remove_prefix(i);
  bool pad = static_cast<unsigned char>(v[0]) & 0x80;
  out->push_back(0x02);
  out->push_back(static_cast<char>(v.size() + (pad ? 1 : 0)));
  if (pad) out->push_back('\0');
  out->append(v);
}

// Reads one minimal, non-negative DER INTEGER into 32 big-endian bytes.
bool ReadDERInt(std::string_view* in, std::string* out32) {
  if (in->size() < 2 || (*in)[0] != 0x02) return false;
  size_t len = static_cast<unsigned char>((*in)[1]);
  if (len == 0 || len > 0x7f || in->size() < 2 + len) return false;  // short form only
  std::string_view v = in->substr(2, len);
  in->remove_prefix(2 + len);
  unsigned char first = static_cast<unsigned char>(v[0]);
  if (first & 0x80) return false;  // negative
  if (v.size() > 1 && first == 0 && !(static_cast<unsigned char>(v[1]) & 0x80)) return false;
  if (first == 0 && v.size() > 1) v.remove_prefix(1);
  if (v.size() > 32) return false;
  out32->append(32 - v.size(), '\0');
  out32->append(v);
  return true;
}

}  // namespace

Result<std::string> SignatureToDER(std::string_view raw) {
  if (raw.size() != kP256SignatureSize) {
    return Errorf("invalid signature length %d (want 64)", raw.size());
  }
  std::string body;
  body.reserve(72);
  AppendDERInt(&body, raw.substr(0, 32));
  AppendDERInt(&body, raw.substr(32));
  std::string der;
  der.reserve(body.size() + 2);
  der.push_back(0x30);
  der.push_back(static_cast<char>(body.size()));
  der += body;
  return der;
}

Result<std::string> SignatureFromDER(std::string_view der) {
  const Error bad = Error::New("malformed DER signature");
  if (der.size() < 2 || der[0] != 0x30) return bad;
  size_t len = static_cast<unsigned char>(der[1]);
  if (len > 0x7f || der.size() != 2 + len) return bad;
  std::string_view body = der.substr(2);
  std::string raw;
  raw.reserve(64);
  if (!ReadDERInt(&body, &raw) || !ReadDERInt(&body, &raw) || !body.empty()) return bad;
  return raw;
}

// ---- keys ----

namespace {

// A digest context set up once for a key's signing or verifying. Setting
// one up looks the algorithms up again in the provider store, behind its
// locks, and costs about a tenth of a P-256 signature; a copy of the
// prepared context costs a fraction of that. The template itself is only
// ever read, so threads copy it side by side.
class OpTemplate {
 public:
  ~OpTemplate() { EVP_MD_CTX_free(ctx_); }

  // Sets ctx up for one operation with pkey; false when OpenSSL refused.
  bool Prepare(EVP_MD_CTX* ctx, EVP_PKEY* pkey, bool sign) const {
    std::call_once(once_, [&] {
      EVP_MD_CTX* t = EVP_MD_CTX_new();
      int rc = t == nullptr ? 0
               : sign       ? EVP_DigestSignInit(t, nullptr, MDSHA256(), nullptr, pkey)
                            : EVP_DigestVerifyInit(t, nullptr, MDSHA256(), nullptr, pkey);
      if (rc == 1) {
        ctx_ = t;
      } else {
        EVP_MD_CTX_free(t);
        ERR_clear_error();
      }
    });
    if (ctx_ != nullptr && EVP_MD_CTX_copy_ex(ctx, ctx_) == 1) return true;
    EVP_MD_CTX_reset(ctx);
    return (sign ? EVP_DigestSignInit(ctx, nullptr, MDSHA256(), nullptr, pkey)
                 : EVP_DigestVerifyInit(ctx, nullptr, MDSHA256(), nullptr, pkey)) == 1;
  }

 private:
  mutable std::once_flag once_;
  mutable EVP_MD_CTX* ctx_ = nullptr;
};

}  // namespace

struct PublicKey::Impl {
  EVP_PKEY* pkey = nullptr;
  std::string point;
  OpTemplate verify;
  ~Impl() { EVP_PKEY_free(pkey); }
};

struct PrivateKey::Impl {
  EVP_PKEY* pkey = nullptr;
  std::string scalar;
  PublicKey pub;
  OpTemplate sign;
  ~Impl() {
    EVP_PKEY_free(pkey);
    OPENSSL_cleanse(scalar.data(), scalar.size());
  }
};

PublicKey::PublicKey() = default;
PublicKey::~PublicKey() = default;
PublicKey::PublicKey(const PublicKey&) = default;
PublicKey& PublicKey::operator=(const PublicKey&) = default;
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;
PublicKey::PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(const PrivateKey&) = default;
PrivateKey& PrivateKey::operator=(const PrivateKey&) = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

namespace {

// Takes ownership of pkey.
Result<std::shared_ptr<PublicKey::Impl>> PublicImpl(EVP_PKEY* pkey) {
  auto impl = std::make_shared<PublicKey::Impl>();
  impl->pkey = pkey;
  VOX_RETURN_IF_ERROR(CheckP256(pkey, false));
  VOX_ASSIGN_OR_RETURN(impl->point, PointOf(pkey));
  return impl;
}

}  // namespace

Result<PublicKey> PublicKey::FromSPKI(std::string_view der) {
  const unsigned char* p = U(der);
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return SSLError("parse spki");
  if (p != U(der) + der.size()) {
    EVP_PKEY_free(pkey);
    return Error::New("parse spki: trailing data");
  }
  VOX_ASSIGN_OR_RETURN(auto impl, PublicImpl(pkey));
  // Only the uncompressed point form is a key text: identities and vault
  // slugs hash the text, so a compressed or hybrid spelling of the same
  // point would be a second name for one key.
  if (der.size() != kP256SPKISize || der.substr(sizeof kSPKIPrefix) != impl->point ||
      std::memcmp(der.data(), kSPKIPrefix, sizeof kSPKIPrefix) != 0) {
    return Error::New("parse spki: point not in uncompressed form");
  }
  return PublicKey(std::move(impl));
}

Result<PublicKey> PublicKey::FromPoint(std::string_view point) {
  if (point.size() != kP256PointSize || point[0] != 0x04) {
    return Errorf("invalid P-256 point: want %d bytes in uncompressed form", kP256PointSize);
  }
  // Importing checks that the point lies on the curve.
  PKeyCtx ctx;
  ctx.p = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  char group[] = "prime256v1";
  std::string pt(point);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  if (ctx.p == nullptr || EVP_PKEY_fromdata_init(ctx.p) != 1 ||
      EVP_PKEY_fromdata(ctx.p, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return SSLError("invalid P-256 point");
  }
  VOX_ASSIGN_OR_RETURN(auto impl, PublicImpl(pkey));
  return PublicKey(std::move(impl));
}

std::string PublicKey::SPKI() const {
  if (!impl_) return "";
  return Bytes(kSPKIPrefix, sizeof kSPKIPrefix) + impl_->point;
}

std::string PublicKey::Point() const { return impl_ ? impl_->point : std::string(); }

bool PublicKey::Verify(std::string_view message, std::string_view sig) const {
  if (!impl_ || sig.size() != kP256SignatureSize) return false;
  auto der = SignatureToDER(sig);
  if (!der.ok()) return false;
  MDCtx ctx;
  bool ok = ctx.p != nullptr && impl_->verify.Prepare(ctx.p, impl_->pkey, false) &&
            EVP_DigestVerify(ctx.p, U(*der), der->size(), U(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<PrivateKey> PrivateKey::Generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) return SSLError("keygen");
  auto impl = std::make_shared<Impl>();
  impl->pkey = pkey;
  VOX_RETURN_IF_ERROR(CheckP256(pkey, true));
  BN d;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d.p) != 1) return SSLError("keygen");
  impl->scalar.assign(32, '\0');
  if (BN_bn2binpad(d.p, U(impl->scalar), 32) != 32) return SSLError("keygen");
  EVP_PKEY_up_ref(pkey);
  VOX_ASSIGN_OR_RETURN(auto pub, PublicImpl(pkey));
  impl->pub = PublicKey(std::move(pub));
  return PrivateKey(std::move(impl));
}

namespace {

// PKCS#8 DER to a key; the caller owns the result.
Result<EVP_PKEY*> DecodePKCS8(std::string_view der) {
  const unsigned char* p = U(der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return SSLError("parse pkcs8");
  bool trailing = p != U(der) + der.size();
  EVP_PKEY* pkey = trailing ? nullptr : EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (trailing) return Error::New("parse pkcs8: trailing data");
  if (pkey == nullptr) return SSLError("parse pkcs8");
  return pkey;
}

}  // namespace

Result<PrivateKey> PrivateKey::FromPKCS8(std::string_view der) {
  VOX_ASSIGN_OR_RETURN(EVP_PKEY * pkey, DecodePKCS8(der));
  auto impl = std::make_shared<Impl>();
  impl->pkey = pkey;
  VOX_RETURN_IF_ERROR(CheckP256(pkey, true));
  BN d;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d.p) != 1) {
    return SSLError("parse pkcs8: no private number");
  }
  if (BN_is_zero(d.p) || BN_num_bytes(d.p) > 32) return Error::New("parse pkcs8: invalid private number");
  impl->scalar.assign(32, '\0');
  BN_bn2binpad(d.p, U(impl->scalar), 32);
  if (std::memcmp(impl->scalar.data(), kP256Order, 32) >= 0) {
    return Error::New("parse pkcs8: invalid private number");
  }
  // The public key is always worked out from the secret number. A public
  // key carried beside it is not trusted: one that does not belong to the
  // secret would be handed out as this key's public key, and nothing signed
  // with the key would verify under it. Without a carried public key the
  // decoder derives it.
  std::string bare = Bytes(kPKCS8BarePrefix, sizeof kPKCS8BarePrefix) + impl->scalar;
  auto point = [&]() -> Result<std::string> {
    if (der == bare) return PointOf(pkey);
    VOX_ASSIGN_OR_RETURN(EVP_PKEY * derived, DecodePKCS8(bare));
    auto got = PointOf(derived);
    EVP_PKEY_free(derived);
    return got;
  }();
  OPENSSL_cleanse(bare.data(), bare.size());
  if (!point.ok()) return Errorf("parse pkcs8: %w", point.error());
  auto pub = PublicKey::FromPoint(*point);
  if (!pub.ok()) return Errorf("parse pkcs8: %w", pub.error());
  impl->pub = PublicKey(std::move(*pub));
  return PrivateKey(std::move(impl));
}

Result<PrivateKey> PrivateKey::FromScalar(std::string_view scalar) {
  static const std::string zero(32, '\0');
  if (scalar.size() != kP256ScalarSize || scalar == zero ||
      std::memcmp(scalar.data(), kP256Order, 32) >= 0) {
    return Error::New("invalid P-256 private number");
  }
  // OpenSSL derives the public point when the encoding leaves it out.
  std::string der = Bytes(kPKCS8BarePrefix, sizeof kPKCS8BarePrefix);
  der.append(scalar);
  auto key = FromPKCS8(der);
  OPENSSL_cleanse(der.data(), der.size());
  return key;
}

std::string PrivateKey::PKCS8() const {
  if (!impl_) return "";
  std::string der = Bytes(kPKCS8Prefix, sizeof kPKCS8Prefix);
  der += impl_->scalar;
  der += Bytes(kPKCS8Mid, sizeof kPKCS8Mid);
  der += impl_->pub.Point();
  return der;
}

std::string PrivateKey::Scalar() const { return impl_ ? impl_->scalar : std::string(); }

PublicKey PrivateKey::Public() const { return impl_ ? impl_->pub : PublicKey(); }

Result<std::string> PrivateKey::Sign(std::string_view message) const {
  if (!impl_) return Error::New("empty private key");
  MDCtx ctx;
  unsigned char der[80];
  size_t len = sizeof der;
  if (ctx.p == nullptr || !impl_->sign.Prepare(ctx.p, impl_->pkey, true) ||
      EVP_DigestSign(ctx.p, der, &len, U(message), message.size()) != 1) {
    return SSLError("sign");
  }
  return SignatureFromDER(std::string_view(reinterpret_cast<const char*>(der), len));
}

Result<std::string> PrivateKey::ECDH(const PublicKey& peer) const {
  if (!impl_ || peer.empty()) return Error::New("ecdh: empty key");
  PKeyCtx ctx;
  ctx.p = EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey, nullptr);
  std::string out(32, '\0');
  size_t len = out.size();
  // The peer point was checked to lie on the curve when it was imported,
  // and P-256 has cofactor 1, so no further validation is needed here.
  if (ctx.p == nullptr || EVP_PKEY_derive_init(ctx.p) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.p, peer.impl_->pkey, 0) != 1 ||
      EVP_PKEY_derive(ctx.p, U(out), &len) != 1 || len != 32) {
    return SSLError("ecdh");
  }
  return out;
}

}  // namespace vox::crypto
