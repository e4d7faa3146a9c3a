/*
 * Opens an envelope's metadata, decides whether its signature and bindings hold, and only then
 * looks at the content. ParseEnvelope sends open channels to parseOpenEnvelope and handles sealed
 * ones itself: AttemptSignature records the outcome, requireSignature judges it, and the two
 * binding checks compare the metadata with the envelope around it. Sealed content then takes one
 * of two paths: a per-event key when the metadata lists recipients, checked by the author's "csg",
 * or the chat's content key, checked by "ph". The order matters because both content paths rely on
 * fields of metadata that has already passed those checks.
 */
#include "protocol/parse.h"

#include <algorithm>
#include <cmath>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "crypto/wrap.h"
#include "protocol/build.h"
#include "protocol/canonical.h"

namespace vox::protocol {

// Shared by the metadata step and both sealed content paths; the text wrapped after it tells which
// half failed.
const Error ErrNotDecrypted = Error::New("конверт не расшифровался этим ключом");
const Error ErrSenderSignature = Error::New("подпись отправителя не принята");
const Error ErrSelfKeyedSignature =
    Error::New("самоподписанное событие: подпись не сходится с его pk");
const Error ErrChatBinding = Error::New("событие не привязано к этому чату");
const Error ErrTransportBinding = Error::New("событие не привязано к своему транспорту");

namespace {

// A JSON value the way %v prints it in messages.
std::string ValueText(const json::Value* v) {
  // A missing field and a JSON null print alike, so callers can pass the result of Find without
  // testing it.
  if (!v || v->IsNull()) return "<nil>";
  if (v->IsString()) return v->str();
  if (v->IsBool()) return *v->AsBool() ? "true" : "false";
  if (v->IsNumber()) {
    if (v->number_text()) return v->number_text()->text;
    const json::Number& n = *v->number();
    if (n.kind == json::Number::Kind::kInt) return std::to_string(n.i);
    if (n.kind == json::Number::Kind::kUint) return std::to_string(n.u);
    return FormatDoubleV(n.d);
  }
  std::string out;
  // Arrays and objects print as JSON. A write error is dropped because the text goes only into
  // error messages.
  json::Write(*v, &out).Ignore();
  return out;
}

std::string StringOf(const json::Value& meta, std::string_view key) {
  return std::string(meta.GetString(key));
}

// Reads a half's JSON text; only an object is a half.
Result<json::Value> ReadObject(std::string_view text, const json::ParseOptions& opts = {}) {
  VOX_ASSIGN_OR_RETURN(json::Value v, json::ParseWire(text, opts));
  // Later steps look fields up by name, so the text [1] is refused here as "array"; numbers and
  // booleans are reported as "value".
  if (!v.IsObject()) {
    return Errorf("json: cannot unmarshal %s into a map",
                  v.IsArray() ? "array" : v.IsString() ? "string" : v.IsNull() ? "null" : "value");
  }
  return v;
}

// The known-nobody lookup used when the caller gives none.
std::optional<std::string> NoSender(const std::string&) { return std::nullopt; }

// The signature attempt shared by both paths: (verified, error); byEarlier
// says whether only an earlier key of the sender held.
std::pair<bool, Error> AttemptSignature(const json::Value& meta, const ParseParams& p,
                                        bool* byEarlier) {
  *byEarlier = false;
  // With no lookup and no key of its own in the event there is nothing to verify with: the result
  // is false without an error, and requireSignature later words this case differently from a
  // failed signature. A self-keyed event is tried even without a lookup, since its key travels in
  // "pk".
  if (!p.SenderKey && !isSelfKeyed(meta)) return {false, {}};
  Result<bool> ok = verifyMetadataSig(meta, p.SenderKey, p.KeyHistory, byEarlier);
  if (!ok.ok()) return {false, ok.error()};
  return {*ok, {}};
}

// Returns the decoded bytes rather than parsed JSON because "ph" is compared with a hash of
// exactly these bytes.
Result<std::string> decodeOpenHalfBytes(std::string_view text) {
  Result<std::string> raw = Base64StdDecode(text);
  if (!raw.ok()) return Errorf("не base64: %w", raw.error());
  return raw;
}

// Needs no decryption keys. Unless Strict is set, an ordinary event whose signature does not hold
// is still returned, with Verified false, so the caller must read that flag.
Result<ParseResult> parseOpenEnvelope(const ParseParams& p) {
  const Envelope& env = *p.Envelope;
  ParseResult res;
  res.Envelope = p.Envelope;
  // 1. Both halves are plain base64 JSON.
  {
    Result<std::string> raw = decodeOpenHalfBytes(env.E);
    if (!raw.ok()) return Errorf("открытый канал: метаданные: %w", raw.error());
    Result<json::Value> meta = ReadObject(*raw);
    if (!meta.ok()) {
      return Errorf("открытый канал: метаданные: %w", Errorf("не JSON: %w", meta.error()));
    }
    res.Metadata = std::move(*meta);
  }
  std::string content_raw;
  // An empty P means an event without content: Content stays unset and the "ph" step is skipped.
  if (!env.P.empty()) {
    Result<std::string> raw = decodeOpenHalfBytes(env.P);
    if (!raw.ok()) return Errorf("открытый канал: содержимое: %w", raw.error());
    Result<json::Value> content = ReadObject(*raw);
    if (!content.ok()) {
      return Errorf("открытый канал: содержимое: %w", Errorf("не JSON: %w", content.error()));
    }
    // Kept for the hash in step 5; writing the parsed value out again could change spacing or
    // escapes and so the hash.
    content_raw = std::move(*raw);
    res.Content = std::move(*content);
  }
  // 2. Signature attempt; its errors only leave the envelope unverified.
  bool byEarlier = false;
  auto [verified, verr] = AttemptSignature(res.Metadata, p, &byEarlier);
  // Dropping the error loses no refusal: AttemptSignature pairs each error with false, so the
  // Strict test below still stops the event.
  verr.Ignore();
  res.Verified = verified;
  res.VerifiedByEarlierKey = verified && byEarlier;
  if (p.Strict && !res.Verified) return Error::New("открытый канал: подпись не сошлась");
  // 3. Self-keyed events must hold with their own key; for the rest the
  // caller decides about the channel's author.
  if (isSelfKeyed(res.Metadata)) {
    // Default parameters are enough because the self-keyed branch of requireSignature reads just
    // the metadata and the verified flag.
    VOX_RETURN_IF_ERROR(requireSignature(res.Metadata, res.Verified, ParseParams{}));
  }
  // 4. Bindings.
  VOX_RETURN_IF_ERROR(checkChatBinding(res.Metadata, env.C));
  VOX_RETURN_IF_ERROR(checkTransportBinding(res.Metadata, env));
  // 5. Content must be bound to the signed metadata.
  if (res.Content) {
    const json::Value* ph = res.Metadata.Find("ph");
    if (!ph || !ph->IsString() || ph->str().empty()) {
      return Error::New("открытый канал: содержимое без привязки к подписи (ph)");
    }
    // The signature covers metadata, not content; this hash is what ties the two, so replaced
    // content fails here even beside a valid signature.
    if (ph->str() != crypto::SHA256Hex(content_raw)) {
      return Error::New("открытый канал: содержимое не сходится с ph");
    }
  }
  return res;
}

// Has three outcomes: a key, an empty optional when no entry is ours, or an error. The caller
// turns the empty optional into ContentBlind, so it must stay distinct from a failure.
Result<std::optional<std::string>> unwrapEventKey(const std::vector<RecipientKey>& keys,
                                                  const ParseParams& p) {
  const Envelope& env = *p.Envelope;
  // The callback goes first; when it finds nothing, the search goes on with OwnDID and OwnHotPriv
  // if both are set.
  if (p.UnwrapKey) {
    if (std::optional<std::string> k = p.UnwrapKey(keys, env.ID)) return k;
  }
  if (!p.OwnDID.empty() && !p.OwnHotPriv.empty()) {
    if (std::optional<RecipientKey> rk = FindRecipientKey(keys, p.OwnDID, env.ID)) {
      Result<std::string> k =
          crypto::UnwrapKeyForRecipient(rk->D, rk->K, p.OwnDID, p.OwnHotPriv, env.ID);
      // An entry addressed to us that does not unwrap is an error, not blindness: the reader was
      // meant to have this key.
      if (!k.ok()) return Errorf("unwrap message key: %w", k.error());
      return std::optional<std::string>(std::move(*k));
    }
  }
  return std::optional<std::string>();
}

// Expects metadata that has passed the signature and binding checks, and a non-empty key list.
// Content and ContentSigVerified are set last, after all checks have passed.
Error parseEventKeyedContent(const ParseParams& p, const std::vector<RecipientKey>& keys,
                             ParseResult* res) {
  const Envelope& env = *p.Envelope;
  // 1. The author's content signature.
  res->ContentSig = contentSigFromMetadata(res->Metadata);
  // Tested before the key search, so a reader who cannot open the content also refuses an event
  // without "csg".
  if (!res->ContentSig) {
    return Error::New("закрытый класс: содержимое без подписи автора (csg)");
  }
  // 2-3. The message key.
  VOX_ASSIGN_OR_RETURN(std::optional<std::string> key, unwrapEventKey(keys, p));
  if (!key) {
    // A success for the caller: ContentSig is filled, but ContentSigVerified stays false because
    // the content was not seen.
    res->ContentBlind = true;
    return {};
  }
  // 4. Open the content.
  Result<std::string> plain = crypto::DecryptAESGCM(env.P, *key);
  if (!plain.ok()) return Errorf("%w: груз закрытого чата: %w", ErrNotDecrypted, plain.error());
  std::vector<json::MemberSpan> spans;
  json::ParseOptions opts;
  // The spans locate members inside *plain, so step 6 can build its text from the received bytes;
  // both must come from the same buffer.
  opts.member_spans = &spans;
  Result<json::Value> content = ReadObject(*plain, opts);
  if (!content.ok()) return Errorf("parse content (enhanced): %w", content.error());
  // 5. The author must be the sender the chat knows.
  if (p.SenderKey) {
    std::optional<std::string> known = p.SenderKey(StringOf(res->Metadata, "S"));
    // Step 6 verifies with the key named in "csg" itself, which any key pair could satisfy; this
    // comparison ties that key to the sender when the lookup knows one.
    if (known && *known != res->ContentSig->Pub) {
      return Error::New("content signature signed by a foreign key (csg.pub != sender hot key)");
    }
  }
  // 6. The author's signature over the bytes as received.
  const ContentSig& cs = *res->ContentSig;
  std::string text = canonicalContentFieldsFromSpans(*plain, spans);
  // Two links are needed: the hash ties the content to "ch", and the signature below ties "ch" to
  // the author's key. Either one alone would leave the content unproven.
  if (crypto::SHA256Hex(text) != cs.CH) return Error::New("content signature mismatch (csg)");
  Result<bool> ok = crypto::VerifyP256(cs.Pub, cs.CH, cs.Sig);
  if (!ok.ok()) return Errorf("verify content sig: %w", ok.error());
  if (!*ok) return Error::New("content signature mismatch (csg)");
  res->ContentSigVerified = true;
  res->Content = std::move(*content);
  return {};
}

}  // namespace

// ---- Steps ----

Result<bool> verifyMetadataSig(const json::Value& meta, const SenderKeyFunc& sender_key,
                               const KeyHistoryFunc& key_history, bool* byEarlier) {
  if (byEarlier != nullptr) *byEarlier = false;
  const json::Value* sig = meta.Find("sig");
  const json::Value* sender = meta.Find("S");
  // Both fields are required even for a self-keyed event, whose key comes from "pk" and not from a
  // lookup by "S".
  if (!sig || !sig->IsString() || sig->str().empty() || !sender || !sender->IsString() ||
      sender->str().empty()) {
    return Error::New("missing sig or S");
  }
  std::string key;
  if (isSelfKeyed(meta)) {
    key = StringOf(meta, "pk");
    if (key.empty()) return Errorf("self-keyed %v without pk", ValueText(meta.Find("T")));
  } else {
    // Calling an empty std::function throws, so a missing lookup is replaced by one that knows
    // nobody and ends in the "unknown sender" error.
    std::optional<std::string> found =
        sender_key ? sender_key(sender->str()) : NoSender(sender->str());
    if (!found) return Errorf("unknown sender DID %q", sender->str());
    key = std::move(*found);
  }
  Result<std::string> canon = CanonicalizeForSigning(meta);
  if (!canon.ok()) return Errorf("canonicalize: %w", canon.error());
  Result<bool> ok = crypto::VerifyP256(key, *canon, sig->str());
  if (ok.ok() && *ok) return true;
  // Earlier keys are tried for type "K" alone, and after the current key has failed; any other
  // type signed with an old key stays unverified.
  if (TypeOf(meta) == "K" && key_history) {
    for (const std::string& old : key_history(sender->str())) {
      // Skips blanks and the key already tried: a history of "", the current key and one older key
      // costs one more verification.
      if (old.empty() || old == key) continue;
      Result<bool> r = crypto::VerifyP256(old, *canon, sig->str());
      // An error from one old key does not end the loop, so a malformed entry cannot hide a later
      // one that holds.
      if (r.ok() && *r) {
        if (byEarlier != nullptr) *byEarlier = true;
        return true;
      }
    }
  }
  // Reports the outcome for the current key, including its error, whatever the old keys gave.
  return ok;
}

Error requireSignature(const json::Value& meta, bool verified, const ParseParams& params) {
  const std::string type(TypeOf(meta));
  // Comes before the class test, so neither AllowUnverified nor a deferred class loosens it: "J"
  // is deferred, yet being self-keyed it is refused when unverified.
  if (isSelfKeyed(meta)) {
    const json::Value* pk = meta.Find("pk");
    bool no_pk = !pk || !pk->IsString() || pk->str().empty();
    // A "G" without a usable "pk" passes unverified; a "G" that carries one must verify with it.
    if ((no_pk && type == "G") || verified) return {};
    return Errorf("%w: %s", ErrSelfKeyedSignature, type);
  }
  std::string_view cls = SenderCheckClassOf(type);
  // Example with verified false and AllowUnverified off: "BRN" is unsigned and passes, while "M"
  // (seated) and "LR" (unclassified) go on to the errors below.
  if (verified || params.AllowUnverified || cls == kSenderDeferred || cls == kSenderUnsigned) {
    return {};
  }
  const std::string sender = StringOf(meta, "S");
  // Only the case with a lookup wraps ErrSenderSignature; without one the error is plain, so a
  // test by identity tells a bad signature from keys that were not supplied.
  if (params.SenderKey) {
    return Errorf("%w: подпись %s от %s не сошлась или ключ отправителя неизвестен",
                  ErrSenderSignature, type, sender);
  }
  return Errorf("подпись %s от %s не проверена: вызывающий не дал ключей участников", type,
                sender);
}

Error checkChatBinding(const json::Value& meta, std::string_view chat_id) {
  if (const json::Value* cb = meta.Find("cb")) {
    if (!cb->IsString() || cb->str() != chat_id) {
      return Errorf("%w: подписано для %v", ErrChatBinding, ValueText(cb));
    }
    return {};
  }
  // A missing "cb" is accepted for other events, but metadata that declares a chat must name the
  // chat it belongs to.
  if (IsDeclaringChatMetadata(meta)) {
    return Errorf("%w: объявление класса без cb", ErrChatBinding);
  }
  return {};
}

// Each binding is checked when present, and a missing one passes; both must match when both are
// there.
Error checkTransportBinding(const json::Value& meta, const Envelope& env) {
  if (const json::Value* tb = meta.Find("tb")) {
    // Numbers are read as doubles; beyond 2^53 a double no longer names one
    // integer, so such a value never counts as equal.
    constexpr double kExact = 9007199254740992.0;  // 2^53
    std::optional<double> d = tb->AsDouble();
    // The order guards the cast: NaN and fractions such as 5.5 fail the trunc test, and the range
    // test keeps the value within int64_t, outside which the conversion is undefined. A tb of
    // 1700000000000001 is below 2^53 and compares exactly.
    bool ok = d && std::trunc(*d) == *d && std::fabs(*d) <= kExact &&
              static_cast<int64_t>(*d) == env.TS;
    if (!ok) return Errorf("%w: tb %v, ts конверта %d", ErrTransportBinding, ValueText(tb), env.TS);
  }
  if (const json::Value* ib = meta.Find("ib")) {
    if (!ib->IsString() || ib->str() != env.ID) {
      return Errorf("%w: ib %v, id конверта %s", ErrTransportBinding, ValueText(ib), env.ID);
    }
  }
  return {};
}

std::vector<RecipientKey> recipientKeysFromMetadata(const json::Value& meta) {
  std::vector<RecipientKey> out;
  const json::Value* k = meta.Find("k");
  if (!k || !k->IsArray()) return out;
  out.reserve(k->array().size());
  for (const json::Value& e : k->array()) {
    RecipientKey rk;
    json::RecordReader r(e);
    r.String("d", &rk.D).String("k", &rk.K);
    // One entry that cannot be read voids the whole list, and ParseEnvelope then treats the
    // envelope as having no per-event keys.
    if (r.error()) return {};
    out.push_back(std::move(rk));
  }
  return out;
}

std::optional<ContentSig> contentSigFromMetadata(const json::Value& meta) {
  const json::Value* v = meta.Find("csg");
  if (!v || !v->IsObject()) return std::nullopt;
  ContentSig cs;
  json::RecordReader r(*v);
  r.String("ch", &cs.CH).String("sig", &cs.Sig).String("pub", &cs.Pub);
  // An unreadable record or an empty "ch" counts as no signature at all, which
  // parseEventKeyedContent turns into an error.
  if (r.error() || cs.CH.empty()) return std::nullopt;
  return cs;
}

std::string metadataKeys(const json::Value& meta) {
  std::vector<std::string_view> keys;
  if (meta.IsObject()) {
    for (const json::Member& m : meta.object()) keys.push_back(m.first);
  }
  // Byte order puts capitals first: keys "ph", "T", "S" give "S,T,ph". The views point into meta,
  // which outlives them here.
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out.push_back(',');
    out.append(keys[i]);
  }
  return out;
}

// ---- ParseEnvelope ----

Result<ParseResult> ParseEnvelope(const ParseParams& p) {
  // 1.
  if (!p.Envelope) return Error::New("envelope is nil");
  // Branches before the key size test, since an open channel has no MetaKey to measure.
  if (p.Open) return parseOpenEnvelope(p);
  const Envelope& env = *p.Envelope;
  // 2.
  if (p.MetaKey.size() != 32) return Errorf("metaKey must be 32 bytes, got %d", p.MetaKey.size());
  // 3. Metadata.
  ParseResult res;
  res.Envelope = p.Envelope;
  {
    std::string opened;
    // Metadata supplied by the caller skips decryption but not the MetaKey size test above or any
    // check below.
    if (p.MetaPlain == nullptr) {
      Result<std::string> plain = crypto::DecryptAESGCM(env.E, p.MetaKey);
      if (!plain.ok()) return Errorf("%w: метаданные: %w", ErrNotDecrypted, plain.error());
      opened = std::move(*plain);
    }
    Result<json::Value> meta = ReadObject(p.MetaPlain != nullptr ? *p.MetaPlain : opened);
    if (!meta.ok()) return Errorf("parse metadata: %w", meta.error());
    res.Metadata = std::move(*meta);
  }
  // 4. Signature attempt.
  bool byEarlier = false;
  auto [verified, verr] = AttemptSignature(res.Metadata, p, &byEarlier);
  // Unless Strict is set, the error is dropped and Verified stays false, leaving the decision to
  // requireSignature.
  if (verr) {
    if (p.Strict) return Errorf("verify sig: %w", verr);
  } else {
    res.Verified = verified;
    res.VerifiedByEarlierKey = verified && byEarlier;
    if (p.Strict && !verified) return Error::New("signature verification failed");
  }
  // 5-6.
  VOX_RETURN_IF_ERROR(requireSignature(res.Metadata, res.Verified, p));
  // Runs before any content is touched, so a signed event moved into another chat is refused even
  // for a reader without content keys.
  VOX_RETURN_IF_ERROR(checkChatBinding(res.Metadata, env.C));
  VOX_RETURN_IF_ERROR(checkTransportBinding(res.Metadata, env));
  // 7.
  if (env.P.empty()) return res;
  // 8. Enhanced encryption.
  std::vector<RecipientKey> keys = recipientKeysFromMetadata(res.Metadata);
  // With recipient entries present ContentKey is not used, and the content is proven by "csg"
  // instead of "ph".
  if (!keys.empty()) {
    VOX_RETURN_IF_ERROR(parseEventKeyedContent(p, keys, &res));
    return res;
  }
  // 9.
  if (p.ContentKey.empty()) {
    res.ContentBlind = true;
    return res;
  }
  // 10.
  if (p.ContentKey.size() != 32) {
    return Errorf("contentKey must be 32 bytes, got %d", p.ContentKey.size());
  }
  Result<std::string> plain = crypto::DecryptAESGCM(env.P, p.ContentKey);
  if (!plain.ok()) {
    // Lists the names of the metadata fields, not their values, to help tell which kind of event
    // would not open.
    return Errorf("%w: груз: %w (поля метаданных: %s)", ErrNotDecrypted, plain.error(),
                  metadataKeys(res.Metadata));
  }
  Result<json::Value> content = ReadObject(*plain);
  if (!content.ok()) return Errorf("parse content: %w", content.error());
  // Content is only accepted when the signed metadata binds it: without
  // "ph" anyone holding the chat's content key could attach any content to
  // another member's signed event.
  const json::Value* ph = res.Metadata.Find("ph");
  // The hash is taken over the decrypted bytes, before any JSON handling. A missing "ph" and a
  // wrong one give the same error here.
  if (!ph || !ph->IsString() || ph->str().empty() ||
      ph->str() != crypto::SHA256Hex(*plain)) {
    return Error::New("content hash mismatch (ph)");
  }
  res.Content = std::move(*content);
  return res;
}

}  // namespace vox::protocol
