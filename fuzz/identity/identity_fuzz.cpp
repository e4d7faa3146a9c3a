// Identity files as read from disk (a user may hand-edit or restore one).
// Whatever decodes must encode and decode back to the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_support.h"
#include "base/json.h"
#include "identity/identity.h"

using namespace vox;
using namespace vox::identity;
using vox::fuzz::Die;

namespace {

void WriteSeeds() {
  Identity id;
  id.ColdKey = {fuzz::kPairA.priv, fuzz::kPairA.pub};
  id.HotKey = {fuzz::kPairB.priv, fuzz::kPairB.pub};
  id.DID = DeriveDIDFromCold(fuzz::kPairA.pub);
  id.Name = "Маша";
  id.Lang = "zh-Hant-TW";
  id.Image = "AAAA";
  id.ImageStamp = 1700000000000000;
  id.HotHistory = {{fuzz::kPairC.priv, fuzz::kPairC.pub}};
  auto text = id.Encode();
  if (!text.ok()) Die("seed encode", text.error().text());
  fuzz::WriteSeed("full", *text);
  // An identity without a cold key: its DID comes from the hot key, so this seed leads to the
  // other way of deriving a DID.
  Identity legacy;
  legacy.HotKey = {fuzz::kPairB.priv, fuzz::kPairB.pub};
  legacy.DID = DeriveDIDLegacyFromHot(fuzz::kPairB.pub);
  fuzz::WriteSeed("legacy", *legacy.Encode());
  auto proof = id.ProveDIDOwnership();
  if (!proof.ok()) Die("seed proof", proof.error().text());
  // Input for the key-proof half of the target. The signature is made by the identity built from
  // pairs A and B, the same cold key and DID that VerifyKeyProofs is given below.
  fuzz::WriteSeed("proofs", "[{\"pk\":\"" + std::string(fuzz::kPairB.pub) + "\",\"cps\":\"" +
                                proof->Signature + "\"}]");
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The same bytes are tried first as a list of key proofs and then as an identity file. The
  // verdict is dropped, because either answer is acceptable for arbitrary proofs.
  if (auto v = json::Parse(in); v.ok()) {
    auto [proofs, ok] = ParseKeyProofs(*v);
    if (ok) VerifyKeyProofs(DeriveDIDFromCold(fuzz::kPairA.pub), fuzz::kPairA.pub, proofs);
  }
  auto id = Decode(in);
  // Refusing the input is fine, but the error must carry a text.
  if (!id.ok()) {
    if (id.error().text().empty()) Die("empty decode error", in);
    return 0;
  }
  id->IsColdDerivedDID();
  id->HotPrivateKeys();
  id->KnowsHotKey(fuzz::kPairB.pub);
  auto text = id->Encode();
  if (!text.ok()) Die("decoded identity does not encode", in);
  auto back = Decode(*text);
  if (!back.ok()) Die("encoded identity does not decode", *text);
  // Records are compared rather than texts: a hand-edited file may be laid out differently from
  // what Encode writes and still hold the same identity.
  if (!(*back == *id)) Die("identity round trip", *text);
  return 0;
}
