/*
 * Checks the arguments of the play-queue commands, calls the engine through queueCalls and writes
 * the reply. The entry point fetches that seam from the server and picks a handler by the
 * command's name. A handler replies with the first check that fails, so the engine sees only
 * complete arguments. Errors from the engine pass through one mapping to a reply code and keep
 * their text.
 */
#include "rerave/commands/queue_commands.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "rerave/commands/args.h"
#include "rerave/commands/queue_calls.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"
#include "rerave/views/queue_views.h"

namespace vox::rerave {

namespace {

// Matching is exact, so "Down" is unknown. The refusal texts of queue.start, queue.next and
// queue.mode spell out the same list and have to change with it.
constexpr std::array<std::string_view, 5> kModes{"down", "up", "one", "shuffle", "stop"};

bool knownMode(std::string_view mode) {
  return std::find(kModes.begin(), kModes.end(), mode) != kModes.end();
}

// chat + "/" + file of a reference object whose "chat" and "file" are both
// non-empty texts; "" when it is not usable.
std::string referenceOf(const json::Value& frame, std::string_view key) {
  const json::Value* ref = objArg(frame, key);
  if (ref == nullptr) return "";
  const std::string chat = strArg(*ref, "chat");
  const std::string file = strArg(*ref, "file");
  if (chat.empty() || file.empty()) return "";
  return chat + "/" + file;
}

void refuse(const commandCall& c, const Error& err) {
  c.conn.err(c.tag, queueRefusal(err), err.text());
}

void queueStart(const commandCall& c, queueCalls& q) {
  const json::Value* source = objArg(c.frame, "source");
  engine::QueueSource src;
  // A missing source leaves the kind empty and is refused just below, so the later uses of *source
  // cannot meet a null pointer.
  src.Kind = source != nullptr ? strArg(*source, "kind") : "";
  if (src.Kind != engine::kQueueChat && src.Kind != engine::kQueuePlaylist) {
    return c.conn.err(c.tag, "bad_request", "queue.start: source.kind — chat или playlist");
  }
  // Owner, name and shuffle are read for playlists only; a chat source that carries them reaches
  // the engine without them.
  if (src.Kind == engine::kQueuePlaylist) {
    src.Owner = strArg(*source, "owner");
    src.Name = strArg(*source, "name");
    if (src.Owner.empty() || src.Name.empty()) {
      return c.conn.err(c.tag, "bad_request", "queue.start: у плейлиста нужны owner и name");
    }
    src.Shuffle = flagArg(*source, "shuffle");
  }
  src.Chat = strArg(*source, "chat");
  if (src.Chat.empty()) return c.conn.err(c.tag, "bad_request", "queue.start: нужен source.chat");
  // The starting entry names its own chat, which may differ from source.chat: a playlist kept in
  // chat c can start from d/f.
  const std::string from = referenceOf(c.frame, "from");
  if (from.empty()) return c.conn.err(c.tag, "bad_request", "queue.start: нужен from {chat, file}");
  const std::string mode = strArg(c.frame, "mode");
  if (!knownMode(mode)) {
    return c.conn.err(c.tag, "bad_request", "queue.start: mode — down, up, one, shuffle или stop");
  }
  auto entry = q.start(*c.node, from, mode, src);
  if (!entry.ok()) return refuse(c, entry.error());
  json::Value result = json::Value::MakeObject();
  result.Set("current", queueTrack(*entry));
  c.conn.ok(c.tag, std::move(result));
}

void queueNext(const commandCall& c, queueCalls& q) {
  const std::string after = referenceOf(c.frame, "after");
  if (after.empty()) return c.conn.err(c.tag, "bad_request", "queue.next: нужен after {chat, file}");
  const std::string mode = strArg(c.frame, "mode");
  // The mode is optional here, and an empty one is handed on to the engine as it is.
  if (!mode.empty() && !knownMode(mode)) {
    return c.conn.err(c.tag, "bad_request", "queue.next: mode — down, up, one, shuffle или stop");
  }
  auto entry = q.next(*c.node, after, mode);
  if (!entry.ok()) return refuse(c, entry.error());
  json::Value result = json::Value::MakeObject();
  // The Result is known to be good, but its optional may be empty; the end of the queue is then
  // answered as "next":null and not as an error.
  result.Set("next", *entry ? queueTrack(**entry) : json::Value());
  c.conn.ok(c.tag, std::move(result));
}

void queueAt(const commandCall& c, queueCalls& q) {
  const std::string key = referenceOf(c.frame, "current");
  if (key.empty()) return c.conn.err(c.tag, "bad_request", "queue.at: нужен current {chat, file}");
  if (Error err = q.at(*c.node, key)) return refuse(c, err);
  c.conn.ok(c.tag, json::Value::MakeObject());
}

void queueMode(const commandCall& c, queueCalls& q) {
  const std::string mode = strArg(c.frame, "mode");
  if (!knownMode(mode)) {
    return c.conn.err(c.tag, "bad_request", "queue.mode: mode — down, up, one, shuffle или stop");
  }
  q.setMode(*c.node, mode);
  c.conn.ok(c.tag, json::Value::MakeObject());
}

}  // namespace

std::string queueRefusal(const Error& err) {
  if (Is(err, engine::ErrQueueIdle) || Is(err, engine::ErrQueueNoEntry)) return "not_found";
  return "internal";
}

void queueCommand(const commandCall& c) {
  queueCalls& q = c.conn.server().queueEngine();
  if (c.name == "queue.start") return queueStart(c, q);
  if (c.name == "queue.next") return queueNext(c, q);
  if (c.name == "queue.at") return queueAt(c, q);
  if (c.name == "queue.mode") return queueMode(c, q);
  // Any name not matched above stops the queue, so a new queue command needs its own branch before
  // this line.
  q.stop(*c.node);
  c.conn.ok(c.tag, json::Value::MakeObject());
}

}  // namespace vox::rerave
