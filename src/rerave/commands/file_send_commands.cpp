/*
 * Sends files, or a slice of the server's log, into a chat for a client. For files, readFileSend
 * turns the JSON frame into engine attachments: readSource finds the bytes, readPart ties a part
 * to its owner and mediaOf reads the description. These readers report a refusal as text, with ""
 * for success, and fileSend writes the reply. Staged uploads taken on the way are collected in
 * releaseUploads, which gives them up when the handler ends, whether the send worked or not. The
 * log path checks the size of its slice and sends it as one text file.
 */
#include "rerave/commands/file_send_commands.h"

#include <cmath>
#include <ctime>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "engine/core/publish.h"
#include "rerave/commands/args.h"
#include "rerave/commands/log_commands.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

// A missing key, a value that is not a string and an obj that is not an object all read as "", so
// callers need to test only for empty.
std::string textOf(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.IsObject() ? obj.Find(key) : nullptr;
  return v != nullptr && v->IsString() ? v->str() : std::string();
}

// truncInt64 gets a null pointer when obj is not an object or lacks the key.
int64_t wholeOf(const json::Value& obj, std::string_view key) {
  return truncInt64(obj.IsObject() ? obj.Find(key) : nullptr);
}

// ThumbMIME is left out because mediaOf sets it only along with a non-empty Thumb. An info of {}
// counts as media, since its text is not empty.
bool noMedia(const filesync::MediaInfo& m) {
  return m.Width == 0 && m.Height == 0 && m.Duration == 0 && m.Waveform.empty() &&
         m.Performer.empty() && m.Title.empty() && m.Thumb.empty() && m.Info.empty();
}

// Steps shared by list elements and the top-level artwork: where the bytes
// come from. Answers the refusal text, "" when read.
std::string readSource(const json::Value& el, const takeUpload& take, std::vector<staged>& taken,
                       engine::Attachment& a) {
  if (!el.IsObject()) return "attachment must be an object";
  std::string path = textOf(el, "path");
  a.Name = textOf(el, "name");
  a.MIME = textOf(el, "mime");
  // The upload fills in only the name and type the client left out, but its path replaces one
  // given in the frame.
  if (const std::string id = textOf(el, "staged"); !id.empty()) {
    auto up = take(id);
    if (!up.ok()) return up.error().text();
    if (a.Name.empty()) a.Name = up->name;
    if (a.MIME.empty()) a.MIME = up->mime;
    path = up->path;
    // Recorded as soon as it is taken, so a later refusal still releases it. The move comes after
    // the name, type and path were copied out.
    taken.push_back(std::move(*up));
  }
  // Held bytes win over a path or an upload. An upload named beside them has been taken by now and
  // is released with the others.
  if (const json::Value* held = el.Find("held"); held != nullptr && held->IsObject()) {
    const std::string chat = textOf(*held, "chat"), file = textOf(*held, "file");
    if (chat.empty() || file.empty()) return "held bytes need chat and file";
    a.Held = engine::HeldBytes{chat, file};
    return "";
  }
  if (path.empty()) {
    return "attachment needs a path, staged upload or held bytes: the node reads bytes from disk "
           "or from its own store";
  }
  a.Path = std::move(path);
  return "";
}

// Ties the element at index i to its owner, named either by file id (of) or by the index of an
// earlier element (ofIndex). With i = 2 only 0 and 1 are accepted, so an element can point neither
// to itself nor forward.
std::string readPart(const json::Array& list, size_t i, const json::Value& part,
                     engine::Attachment& a) {
  if (!part.IsObject()) return "part must be an object";
  engine::AttachmentPart p;
  p.Of = textOf(part, "of");
  p.Role = textOf(part, "role");
  const json::Value* at = part.Find("ofIndex");
  // An ofIndex that is not a number counts as absent, which makes of required.
  if (at == nullptr || !at->IsNumber()) {
    if (p.Of.empty()) return "part needs the file it belongs to (of)";
    a.Part = std::move(p);
    return "";
  }
  if (!p.Of.empty()) {
    return "part names its owner either by id (of) or by place in the batch (ofIndex), not both";
  }
  // An unreadable number becomes -1 and fails the range check, and 1.5 fails the comparison with
  // trunc. Only whole values from 0 to i - 1 reach the cast below.
  const double d = at->AsDouble().value_or(-1);
  if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d >= static_cast<double>(i)) {
    return "part ofIndex must point to an attachment earlier in the same batch";
  }
  const auto t = static_cast<size_t>(d);
  // Parts do not nest: the owner must not be a part itself. t is below i, so list[t] exists.
  if (list[t].IsObject() && list[t].Find("part") != nullptr) {
    return "part ofIndex points to another part, not to an attachment";
  }
  p.OfIndex = static_cast<int64_t>(t);
  p.Lang = textOf(part, "lang");
  a.Part = std::move(p);
  return "";
}

// Every way out of "file.send" after the list was found releases the
// uploads it took, once its answer is written.
struct releaseUploads {
  uploads& store;
  std::vector<staged> taken;
  ~releaseUploads() {
    for (const staged& up : taken) store.forget(up);
  }
};

}  // namespace

// Refuses nothing: a field that is missing or of the wrong type keeps an empty or zero value, so a
// bad description does not stop a send.
filesync::MediaInfo mediaOf(const json::Value& v) {
  filesync::MediaInfo m;
  if (!v.IsObject()) return m;
  m.Title = textOf(v, "title");
  m.Performer = textOf(v, "artist");
  m.Duration = wholeOf(v, "duration");
  m.Width = wholeOf(v, "width");
  m.Height = wholeOf(v, "height");
  if (const json::Value* wf = v.Find("waveform"); wf != nullptr && wf->IsArray()) {
    for (const json::Value& s : wf->array()) {
      const double d = s.IsNumber() ? s.AsDouble().value_or(0) : 0;
      // Clamps each sample to a byte: -3 and NaN give 0, 300 gives 255 and 12.9 gives 12. NaN has
      // to be caught before the cast, which is undefined for it.
      const int b = d < 0 || std::isnan(d) ? 0 : d > 255 ? 255 : static_cast<int>(d);
      m.Waveform.push_back(static_cast<char>(b));
    }
  }
  if (const json::Value* info = v.Find("info")) {
    // A null info is the same as none; stored as text it would make noMedia answer false.
    if (auto text = json::Marshal(*info); text.ok() && *text != "null") m.Info = std::move(*text);
  }
  if (const json::Value* thumb = v.Find("thumb"); thumb != nullptr && thumb->IsObject()) {
    // Thumb and type are set together or not at all. Bad base64 drops the thumb without a refusal.
    if (auto bytes = Base64StdDecode(textOf(*thumb, "bytes")); bytes.ok() && !bytes->empty()) {
      m.Thumb = std::move(*bytes);
      m.ThumbMIME = textOf(*thumb, "mime");
    }
  }
  return m;
}

// On a refusal out may be partly filled and taken may already hold uploads, so the caller has to
// release taken on either outcome.
std::string readFileSend(const json::Value& frame, const takeUpload& take,
                         std::vector<staged>& taken, fileSendArgs& out) {
  const json::Array& list = frame.Get("attachments").array();
  for (size_t i = 0; i < list.size(); ++i) {
    const json::Value& el = list[i];
    engine::Attachment a;
    if (std::string refusal = readSource(el, take, taken, a); !refusal.empty()) return refusal;
    if (const json::Value* part = el.Find("part")) {
      if (std::string refusal = readPart(list, i, *part, a); !refusal.empty()) return refusal;
    }
    a.Media = mediaOf(el.Get("media"));
    out.attachments.push_back(std::move(a));
  }
  // The frame's own media and artwork are read only for a lone attachment that brought no media.
  // With two attachments, or with media inside the element, both are ignored.
  if (out.attachments.size() == 1 && noMedia(out.attachments[0].Media)) {
    engine::Attachment& only = out.attachments[0];
    only.Media = mediaOf(frame.Get("media"));
    if (const json::Value* art = frame.Find("artwork"); art != nullptr && !art->IsNull()) {
      auto artwork = std::make_shared<engine::Attachment>();
      if (std::string refusal = readSource(*art, take, taken, *artwork); !refusal.empty()) {
        return refusal;
      }
      artwork->Media = mediaOf(art->Get("media"));
      only.Artwork = std::move(artwork);
    }
  }
  // A sticker that is not an object is ignored, while an object without pack or id refuses the
  // whole send.
  if (const json::Value* s = frame.Find("sticker"); s != nullptr && s->IsObject()) {
    engine::StickerInfo sticker;
    sticker.Pack = textOf(*s, "pack");
    sticker.ID = textOf(*s, "id");
    if (sticker.Pack.empty() || sticker.ID.empty()) return "sticker needs pack and id";
    sticker.Format = textOf(*s, "format");
    out.sticker = std::move(sticker);
  }
  return "";
}

// Both times are in the server's local zone: a slice from 14:07 to 16:30 gets a name ending in
// -1407-1630.log. Only the start carries a date.
std::string logFileNameFor(const Time& start, const Time& now) {
  auto local = [](const Time& t, const char* form) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t.ToSystem());
    std::tm tm{};
    // localtime_r fills the caller's tm, so concurrent calls do not share a buffer as they would
    // with localtime.
    localtime_r(&secs, &tm);
    char buf[32];
    // strftime returns the number of characters written, which becomes the string's length. The
    // longer form needs 13 of the 32 bytes.
    return std::string(buf, std::strftime(buf, sizeof buf, form, &tm));
  };
  return Sprintf("vox-dozaz-%s-%s.log", local(start, "%Y%m%d-%H%M"), local(now, "%H%M"));
}

void fileSend(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  if (chat.empty()) return c.conn.err(c.tag, "bad_request", "chat required");
  const json::Value* list = c.frame.Find("attachments");
  if (list == nullptr || !list->IsArray() || list->array().empty()) {
    return c.conn.err(c.tag, "bad_request", "attachments required");
  }
  Server& srv = c.conn.server();
  uploads& staging = srv.uploadStore();
  // Stays in scope past the send, so the staged files are not given up before SendFilesWithOptions
  // has returned.
  releaseUploads release{staging, {}};
  fileSendArgs args;
  const std::string refusal = readFileSend(
      c.frame, [&staging](const std::string& id) { return staging.take(id); }, release.taken,
      args);
  if (!refusal.empty()) return c.conn.err(c.tag, "bad_request", refusal);
  for (engine::Attachment& a : args.attachments) {
    a.Stop = c.gateWanted;
    if (a.Artwork) {
      // The artwork sits behind a shared pointer, so Stop is set on a fresh copy that then
      // replaces it.
      auto art = std::make_shared<engine::Attachment>(*a.Artwork);
      art->Stop = c.gateWanted;
      a.Artwork = std::move(art);
    }
  }

  std::string slug, key;
  // Looked up only for a sticker; otherwise both strings go to the engine empty.
  if (args.sticker) std::tie(slug, key) = srv.poolOfChat(args.sticker->Pack);
  auto sent = engine::SendFilesWithOptions(*c.node, chat, strArg(c.frame, "text"),
                                           args.attachments, args.sticker, slug, key);
  if (!sent.ok()) {
    // The first match decides the code, and a failure that is neither of the two known kinds
    // becomes send_failed.
    const Error& e = sent.error();
    // A path the client named that is not there is the client's to fix.
    const char* code = Is(e, engine::ErrRosterPending) ? "not_ready"
                       : Is(e, kErrNotExist)           ? "not_found"
                                                       : "send_failed";
    return c.conn.err(c.tag, code, e.text());
  }
  json::Value result = json::Value::MakeObject();
  result.Set("message", sent->MessageID);
  json::Array files;
  for (const auto& id : sent->FileIDs) files.emplace_back(id);
  result.Set("files", json::Value(std::move(files)));
  c.conn.ok(c.tag, std::move(result));
}

void logSend(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  if (chat.empty()) return c.conn.err(c.tag, "bad_request", "chat required");
  const Server& srv = c.conn.server();
  const int64_t since = intArg(c.frame, "since");
  auto window = srv.logSlice(since);
  if (!window.ok()) return c.conn.err(c.tag, "internal", window.error().text());
  // Taken before the bytes are moved into SendFile, because the reply still reports the size.
  const auto size = static_cast<int64_t>(window->bytes.size());
  if (size == 0) return c.conn.err(c.tag, "not_found", "журнала за этот промежуток нет");
  // A slice of exactly kLogSendLimit bytes still goes through.
  if (size > kLogSendLimit) {
    return c.conn.err(c.tag, "too_large",
                      Sprintf("журнал за промежуток %d байт, предел %d", size, kLogSendLimit));
  }
  const std::string name = logFileNameFor(srv.logWindowStart(since), Time::Now());
  const int64_t lines = window->lines;
  auto ref = engine::SendFile(*c.node, chat, name, "text/plain; charset=utf-8",
                              std::move(window->bytes), {});
  if (!ref.ok()) return c.conn.err(c.tag, "bad_request", ref.error().text());
  json::Value result = json::Value::MakeObject();
  result.Set("file", ref->FileID);
  result.Set("bytes", size);
  result.Set("lines", lines);
  result.Set("name", name);
  c.conn.ok(c.tag, std::move(result));
}

}  // namespace vox::rerave
