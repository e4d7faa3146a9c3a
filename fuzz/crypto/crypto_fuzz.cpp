// Key texts, sealed texts and signatures as they arrive from peers and
// links. An input is up to three parts; the first goes through every
// reader, and the parts together make a verification (key, message,
// signature) and an AES-GCM text sealed by the fuzzer with a fixed key.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_support.h"
#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"

using namespace vox;
using namespace vox::crypto;
using vox::fuzz::Die;

namespace {

const std::string kKey(32, '\x44');

void Readers(std::string_view text) {
  if (auto k = ExtractAES256Key(text); k.ok() && k->size() != 32) Die("key not 32 bytes", text);
  KeyEpoch(text);
  KeyFingerprint(text);
  DecryptAESGCM(text, kKey).error().Ignore();
  if (auto pub = ParseP256Public(text); pub.ok()) {
    if (pub->empty() || pub->SPKI().size() != kP256SPKISize) Die("public key shape", text);
    // One key, one text: its canonical text parses to the same key.
    auto again = ParseP256Public(Base64StdEncode(pub->SPKI()));
    if (!again.ok() || again->Point() != pub->Point()) Die("public key round trip", text);
  }
  if (auto priv = ParseP256Private(text); priv.ok()) {
    if (priv->empty() || priv->Scalar().size() != kP256ScalarSize) Die("private key shape", text);
  }
  SignatureFromDER(text).error().Ignore();
  PublicKey::FromSPKI(text).error().Ignore();
  PublicKey::FromPoint(text).error().Ignore();
  PrivateKey::FromPKCS8(text).error().Ignore();
  PrivateKey::FromScalar(text).error().Ignore();
  for (bool lexeme : {false, true}) {
    json::ParseOptions po;
    po.keep_number_text = lexeme;
    auto v = json::Parse(text, po);
    if (!v.ok()) continue;
    if (auto k = ExtractAES256Key(*v); k.ok() && k->size() != 32) Die("key not 32 bytes", text);
    KeyEpoch(*v);
    if (KeyEpoch(*v) < 1) Die("epoch below 1", text);
  }
  if (KeyEpoch(text) < 1) Die("epoch below 1", text);
}

void WriteSeeds() {
  auto sig = SignP256(fuzz::kPairA.priv, "message");
  if (!sig.ok()) Die("seed sig", sig.error().text());
  fuzz::WriteSeed("verify", fuzz::Join({fuzz::kPairA.pub, "message", *sig}));
  fuzz::WriteSeed("priv", fuzz::kPairA.priv);
  auto jwk = EncodeAES256AsJWK(kKey);
  std::string jwk_text = *json::Marshal(*jwk);
  fuzz::WriteSeed("jwk", jwk_text);
  fuzz::WriteSeed("jwk_nested", "{\"key\":" + jwk_text + ",\"version\":3}");
  fuzz::WriteSeed("jwk_text_nested", "{\"key\":" + *json::Marshal(json::Value(jwk_text)) + "}");
  fuzz::WriteSeed("raw_std", Base64StdEncode(kKey));
  fuzz::WriteSeed("raw_url", Base64RawURLEncode(kKey));
  fuzz::WriteSeed("gcm", *EncryptAESGCM("secret", kKey));
  fuzz::WriteSeed("gcm_plain", fuzz::Join({"", "", "", "{\"a\":1}"}));
  fuzz::WriteSeed("der", *SignatureToDER(*Base64StdDecode(*sig)));
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parts = fuzz::Split(in, 4);
  Readers(parts[0]);
  if (parts.size() >= 3) {
    auto ok = VerifyP256(parts[0], parts[1], parts[2]);
    if (ok.ok() && *ok) {
      // Only a genuine signature by a fixed key may pass.
      auto pub = ParseP256Public(parts[0]);
      if (!pub.ok()) Die("verified with an unreadable key", parts[0]);
    }
  }
  if (parts.size() == 4) {
    auto back = DecryptAESGCM(fuzz::SealFixed(parts[3], kKey), kKey);
    if (!back.ok() || *back != parts[3]) Die("AES-GCM round trip", parts[3]);
  }
  return 0;
}
