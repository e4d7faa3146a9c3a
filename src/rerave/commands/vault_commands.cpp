// The eight "vault." commands, answered in every lock state before the
// gate; the "access." commands; the identity-present reply and the access
// view's state.
#include "base/encoding.h"
#include "base/timefmt.h"
#include "rerave/commands/access_commands.h"
#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

// Builds the refusal text for a command sent in an unfitting lock state. For "vault.seal" on a
// sealed node it gives "vault.seal: не та минута — узел в состоянии sealed", which the tests
// compare letter for letter.
std::string wrongMinute(std::string_view name, const std::string& state) {
  return std::string(name) + ": не та минута — узел в состоянии " + state;
}

}  // namespace

// Returns false only for a name outside the list, before anything is written, so the caller can go
// on to its other handling. Once the name matches, the command is answered here, by success or
// refusal, and the return is true. The lock-state checks use the state passed in, not a fresh
// read.
bool connState::handleVault(int64_t tag, std::string_view name, const json::Value& frame,
                            const std::string& state) {
  // Keep this list in step with the branches below: a name added here without a branch would reach
  // the last else and run as "vault.password".
  static constexpr std::string_view kNames[] = {"vault.pin",    "vault.lock",   "vault.seal",
                                                "vault.wipe",   "vault.unlock", "vault.unseal",
                                                "vault.idleLock", "vault.password"};
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) return false;
  // Answers a refusal with the command's fixed message, else the vault view.
  auto answer = [&](const std::optional<refusal>& r, std::string_view message) {
    if (r) return refuse(tag, *r, message);
    ok(tag, srv_.vaultState());
  };

  if (name == "vault.wipe") {
    // No lock state is checked before the wipe; the server's own answer decides.
    if (auto r = srv_.Wipe(strArg(frame, "password"))) {
      refuse(tag, *r, "данные узла не снесены");
      return true;
    }
    json::Value result = json::Value::MakeObject();
    // Read after the wipe, so the client sees the new state, "uninitialized".
    result.Set("state", srv_.State());
    ok(tag, std::move(result));
    // The predicate accepts every session, the caller's own included, so the reply has to be
    // written before this line or the caller might never get it.
    srv_.live().dropSessions([](liveConn&) { return true; });
    return true;
  }
  if (name == "vault.seal") {
    // Sealing is allowed from two states: a locked node can be sealed without being unlocked
    // first.
    if (state != "unsealed" && state != "locked") {
      err(tag, state, wrongMinute(name, state));
    } else {
      answer(srv_.SealNow(strArg(frame, "password")), "узел не заперт");
    }
    return true;
  }
  if (name == "vault.unlock") {
    if (state != "locked") {
      err(tag, state, wrongMinute(name, state));
    } else {
      // Both fields are passed on as they come; admission makes the same call with one of the two
      // left empty.
      answer(srv_.Unlock(strArg(frame, "pin"), strArg(frame, "password")), "блокировка не снята");
    }
    return true;
  }
  if (name == "vault.unseal") {
    if (state != "sealed") {
      err(tag, state, wrongMinute(name, state));
      return true;
    }
    // The first non-empty field wins, in the order sealKey, key, password, and a field that fails
    // to decode is refused without trying the next. With sealKey "%%%" and key "@@@" the reply
    // speaks of the data key alone.
    const std::string sealKey = strArg(frame, "sealKey");
    const std::string key = strArg(frame, "key");
    std::optional<refusal> r;
    if (!sealKey.empty()) {
      auto bytes = Base64StdDecode(sealKey);
      if (!bytes.ok()) {
        err(tag, "bad_request", "ключ данных не разбирается");
        return true;
      }
      r = srv_.UnsealSealKey(*bytes, session_);
    } else if (!key.empty()) {
      auto bytes = Base64StdDecode(key);
      if (!bytes.ok()) {
        err(tag, "bad_request", "ключ обёртки не разбирается");
        return true;
      }
      // The wrapping key goes with the ID this connection was admitted under, which on a sealed
      // node may be no more than a claim.
      r = srv_.UnsealClient(client(), *bytes, session_);
    } else {
      r = srv_.UnsealPassword(strArg(frame, "password"), session_);
    }
    if (r) {
      refuse(tag, *r, "узел не отперт");
      return true;
    }
    // This must come before the sweep on the next line: the sweep drops unproven sessions, and the
    // caller, often admitted on a claim itself, would be closed along with them instead of getting
    // its reply.
    unproven_.store(false);
    srv_.live().dropSessions([](liveConn& c) { return c.unproven() || c.dropped(); });
    srv_.live().broadcastAll();
    ok(tag, srv_.vaultState());
    return true;
  }

  // The rest run only on an unsealed node.
  if (state != "unsealed") {
    // Four of the eight names have returned by now, so the last arm of this chain can only be
    // "vault.password".
    std::string_view message = name == "vault.pin"        ? "пин задаётся только у отпертого узла"
                               : name == "vault.lock"     ? "заблокировать можно только отпертый узел"
                               : name == "vault.idleLock" ? "блокировка настраивается только у отпертого узла"
                                                          : "сменить пароль можно только у отпертого узла";
    err(tag, state, message);
    return true;
  }
  if (name == "vault.pin") {
    answer(srv_.SetPin(strArg(frame, "password"), strArg(frame, "pin")), "пин не задан");
  } else if (name == "vault.lock") {
    (void)srv_.LockNow();
    // The result of the lock call is discarded; the view is read after it and tells the client the
    // state the node is in now.
    ok(tag, srv_.vaultState());
  } else if (name == "vault.idleLock") {
    answer(srv_.SetIdleLock(flagArg(frame, "enabled"), intArg(frame, "minutes"),
                            strArg(frame, "password")),
           "блокировка не изменена");
  } else {  // vault.password
    // A lock file that has no password yet takes a new one without asking for an old one. In the
    // other cases, an absent lock file included, the change call gets both passwords.
    auto file = srv_.lock();
    if (file && !file->HasPassword()) {
      answer(srv_.SetPassword(strArg(frame, "newPassword")), "пароль не заведён");
    } else {
      answer(srv_.ChangePassword(strArg(frame, "password"), strArg(frame, "newPassword")),
             "пароль не сменён");
    }
  }
  return true;
}

// Builds the refusal by hand because it carries one member more than the usual code and message:
// "present", with the id and name of the identity on the node. When no node can be had, the
// refusal still goes out without that member.
void connState::identityPresent(int64_t tag) {
  json::Value f = json::Value::MakeObject();
  f.Set("err", tag);
  f.Set("code", "identity_present");
  f.Set("message", "на узле уже живёт личность");
  if (auto node = srv_.Node(opHeld::yes)) {
    json::Value self = selfView(*node);
    json::Value present = json::Value::MakeObject();
    present.Set("id", self.GetString("id"));
    present.Set("name", self.GetString("name"));
    f.Set("present", std::move(present));
  }
  write(f);
}

// Builds the client list for the access view. The "self" mark compares each entry with this
// connection's client, so the result differs between clients and must not be shared among their
// connections.
json::Value connState::accessState() const {
  const std::string self = client();
  json::Value list = json::Value::MakeArray();
  for (const rerave::Client& c : srv_.clients().list()) {
    json::Value o = json::Value::MakeObject();
    o.Set("id", c.ID);
    o.Set("name", c.Name);
    o.Set("createdAt", FormatRFC3339Nano(c.CreatedAt.UTC()));
    o.Set("device", c.Device);
    o.Set("self", c.ID == self);
    // A client with no last-seen time gets no "lastSeenAt" member at all, so a reader has to test
    // for its presence.
    if (c.LastSeenAt) o.Set("lastSeenAt", FormatRFC3339Nano(c.LastSeenAt->UTC()));
    list.Append(std::move(o));
  }
  json::Value v = json::Value::MakeObject();
  v.Set("clients", std::move(list));
  return v;
}

// ---- Access commands: reached through the gate, so the node is unsealed ----

void accessGrant(const commandCall& c) {
  // The refusal decides the outcome; the id is used only when there is none.
  auto [id, r] = c.conn.server().GrantClient(strArg(c.frame, "password"), strArg(c.frame, "key"),
                                             strArg(c.frame, "name"));
  if (r) return c.conn.refuse(c.tag, *r, "клиент не впущен");
  json::Value result = json::Value::MakeObject();
  result.Set("client", id);
  c.conn.ok(c.tag, std::move(result));
}

// Enrols a device key for the caller's own client: the id comes from the session and not from the
// frame, so a caller cannot name another client. Connections that are unproven or already dropped
// are turned away before the server is asked.
void accessDevice(const commandCall& c) {
  if (c.conn.unproven() || c.conn.dropped()) return c.conn.refuseShutOut(c.tag);
  const std::string self = c.conn.client();
  if (auto r = c.conn.server().EnrollDevice(self, strArg(c.frame, "key"))) {
    return c.conn.refuse(c.tag, *r, "конверт устройства не заведён");
  }
  json::Value result = json::Value::MakeObject();
  result.Set("client", self);
  c.conn.ok(c.tag, std::move(result));
}

// The frame names the client to revoke, and it may be the caller's own. In that case its sockets
// close first and the reply below does not arrive.
void accessRevoke(const commandCall& c) {
  const std::string id = strArg(c.frame, "client");
  if (auto r = c.conn.server().RevokeClient(strArg(c.frame, "password"), id)) {
    return c.conn.refuse(c.tag, *r, "клиент не отозван");
  }
  json::Value result = json::Value::MakeObject();
  result.Set("client", id);
  c.conn.ok(c.tag, std::move(result));
}

}  // namespace vox::rerave
