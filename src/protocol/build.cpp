/*
 * Builds message envelopes: splits the fields into metadata and content, binds and signs them, and
 * seals each half as base64 text. BuildEnvelope is the main path; with recipients it signs
 * selected content fields through SignContentRaw and wraps a fresh message key for each recipient,
 * otherwise it puts a hash of the content into the metadata. The canonical content functions serve
 * both signing and verifying, so a change to their output breaks signatures already made.
 * BuildPreSignedEnvelope seals metadata that already carries its signature.
 */
#include "protocol/build.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/utf8.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"
#include "crypto/wrap.h"
#include "protocol/canonical.h"
#include "internal/microclock/microclock.h"

namespace vox::protocol {

namespace {

// The metadata half: map keys sorted by bytes, HTML escaping off. The
// builder's own records ("csg" and the entries of "k") keep their field
// order, as records do; every other nested map is sorted.
// About the length of v as JSON text (escapes aside), so that a text of
// megabytes (a chunk frame's base64) is set aside once instead of grown by
// doubling, a fresh buffer each time.
size_t approxJSONSize(const json::Value& v) {
  if (v.IsString()) return v.str().size() + 2;
  size_t n = 2;
  if (v.IsArray()) {
    for (const json::Value& e : v.array()) n += approxJSONSize(e) + 1;
  } else if (v.IsObject()) {
    // The 4 stands for two quotes, a colon and a comma. An object with key a and string xy counts
    // 2 + 1 + 4 + 4 = 11 for a text of 10 bytes. The result only sizes a buffer, so a low estimate
    // costs a reallocation and nothing else.
    for (const json::Member& m : v.object()) n += m.first.size() + 4 + approxJSONSize(m.second);
  } else {
    n += 22;
  }
  return n;
}

Result<std::string> MarshalMetadata(const json::Value& meta, bool builder_records) {
  const json::Object& obj = meta.object();
  // Sorts pointers, so large values are not copied. The top level is written by hand because the
  // key order setting differs between members; meta must be an object.
  std::vector<const json::Member*> order;
  order.reserve(obj.size());
  for (const json::Member& m : obj) order.push_back(&m);
  std::sort(order.begin(), order.end(),
            [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
  json::WriteOptions sorted;
  sorted.escape_html = false;
  sorted.sort_keys = true;
  json::WriteOptions records = sorted;
  records.sort_keys = false;
  std::string out;
  out.reserve(approxJSONSize(meta) + 512);
  out.push_back('{');
  bool first = true;
  for (const json::Member* m : order) {
    if (!first) out.push_back(',');
    first = false;
    json::WriteString(m->first, &out, sorted);
    out.push_back(':');
    bool record = builder_records && (m->first == "csg" || m->first == "k");
    VOX_RETURN_IF_ERROR(json::Write(m->second, &out, record ? records : sorted));
  }
  out.push_back('}');
  return out;
}

Result<std::string> Seal(std::string_view plain, bool open, std::string_view key) {
  // An open envelope is only encoded, not encrypted, and the key is not used.
  if (open) return Base64StdEncode(plain);
  return crypto::EncryptAESGCM(plain, key);
}

// The AES-GCM text form with a nonce drawn beforehand.
Result<std::string> SealWithNonce(std::string_view plain, bool open, std::string_view key,
                                  std::string_view nonce) {
  if (open) return Base64StdEncode(plain);
  // Sealed behind the nonce in place: a chunk frame's metadata is megabytes.
  std::string packed(nonce);
  // The sealed bytes are appended after the nonce, so the text carries the nonce a reader needs.
  // AES-GCM requires a nonce to be used once per key, and the metadata key comes from the caller,
  // so each build must bring fresh nonces.
  if (Error err = crypto::SealAESGCMAppend(key, nonce, plain, packed)) {
    return Errorf("new cipher: %w", err);
  }
  return Base64StdEncode(packed);
}

// Every random byte one build needs, drawn at once: each draw from the
// platform generator costs about as much as an AES-GCM seal of a message.
constexpr size_t kIDBytes = 16;
constexpr size_t kSaltBytes = 16;
// Layout of the draw: id at 0, salt at 16, metadata nonce at 32, content nonce right after it.
// BuildEnvelope cuts the pieces by these offsets, so they must change together.
constexpr size_t kDrawBytes = kIDBytes + kSaltBytes + 2 * crypto::kGCMNonceSize;

}  // namespace

// A salt in the same form as the one BuildEnvelope cuts from its single draw.
Result<std::string> contentSalt() {
  VOX_ASSIGN_OR_RETURN(std::string raw, crypto::RandomBytes(16));
  return Base64StdEncode(raw);
}

std::string canonicalContentFieldsFromSpans(std::string_view content_json,
                                            const std::vector<json::MemberSpan>& spans) {
  std::string out;
  out.reserve(content_json.size() + 8);
  out.push_back('{');
  bool first = true;
  // The order comes from kContentSigFields, not from the content, and each value is copied as its
  // raw text. Reordering the members therefore keeps the hash, while writing a value differently,
  // even by a space inside it, changes it. The spans must come from parsing this same
  // content_json.
  for (std::string_view key : kContentSigFields) {
    std::optional<std::string_view> raw = json::RawMember(content_json, spans, key);
    if (!raw) continue;
    // An empty "a" list counts as absent, so content with "a":[] and content without "a" have the
    // same canonical text.
    if (key == "a" && TrimSpace(*raw) == "[]") continue;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(key);
    out.append("\":");
    out.append(*raw);
  }
  out.push_back('}');
  return out;
}

Result<std::string> canonicalContentFieldsRaw(std::string_view content_json) {
  std::vector<json::MemberSpan> spans;
  json::ParseOptions opts;
  // Parsing serves to check the syntax and collect the member spans; the values themselves are not
  // written out again.
  opts.member_spans = &spans;
  Result<json::Value> v = json::Parse(content_json, opts);
  if (!v.ok()) return Errorf("enhanced: содержимое не JSON-объект: %w", v.error());
  if (!v->IsObject()) {
    return Errorf("enhanced: содержимое не JSON-объект: %w",
                  Error::New("json: cannot unmarshal non-object into a map"));
  }
  return canonicalContentFieldsFromSpans(content_json, spans);
}

Result<std::string> canonicalContentFields(const json::Value& content) {
  // Uses the same writer as SignContent, so both give the same canonical text for one value.
  Result<std::string> text = MarshalJSONNoHTMLEscape(content);
  if (!text.ok()) return Errorf("enhanced: сериализация содержимого: %w", text.error());
  return canonicalContentFieldsRaw(*text);
}

Result<ContentSig> SignContentRaw(std::string_view content_json, std::string_view hot_priv,
                                  std::string_view hot_pub) {
  Result<std::string> text = canonicalContentFieldsRaw(content_json);
  if (!text.ok()) return Errorf("enhanced: канонизация содержимого: %w", text.error());
  ContentSig cs;
  cs.CH = crypto::SHA256Hex(*text);
  // The signature covers the hex text of the hash, not the content itself, and VerifyContentSigRaw
  // checks that same text. Pub is copied as given: it must be the pair of hot_priv, or
  // verification fails.
  Result<std::string> sig = crypto::SignP256(hot_priv, cs.CH);
  if (!sig.ok()) return Errorf("enhanced: подпись содержимого: %w", sig.error());
  cs.Sig = std::move(*sig);
  cs.Pub = std::string(hot_pub);
  return cs;
}

Result<ContentSig> SignContent(const json::Value& content, std::string_view hot_priv,
                               std::string_view hot_pub) {
  Result<std::string> bytes = MarshalJSONNoHTMLEscape(content);
  if (!bytes.ok()) {
    return Errorf("enhanced: канонизация содержимого: %w",
                  Errorf("enhanced: сериализация содержимого: %w", bytes.error()));
  }
  return SignContentRaw(*bytes, hot_priv, hot_pub);
}

Result<bool> VerifyContentSigRaw(std::string_view content_json, const ContentSig* sig) {
  if (!sig) return Error::New("enhanced: подписи содержимого нет");
  VOX_ASSIGN_OR_RETURN(std::string text, canonicalContentFieldsRaw(content_json));
  // Changed content answers false, whereas a missing signature or unparsable content is an error;
  // callers must tell the two apart. The hash is compared first because the signature only covers
  // sig->CH. The key used is the one in the record, so a true result says nothing about whose key
  // it is.
  if (crypto::SHA256Hex(text) != sig->CH) return false;
  return crypto::VerifyP256(sig->Pub, sig->CH, sig->Sig);
}

Result<RecipientKey> WrapMessageKey(std::string_view key, std::string_view did,
                                    std::string_view hot_pub, std::string_view envelope_id) {
  if (did.empty() || hot_pub.empty()) {
    return Error::New("enhanced: у получателя нет DID или hot-ключа");
  }
  Result<RecipientKey> rk = crypto::WrapKeyForRecipient(key, did, hot_pub, envelope_id);
  if (!rk.ok()) return Errorf("enhanced: %s: %w", did, rk.error());
  return rk;
}

std::optional<RecipientKey> FindRecipientKey(const std::vector<RecipientKey>& keys,
                                             std::string_view did,
                                             std::string_view envelope_id) {
  // Entries carry a blinded id derived from the DID and the envelope id, not the DID itself. The
  // lookup needs the id the key was wrapped for; with another id, or for someone who is not a
  // recipient, the result is empty.
  std::string kid = crypto::BlindKid(did, envelope_id);
  for (const RecipientKey& rk : keys) {
    if (rk.D == kid) return rk;
  }
  return std::nullopt;
}

// The order of steps matters. The id must exist before keys are wrapped for it, the salt must be
// in the content before it is serialized, and the metadata fields must be set before the signature
// in step 11. A field set after that would not be covered by it. An error at any step returns no
// envelope.
Result<Envelope> BuildEnvelope(BuildParams params) {
  // 1. Inputs.
  if (params.ChatID.empty()) return Error::New("chatID required");
  // Only the metadata key is checked here; which key seals the content is known later, so that
  // check waits until step 13.
  if (!params.Open && params.MetaKey.size() != 32) {
    return Errorf("metaKey must be 32 bytes, got %d", params.MetaKey.size());
  }
  // 2. Halves.
  SplitResult split = SplitEnvelope(std::move(params.Fields));
  json::Value& meta = split.metadata;
  std::optional<json::Value>& content = split.content;
  const std::string type(TypeOf(meta));
  const bool genesis = type == "G";
  // 3. Chat binding.
  if (!genesis) meta.Set("cb", params.ChatID);
  // 4. Time.
  const int64_t ts = params.TS != 0 ? params.TS : microclock::Next();
  // 5. Relay clock offset.
  if (params.Clock) {
    // Without an offset for this time, "o" is left out rather than written as zero.
    if (std::optional<int64_t> off = params.Clock->OffsetFor(ts)) meta.Set("o", *off);
  }
  // 6. Id.
  Result<std::string> drawn = crypto::RandomBytes(kDrawBytes);
  if (!drawn.ok()) return Errorf("random: %w", drawn.error());
  // This view and the two nonces point into drawn, which must stay alive and unchanged until both
  // halves are sealed.
  const std::string_view random = *drawn;
  std::string id = HexEncode(random.substr(0, kIDBytes));
  const std::string_view meta_nonce = random.substr(kIDBytes + kSaltBytes, crypto::kGCMNonceSize);
  const std::string_view content_nonce =
      random.substr(kIDBytes + kSaltBytes + crypto::kGCMNonceSize, crypto::kGCMNonceSize);
  // 7. Time and id bindings.
  if (!genesis && !params.TEST_Unbound) {
    // These repeat, inside the metadata, the TS and ID written on the envelope in step 14; the
    // pairs must stay equal for a reader to compare them.
    meta.Set("tb", ts);
    meta.Set("ib", id);
  }
  // 8. Content salt.
  std::string content_json;
  std::string message_key;
  // Recipients without content change nothing: no message key is made and no "k" is written.
  const bool enhanced = content && !params.Recipients.empty();
  if (content) {
    // Must come before serialization, so that the sealed bytes carry the salt. On the path without
    // recipients it also makes two equal contents give different "ph" hashes.
    content->Set("sl", Base64StdEncode(random.substr(kIDBytes, kSaltBytes)));
  }
  if (enhanced) {
    // 9. Author signature and per-message key.
    if (params.HotPub.empty() || params.HotPriv.empty()) {
      return Error::New(
          "закрытый класс: содержимое без подписи автора не отправляется (нет hot-ключа)");
    }
    // The bytes signed here are the bytes sealed below.
    Result<std::string> bytes = MarshalJSONNoHTMLEscape(*content);
    if (!bytes.ok()) {
      return Errorf("enhanced: канонизация содержимого: %w",
                    Errorf("enhanced: сериализация содержимого: %w", bytes.error()));
    }
    content_json = std::move(*bytes);
    VOX_ASSIGN_OR_RETURN(ContentSig csg,
                         SignContentRaw(content_json, params.HotPriv, params.HotPub));
    meta.Set("csg", csg.ToJSON());
    Result<std::string> mk = crypto::GenerateAES256Key();
    if (!mk.ok()) return Errorf("ключ сообщения: %w", mk.error());
    message_key = std::move(*mk);
    json::Array k;
    k.reserve(params.Recipients.size());
    for (const Recipient& r : params.Recipients) {
      // One message key is wrapped once per recipient, against the id that becomes env.ID. A
      // single recipient without a DID or key fails the whole build, so nobody is left out
      // silently.
      VOX_ASSIGN_OR_RETURN(RecipientKey rk, WrapMessageKey(message_key, r.DID, r.HotPub, id));
      k.push_back(RecipientKeyToJSON(rk));
    }
    meta.Set("k", json::Value(std::move(k)));
  } else if (content) {
    // 10. Content hash over exactly the bytes sealed below.
    Result<std::string> bytes = MarshalJSONNoHTMLEscape(*content);
    if (!bytes.ok()) return Errorf("marshal content: %w", bytes.error());
    content_json = std::move(*bytes);
    // Unlike "csg", which covers selected fields, this hash covers the complete content text, salt
    // included. Serializing again before sealing could give other bytes than those hashed.
    meta.Set("ph", crypto::SHA256Hex(content_json));
  }
  // 11. Metadata signature.
  if (!IsBlobProtocolType(type)) {
    Result<std::string> canon = CanonicalizeForSigning(meta);
    if (!canon.ok()) return Errorf("canonicalize: %w", canon.error());
    Result<std::string> sig = crypto::SignP256(params.HotPriv, *canon);
    if (!sig.ok()) return Errorf("sign: %w", sig.error());
    meta.Set("sig", std::move(*sig));
  }
  // 12. Metadata half.
  Result<std::string> meta_json = MarshalMetadata(meta, enhanced);
  if (!meta_json.ok()) return Errorf("marshal metadata: %w", meta_json.error());
  Envelope env;
  {
    Result<std::string> e = SealWithNonce(*meta_json, params.Open, params.MetaKey, meta_nonce);
    if (!e.ok()) return Errorf("encrypt metadata: %w", e.error());
    env.E = std::move(*e);
  }
  // 13. Content half.
  if (content) {
    // With recipients the fresh message key is used and params.ContentKey is ignored. The view
    // points into message_key or params, both of which outlive the sealing.
    std::string_view key = enhanced ? std::string_view(message_key) : params.ContentKey;
    if (!params.Open && key.size() != 32) {
      return Errorf("contentKey required for content-bearing types (got %d bytes)", key.size());
    }
    Result<std::string> p = SealWithNonce(content_json, params.Open, key, content_nonce);
    if (!p.ok()) return Errorf("encrypt content: %w", p.error());
    env.P = std::move(*p);
  }
  // 14. The envelope.
  env.V = kEnvelopeVersion;
  // Moved out only now, since the id was still needed for the bindings and key wrapping, and
  // ChatID for "cb".
  env.ID = std::move(id);
  env.C = std::move(params.ChatID);
  env.TS = ts;
  env.Cl = params.Class;
  env.Rt = std::move(params.ReplyRoute);
  // Sy repeats the class for sync classes only; for others it keeps its default.
  if (isSyncClass(params.Class)) env.Sy = params.Class;
  return env;
}

Result<Envelope> BuildPreSignedEnvelope(std::string_view chat_id, std::string_view meta_key,
                                        const json::Value& metadata) {
  if (chat_id.empty()) return Error::New("chatID required");
  if (!meta_key.empty() && meta_key.size() != 32) {
    return Errorf("metaKey must be 32 bytes, got %d", meta_key.size());
  }
  // Only the presence of "sig" is checked, not whether it is valid. The metadata is sealed with no
  // fields added, because a change to signed fields would break the signature.
  if (!metadata.Find("sig")) return Error::New("metadata must already be signed");
  std::string text;
  json::WriteOptions opts;
  opts.sort_keys = true;
  if (Error e = json::Write(metadata, &text, opts)) return Errorf("marshal metadata: %w", e);
  Envelope env;
  // An empty key selects the open form, so a caller that wants encryption must pass all 32 bytes.
  Result<std::string> e = Seal(text, meta_key.empty(), meta_key);
  if (!e.ok()) return Errorf("encrypt metadata: %w", e.error());
  env.E = std::move(*e);
  VOX_ASSIGN_OR_RETURN(env.ID, crypto::OpaqueID());
  env.V = kEnvelopeVersion;
  env.C = std::string(chat_id);
  // Id and time are made here and are not written into the metadata, which was signed before they
  // existed. P stays unset, as there is no content half.
  env.TS = microclock::Next();
  return env;
}

}  // namespace vox::protocol
