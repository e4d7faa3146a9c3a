/*
 * Puts text forms around the raw AES-GCM, P-256 and hash primitives: input is decoded, passed down
 * as bytes, and the result encoded again. P-256 key texts go through two process-wide caches, so a
 * text seen before skips decoding and import while its entry lasts. Chat AES keys take another
 * path, where the readers for text, JSON objects and nested values call each other until a base64
 * string is reached, which must give 32 bytes. Epochs are read from the same JSON shapes, but a
 * failure there becomes 1.
 */
#include "crypto/crypto.h"

#include <charconv>
#include <cmath>

#include <openssl/crypto.h>

#include "base/encoding.h"
#include "crypto/key_cache.h"

namespace vox::crypto {
namespace {

// Parsed key texts. A node uses a handful of own keys and verifies with the
// keys of the people in its chats; these bounds hold both comfortably. The
// public keys are split over more shards: every signature check looks one
// up, from many threads at once.
KeyCache<PublicKey>& PublicCache() {
  // Built once on first use and never deleted, so threads still running at exit do not meet a
  // destroyed cache. 1024 entries over 16 shards make 64 each, and a full shard drops its own
  // oldest key even while others have room.
  static auto* cache = new KeyCache<PublicKey>(1024, 16);
  return *cache;
}
KeyCache<PrivateKey>& PrivateCache() {
  static auto* cache = new KeyCache<PrivateKey>(64, 4);
  return *cache;
}

// Domains, hashed ahead of the key text. A reader passed to CachedPrivateKey needs one of its own:
// under this name it would be handed keys that ParseStdPrivate read.
constexpr std::string_view kStdPKCS8 = "pkcs8-std-base64";
constexpr std::string_view kStdSPKI = "spki-std-base64";

Result<PrivateKey> ParseStdPrivate(std::string_view text) {
  auto der = Base64StdDecode(text);
  if (!der.ok()) return Errorf("base64 decode: %w", der.error());
  // The errors of FromPKCS8 already read "parse pkcs8: ...", "not an ecdsa
  // private key" or "not P-256".
  auto key = PrivateKey::FromPKCS8(*der);
  // The DER holds the private number in the clear, so it is wiped before its memory is freed,
  // whether or not the import worked. This must follow FromPKCS8, which reads these bytes.
  OPENSSL_cleanse(der->data(), der->size());
  return key;
}

Result<PublicKey> ParseStdPublic(std::string_view text) {
  auto der = Base64StdDecode(text);
  if (!der.ok()) return Errorf("base64 decode: %w", der.error());
  return PublicKey::FromSPKI(*der);
}

Error CheckAES256Key(std::string_view key) {
  if (key.size() != 32) return Errorf("aes-256 key must be 32 bytes, got %d", key.size());
  return {};
}

}  // namespace

Result<std::string> EncryptAESGCM(std::string_view plaintext, std::string_view key) {
  VOX_RETURN_IF_ERROR(CheckAES256Key(key));
  // Drawn anew for each call, since GCM breaks down when a nonce repeats under one key.
  auto nonce = NonceBytes(kGCMNonceSize);
  if (!nonce.ok()) return Errorf("random iv: %w", nonce.error());
  auto sealed = SealAESGCM(key, *nonce, plaintext);
  if (!sealed.ok()) return Errorf("new cipher: %w", sealed.error());
  return Base64StdEncode(*nonce + *sealed);
}

Result<std::string> DecryptAESGCM(std::string_view text, std::string_view key) {
  VOX_RETURN_IF_ERROR(CheckAES256Key(key));
  auto packed = Base64StdDecode(text);
  if (!packed.ok()) return Errorf("base64 decode: %w", packed.error());
  // With fewer than 12 bytes the second substr below would throw. Exactly 12 pass and leave an
  // empty rest, which OpenAESGCM then rejects because there is no tag.
  if (packed->size() < kGCMNonceSize) return Error::New("packed payload too short for IV");
  std::string_view p = *packed;
  auto plain = OpenAESGCM(key, p.substr(0, kGCMNonceSize), p.substr(kGCMNonceSize));
  if (!plain.ok()) return Errorf("gcm open: %w", plain.error());
  return std::move(*plain);
}

Result<std::string> GenerateAES256Key() {
  auto key = RandomBytes(32);
  if (!key.ok()) return Errorf("random key: %w", key.error());
  return std::move(*key);
}

Result<P256KeyPair> GenerateP256KeyPair() {
  auto key = PrivateKey::Generate();
  if (!key.ok()) return Errorf("generate ecdsa key: %w", key.error());
  return P256KeyPair{Base64StdEncode(key->PKCS8()), Base64StdEncode(key->Public().SPKI())};
}

namespace {

// Parses only on a miss or when no digest could be made. Failed parses are not stored, so a bad
// text is parsed again each time. No cache lock is held during parse: two threads may both parse
// one text, and the later Put replaces the earlier value.
template <class Key>
Result<Key> Cached(KeyCache<Key>& cache, std::string_view domain, std::string_view text,
                   Result<Key> (*parse)(std::string_view)) {
  const std::optional<KeyDigest> digest = DigestKeyText(domain, text);
  if (digest) {
    if (auto hit = cache.Get(*digest)) return std::move(*hit);
  }
  Result<Key> key = parse(text);
  if (key.ok() && digest) cache.Put(*digest, *key);
  return key;
}

}  // namespace

Result<PrivateKey> CachedPrivateKey(std::string_view domain, std::string_view text,
                                    Result<PrivateKey> (*parse)(std::string_view)) {
  return Cached(PrivateCache(), domain, text, parse);
}

Result<PrivateKey> ParseP256Private(std::string_view text) {
  return CachedPrivateKey(kStdPKCS8, text, ParseStdPrivate);
}

Result<PublicKey> ParseP256Public(std::string_view text) {
  return Cached(PublicCache(), kStdSPKI, text, ParseStdPublic);
}

uint64_t TEST_PrivateKeyCacheHits() { return PrivateCache().hits(); }

Result<std::string> SignP256(std::string_view private_key, std::string_view message) {
  VOX_ASSIGN_OR_RETURN(PrivateKey key, ParseP256Private(private_key));
  auto sig = key.Sign(message);
  if (!sig.ok()) return Errorf("ecdsa sign: %w", sig.error());
  return Base64StdEncode(*sig);
}

Result<bool> VerifyP256(std::string_view public_key, std::string_view message,
                        std::string_view signature) {
  VOX_ASSIGN_OR_RETURN(PublicKey key, ParseP256Public(public_key));
  auto sig = Base64StdDecode(signature);
  if (!sig.ok()) return Errorf("decode sig: %w", sig.error());
  // A wrong length is an error, which leaves false to mean a well-formed signature that does not
  // match.
  if (sig->size() != kP256SignatureSize) {
    return Errorf("invalid signature length %d (want 64)", sig->size());
  }
  return key.Verify(message, *sig);
}

std::string encodeRawSignature(std::string_view r, std::string_view s) {
  std::string out;
  out.reserve(64);
  // Zeros are stripped only above 32 bytes, which removes the sign byte of a DER integer: 33 bytes
  // become 32. A one-byte number gets 31 zeros in front.
  for (std::string_view v : {r, s}) {
    while (v.size() > 32 && v[0] == '\0') v.remove_prefix(1);
    if (v.size() > 32) return "";
    out.append(32 - v.size(), '\0');
    out.append(v);
  }
  return out;
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

std::string HMACSHA256Hex(std::string_view key, std::string_view message) {
  return HexEncode(HMACSHA256(key, message));
}

// For each byte, the number so far is multiplied by 256 and the byte added. With input 00 ff,
// zeros is 1, and 255 leaves digit 23 and carry 4; digits {23, 4} are written in reverse as "5Q"
// after the "1".
std::string Base58Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == '\0') zeros++;
  // Base-58 digits, least significant first.
  std::string digits;
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); i++) {
    unsigned carry = static_cast<unsigned char>(bytes[i]);
    for (char& d : digits) {
      // A digit is at most 57 and the carry at most 255, so the sum is at most 57 * 256 + 255 =
      // 14847 and the next carry again at most 255.
      carry += static_cast<unsigned>(static_cast<unsigned char>(d)) << 8;
      d = static_cast<char>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<char>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    out.push_back(kAlphabet[static_cast<unsigned char>(*it)]);
  }
  return out;
}

Result<std::string> OpaqueID() {
  auto id = RandomBytes(16);
  if (!id.ok()) return Errorf("random: %w", id.error());
  return HexEncode(*id);
}

// ---- chat key shapes ----

namespace {

Result<std::string> Want32(std::string bytes) {
  if (bytes.size() != 32) return Errorf("aes key must be 32 bytes, got %d", bytes.size());
  return bytes;
}

// The first alphabet that decodes decides; later ones are not tried even
// when the result has the wrong length.
Result<std::string> decodeRawBase64Key(std::string_view text) {
  for (auto decode : {Base64StdDecode, Base64RawStdDecode, Base64RawURLDecode}) {
    auto bytes = decode(text);
    if (bytes.ok()) return Want32(std::move(*bytes));
  }
  return Error::New("decode raw key: not valid base64");
}

Result<std::string> decodeBase64URLKey(std::string_view text) {
  for (auto decode : {Base64RawURLDecode, Base64URLDecode, Base64StdDecode}) {
    auto bytes = decode(text);
    if (bytes.ok()) return Want32(std::move(*bytes));
  }
  return Error::New("decode jwk k: not valid base64url or base64");
}

// Declared ahead because the readers recurse: text opening with a brace goes to the map, whose
// "key" goes back through ExtractAES256Key.
Result<std::string> ExtractFromMap(const json::Value& m);

Result<std::string> ExtractFromText(std::string_view text) {
  if (text.empty() || text[0] != '{') return decodeRawBase64Key(text);
  auto v = json::ParseWire(text);
  if (!v.ok()) return Errorf("parse json key: %w", v.error());
  if (!v->IsObject()) return Errorf("parse json key: %s", "not an object");
  return ExtractFromMap(*v);
}

Result<std::string> ExtractFromMap(const json::Value& m) {
  // "key" wins over "k" whenever it is present; a null there gives "nil key" without a look at
  // "k".
  if (const json::Value* inner = m.Find("key")) return ExtractAES256Key(*inner);
  const json::Value* k = m.Find("k");
  if (k == nullptr || !k->IsString()) return Error::New("jwk missing 'k' field");
  return decodeBase64URLKey(k->str());
}

// A positive 64-bit integer in plain decimal, an optional "+" in front.
std::optional<int64_t> PositiveDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '-' ) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first non-digit and reports overflow in ec, so "12x" and
  // "99999999999999999999" both give nothing.
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return std::nullopt;
  return n;
}

int64_t EpochOfMap(const json::Value& m) {
  const json::Value* v = m.Find("version");
  if (v == nullptr) return 1;
  if (v->IsString()) return PositiveDecimal(v->str()).value_or(1);
  if (!v->IsNumber()) return 1;
  // Integers are tried before doubles, which are not exact above 2^53: 9007199254740993 would turn
  // into 9007199254740992.
  if (auto i = v->AsInt64()) return *i > 0 ? *i : 1;
  if (auto d = v->AsDouble()) {
    // 2.9 gives 2, while 0.5 gives 0 and so ends at 1. The upper bound is 2^63, the first value
    // the cast could not represent; NaN fails the comparisons.
    double whole = std::trunc(*d);
    // Whole parts beyond the 64-bit range have no epoch to give.
    if (whole >= 1 && whole < 9223372036854775808.0) return static_cast<int64_t>(whole);
  }
  return 1;
}

}  // namespace

Result<std::string> ExtractAES256Key(std::string_view key) { return ExtractFromText(key); }

Result<std::string> ExtractAES256Key(const json::Value& key) {
  if (key.IsNull()) return Error::New("nil key");
  if (key.IsString()) return ExtractFromText(key.str());
  if (key.IsObject()) return ExtractFromMap(key);
  // Numbers, booleans and lists are read as their JSON text: 12 becomes "12", which decodes to one
  // byte and fails on length.
  auto text = json::Marshal(key);
  if (!text.ok()) return Errorf("marshal key: %w", text.error());
  return ExtractFromText(*text);
}

Result<json::Value> EncodeAES256AsJWK(std::string_view key) {
  VOX_RETURN_IF_ERROR(CheckAES256Key(key));
  // Members in key order, as the object is written when marshalled as a map.
  json::Value jwk = json::Value::MakeObject();
  jwk.Set("alg", "A256GCM");
  jwk.Set("ext", true);
  jwk.Set("k", Base64RawURLEncode(key));
  jwk.Set("key_ops", json::Array{"encrypt", "decrypt"});
  jwk.Set("kty", "oct");
  return jwk;
}

int64_t KeyEpoch(std::string_view key) {
  if (key.empty() || key[0] != '{') return 1;
  auto v = json::ParseWire(key);
  if (!v.ok() || !v->IsObject()) return 1;
  return EpochOfMap(*v);
}

int64_t KeyEpoch(const json::Value& key) {
  if (key.IsObject()) return EpochOfMap(key);
  if (key.IsString()) return KeyEpoch(std::string_view(key.str()));
  // Nothing, numbers, booleans and lists carry no version.
  return 1;
}

std::string KeyFingerprint(std::string_view key) {
  if (key.empty()) return "нет";
  std::string bytes;
  // Hex comes before base64, so a text valid as both, such as "abcd", is read as hex. "00" and
  // "AA==" both give one zero byte and hence one fingerprint.
  if (auto hex = HexDecode(key); hex.ok()) {
    bytes = std::move(*hex);
  } else if (auto b64 = Base64StdDecode(key); b64.ok()) {
    bytes = std::move(*b64);
  } else {
    bytes = std::string(key);
  }
  return SHA256Hex(bytes).substr(0, 12);
}

}  // namespace vox::crypto
