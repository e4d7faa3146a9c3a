/*
 * Runs the node's half of the key agreement and reads the proof a client seals in its opening
 * message. newHandshake makes the ephemeral key, and derive turns a client's key text into a fresh
 * sessionKeys plus the client's decoded point. openProof then opens the first frame with those
 * keys and decodes its JSON. Each step wraps its error under its own prefix, so the text tells
 * which one failed.
 */
#include "rerave/session_cipher.h"

#include <utility>

#include "base/encoding.h"
#include "base/json.h"

namespace vox::rerave {

std::string handshake::publicText() const { return Base64StdEncode(publicPoint()); }

Result<derivedSession> handshake::derive(std::string_view client_key) const {
  auto raw = Base64StdDecode(client_key);
  if (!raw.ok()) return Errorf("rerave: ключ клиента не разбирается: %w", raw.error());
  // Only the uncompressed form of a P-256 point is taken; FromPoint refuses
  // other lengths, other forms and points off the curve.
  auto peer = crypto::PublicKey::FromPoint(*raw);
  // An empty key text decodes without error to zero bytes, so it is refused here and not at the
  // base64 step.
  if (!peer.ok()) return Errorf("rerave: ключ клиента не годится: %w", peer.error());
  auto shared = priv_.ECDH(*peer);
  if (!shared.ok()) return Errorf("rerave: общий секрет: %w", shared.error());

  auto aeadOf = [&](std::string_view label) -> Result<Aead> {
    auto bytes = sessionKeyBytes(*shared, label);
    if (!bytes.ok()) return Errorf("rerave: вывод ключа: %w", bytes.error());
    auto aead = Aead::New(std::move(*bytes));
    if (!aead.ok()) return Errorf("rerave: шифр: %w", aead.error());
    return aead;
  };
  // sessionKeys takes the opening key first and the sealing key second. The node opens what the
  // client sends; swapping the two would produce the client's arrangement, and neither side could
  // read the other.
  VOX_ASSIGN_OR_RETURN(Aead from_client, aeadOf(kClientToNodeLabel));
  VOX_ASSIGN_OR_RETURN(Aead to_client, aeadOf(kNodeToClientLabel));
  return derivedSession{std::make_shared<sessionKeys>(std::move(from_client), std::move(to_client)),
                        std::move(*raw)};
}

Result<handshake> newHandshake() {
  auto priv = crypto::PrivateKey::Generate();
  if (!priv.ok()) return Errorf("rerave: эфемерный ключ: %w", priv.error());
  return handshake(std::move(*priv));
}

namespace {

Error notAnObject(std::string_view what) { return Errorf("json: %s is not an object", what); }

Result<facadeProof> decodeProof(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(json::Value root, json::Parse(text));
  facadeProof p;
  // A JSON null gives a proof with empty fields and no client, not an error; other values that are
  // not objects are refused.
  if (root.IsNull()) return p;
  if (!root.IsObject()) return notAnObject("proof");
  json::RecordReader r(root);
  r.String("method", &p.Method)
      .String("id", &p.ID)
      .String("sig", &p.Sig)
      .String("password", &p.Password)
      .String("pin", &p.Pin);
  VOX_RETURN_IF_ERROR(r.error());
  // A missing client and an explicit null both leave Client unset, while a value such as "x" is an
  // error.
  if (const json::Value* c = r.Field("client"); c != nullptr && !c->IsNull()) {
    if (!c->IsObject()) return notAnObject("proof client");
    proofClient pc;
    json::RecordReader cr(*c);
    cr.String("name", &pc.Name).String("key", &pc.Key).String("device", &pc.Device);
    VOX_RETURN_IF_ERROR(cr.error());
    p.Client = std::move(pc);
  }
  return p;
}

}  // namespace

Result<facadeProof> openProof(sessionKeys& keys, std::string_view text) {
  // Opening the frame moves the receive counter, so a proof that decrypts but does not decode has
  // still used up its counter.
  VOX_ASSIGN_OR_RETURN(std::string plain, keys.openFrame(text));
  auto proof = decodeProof(plain);
  if (!proof.ok()) return Errorf("rerave: доказательство не разбирается: %w", proof.error());
  return proof;
}

}  // namespace vox::rerave
