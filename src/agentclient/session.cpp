/*
 * Turns a node's clear hello into an encrypted session that is ready for use. openSession checks
 * the node's key and signature, agrees on session keys, sends a proof picked by chooseProof, and
 * stores the identity before it deals with the vault and the device envelope. Everything sealed
 * goes through the one session object, whose keys count frames in both directions, so the steps
 * must run in their order. After entry, each command is one sendSealed followed by one awaitOk.
 */
#include "agentclient/session.h"

#include <algorithm>

#include "agentclient/answers.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/shared_values.h"
#include "rerave/session/signature.h"

namespace vox::agentclient {

namespace {

// Goes into the key derivation as the HKDF info, so any change here yields a different unseal key
// from the same shared secret.
constexpr std::string_view kDeviceLabel = "vox-seal/1 device";
constexpr std::string_view kExchange = "ECDH-P256-AESGCM";

// A missing field and one that is not a string both come out as an empty text, so callers test for
// emptiness only.
std::string textOf(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v != nullptr && v->IsString() ? v->str() : std::string();
}

Result<std::string> marshal(const json::Value& v) { return json::Marshal(v); }

// Writes one sealed command frame.
Error sendSealed(session& s, const writeFrameFn& write, const json::Value& cmd) {
  VOX_ASSIGN_OR_RETURN(std::string plain, marshal(cmd));
  VOX_ASSIGN_OR_RETURN(std::string sealed, s.seal(plain));
  json::Value frame = json::Value::MakeObject();
  frame.Set("enc", std::move(sealed));
  return write(frame);
}

// Reads answers until one carries a non-null "ok"; an "err" fails with
// the text given (code, message).
Error awaitOk(session& s, const readFrameFn& read, const messages& m, std::string_view refused) {
  // Answers with neither field are skipped, and only a failed read ends the wait otherwise. An
  // "ok" of 0 counts, because the test is for null and not for truth.
  for (;;) {
    VOX_ASSIGN_OR_RETURN(json::Value a, readAnswer(s, read, m));
    if (present(a, "err")) {
      // With the text "device envelope not enrolled (%v): %v", code "busy" and message "later"
      // this reads "device envelope not enrolled (busy): later".
      return entryRefusal(Sprintf(refused, defaultText(a.Get("code")), defaultText(a.Get("message"))));
    }
    if (present(a, "ok")) return {};
  }
}

// The text is standard base64 around PKCS8 bytes. A key of the wrong curve or kind gets a plain
// message of its own; other failures keep their cause.
Result<crypto::PrivateKey> parseDeviceKey(std::string_view text) {
  auto der = Base64StdDecode(text);
  if (!der.ok()) return Errorf("device key does not parse: %w", der.error());
  auto key = crypto::PrivateKey::FromPKCS8(*der);
  if (!key.ok()) {
    if (Is(key.error(), crypto::ErrNotP256)) return Error::New("device key is not on P-256");
    if (Is(key.error(), crypto::ErrNotECDSAPrivateKey)) {
      return Error::New("device key is not elliptic");
    }
    return Errorf("device key is not PKCS8: %w", key.error());
  }
  return key;
}

// The unseal key of the device envelope, or an empty text when the agent
// has no device key to try.
Result<std::string> deviceUnsealKey(const clientIdentity& ci, const credentials& cred,
                                    const json::Value& result) {
  // An empty text is no failure: openSession then goes on to the password. An unreadable device
  // key is a failure, but it surfaces only when there is no password either.
  if (!cred.Device || ci.device.empty()) return std::string();
  VOX_ASSIGN_OR_RETURN(crypto::PrivateKey dev, parseDeviceKey(ci.device));
  const json::Value& device = result.Get("device");
  // Without a device object the half stays empty, and deviceWrapping turns that into its own
  // error.
  std::string epk = device.IsObject() ? textOf(device, "epk") : std::string();
  return deviceWrapping(dev, epk);
}

// Gives the node the public half of the device key and keeps the private half in the identity
// file. A stored key that still parses is offered again; a missing or unreadable one is replaced
// by a new key.
Error enrollDevice(session& s, const writeFrameFn& write, const readFrameFn& read,
                   clientIdentity& ci, const credentials& cred, const json::Value& result,
                   const messages& m) {
  const json::Value& device = result.Get("device");
  bool enrolled = false;
  if (device.IsObject()) device.GetBool("enrolled", &enrolled);
  // Both sides must hold their part. If the node says enrolled but the identity has no key,
  // enrollment runs again.
  if (enrolled && !ci.device.empty()) return {};
  crypto::PrivateKey dev;
  // The placeholder error sends an empty key down the same path as an unreadable one; its text is
  // never shown.
  auto reused = ci.device.empty() ? Result<crypto::PrivateKey>(Error::New("none"))
                                  : parseDeviceKey(ci.device);
  if (reused.ok()) {
    dev = std::move(*reused);
  } else {
    auto fresh = crypto::PrivateKey::Generate();
    if (!fresh.ok()) return Errorf("device key not created: %w", fresh.error());
    dev = std::move(*fresh);
  }
  json::Value cmd = json::Value::MakeObject();
  cmd.Set("do", "access.device");
  cmd.Set("tag", 0);
  cmd.Set("key", Base64StdEncode(dev.Public().SPKI()));
  if (Error e = sendSealed(s, write, cmd)) return e;
  if (Error e = awaitOk(s, read, m, "device envelope not enrolled (%v): %v")) return e;
  // Stored only after the node's ok, so a refusal leaves the identity file with the key it had
  // before.
  ci.device = Base64StdEncode(dev.PKCS8());
  if (Error e = ci.save(cred.IdentityPath)) return Errorf("device key not saved: %w", e);
  ci.stored = true;
  return {};
}

// Recurses into arrays and objects, and writes strings without quotes. For example
// {"b":["x",null],"a":true} becomes "map[a:true b:[x <nil>]]".
void appendDefault(const json::Value& v, std::string* out) {
  switch (v.type()) {
    case json::Type::kNull:
      *out += "<nil>";
      return;
    case json::Type::kBool:
      *out += v.AsBool().value_or(false) ? "true" : "false";
      return;
    case json::Type::kNumber: {
      std::string n;
      // A number that cannot be written as JSON still gets a text, so building an error message
      // does not fail itself.
      if (json::WriteNumber(v, &n)) n = "NaN";
      *out += n;
      return;
    }
    case json::Type::kString:
      *out += v.str();
      return;
    case json::Type::kArray: {
      *out += "[";
      bool first = true;
      for (const json::Value& e : v.array()) {
        if (!first) *out += " ";
        first = false;
        appendDefault(e, out);
      }
      *out += "]";
      return;
    }
    case json::Type::kObject: {
      std::vector<const json::Member*> ms;
      for (const json::Member& m : v.object()) ms.push_back(&m);
      // Sorting pointers leaves the value untouched and makes the text independent of the order in
      // which members arrived.
      std::sort(ms.begin(), ms.end(), [](auto* a, auto* b) { return a->first < b->first; });
      *out += "map[";
      bool first = true;
      for (const json::Member* m : ms) {
        if (!first) *out += " ";
        first = false;
        *out += m->first;
        *out += ":";
        appendDefault(m->second, out);
      }
      *out += "]";
      return;
    }
  }
}

}  // namespace

std::string defaultText(const json::Value& v) {
  std::string out;
  appendDefault(v, &out);
  return out;
}

Result<std::string> session::seal(std::string_view plaintext) { return keys_->sealFrame(plaintext); }

Result<std::string> session::open(std::string_view text) {
  // Text that is not base64 fails here, before the keys and their receive counter are involved.
  VOX_ASSIGN_OR_RETURN(std::string raw, Base64StdDecode(text));
  return keys_->openSealed(raw);
}

bool verifyNode(std::string_view nodeKey, std::string_view sig, std::string_view nodePoint) {
  return rerave::verifyNodeExchange(nodeKey, sig, nodePoint);
}

Result<std::string> signClient(const crypto::PrivateKey& key, std::string_view nodePoint,
                               std::string_view clientPoint) {
  return rerave::signClientExchange(key, nodePoint, clientPoint);
}

// Outside the uninitialized state a stored id wins over a password, and a password over a pin.
// With an id and a password the result is "client", and the password stays available for the vault
// step.
Result<std::string> chooseProof(std::string_view state, bool hasId, const credentials& cred,
                                const messages& m) {
  // This state is decided first: a stored id or a pin does not help here, only a password does.
  if (state == "uninitialized") {
    if (!cred.Password.empty()) return std::string("init");
    return entryRefusal(std::string(m.uninitialized));
  }
  if (hasId) return std::string("client");
  if (!cred.Password.empty()) return std::string("password");
  if (!cred.Pin.empty()) return std::string("pin");
  return entryRefusal(std::string(m.unknownClient));
}

Result<json::Value> readAnswer(session& s, const readFrameFn& read, const messages& m) {
  VOX_ASSIGN_OR_RETURN(json::Value frame, read());
  const json::Value* enc = frame.Find("enc");
  if (enc == nullptr || !enc->IsString()) {
    // The error lists only the member names of the clear frame, sorted for a stable text, and
    // leaves out the values.
    std::vector<std::string> names;
    if (frame.IsObject()) {
      for (const json::Member& mem : frame.object()) names.push_back(mem.first);
    }
    std::sort(names.begin(), names.end());
    return Errorf(m.plainFrame, names);
  }
  auto plain = s.open(enc->str());
  if (!plain.ok()) return Errorf(m.answerDidNotDecrypt, plain.error());
  VOX_ASSIGN_OR_RETURN(json::Value v, json::Parse(*plain));
  if (!v.IsObject()) return Error::New("json: the answer is not an object");
  return v;
}

// Each stage fails with its own text, so the message tells a missing half from one that does not
// decode or is not a usable point.
Result<std::string> deviceWrapping(const crypto::PrivateKey& device, std::string_view epk) {
  if (epk.empty()) return Error::New("the node did not name its half of the device envelope");
  auto point = Base64StdDecode(epk);
  if (!point.ok()) return Errorf("the envelope half does not parse: %w", point.error());
  auto pub = crypto::PublicKey::FromPoint(*point);
  if (!pub.ok()) return Errorf("the envelope half is not a P-256 key: %w", pub.error());
  auto shared = device.ECDH(*pub);
  if (!shared.ok()) return Errorf("envelope shared secret failed: %w", shared.error());
  auto key = deviceUnsealFromSecret(*shared);
  // Wiped before the result is checked, so a failed derivation clears the secret as well.
  crypto::WipeBytes(shared->data(), shared->size());
  if (!key.ok()) return Errorf("envelope shared secret failed: %w", key.error());
  return key;
}

Result<std::string> deviceUnsealFromSecret(std::string_view shared) {
  VOX_ASSIGN_OR_RETURN(std::string key, crypto::HKDFSHA256(shared, "", kDeviceLabel, 32));
  // 32 bytes become 44 base64 characters; the raw key is wiped once this text exists.
  std::string out = Base64StdEncode(key);
  crypto::WipeBytes(key.data(), key.size());
  return out;
}

// Calls write and read in turn on the caller's thread and returns a session only when every step
// has passed. An error in the vault or device step comes after the identity was saved, so the
// stored id and node key remain.
Result<std::shared_ptr<session>> openSession(const json::Value& hello, const writeFrameFn& write,
                                             const readFrameFn& read, const credentials& cred,
                                             const messages& m) {
  // 1. The identity and what it said at load.
  VOX_ASSIGN_OR_RETURN(clientIdentity ci, loadIdentity(cred.IdentityPath, m));
  // Taken before the entry changes ci, so that saveIfChanged can be given the earlier values.
  const std::string idAtLoad = ci.id, nodeKeyAtLoad = ci.nodeKey;

  // 2. The node must name its key and offer the one exchange we know.
  const json::Value* node = hello.Find("node");
  const json::Value* kex = hello.Find("kex");
  if (node == nullptr || !node->IsObject() || kex == nullptr || !kex->IsObject()) {
    return Error::New(std::string(m.nodeNamedNoKey));
  }
  const json::Value& alg = kex->Get("alg");
  // The type is tested first because str() is meant for strings; defaultText can print a value of
  // any type.
  if (!alg.IsString() || alg.str() != kExchange) {
    return Errorf(m.unknownExchange, defaultText(alg));
  }

  // 3. The pin comes before the signature: a replaced node must be named
  // as such, not as a bad signature.
  const std::string nodeKey = textOf(*node, "key");
  // With no stored key there is nothing to compare, and the key from this hello is stored once the
  // entry is accepted.
  if (!ci.nodeKey.empty() && ci.nodeKey != nodeKey) {
    return Errorf(m.nodeKeyChanged, *m.nodeKeyChangedCause, cred.IdentityPath);
  }

  // 4. The node's signature over its ephemeral point.
  auto nodePoint = Base64StdDecode(textOf(*kex, "key"));
  // The decode result is tested first, since verifyNode is handed the decoded bytes. Both failures
  // share one message.
  if (!nodePoint.ok() || !verifyNode(nodeKey, textOf(*kex, "sig"), *nodePoint)) {
    return Error::New(std::string(m.signatureFailed));
  }

  // 5. Key agreement.
  VOX_ASSIGN_OR_RETURN(crypto::PrivateKey eph, crypto::PrivateKey::Generate());
  auto nodePub = crypto::PublicKey::FromPoint(*nodePoint);
  if (!nodePub.ok()) return Errorf(m.nodeKeyUnusable, nodePub.error());
  auto shared = eph.ECDH(*nodePub);
  if (!shared.ok()) return Errorf(m.nodeKeyUnusable, shared.error());
  auto keys = rerave::sessionKeys::forClient(*shared);
  crypto::WipeBytes(shared->data(), shared->size());
  if (!keys.ok()) return keys.error();
  auto sess = std::make_shared<session>(std::move(*keys));
  // The same bytes are signed for the "client" method and sent as "key" below, so the node checks
  // the signature against the point it receives.
  const std::string mine = eph.Public().Point();

  // 6-7. The proof.
  VOX_ASSIGN_OR_RETURN(std::string method,
                       chooseProof(textOf(hello, "state"), !ci.id.empty(), cred, m));
  json::Value proof = json::Value::MakeObject();
  proof.Set("method", method);
  // Name and public key go along only with init, password and pin. A client with an id sends that
  // id and a signature over both points instead.
  json::Value client = json::Value::MakeObject();
  client.Set("name", cred.Name);
  client.Set("key", ci.publicSPKI());
  if (method == "init" || method == "password") {
    proof.Set("password", cred.Password);
    proof.Set("client", std::move(client));
  } else if (method == "pin") {
    proof.Set("pin", cred.Pin);
    proof.Set("client", std::move(client));
  } else {
    proof.Set("id", ci.id);
    VOX_ASSIGN_OR_RETURN(std::string sig, signClient(ci.signing, *nodePoint, mine));
    proof.Set("sig", std::move(sig));
  }

  // 8. The proof takes send counter 0 and goes out inside a clear frame.
  VOX_ASSIGN_OR_RETURN(std::string proofText, marshal(proof));
  auto sealedProof = sess->seal(proofText);
  // This text can hold the password or pin, so it is wiped before a sealing error can return.
  crypto::WipeBytes(proofText.data(), proofText.size());
  if (!sealedProof.ok()) return sealedProof.error();
  json::Value open = json::Value::MakeObject();
  open.Set("do", "session.open");
  open.Set("tag", 0);
  // The point travels in clear because the node needs it to derive the keys that open the proof.
  open.Set("key", Base64StdEncode(mine));
  open.Set("proof", std::move(*sealedProof));
  if (Error e = write(open)) return e;

  // 9-11. The answer.
  VOX_ASSIGN_OR_RETURN(json::Value answer, readAnswer(*sess, read, m));
  if (present(answer, "err")) {
    return entryRefusal(Sprintf(m.refusedEntry, defaultText(answer.Get("code")),
                                defaultText(answer.Get("message"))));
  }
  const json::Value& result = answer.Get("result");
  std::string given = result.IsObject() ? textOf(result, "client") : std::string();
  // A node that names no client leaves the stored id as it is.
  if (!given.empty()) ci.id = given;
  ci.nodeKey = nodeKey;
  Error saved = m.agent ? ci.saveIfChanged(cred.IdentityPath, idAtLoad, nodeKeyAtLoad)
                        : ci.saveTerminal(cred.IdentityPath);
  if (saved) return Errorf(m.keysNotSaved, saved);

  // 12. The vault.
  const std::string state = result.IsObject() ? textOf(result, "state") : std::string();
  // Stays empty in any state but sealed and locked, and then no vault command is sent.
  json::Value vault = json::Value::MakeObject();
  if (state == "sealed") {
    // Starts as a success with an empty text, which is also what a terminal client keeps. A usable
    // device key comes first, then the password. If the key fails and a password exists, the
    // password is sent and the key's error is dropped.
    Result<std::string> devKey = std::string();
    if (m.agent) devKey = deviceUnsealKey(ci, cred, result);
    vault.Set("do", "vault.unseal");
    vault.Set("tag", 0);
    if (devKey.ok() && !devKey->empty()) {
      vault.Set("key", *devKey);
    } else if (!cred.Password.empty()) {
      vault.Set("password", cred.Password);
    } else if (!devKey.ok()) {
      return Errorf(m.sealedDeviceFailed, devKey.error());
    } else {
      return Error::New(std::string(m.sealed));
    }
  } else if (state == "locked") {
    vault.Set("do", "vault.unlock");
    vault.Set("tag", 0);
    // Here the pin comes before the password, the reverse of the order in chooseProof.
    if (!cred.Pin.empty()) {
      vault.Set("pin", cred.Pin);
    } else if (!cred.Password.empty()) {
      vault.Set("password", cred.Password);
    } else {
      return Error::New(std::string(m.locked));
    }
  }
  if (!vault.object().empty()) {
    if (Error e = sendSealed(*sess, write, vault)) return e;
    if (Error e = awaitOk(*sess, read, m, m.didNotOpen)) return e;
  }

  // 13. The device envelope.
  if (m.agent && cred.Device) {
    if (Error e = enrollDevice(*sess, write, read, ci, cred, result, m)) return e;
  }
  return sess;
}

}  // namespace vox::agentclient
