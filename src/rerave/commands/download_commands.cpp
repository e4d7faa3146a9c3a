/*
 * Answers the settings command and the single-file command through the runtimes of the open node.
 * Both handlers check the frame before they call runtimesFor, so a malformed frame gets
 * "bad_request" even on a node without its own downloads. Every path sends one answer.
 */
#include "rerave/commands/download_commands.h"

#include "autodownload/rules.h"
#include "engine/files/node_runtimes.h"
#include "filesync/download.h"
#include "base/format.h"
#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"

namespace vox::rerave {

// Needs an open node, since c.node is dereferenced here. On null the refusal has already been
// sent, so the caller must return without answering, or the tag gets two answers.
engine::nodeFileRuntimes* runtimesFor(const commandCall& c) {
  engine::nodeFileRuntimes* rt = engine::fileRuntimesOf(*c.node);
  if (rt == nullptr) {
    c.conn.err(c.tag, "unsupported", Sprintf("%s: узел без своих загрузок", c.name));
  }
  return rt;
}

void autoDownloadSet(const commandCall& c) {
  // The frame is the settings ("do" and "tag" come along and are ignored);
  // the five keys are checked in this order, "maxAgeDays" is optional.
  if (!c.frame.IsObject()) {
    return c.conn.err(c.tag, "bad_request", "autodownload.set: кадр не объект");
  }
  for (std::string_view key : {"enabled", "photos", "videos", "audio", "files"}) {
    if (c.frame.Find(key) == nullptr) {
      return c.conn.err(c.tag, "bad_request",
                        "autodownload.set: нужно поле " + std::string(key));
    }
  }
  // Parsed before the runtimes are touched, so refused settings leave the current ones as they
  // were.
  auto settings = autodownload::Settings::FromJSON(c.frame);
  if (!settings.ok()) {
    return c.conn.err(c.tag, "bad_request", "autodownload.set: " + settings.error().text());
  }
  engine::nodeFileRuntimes* rt = runtimesFor(c);
  if (rt == nullptr) return;
  if (Error e = rt->downloads().SetAutoDownload(*settings)) {
    return c.conn.err(c.tag, "internal", e.text());
  }
  c.conn.ok(c.tag, json::Value::MakeObject());
}

void fileDownload(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string file = strArg(c.frame, "file");
  if (chat.empty() || file.empty()) {
    return c.conn.err(c.tag, "bad_request", "chat and file required");
  }
  engine::nodeFileRuntimes* rt = runtimesFor(c);
  if (rt == nullptr) return;
  // Waits under the node's context, not c.timeLimit, so the command's time limit does not cut the
  // fetch short.
  Error e = rt->downloads().DownloadNow(c.node->context(), chat, file, kFileDownloadWait);
  json::Value result = json::Value::MakeObject();
  // Set before the outcome is examined because the finished and the stalled answer both carry the
  // file id.
  result.Set("file", file);
  if (!e) return c.conn.ok(c.tag, std::move(result));
  if (Is(e, engine::ErrFileUnknown)) return c.conn.err(c.tag, "not_found", e.text());
  // A stall is an answer: the client asks again once a holder is back.
  if (auto [reason, stalled] = filesync::StalledReason(e); stalled) {
    result.Set("stalled", reason);
    return c.conn.ok(c.tag, std::move(result));
  }
  c.conn.err(c.tag, "download_failed", e.text());
}

}  // namespace vox::rerave
