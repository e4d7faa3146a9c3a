// Admission to the sealed session: the key agreement and proof of a
// "session.open", then one of the five proof methods.
#include "base/log.h"
#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"
#include "rerave/session/signature.h"
#include "rerave/surface.h"

namespace vox::rerave {

namespace {

// Sent to the client as the text of a "bad_proof" refusal.
const Error errRepeatedKey =
    Error::New("rerave: ключ клиента уже звучал в этом соединении — нужен свежий");

}  // namespace

// Takes one admission at a time: the mutex is held until admit has answered. A failed key
// agreement or an unreadable proof drops the channel and closes the connection. A refusal by the
// method check leaves it open, and the client may try again with a fresh key.
void connState::handleSessionOpen(const json::Value& frame) {
  std::lock_guard admitting(admitMu_);
  const int64_t tag = frameTag(frame);
  // Checked under the mutex, so an open that waited while another one succeeded is refused here.
  if (sessionOpened()) {
    err(tag, "bad_request", "сессия уже открыта");
    return;
  }
  // The channel is dropped before the answer is written, so the error goes out in the clear and a
  // client whose keys do not match can read it. Closing comes last.
  auto failProof = [&](const Error& e) {
    dropChannel();
    err(tag, "bad_proof", e.text());
    wire_->closeNow();
  };
  auto derived = kex_->derive(strArg(frame, "key"));
  if (!derived.ok()) return failProof(derived.error());
  // The connection's key serves every admission on it, and fresh keys start
  // both counters at 0: a repeated client key would seal two sessions under
  // the same key and nonces.
  bool repeated;
  {
    // The write lock may be released between this check and the insert below, because admitMu_
    // keeps a second open from slipping in with the same key.
    std::lock_guard lk(writeMu_);
    repeated = usedKeys_.count(derived->clientKey) > 0;
  }
  if (repeated) return failProof(errRepeatedKey);
  auto proof = openProof(*derived->keys, strArg(frame, "proof"));
  if (!proof.ok()) return failProof(proof.error());
  {
    // The key is recorded before the method is judged, so an open refused for a wrong password has
    // spent its key too.
    std::lock_guard lk(writeMu_);
    usedKeys_.insert(derived->clientKey);
  }
  // Installed before admit, so that the verdict on the method, refusals included, travels sealed.
  installChannel(derived->keys);
  admit(tag, *proof, derived->clientKey);
}

// Each method either answers a refusal and returns, or sets the id and falls through to the common
// ending. The state is a snapshot from entry and goes stale once a method unlocks or unseals the
// node, hence the fresh reads of it further down.
void connState::admit(int64_t tag, const facadeProof& proof, const std::string& clientKeyBytes) {
  const std::string state = srv_.State();
  const std::string deny = "право на фасад не доказано";
  std::string id;
  bool claimed = false;
  std::optional<json::Value> device;
  auto noClient = [&] { err(tag, "bad_proof", "клиент не назвал себя"); };
  // Reads proof.Client without a check, so a method must turn away a proof without a client before
  // calling this. On false the error has already been sent and the caller only has to return.
  auto registered = [&](std::string_view deviceKey, uint64_t session) {
    auto c = srv_.registerClient(proof.Client->Name, proof.Client->Key, deviceKey, session);
    if (!c.ok()) {
      err(tag, "bad_request", c.error().text());
      return false;
    }
    id = c->ID;
    return true;
  };

  if (proof.Method == "pin") {
    if (state == "uninitialized" || state == "sealed") {
      return err(tag, state, "пин входит только в отпертый узел");
    }
    if (!proof.Client) return noClient();
    if (auto r = srv_.access().checkPin(srv_.key(), proof.Pin)) return refuse(tag, *r, deny);
    // The PIN has passed its check by now. The result of the unlock is discarded, and the state in
    // the reply is read afresh.
    if (state == "locked") (void)srv_.Unlock(proof.Pin, "");
    // A PIN never enrols a device: it opens only what is already open.
    if (!registered("", 0)) return;
  } else if (proof.Method == "init") {
    if (state != "uninitialized") return err(tag, state, "узел уже заведён: входите паролем");
    if (!proof.Client) return noClient();
    auto c = srv_.Init(proof.Password, proof.Client->Name, proof.Client->Key,
                       proof.Client->Device);
    if (!c.ok()) {
      if (Is(c.error(), errWeakPassword)) return err(tag, "weak_password", c.error().text());
      // Another connection may have initialised the node since the state was read at the top, so
      // the code is taken from the current state.
      if (Is(c.error(), errAlreadyInitialised)) return err(tag, srv_.State(), c.error().text());
      return err(tag, "bad_request", c.error().text());
    }
    id = c->ID;
  } else if (proof.Method == "client") {
    auto known = srv_.clients().get(proof.ID);
    auto lockFile = srv_.lock();
    auto envelope = lockFile ? lockFile->ClientEnvelope(proof.ID) : std::nullopt;
    device = json::Value::MakeObject();
    if (known) {
      // The node's public point and the client's key from this open both go into the check, which
      // ties the signature to this one exchange.
      if (!verifyClientExchange(known->Key, proof.Sig, kex_->publicPoint(), clientKeyBytes)) {
        return err(tag, "bad_signature", "подпись клиента не сошлась");
      }
      srv_.clients().touch(known->ID);
      id = known->ID;
      device->Set("enrolled", known->Device);
      // A known client gets the "epk" of its envelope only if the node was sealed on entry.
      if (state == "sealed" && envelope) device->Set("epk", envelope->EPK);
    } else if (srv_.clients().isOpen()) {
      return err(tag, "unknown_client", "узел не знает этого клиента");
    } else {
      // The list is still sealed: nothing can be checked, so the claim
      // stands until the node is unsealed.
      claimed = true;
      id = proof.ID;
      // The client's own record cannot be read here, so the envelope in the lock file tells
      // whether a device is enrolled.
      device->Set("enrolled", envelope.has_value());
      if (envelope) device->Set("epk", envelope->EPK);
    }
  } else if (proof.Method == "orphan") {
    if (!srv_.orphanLock()) {
      return err(tag, "bad_proof", "этот узел открывается паролем или ключом клиента");
    }
    if (!proof.Client) return noClient();
    // Passes this connection's session_ where the PIN and password methods pass 0, and the session
    // stays unproven.
    if (!registered("", session_)) return;
    claimed = true;
  } else if (proof.Method == "password") {
    if (state == "uninitialized") {
      return err(tag, "uninitialized", "узел не заведён: сначала init");
    }
    if (!proof.Client) return noClient();
    std::optional<refusal> r;
    if (state == "locked") {
      r = srv_.Unlock("", proof.Password);
    } else if (state == "sealed") {
      r = srv_.UnsealPassword(proof.Password);
      if (!r && !srv_.sealed()) {
        // Sessions that rest on a claim lose their ground once the node is open, so they are
        // closed just as "vault.unseal" does it.
        srv_.live().dropSessions([](liveConn& c) { return c.unproven() || c.dropped(); });
      }
    } else {
      r = srv_.access().checkPassword(srv_.lock().get(), proof.Password).refused;
    }
    if (r) return refuse(tag, *r, deny);
    // Unlike the PIN method, this one hands on the device key that came with the proof.
    if (!registered(proof.Client->Device, 0)) return;
  } else {
    return err(tag, "bad_proof", "неизвестный способ доказательства");
  }

  // Stored before opened_ is set, so whoever sees the session open also sees whether it rests on a
  // claim.
  unproven_.store(claimed);
  {
    std::lock_guard lk(writeMu_);
    opened_ = true;
    clientID_ = id;
  }
  // A claim that lands while another session unseals the node missed the
  // shutting out: it is never served.
  if (claimed && srv_.State() != "sealed") {
    // Say the state was "sealed" at entry and another session unsealed the node and made its sweep
    // before unproven_ was set above: the sweep passed this connection by, and the fresh state
    // gives that away. The client gets no reply, only the close.
    markDropped();
    wire_->closeNow();
    return;
  }
  wire_->sessionOpened();
  startSessionTasks();
  json::Value result = json::Value::MakeObject();
  result.Set("client", id);
  // Not the snapshot: a password given to a sealed node has just unsealed it.
  result.Set("state", srv_.State());
  if (device) result.Set("device", std::move(*device));
  ok(tag, std::move(result));
}

}  // namespace vox::rerave
