/*
 * Turns a collection frame into one published declaration or one state record, and answers under
 * the frame's tag. Both handlers check their required fields before they use the node, and take
 * the node's own DID as owner when the frame names none. A write first passes through the body
 * reader, whose non-empty refusal text doubles as its error flag. An absent pointer and state are
 * valid input there and mean removal, so they travel on to the port as two default JSON values.
 */
#include "rerave/commands/collection_commands.h"

#include "engine/collections/node_collections.h"
#include "engine/core/node.h"
#include "rerave/commands/args.h"
#include "rerave/commands/chat_commands.h"
#include "rerave/conn/conn_state.h"

namespace vox::rerave {

// Pointer is judged before state, so the first bad field decides the text. A refused result may
// still carry a filled pointer: {"pointer":{"y":"chat","i":"c"}} sets it and is then refused for
// lack of state. Callers must test refusal before using either field.
collectionBodyRead collectionBody(const json::Value& frame) {
  collectionBodyRead out;
  if (const json::Value* p = frame.Find("pointer"); p != nullptr && !p->IsNull()) {
    if (!p->IsObject()) {
      out.refusal = "pointer: объект с полями y и i";
      return out;
    }
    collections::Pointer ptr{strArg(*p, "y"), strArg(*p, "i"), strArg(*p, "c")};
    // Only y and i are required; c may stay empty.
    if (ptr.Y.empty() || ptr.I.empty()) {
      out.refusal = "pointer: нужны тип объекта (y) и указатель (i)";
      return out;
    }
    out.pointer = std::move(ptr);
  }
  if (const json::Value* s = frame.Find("state"); s != nullptr && !s->IsNull()) {
    if (!s->IsObject()) {
      out.refusal = "state: объект состояния по виду коллекции";
      return out;
    }
    out.state = *s;
  }
  // State alone passes; only a pointer without state is refused.
  if (out.pointer && !out.state) {
    out.refusal = "state: указатель без состояния (снятие значения — запись без обоих полей)";
  }
  return out;
}

void collectionDeclare(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string name = strArg(c.frame, "name");
  if (chat.empty() || name.empty()) {
    return c.conn.err(c.tag, "bad_request", "chat and name required");
  }
  // A description that is not an object reads as missing, so "description":"x" without delete is
  // refused below.
  const json::Value* desc = objArg(c.frame, "description");
  const bool del = flagArg(c.frame, "delete");
  if (desc == nullptr && !del) {
    return c.conn.err(c.tag, "bad_request",
                      "collection.declare: нужно описание (description) либо delete");
  }
  std::string owner = strArg(c.frame, "owner");
  if (owner.empty()) owner = c.node->DID();
  json::Value content = json::Value::MakeObject();
  content.Set("co", owner);
  content.Set("cc", name);
  if (const std::string title = strArg(c.frame, "title"); !title.empty()) {
    content.Set("ctt", title);
  }
  // Both fields may go out together: delete does not suppress a description that was also given.
  if (desc != nullptr) content.Set("cd", *desc);
  if (del) content.Set("del", true);
  auto published = c.node->Publish(chat, "SC", content);
  if (!published.ok()) return answerFailure(c, published.error(), "bad_request");
  json::Value r = json::Value::MakeObject();
  r.Set("declaration", published->ID);
  r.Set("name", name);
  c.conn.ok(c.tag, std::move(r));
}

void collectionWrite(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string name = strArg(c.frame, "name");
  const std::string key = strArg(c.frame, "key");
  if (chat.empty() || name.empty() || key.empty()) {
    return c.conn.err(c.tag, "bad_request", "chat, name and key required");
  }
  collectionBodyRead body = collectionBody(c.frame);
  if (!body.refusal.empty()) return c.conn.err(c.tag, "bad_request", body.refusal);
  std::string owner = strArg(c.frame, "owner");
  if (owner.empty()) owner = c.node->DID();
  engine::CollectionsPort& port = *c.node->ports().collections;
  json::Value pointer = body.pointer ? collections::PointerJSON(*body.pointer) : json::Value();
  json::Value state = body.state ? *body.state : json::Value();
  auto id = port.WriteState(chat, owner, name, key, pointer, state);
  if (!id.ok()) {
    const Error& e = id.error();
    // A forbidden write and an undeclared collection get codes of their own; other failures fall
    // to bad_request.
    return answerFailure(c, e,
                         Is(e, engine::ErrCollectionForbidden)    ? "denied"
                         : Is(e, engine::ErrCollectionUndeclared) ? "not_ready"
                                                                  : "bad_request");
  }
  // Reached only once the record is accepted. Without "now" the write is left to the port's own
  // window, and the reply is the same.
  if (flagArg(c.frame, "now")) port.FlushCollectionWrites();
  json::Value r = json::Value::MakeObject();
  r.Set("record", *id);
  r.Set("key", key);
  c.conn.ok(c.tag, std::move(r));
}

}  // namespace vox::rerave
