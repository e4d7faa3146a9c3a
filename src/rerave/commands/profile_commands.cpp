/*
 * Changes the node's own profile on a client's command and rotates its hot key. Each of the three
 * setters checks its argument, compares the value with the current one and passes applyProfile two
 * callbacks: one edits a copy of the identity, the other tells the engine. applyProfile runs them
 * in that order with a save in between, then replies with the node's own view. The rotation does
 * not take this path: it calls the node directly and reports how each chat fared.
 */
#include "rerave/commands/profile_commands.h"

#include <chrono>
#include <mutex>

#include "base/utf8.h"
#include "engine/account/account_state.h"
#include "engine/account/avatar_image.h"
#include "protocol/envelope.h"
#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

const Error errBadProfileName = Error::New("негодное имя профиля");

namespace {

void answerSelf(const commandCall& c) {
  json::Value result = json::Value::MakeObject();
  result.Set("self", selfView(*c.node));
  c.conn.ok(c.tag, std::move(result));
}

}  // namespace

// Both refusals wrap errBadProfileName, so the reply text starts with its words and the cause
// follows. The length is measured after trimming, so surrounding white space does not count
// towards the limit.
Result<std::string> checkProfileName(std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Errorf("%w: имя пустое", errBadProfileName);
  if (RuneCount(trimmed) > kMaxProfileNameRunes) {
    return Errorf("%w: длиннее %d знаков", errBadProfileName,
                  static_cast<int64_t>(kMaxProfileNameRunes));
  }
  return std::string(trimmed);
}

void applyProfile(const commandCall& c, bool unchanged,
                  const std::function<void(identity::Identity&)>& edit,
                  const std::function<Error()>& engineSet, std::string_view engineCode) {
  if (unchanged) return answerSelf(c);
  Server& srv = c.conn.server();
  // Read before the identity lock: the state lock may be held by a caller
  // of the identity sink.
  const seal::Key key = srv.key();
  // The snapshot, the save and the engine call stay under one lock. Otherwise a name change and a
  // language change could start from the same snapshot, and the later save would drop the earlier
  // one's field.
  std::lock_guard held(srv.identityMu());
  identity::Identity id = c.node->IdentitySnapshot();
  edit(id);
  if (Error e = srv.saveIdentityWith(key, id)) {
    return c.conn.err(c.tag, "internal", e.text());
  }
  // The file already holds the new value at this point and is not rolled back when the engine
  // reports a failure.
  if (Error e = engineSet()) return c.conn.err(c.tag, engineCode, e.text());
  answerSelf(c);
}

void profileName(const commandCall& c) {
  const std::string given = strArg(c.frame, "name");
  if (given.empty()) return c.conn.err(c.tag, "bad_request", "name required");
  auto name = checkProfileName(given);
  if (!name.ok()) return c.conn.err(c.tag, "bad_request", name.error().text());
  engine::Node& node = *c.node;
  // The trimmed name is compared, so " Борис " counts as unchanged when the name is already
  // "Борис". The callbacks may capture locals by reference because applyProfile runs them before
  // it returns.
  applyProfile(
      c, node.Name() == *name, [&](identity::Identity& id) { id.Name = *name; },
      [&] { return c.conn.server().engineCalls().setName(node, *name); }, "bad_request");
}

void profileLang(const commandCall& c) {
  const std::string tag = strArg(c.frame, "lang");
  // Empty text is refused here too, so the language can be changed but not cleared.
  if (!protocol::IsLanguageTag(tag)) {
    return c.conn.err(c.tag, "bad_request", "lang: BCP 47 language tag required");
  }
  engine::Node& node = *c.node;
  applyProfile(
      c, node.IdentitySnapshot().Lang == tag, [&](identity::Identity& id) { id.Lang = tag; },
      [&] { return c.conn.server().engineCalls().setLanguage(node, tag); }, "internal");
}

void profileImage(const commandCall& c) {
  // The key is looked up directly because a missing "image" and an empty one differ: the first is
  // refused, the second removes the picture.
  const json::Value* given = c.frame.Find("image");
  if (given == nullptr) {
    return c.conn.err(c.tag, "bad_request", "image required (пустая строка снимает картинку)");
  }
  if (!given->IsString()) {
    return c.conn.err(c.tag, "bad_request",
                      "image: base64 картинки без приставки data: либо пустая строка");
  }
  const std::string image = given->str();
  if (!image.empty()) {
    if (Error e = engine::ValidateAvatarImage(image)) {
      return c.conn.err(c.tag, "bad_image", e.text());
    }
  }
  engine::Node& node = *c.node;
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  applyProfile(
      c, node.account().image().AvatarImage() == image,
      [&](identity::Identity& id) {
        // The stamp is set together with the image, on removal as well. An unchanged image never
        // gets here and keeps its old stamp.
        id.Image = image;
        id.ImageStamp = now;
      },
      [&] { return c.conn.server().engineCalls().setAvatarImage(node, image); }, "bad_request");
}

void rotateHotKey(const commandCall& c) {
  engine::HotKeyRotation out;
  if (Error e = c.node->hotRotation().RotateHotKey(out)) {
    return c.conn.err(c.tag, "internal", e.text());
  }
  // All three lists are put into the result even when empty, so a client always finds an array.
  // Only the refused entries carry a reason beside the chat.
  json::Value published = json::Value::MakeArray();
  for (const std::string& chat : out.Published) published.Append(chat);
  json::Value refused = json::Value::MakeArray();
  for (const engine::HotKeyRefusal& r : out.Refused) {
    json::Value one = json::Value::MakeObject();
    one.Set("chat", r.Chat);
    one.Set("reason", r.Reason);
    refused.Append(std::move(one));
  }
  json::Value result = json::Value::MakeObject();
  result.Set("published", std::move(published));
  result.Set("refused", std::move(refused));
  json::Value unreached = json::Value::MakeArray();
  for (const std::string& chat : out.Unreached) unreached.Append(chat);
  result.Set("unreached", std::move(unreached));
  c.conn.ok(c.tag, std::move(result));
}

}  // namespace vox::rerave
