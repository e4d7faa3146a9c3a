/*
 * Answers the commands that bring an account file into this node and that hand out the node's own
 * account as a file. Each handler checks its arguments, lets the Server do the work and sends one
 * reply on the connection, turning a failure into a short code plus the error's text.
 */
#include "rerave/commands/account_commands.h"

#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

void accountImport(const commandCall& c) {
  // strArg gives an empty string for a missing member and for one that is not a string, so the
  // checks below refuse both alike.
  const std::string file = strArg(c.frame, "file");
  const std::string password = strArg(c.frame, "password");
  if (file.empty()) return c.conn.err(c.tag, "bad_request", "file required");
  if (password.empty()) return c.conn.err(c.tag, "bad_request", "password required");
  Server& srv = c.conn.server();
  auto r = srv.ImportAccount(file, password, opHeld::yes);
  if (!r.ok()) {
    const Error& e = r.error();
    // This case leaves before the codes are chosen because it has a reply form of its own.
    if (Is(e, errAnotherIdentity)) return c.conn.identityPresent(c.tag);
    const char* code = Is(e, errAccountFileUnusable) ? "bad_file"
                       : Is(e, errAccountPassword)   ? "bad_password"
                                                     : "import_failed";
    return c.conn.err(c.tag, code, e.text());
  }
  json::Value self;
  // An open node describes itself in full; without one the reply falls back to the id and name
  // from the import result.
  if (auto node = srv.Node(opHeld::yes)) {
    self = selfView(*node);
  } else {
    self = json::Value::MakeObject();
    self.Set("id", r->DID);
    self.Set("name", r->Name);
  }
  json::Value result = json::Value::MakeObject();
  result.Set("self", std::move(self));
  result.Set("chats", r->Chats);
  result.Set("chatKeys", r->ChatKeys);
  result.Set("pools", r->Pools);
  result.Set("skipped", r->SkipChats);
  c.conn.ok(c.tag, std::move(result));
}

void accountExport(const commandCall& c) {
  const std::string password = strArg(c.frame, "password");
  if (password.empty()) return c.conn.err(c.tag, "password_required", "password required");
  Server& srv = c.conn.server();
  // The client names the identity it means to copy; a node that holds no
  // open identity, or another one, does not hand out a copy of its own.
  if (const std::string avatar = strArg(c.frame, "avatar"); !avatar.empty()) {
    auto node = srv.Node(opHeld::yes);
    // Having no node and holding another identity get the same answer. A request without an avatar
    // skips this check altogether.
    if (!node || node->IdentitySnapshot().DID != avatar) {
      return c.conn.err(c.tag, "bad_request", "у этого узла другая личность");
    }
  }
  auto file = srv.ExportAccount(password, opHeld::yes);
  if (!file.ok()) return c.conn.err(c.tag, "export_failed", file.error().text());
  json::Value result = json::Value::MakeObject();
  result.Set("file", std::move(*file));
  c.conn.ok(c.tag, std::move(result));
}

}  // namespace vox::rerave
