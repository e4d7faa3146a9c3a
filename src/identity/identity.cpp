/*
 * Creates, reads, writes and checks the record that ties a DID to its cold key and its hot keys. A
 * hash of the cold public key gives the DID, and the cold private key signs statements that name a
 * hot key; VerifyKeyProofs checks both links from public data alone. Decode accepts a record only
 * if its DID derives from one of the record's own keys. A new hot key comes in through
 * AdoptHotKey, which puts it in the history, and becomes current through SwitchHotKey, which looks
 * only there.
 */
#include "identity/identity.h"

#include <algorithm>
#include <set>

#include "base/shared_values.h"
#include "crypto/crypto.h"
#include "protocol/envelope.h"

namespace vox::identity {

const Error ErrHotKeyMismatch =
    Error::New("identity: приватный hot-ключ не сходится со своим открытым");

namespace {

json::Value keyPairJSON(const KeyPair& kp) {
  json::Value v = json::Value::MakeObject();
  v.Set("private_pkcs8_b64", kp.PrivatePKCS8B64);
  v.Set("public_spki_b64", kp.PublicSPKIB64);
  return v;
}

// Reads a KeyPair the way records are read: absent or null leaves it empty,
// a value of another type is an error.
Error readKeyPair(const json::Value* v, std::string_view name, KeyPair* out) {
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsObject()) {
    return Errorf("json: cannot read %s into a key pair", name);
  }
  json::RecordReader r(*v);
  // The reads are chained and the reader's error is checked once, after both.
  r.String("private_pkcs8_b64", &out->PrivatePKCS8B64)
      .String("public_spki_b64", &out->PublicSPKIB64);
  return r.error();
}

}  // namespace

Result<Identity> Generate(std::string_view name) {
  auto hot = crypto::GenerateP256KeyPair();
  if (!hot.ok()) return Errorf("generate hot key: %w", hot.error());
  auto cold = crypto::GenerateP256KeyPair();
  if (!cold.ok()) return Errorf("generate cold key: %w", cold.error());
  Identity id;
  id.HotKey = {hot->priv, hot->pub};
  id.ColdKey = {cold->priv, cold->pub};
  // Derived from the cold key, so the DID stays the same when the hot key is switched.
  id.DID = DeriveDIDFromCold(id.ColdKey.PublicSPKIB64);
  id.Name = name.empty() ? std::string(kDefaultDisplayName) : std::string(name);
  id.CreatedAt = Time::Now().UTC();
  return id;
}

Result<Identity> Decode(std::string_view data) {
  auto parsed = json::Parse(data);
  if (!parsed.ok()) return Errorf("parse identity: %w", parsed.error());
  const json::Value& v = *parsed;
  // A null document gets past this shape check but cannot succeed, because a DID is required
  // further down.
  if (!v.IsObject() && !v.IsNull()) {
    return Errorf("parse identity: %w",
                  Error::New("json: cannot read a non-object into an identity"));
  }
  Identity id;
  json::RecordReader r(v);
  r.String("did", &id.DID).String("name", &id.Name);
  // Checked before the keys are read, so a bad "did" or "name" is reported ahead of a bad key
  // pair.
  VOX_RETURN_IF_ERROR(r.error() ? Errorf("parse identity: %w", r.error()) : Error());
  if (Error e = readKeyPair(r.Field("hot_key"), "hot_key", &id.HotKey)) {
    return Errorf("parse identity: %w", e);
  }
  if (Error e = readKeyPair(r.Field("cold_key"), "cold_key", &id.ColdKey)) {
    return Errorf("parse identity: %w", e);
  }
  std::string created;
  bool has_created = false;
  if (const json::Value* c = r.Field("created_at"); c != nullptr && !c->IsNull()) {
    if (!c->IsString()) {
      return Errorf("parse identity: %w",
                    Error::New("json: cannot read created_at: want a time text"));
    }
    // Only the text is kept here. It is parsed after the other fields have been read, so a wrong
    // type in one of those is reported before a malformed time.
    created = c->str();
    has_created = true;
  }
  r.String("lang", &id.Lang).String("image", &id.Image).Int64("image_stamp", &id.ImageStamp);
  if (r.error()) return Errorf("parse identity: %w", r.error());
  if (const json::Value* h = r.Field("hot_history"); h != nullptr && !h->IsNull()) {
    if (!h->IsArray()) {
      return Errorf("parse identity: %w",
                    Error::New("json: cannot read hot_history: want a list"));
    }
    for (const json::Value& item : h->array()) {
      KeyPair kp;
      if (Error e = readKeyPair(&item, "hot_history", &kp)) {
        return Errorf("parse identity: %w", e);
      }
      id.HotHistory.push_back(std::move(kp));
    }
  }
  if (has_created) {
    auto t = ParseRFC3339(created);
    if (!t.ok()) return Errorf("parse identity: %w", t.error());
    id.CreatedAt = *t;
  }

  // The cold key is not on this list because a record with a legacy DID may lack one; the
  // derivation checks below decide whether it was needed.
  if (id.DID.empty() || id.HotKey.PrivatePKCS8B64.empty() || id.HotKey.PublicSPKIB64.empty()) {
    return Error::New("identity file missing required fields");
  }
  if (!id.Lang.empty() && !protocol::IsLanguageTag(id.Lang)) {
    return Errorf("identity: неверный тег языка %q", id.Lang);
  }
  // The cold derivation is tried first. The legacy form, taken from the current hot key, is
  // accepted only when that does not match.
  if (id.IsColdDerivedDID()) return id;
  std::string legacy = DeriveDIDLegacyFromHot(id.HotKey.PublicSPKIB64);
  if (id.DID == legacy) return id;
  return Errorf("identity DID matches neither cold (%s) nor legacy hot (%s) derivation, got %s",
                DeriveDIDFromCold(id.ColdKey.PublicSPKIB64), legacy, id.DID);
}

Result<std::string> Identity::Encode() const {
  json::Value v = json::Value::MakeObject();
  v.Set("did", DID);
  v.Set("name", Name);
  v.Set("hot_key", keyPairJSON(HotKey));
  v.Set("cold_key", keyPairJSON(ColdKey));
  v.Set("created_at", FormatRFC3339Nano(CreatedAt));
  // Optional fields are written only when set. Decode leaves an absent field at its default, so
  // leaving it out loses nothing.
  if (!Lang.empty()) v.Set("lang", Lang);
  if (!Image.empty()) v.Set("image", Image);
  if (ImageStamp != 0) v.Set("image_stamp", ImageStamp);
  if (!HotHistory.empty()) {
    json::Value list = json::Value::MakeArray();
    for (const KeyPair& kp : HotHistory) list.Append(keyPairJSON(kp));
    v.Set("hot_history", std::move(list));
  }
  auto out = json::MarshalIndent(v);
  if (!out.ok()) return Errorf("marshal: %w", out.error());
  return std::move(out).value();
}

std::string DeriveDIDWithPrefix(std::string_view prefix, std::string_view key) {
  std::string out(prefix);
  // Hashes the key's text, not the decoded key, so the same key written in another encoding would
  // give a different DID.
  out += crypto::Base58Encode(crypto::SHA256(key));
  return out;
}

std::string DeriveDIDFromCold(std::string_view cold_public_key) {
  return DeriveDIDWithPrefix(kColdDIDPrefix, cold_public_key);
}

std::string DeriveDIDLegacyFromHot(std::string_view hot_public_key) {
  std::string out(kLegacyDIDPrefix);
  // 16 hex digits are the first 8 bytes of the hash.
  out += crypto::SHA256Hex(hot_public_key).substr(0, 16);
  return out;
}

bool Identity::IsColdDerivedDID() const {
  // The emptiness test matters because an empty text has a hash too, and a DID built from it would
  // otherwise match a record without a cold key.
  return !ColdKey.PublicSPKIB64.empty() && DID == DeriveDIDFromCold(ColdKey.PublicSPKIB64);
}

std::vector<std::string> Identity::HotPrivateKeys() const {
  std::vector<std::string> keys;
  keys.reserve(HotHistory.size() + 1);
  if (!HotKey.PrivatePKCS8B64.empty()) keys.push_back(HotKey.PrivatePKCS8B64);
  // History is stored oldest first, so it is walked backwards: current C with history [A, B] gives
  // C, B, A.
  for (auto it = HotHistory.rbegin(); it != HotHistory.rend(); ++it) {
    keys.push_back(it->PrivatePKCS8B64);
  }
  return keys;
}

bool Identity::KnowsHotKey(std::string_view public_key) const {
  // Without this, an empty argument would match a record whose hot public key is not set.
  if (public_key.empty()) return false;
  if (HotKey.PublicSPKIB64 == public_key) return true;
  return std::any_of(HotHistory.begin(), HotHistory.end(),
                     [&](const KeyPair& kp) { return kp.PublicSPKIB64 == public_key; });
}

Result<bool> Identity::AdoptHotKey(std::string_view private_key, std::string_view public_key) {
  // Comes before the pair check, so adopting a known key again returns false and adds no
  // duplicate.
  if (KnowsHotKey(public_key)) return false;
  VOX_RETURN_IF_ERROR(CheckKeyPair(private_key, public_key));
  // Goes in as the newest entry, which puts it right after the current key in HotPrivateKeys.
  // HotKey itself does not change.
  HotHistory.push_back({std::string(private_key), std::string(public_key)});
  return true;
}

bool Identity::SwitchHotKey(std::string_view public_key) {
  if (HotKey.PublicSPKIB64 == public_key) return false;
  auto it = std::find_if(HotHistory.begin(), HotHistory.end(),
                         [&](const KeyPair& kp) { return kp.PublicSPKIB64 == public_key; });
  if (it == HotHistory.end()) return false;
  // Taken out before the erase, which invalidates the iterator. With current C and history [A, B],
  // switching to A leaves [B], then [B, C], and A becomes current.
  KeyPair next = std::move(*it);
  HotHistory.erase(it);
  HotHistory.push_back(std::move(HotKey));
  HotKey = std::move(next);
  return true;
}

void Identity::DropHotKey(std::string_view public_key) {
  auto it = std::find_if(HotHistory.begin(), HotHistory.end(),
                         [&](const KeyPair& kp) { return kp.PublicSPKIB64 == public_key; });
  // Only the history is searched, so the current key stays even when its text is given; an unknown
  // key changes nothing.
  if (it != HotHistory.end()) HotHistory.erase(it);
}

Error CheckKeyPair(std::string_view private_key, std::string_view public_key) {
  auto priv = crypto::ParseP256Private(private_key);
  if (!priv.ok()) return Errorf("identity: приватный hot-ключ: %w", priv.error());
  auto pub = crypto::ParseP256Public(public_key);
  if (!pub.ok()) return Errorf("identity: открытый hot-ключ: %w", pub.error());
  // Compares curve points and not texts: the public half is computed from the private key and must
  // land on the given one.
  if (priv->Public().Point() != pub->Point()) return ErrHotKeyMismatch;
  return {};
}

// Signing and verification both build the statement here and need identical bytes. A change to the
// prefix, order or separator would make existing signatures fail.
std::string DidOwnershipPayload(std::string_view did, std::string_view hot_public_key) {
  std::string out(kDIDOwnershipPrefix);
  // The 1 is for the colon.
  out.reserve(out.size() + did.size() + 1 + hot_public_key.size());
  out += did;
  out += ':';
  out += hot_public_key;
  return out;
}

Result<OwnershipProof> Identity::ProveDIDOwnership() const {
  if (ColdKey.PrivatePKCS8B64.empty() || ColdKey.PublicSPKIB64.empty()) {
    return Error::New("identity has no cold key");
  }
  // The statement names the hot key current at this moment, so a switch to another key calls for a
  // new proof.
  auto sig = crypto::SignP256(ColdKey.PrivatePKCS8B64, DidOwnershipPayload(DID, HotKey.PublicSPKIB64));
  if (!sig.ok()) return Errorf("sign did ownership: %w", sig.error());
  return OwnershipProof{ColdKey.PublicSPKIB64, std::move(sig).value()};
}

std::pair<std::vector<KeyProof>, bool> ParseKeyProofs(const json::Value& v) {
  if (!v.IsArray()) return {{}, false};
  std::vector<KeyProof> proofs;
  proofs.reserve(v.array().size());
  for (const json::Value& item : v.array()) {
    // One entry that is not an object discards the whole list, including proofs already read. An
    // empty list still counts as well formed here, and VerifyKeyProofs refuses it.
    if (!item.IsObject()) return {{}, false};
    KeyProof p;
    p.Pk = std::string(item.GetString("pk"));
    p.Cps = std::string(item.GetString("cps"));
    proofs.push_back(std::move(p));
  }
  return {std::move(proofs), true};
}

bool VerifyKeyProofs(std::string_view did, std::string_view cold_public_key,
                     const std::vector<KeyProof>& proofs) {
  if (proofs.empty() || proofs.size() > kMaxKeyProofs) return false;
  // Binds the cold key to the DID. Without this, a holder of any key pair could sign statements
  // about someone else's DID.
  if (did != DeriveDIDFromCold(cold_public_key)) return false;
  // Holds views into the strings of proofs, which stay unchanged for the whole call.
  std::set<std::string_view> seen;
  for (const KeyProof& p : proofs) {
    if (p.Pk.empty() || p.Cps.empty()) return false;
    // insert reports false in second when the key is already in the set, so a repeated key fails
    // the whole list.
    if (!seen.insert(p.Pk).second) return false;
  }
  // A separate pass, so no signature is computed until every entry has passed the cheap checks.
  for (const KeyProof& p : proofs) {
    auto ok = crypto::VerifyP256(cold_public_key, DidOwnershipPayload(did, p.Pk), p.Cps);
    // Verification can end in an error or in a plain false, and either one rejects the whole list.
    if (!ok.ok() || !*ok) return false;
  }
  return true;
}

}  // namespace vox::identity
