/*
 * Builds, seals, opens and checks signed one-off messages. On the way out an envelope is signed
 * over its canonical JSON, encrypted to the recipient's key and wrapped in an outer frame, with an
 * optional proof of work over the sealed text. On the way in the frame is decrypted, parsed,
 * matched against its envelope and the expected addresses, and verified from the cold key down to
 * the signature, with the clock checked last. Both directions share one canonicalisation, which
 * must give the same bytes or signatures stop matching. The mailbox adds the only lasting state of
 * its own, a mutex-guarded map of accepted envelopes that turns away repeats.
 */
#include "knock/knock.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "crypto/vault.h"
#include "identity/identity.h"
#include "knock/bounds.h"
#include "protocol/canonical.h"

namespace vox::knock {

const Error ErrMalformed = Error::New("стук: конверт не разобран");
const Error ErrSealNotOurs = Error::New("стук: печать не открывается нашим ключом");
const Error ErrTimeMismatch = Error::New("стук: время в конверте и в кадре разное");
const Error ErrWrongMailbox = Error::New("стук: кадр адресован не в этот ящик");
const Error ErrDIDNotFromCold = Error::New("стук: DID не выводится из cold-ключа");
const Error ErrOwnershipProof = Error::New("стук: доказательство владения DID не сошлось");
const Error ErrSignature = Error::New("стук: подпись конверта не сошлась");
const Error ErrClockSkew = Error::New("стук: время вне допустимого расхождения");
const Error ErrContentKindV = Error::New("стук: содержимое без kind или v");
const Error ErrReplay = Error::New("knock: кадр уже обработан");

namespace {

constexpr size_t kSealHeader = crypto::kP256PointSize + crypto::kGCMNonceSize;  // 77
// The shortest possible blob: an empty plaintext still yields 65 bytes of point, 12 of nonce and
// 16 of tag.
constexpr size_t kMinSealed = kSealHeader + crypto::kGCMTagSize;                // 93
constexpr int64_t kTenMinutesMicros = 600'000'000;

// Key texts arrive in any of the four base64 forms; the first that decodes
// wins, and when none does the last decoder's error is the answer.
Result<std::string> decodeKeyText(std::string_view text) {
  using Decoder = Result<std::string> (*)(std::string_view);
  static constexpr std::array<Decoder, 4> kDecoders = {
      &Base64StdDecode, &Base64RawStdDecode, &Base64RawURLDecode, &Base64URLDecode};
  Error last;
  for (Decoder d : kDecoders) {
    auto r = d(text);
    if (r.ok()) return r;
    last = r.error();
  }
  return last;
}

// A well-formed key of a kind that cannot do ECDH (RSA, Ed25519, ...) is
// told apart from a text that is no key at all.
Error errNoECDH() { return Error::New("ключ не пригоден для ECDH"); }

Result<crypto::PublicKey> parseECDHPublic(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(std::string der, decodeKeyText(text));
  auto key = crypto::PublicKey::FromSPKI(der);
  if (!key.ok()) {
    if (Is(key.error(), crypto::ErrNotECDSAPublicKey)) return errNoECDH();
    return Errorf("разбор SPKI: %w", key.error());
  }
  return key;
}

Result<crypto::PrivateKey> parseECDHPrivateUncached(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(std::string der, decodeKeyText(text));
  auto key = crypto::PrivateKey::FromPKCS8(der);
  // The DER holds the private key in the clear, so it is wiped before the result is looked at;
  // that way the failure returns below leave no copy in this buffer either.
  crypto::WipeBytes(der.data(), der.size());
  if (!key.ok()) {
    if (Is(key.error(), crypto::ErrNotECDSAPrivateKey)) return errNoECDH();
    return Errorf("разбор PKCS8: %w", key.error());
  }
  return key;
}

// A mailbox opens every frame with the same key: parsing its text each time
// would cost most of an open, so parsed keys come from the cache.
Result<crypto::PrivateKey> parseECDHPrivate(std::string_view text) {
  return crypto::CachedPrivateKey("knock-ecdh", text, parseECDHPrivateUncached);
}

// The content test: an object with a non-empty text "kind" and a numeric "v".
bool contentOK(std::string_view content_json) {
  auto v = json::ParseWire(content_json);
  if (!v.ok() || !v->IsObject()) return false;
  const json::Value* kind = v->Find("kind");
  const json::Value* ver = v->Find("v");
  return kind != nullptr && kind->IsString() && !kind->str().empty() && ver != nullptr &&
         ver->IsNumber();
}

json::Value envelopeJSON(const Envelope& e, json::Value m) {
  json::Value v = json::Value::MakeObject();
  v.Set("T", e.T);
  v.Set("S", e.S);
  v.Set("cpk", e.Cpk);
  v.Set("cps", e.Cps);
  v.Set("pk", e.Pk);
  v.Set("c", e.C);
  v.Set("to", e.To);
  v.Set("ts", e.TS);
  v.Set("m", std::move(m));
  v.Set("sig", e.Sig);
  return v;
}

Result<std::string> marshalEnvelope(const Envelope& e) {
  // "m" is raw JSON: carried with its number texts as they stand.
  json::ParseOptions opts;
  opts.keep_number_text = true;
  json::Value m;
  // Empty text is not valid JSON and would fail the parse, so an empty M leaves m as a default
  // Value.
  if (!e.M.empty()) {
    VOX_ASSIGN_OR_RETURN(m, json::ParseWire(e.M, opts));
  }
  return json::Marshal(envelopeJSON(e, std::move(m)));
}

// What opening learns beside the envelope: its unsigned canonical form.
struct Opened {
  Envelope env;
  std::string canonical;
};

// Reads the inner envelope from the opened plaintext as received. Absent
// fields stay empty; a field of the wrong type makes the whole thing
// unreadable.
bool readEnvelope(std::string_view text, const json::Value& v,
                  const std::vector<json::MemberSpan>& spans, Envelope* e) {
  if (!v.IsObject()) return false;
  json::RecordReader r(v);
  r.String("T", &e->T)
      .String("S", &e->S)
      .String("cpk", &e->Cpk)
      .String("cps", &e->Cps)
      .String("pk", &e->Pk)
      .String("c", &e->C)
      .String("to", &e->To)
      .Int64("ts", &e->TS)
      .String("sig", &e->Sig);
  // The reader gathers errors across the whole chain, so one test here covers all the fields read
  // above.
  if (r.error()) return false;
  // "m" as the bytes received, found the way the reader finds fields.
  const json::MemberSpan* span = nullptr;
  // An exact "m" wins, and the first one ends the search. Only without it does the
  // case-insensitive loop run, and having no break it keeps the last match: spans M, m, M give the
  // middle one, while M, M give the second.
  for (const auto& s : spans) {
    if (s.key == "m") {
      span = &s;
      break;
    }
  }
  if (span == nullptr) {
    for (const auto& s : spans) {
      if (json::EqualFold(s.key, "m")) span = &s;
    }
  }
  // The offsets index the text that was parsed, so the caller must pass that same text. The bytes
  // are copied because the plaintext does not outlive openSealed. With no span M stays empty,
  // which openSealed rejects.
  if (span != nullptr) e->M = std::string(text.substr(span->offset, span->length));
  return true;
}

Result<std::string> canonicalWithoutSig(json::Value v) {
  if (!v.IsObject()) return Error::New("envelope is not an object");
  // A signature cannot cover itself, so signer and verifier both drop "sig" before canonicalising.
  // The value is taken by copy or move, so the erase does not reach a caller's object.
  v.Erase("sig");
  return protocol::Canonicalize(v);
}

Result<Opened> openSealed(const Transport* frame, std::string_view hot_private_key,
                          std::string_view expected_chat_id, std::string_view expected_recipient,
                          int64_t now_micros, int64_t allowed_age_micros) {
  if (frame == nullptr || frame->Route != kRoute || frame->E.empty()) return ErrMalformed;
  auto plain = OpenWithPrivateKey(frame->E, hot_private_key);
  // Whatever went wrong inside, be it bad base64, a short blob, an unreadable own key or a failed
  // tag, is reported as this one error; the detailed text is dropped.
  if (!plain.ok()) return ErrSealNotOurs;

  json::ParseOptions opts;
  opts.keep_number_text = true;
  std::vector<json::MemberSpan> spans;
  opts.member_spans = &spans;
  auto parsed = json::ParseWire(*plain, opts);
  if (!parsed.ok()) return ErrMalformed;
  Opened o;
  Envelope& e = o.env;
  if (!readEnvelope(*plain, *parsed, spans, &e)) return ErrMalformed;
  // "ts" is not in this list because 0 cannot be told from an absent field; a missing one reads as
  // 0 and is left to the time checks below.
  if (e.T != kEnvelopeType || e.S.empty() || e.Cpk.empty() || e.Cps.empty() || e.Pk.empty() ||
      e.C.empty() || e.To.empty() || e.Sig.empty() || e.M.empty() || !contentOK(e.M)) {
    return ErrMalformed;
  }
  // The outer frame carries no signature of its own. Its ts and c are held to the envelope's
  // values, which the signature checked further down covers.
  if (frame->TS != e.TS) return ErrTimeMismatch;
  // Keys and ids are compared as text, so the same recipient key written in another base64 form
  // does not match. An empty expectation skips its own comparison only; the frame and envelope
  // must still name the same chat.
  if (frame->C != e.C || (!expected_chat_id.empty() && e.C != expected_chat_id) ||
      (!expected_recipient.empty() && e.To != expected_recipient)) {
    return ErrWrongMailbox;
  }
  // The identity is proved link by link: the DID must derive from the cold key, the cold key must
  // have signed the statement binding that DID to the hot key, and the hot key must have signed
  // the envelope. Dropping a link would let a sender claim a DID that is not theirs.
  if (e.S != identity::DeriveDIDFromCold(e.Cpk)) return ErrDIDNotFromCold;
  auto proof = crypto::VerifyP256(e.Cpk, identity::DidOwnershipPayload(e.S, e.Pk), e.Cps);
  if (!proof.ok() || !*proof) return ErrOwnershipProof;
  // The canonical form comes from the JSON as received, not from the Envelope struct, so members
  // the struct does not know are covered by the signature too. This moves parsed away; the fields
  // in e are copies and stay valid.
  auto canonical = canonicalWithoutSig(std::move(parsed).value());
  if (!canonical.ok()) return ErrMalformed;
  auto sig = crypto::VerifyP256(e.Pk, *canonical, e.Sig);
  if (!sig.ok() || !*sig) return ErrSignature;

  int64_t now = now_micros;
  if (now == 0) {
    now = std::chrono::duration_cast<std::chrono::microseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count();
  }
  int64_t allowed = allowed_age_micros > 0 ? allowed_age_micros : kTenMinutesMicros;
  // Differences in 128 bits: times come from outside and may be extreme.
  __int128 ahead = static_cast<__int128>(e.TS) - now;
  // Both limits are inclusive. With the default age, a time exactly 600'000'000 µs ahead or behind
  // passes and one more microsecond fails. A caller's allowed age changes only the limit behind;
  // the one ahead is fixed.
  if (ahead > kMaxSkewMicros || -ahead > allowed) return ErrClockSkew;
  o.canonical = std::move(canonical).value();
  return o;
}

}  // namespace

Result<std::string> Envelope::Marshal() const { return marshalEnvelope(*this); }

json::Value Transport::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("v", V);
  v.Set("id", ID);
  v.Set("c", C);
  v.Set("ts", TS);
  v.Set("route", Route);
  v.Set("e", E);
  if (pow) {
    json::Value p = json::Value::MakeObject();
    p.Set("epoch", pow->Epoch);
    p.Set("nonce", pow->Nonce);
    v.Set("pow", std::move(p));
  }
  return v;
}

Result<std::string> Transport::Marshal() const { return json::Marshal(ToJSON()); }

Result<Transport> Transport::FromJSON(const json::Value& v) {
  if (!v.IsObject()) return Error::New("knock: кадр не объект");
  Transport t;
  // Starts at 0 rather than kFrameVersion, so a frame without "v" reads as version 0 instead of
  // passing for the current one.
  int64_t ver = 0;
  json::RecordReader r(v);
  r.Int64("v", &ver).String("id", &t.ID).String("c", &t.C).Int64("ts", &t.TS);
  r.String("route", &t.Route).String("e", &t.E);
  VOX_RETURN_IF_ERROR(r.error());
  if (t.ID.size() > kMaxFrameIDBytes) {
    return Errorf("knock: id кадра длиной %d байт, предел %d", static_cast<int64_t>(t.ID.size()),
                  static_cast<int64_t>(kMaxFrameIDBytes));
  }
  // Read as 64 bits and range-checked first, because narrowing an outsized number to int would
  // silently turn it into some other version.
  if (ver < INT32_MIN || ver > INT32_MAX) return Error::New("knock: версия кадра вне int");
  t.V = static_cast<int>(ver);
  // A null "pow" counts as absent. An empty object does not: it gives a Pow with epoch 0 and an
  // empty nonce.
  if (const json::Value* p = r.Field("pow"); p != nullptr && !p->IsNull()) {
    if (!p->IsObject()) return Error::New("knock: pow не объект");
    Pow pw;
    json::RecordReader pr(*p);
    pr.Int64("epoch", &pw.Epoch).String("nonce", &pw.Nonce);
    VOX_RETURN_IF_ERROR(pr.error());
    t.pow = std::move(pw);
  }
  return t;
}

Result<Transport> Transport::Parse(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(json::Value v, json::ParseWire(text));
  return FromJSON(v);
}

Result<std::string> SealToPublicKey(std::string_view plaintext, std::string_view public_key) {
  auto peer = parseECDHPublic(public_key);
  if (!peer.ok()) return Errorf("ключ получателя: %w", peer.error());
  // A fresh key pair for each call means a fresh secret, so sealing one text twice gives different
  // blobs. Only the public half goes into the blob; the private half is dropped on return, so the
  // sender cannot reopen the result through it.
  auto eph = crypto::PrivateKey::Generate();
  if (!eph.ok()) return Errorf("эфемерная пара: %w", eph.error());
  auto secret = eph->ECDH(*peer);
  if (!secret.ok()) return Errorf("общий секрет: %w", secret.error());
  auto nonce = crypto::RandomBytes(crypto::kGCMNonceSize);
  if (!nonce.ok()) return Errorf("iv: %w", nonce.error());
  auto sealed = crypto::SealAESGCM(*secret, *nonce, plaintext);
  if (!sealed.ok()) return Errorf("шифр: %w", sealed.error());
  // OpenWithPrivateKey cuts by fixed offsets, so this order is the format: point at 0, nonce at
  // 65, ciphertext with tag at 77. A 100-byte plaintext makes 193 bytes, or 260 base64 characters.
  std::string blob = eph->Public().Point();
  blob += *nonce;
  blob += *sealed;
  return Base64StdEncode(blob);
}

Result<std::string> OpenWithPrivateKey(std::string_view sealed, std::string_view private_key) {
  auto blob = Base64StdDecode(sealed);
  if (!blob.ok()) return Errorf("разбор блоба: %w", blob.error());
  // Must come before the cuts below: substr throws when its start lies past the end.
  if (blob->size() < kMinSealed) return Error::New("блоб короче формата");
  std::string_view b = *blob;
  auto eph = crypto::PublicKey::FromPoint(b.substr(0, crypto::kP256PointSize));
  if (!eph.ok()) return Errorf("эфемерный ключ: %w", eph.error());
  auto own = parseECDHPrivate(private_key);
  if (!own.ok()) return Errorf("свой ключ: %w", own.error());
  auto secret = own->ECDH(*eph);
  if (!secret.ok()) return Errorf("общий секрет: %w", secret.error());
  auto plain = crypto::OpenAESGCM(*secret, b.substr(crypto::kP256PointSize, crypto::kGCMNonceSize),
                                  b.substr(kSealHeader));
  if (!plain.ok()) return Errorf("расшифровка: %w", plain.error());
  return plain;
}

Result<std::string> UnsignedCanonical(std::string_view envelope_json) {
  json::ParseOptions opts;
  opts.keep_number_text = true;
  VOX_ASSIGN_OR_RETURN(json::Value v, json::ParseWire(envelope_json, opts));
  return canonicalWithoutSig(std::move(v));
}

Result<Envelope> SignEnvelope(const json::Value& content, int64_t ts_micros,
                              std::string_view mailbox_chat_id,
                              std::string_view recipient_hot_public_key, const Sender& sender) {
  auto m = json::Marshal(content);
  if (!m.ok()) return Errorf("содержимое: %w", m.error());
  // The same test the opener applies, run on the marshalled text, so content a recipient would
  // refuse fails here before anything is signed.
  if (!contentOK(*m)) return ErrContentKindV;
  // The sender's fields must belong together. A proof made for another hot key, or a private key
  // that does not match HotPublicKey, is not noticed here; the recipient sees it as
  // ErrOwnershipProof or ErrSignature.
  Envelope e;
  e.T = std::string(kEnvelopeType);
  e.S = sender.DID;
  e.Cpk = sender.ColdPublicKey;
  e.Cps = sender.Proof;
  e.Pk = sender.HotPublicKey;
  e.C = std::string(mailbox_chat_id);
  e.To = std::string(recipient_hot_public_key);
  e.TS = ts_micros;
  e.M = std::move(m).value();
  // The envelope is written out with an empty "sig" and parsed back with number texts kept, as
  // openSealed does. Signing that form, not the struct, gives the recipient the same canonical
  // bytes once "sig" is removed.
  auto text = marshalEnvelope(e);
  if (!text.ok()) return Errorf("конверт: %w", text.error());
  json::ParseOptions opts;
  opts.keep_number_text = true;
  auto back = json::ParseWire(*text, opts);
  if (!back.ok()) return Errorf("конверт: %w", back.error());
  auto canonical = canonicalWithoutSig(std::move(back).value());
  if (!canonical.ok()) return Errorf("канонизация: %w", canonical.error());
  auto sig = crypto::SignP256(sender.HotPrivateKey, *canonical);
  if (!sig.ok()) return Errorf("подпись конверта: %w", sig.error());
  e.Sig = std::move(sig).value();
  return e;
}

Result<Transport> BuildSealed(const json::Value& content, std::string_view mailbox_chat_id,
                              std::string_view recipient_hot_public_key, std::string_view frame_id,
                              int64_t ts_micros, const Sender& sender, const PowFunc& pow) {
  VOX_ASSIGN_OR_RETURN(Envelope e, SignEnvelope(content, ts_micros, mailbox_chat_id,
                                                recipient_hot_public_key, sender));
  auto text = e.Marshal();
  if (!text.ok()) return Errorf("сборка конверта: %w", text.error());
  auto blob = SealToPublicKey(*text, recipient_hot_public_key);
  if (!blob.ok()) return Errorf("печать: %w", blob.error());
  Transport t;
  t.V = kFrameVersion;
  t.ID = std::string(frame_id);
  // Chat id and time repeat those given to SignEnvelope; a frame where either differs from its
  // envelope is refused on opening.
  t.C = std::string(mailbox_chat_id);
  t.TS = ts_micros;
  t.Route = std::string(kRoute);
  t.E = std::move(blob).value();
  if (pow) {
    // Runs after sealing because the work is tied to this very blob. The digest is over the base64
    // text in E, not the decoded bytes, and sealing again would need new work.
    auto p = pow(crypto::SHA256Hex(t.E));
    if (!p.ok()) return Errorf("оплата кадра: %w", p.error());
    t.pow = std::move(p).value();
  }
  return t;
}

Result<Envelope> OpenSealed(const Transport* frame, std::string_view hot_private_key,
                            std::string_view expected_chat_id,
                            std::string_view expected_recipient, int64_t now_micros,
                            int64_t allowed_age_micros) {
  // Keeps no memory of what was opened, so the same frame succeeds again while its time is in
  // range; Mailbox::Open is the variant that refuses repeats.
  VOX_ASSIGN_OR_RETURN(Opened o, openSealed(frame, hot_private_key, expected_chat_id,
                                            expected_recipient, now_micros, allowed_age_micros));
  return std::move(o.env);
}

std::string MailboxChatID(std::string_view mailbox_public_key) {
  std::string id = crypto::VaultSlug(mailbox_public_key);
  id += ":knock:";
  // The hash covers the key as text, so another base64 spelling of the same key leads to a
  // different mailbox id.
  id += crypto::SHA256Hex(mailbox_public_key).substr(0, 12);
  return id;
}

Result<Envelope> Mailbox::Open(const Transport* frame) {
  if (frame == nullptr) return ErrMalformed;
  auto now_tp = Now ? Now() : std::chrono::system_clock::now();
  // One clock reading serves both the age check and the replay memory, so an entry's expiry is
  // reckoned from the same moment at which its frame was accepted.
  int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(now_tp.time_since_epoch()).count();
  constexpr int64_t kAllowance = 0;
  VOX_ASSIGN_OR_RETURN(Opened o,
                       openSealed(frame, HotPrivateKey, ChatID, HotPublicKey, now, kAllowance));
  // Keyed by what the signature covers, not by the signature text: ECDSA
  // signatures are malleable, so one signed envelope has several valid
  // signature texts.
  VOX_RETURN_IF_ERROR(remember(crypto::SHA256(o.canonical), o.env.TS, now, kAllowance));
  return std::move(o.env);
}

Error Mailbox::remember(const std::string& key, int64_t ts, int64_t now, int64_t allowance) {
  int64_t window = SkewWindow.count() > 0 ? SkewWindow.count() : kTenMinutesMicros;
  if (allowance > 0 && (ts + allowance) - now > window) window = (ts + allowance) - now;
  // An entry must last as long as its frame could still pass the age check, which is until ts plus
  // ten minutes. With ts 600 s ahead and the default window, expiry is now + 1200 s, exactly that
  // limit. With a SkewWindow of 60 s and ts equal to now, the first term gives only now + 60 s,
  // and the second raises it to now + 600 s.
  int64_t expiry = std::max(std::max(ts, now) + window, ts + kTenMinutesMicros);
  // Pruning, lookup and insertion share one lock; released between lookup and insertion, it would
  // let two copies of a frame both through.
  MutexLock lock(mu_);
  // Strictly less: at the very microsecond of expiry the age check still accepts the frame, so the
  // entry has to be there.
  std::erase_if(seen_, [now](const auto& kv) { return kv.second < now; });
  if (seen_.count(key) != 0) return ErrReplay;
  seen_.emplace(key, expiry);
  return {};
}

size_t Mailbox::Remembered() const {
  MutexLock lock(mu_);
  // Expired entries are dropped only when remember runs, so the count may include some that are
  // already out of date.
  return seen_.size();
}

}  // namespace vox::knock
