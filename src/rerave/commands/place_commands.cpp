/*
 * Serves the commands on local files: sending a file from where it lies, hashing its content and
 * describing its media. A handler checks its arguments, lets the engine do the reading, and turns
 * the error or the result into one reply. Reads of a bare path run under a context that ends with
 * the command's time limit or when the gate is wanted, and that context has to stay alive until
 * the engine call returns.
 */
#include "rerave/commands/place_commands.h"

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "engine/files/in_place.h"
#include "engine/core/publish.h"
#include "rerave/commands/args.h"
#include "rerave/commands/file_send_commands.h"
#include "rerave/conn/conn_state.h"

namespace vox::rerave {

limitOrGate::limitOrGate(const commandCall& c) {
  // The new context is derived from the time limit, so it ends with that limit without further
  // work; the gate needs the registration below.
  auto [ctx, end] = WithCancel(c.timeLimit);
  ctx_ = std::move(ctx);
  end_ = std::move(end);
  // end_ has to be stored before this line, because it is the function the registration calls when
  // the gate is wanted.
  wanted_ = c.gateWanted.AfterCancel(end_);
}

limitOrGate::~limitOrGate() {
  // The registration is withdrawn first, so that the gate's signal no longer leads to end_ once
  // the object is going away. Then the context itself is ended, which also happens after a normal
  // finish.
  wanted_.Stop();
  end_();
}

void fileSendInPlace(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  if (chat.empty()) return c.conn.err(c.tag, "bad_request", "chat required");
  const std::string path = strArg(c.frame, "path");
  if (path.empty()) return c.conn.err(c.tag, "bad_request", "path required");
  const json::Value* media = c.frame.Find("media");
  // This call gets the gate's signal alone, without the command's time limit. Media details are
  // optional, and an absent "media" gives an empty MediaInfo.
  auto id = engine::SendFileInPlace(*c.node, chat, path, strArg(c.frame, "name"),
                                    strArg(c.frame, "mime"),
                                    engine::InPlaceSource{strArg(c.frame, "link")},
                                    media != nullptr ? mediaOf(*media) : filesync::MediaInfo{},
                                    c.gateWanted);
  if (!id.ok()) {
    const Error& e = id.error();
    const char* code = Is(e, kErrNotExist)                    ? "not_found"
                       : Is(e, engine::ErrInPlaceUnsupported) ? "unsupported"
                       : Is(e, engine::ErrRosterPending)      ? "not_ready"
                                                              : "bad_request";
    return c.conn.err(c.tag, code, e.text());
  }
  json::Value r = json::Value::MakeObject();
  r.Set("file", *id);
  c.conn.ok(c.tag, std::move(r));
}

void fileHashAt(const commandCall& c) {
  const std::string path = strArg(c.frame, "path");
  if (path.empty()) return c.conn.err(c.tag, "bad_request", "path required");
  // A named object, because a temporary would be destroyed at the end of its statement and end the
  // context before the hash began.
  const limitOrGate reading(c);
  auto hash = engine::PlaintextHashAt(path, reading.ctx());
  if (!hash.ok()) {
    const Error& e = hash.error();
    const char* code = Is(e, kErrNotExist)     ? "not_found"
                       : Is(e, kErrPermission) ? "forbidden"
                                               : "bad_request";
    return c.conn.err(c.tag, code, e.text());
  }
  json::Value r = json::Value::MakeObject();
  r.Set("hash", *hash);
  c.conn.ok(c.tag, std::move(r));
}

json::Value mediaDescriptionJSON(const engine::MediaDescription& d) {
  json::Value r = json::Value::MakeObject();
  r.Set("name", d.Name);
  r.Set("mime", d.MIME);
  r.Set("size", d.Size);
  if (!d.Info.empty()) {
    // Raw, as the tag reader wrote it; a document that does not parse is
    // left out rather than answered as something else.
    if (auto info = json::Parse(d.Info); info.ok()) r.Set("info", std::move(*info));
  }
  // The cover is raw bytes, which JSON cannot hold, so it travels as Base64 text.
  if (!d.Cover.empty()) r.Set("cover", Base64StdEncode(d.Cover));
  // One known side is enough to write both: 640 by 0 is sent with a height of 0, while 0 by 0
  // leaves both out.
  if (d.Width > 0 || d.Height > 0) {
    r.Set("width", d.Width);
    r.Set("height", d.Height);
  }
  if (d.Duration > 0) r.Set("duration", d.Duration);
  if (!d.Tracks.empty()) {
    json::Array tracks;
    tracks.reserve(d.Tracks.size());
    for (const auto& t : d.Tracks) {
      json::Value o = json::Value::MakeObject();
      o.Set("number", t.Number);
      o.Set("kind", t.Kind);
      // Empty texts and false flags are left out, so a reader takes an absent "default" or
      // "forced" as false. The number and the kind are written for every track.
      if (!t.Name.empty()) o.Set("name", t.Name);
      if (!t.Language.empty()) o.Set("language", t.Language);
      if (t.Default) o.Set("default", true);
      if (t.Forced) o.Set("forced", true);
      if (!t.Codec.empty()) o.Set("codec", t.Codec);
      tracks.push_back(std::move(o));
    }
    r.Set("tracks", json::Value(std::move(tracks)));
  }
  return r;
}

void mediaDescribeAt(const commandCall& c) {
  const std::string path = strArg(c.frame, "path");
  const std::string chat = strArg(c.frame, "chat");
  const std::string file = strArg(c.frame, "file");
  if (path.empty() && (chat.empty() || file.empty())) {
    return c.conn.err(c.tag, "bad_request", "path or chat+file required");
  }
  Error err;
  engine::MediaDescription d;
  // A path wins when the frame also names a chat and a file. The two engine calls report errors
  // differently, so both branches fill the same d and err and share the code after them.
  if (!path.empty()) {
    // Lives until the end of this branch, past the engine call that reads under it.
    const limitOrGate reading(c);
    auto r = engine::DescribeMediaAt(path, reading.ctx());
    if (r.ok()) d = std::move(*r);
    else err = r.error();
  } else {
    auto r = engine::DescribeMediaOfFile(*c.node, chat, file);
    d = std::move(r.desc);
    err = std::move(r.err);
  }
  if (err) {
    // Media that is not parsed yet is "not_ready", so the page may ask again. Whatever the file
    // branch put into d is dropped on an error.
    const char* code = Is(err, kErrNotExist)              ? "not_found"
                       : Is(err, engine::ErrMediaNotParsed) ? "not_ready"
                                                            : "bad_request";
    return c.conn.err(c.tag, code, err.text());
  }
  c.conn.ok(c.tag, mediaDescriptionJSON(d));
}

}  // namespace vox::rerave
