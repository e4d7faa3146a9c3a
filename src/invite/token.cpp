/*
 * Creates, parses and verifies signed invite tokens, which are Base64 of a JSON object holding the
 * payload fields and "sig". The signature is made over the payload without "sig", so VerifyToken
 * decodes the fields, writes them out again through PayloadValue and checks the signature against
 * those bytes. Signer and verifier therefore both depend on that one function.
 */
#include "invite/token.h"

#include <chrono>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "invite/times.h"

namespace vox::invite {
namespace {

// The order of the Set calls and the omission of a zero "exp" are part of the signed format:
// changing either makes existing signatures fail.
json::Value PayloadValue(const Token& t) {
  json::Value v = json::Value::MakeObject();
  v.Set("c", t.ChatID);
  v.Set("i", t.InviterDID);
  v.Set("ts", t.TS);
  if (t.Exp != 0) v.Set("exp", t.Exp);
  return v;
}

struct Decoded {
  Token token;
  std::string sig;
};

Result<Decoded> Decode(std::string_view text) {
  auto raw = Base64StdDecode(text);
  if (!raw.ok()) return Errorf("invite token: not base64: %w", raw.error());
  auto v = json::ParseWire(*raw);
  if (!v.ok()) return Errorf("invite token: bad json: %w", v.error());
  // A JSON null is let through and ends as "missing fields" below, while an array such as [] is
  // reported as bad JSON.
  if (!v->IsNull() && !v->IsObject()) {
    return Errorf("invite token: bad json: %w", Error::New("json: token is not an object"));
  }
  Decoded d;
  json::RecordReader r(*v);
  r.String("c", &d.token.ChatID)
      .String("i", &d.token.InviterDID)
      .Int64("ts", &d.token.TS)
      .Int64("exp", &d.token.Exp)
      .String("sig", &d.sig);
  if (r.error()) return Errorf("invite token: bad json: %w", r.error());
  if (d.token.ChatID.empty() || d.token.InviterDID.empty() || d.sig.empty()) {
    return Error::New("invite token: missing fields");
  }
  return d;
}

}  // namespace

Result<std::string> MarshalTokenPayload(const Token& t) { return json::Marshal(PayloadValue(t)); }

Result<std::string> CreateToken(std::string_view chat_id, std::string_view inviter_did,
                                std::string_view inviter_hot_private) {
  Token t;
  t.ChatID = std::string(chat_id);
  t.InviterDID = std::string(inviter_did);
  t.TS = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  auto payload = MarshalTokenPayload(t);
  if (!payload.ok()) return Errorf("invite token: marshal: %w", payload.error());
  auto sig = crypto::SignP256(inviter_hot_private, *payload);
  if (!sig.ok()) return Errorf("invite token: sign: %w", sig.error());
  // Rebuilt from the same fields, with "sig" added last and itself not signed.
  json::Value signed_value = PayloadValue(t);
  signed_value.Set("sig", *sig);
  auto text = json::Marshal(signed_value);
  if (!text.ok()) return Errorf("invite token: marshal signed: %w", text.error());
  return Base64StdEncode(*text);
}

// For reading fields such as the chat id before the inviter's key is at hand; the values are
// unproven until VerifyToken accepts the token.
Result<Token> ParseTokenUnverified(std::string_view token) {
  VOX_ASSIGN_OR_RETURN(Decoded d, Decode(token));
  return std::move(d.token);
}

Result<Token> VerifyToken(std::string_view token, std::string_view expected_chat_id,
                          std::string_view inviter_hot_public, int64_t now_ms) {
  VOX_ASSIGN_OR_RETURN(Decoded d, Decode(token));
  if (d.token.ChatID != expected_chat_id) {
    return Errorf("invite token: bound to %q, not %q", d.token.ChatID, expected_chat_id);
  }
  // Signing bytes are derived from the decoded values, so the spacing and member order of the
  // received JSON do not matter.
  auto payload = MarshalTokenPayload(d.token);
  if (!payload.ok()) return Errorf("invite token: canonical: %w", payload.error());
  auto ok = crypto::VerifyP256(inviter_hot_public, *payload, d.sig);
  if (!ok.ok()) return Errorf("invite token: verify: %w", ok.error());
  if (!*ok) return Error::New("invite token: signature mismatch");
  // Tested after the signature, so "expired" is reported just for a token that the inviter did
  // sign. An Exp equal to now_ms passes.
  if (d.token.Exp != 0 && d.token.Exp < now_ms) {
    return Errorf("invite token: expired at %s", internal::FormatRFC3339UTCSeconds(d.token.Exp));
  }
  return std::move(d.token);
}

}  // namespace vox::invite
