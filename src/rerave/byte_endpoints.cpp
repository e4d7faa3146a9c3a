// "/file/" and "/upload/": the facade's plain HTTP endpoints for file bytes.
#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"
#include "rerave/byte_tickets.h"
#include "rerave/ranged.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

constexpr std::string_view kFilePrefix = "/file/";
constexpr std::string_view kUploadPrefix = "/upload/";

// The id after a prefix of the cleaned path; empty when there is none or it
// holds a further "/".
std::string idAfter(std::string_view path, std::string_view prefix) {
  std::string clean = cleanPath(path);
  if (clean.compare(0, prefix.size(), prefix) != 0) return {};
  std::string id = clean.substr(prefix.size());
  if (id.find('/') != std::string::npos) return {};
  return id;
}

void fileError(httpResponse& w, int status, std::string_view msg) {
  writeError(w, status, "отдача байтов: " + std::string(msg));
}

void uploadError(httpResponse& w, int status, std::string_view msg) {
  writeError(w, status, "приём байтов: " + std::string(msg));
}

void logShort(const std::string& file, int64_t promised, int64_t sent, const Error& err) {
  log::Warn("отдача байтов: тело короче названной длины",
            {{"file", file}, {"названо", promised}, {"отдано", sent}, {"err", err}});
}

// The full length from start, each read waiting for its chunk; a copy
// that ends early closes the connection so the client sees it cut short.
void serveFullFrom(httpRequest& r, httpResponse& w, fileStream& s, const std::string& file,
                   int64_t start, int64_t size, bool ranged) {
  int64_t n = size - start;
  if (ranged) {
    w.setHeader("Content-Range", Sprintf("bytes %d-%d/%d", start, size - 1, size));
  }
  if (w.writeHead(ranged ? 206 : 200, static_cast<uint64_t>(n)) || r.method == "HEAD") return;
  if (Error e = s.seek(start)) {
    log::Warn("отдача байтов: возврат к месту чтения", {{"file", file}, {"err", e}});
    return w.abort();
  }
  auto [sent, err] = copyBytes(s, w, n);
  if (err) {
    logShort(file, n, sent, err);
    w.abort();
  }
}

void serveArriving(httpRequest& r, httpResponse& w, engine::Node& node, fileSource& src,
                   fileStream& s, const std::string& file, int64_t size) {
  std::string rangeHeader = r.header("Range");
  auto range = parseByteRange(rangeHeader, size);
  std::string unsatisfied = Sprintf("bytes */%d", size);
  if (!range) {
    w.setHeader("Content-Range", unsatisfied);
    return fileError(w, 416, "такой диапазон не поддержан у едущего файла");
  }
  if (range->start >= size) {
    w.setHeader("Content-Range", unsatisfied);
    return fileError(w, 416, "место за концом файла");
  }
  if (Error e = s.seek(range->start)) return fileError(w, 500, e.text());
  char probe;
  auto first = s.read(&probe, 1);
  if (!first.ok() || *first == 0) {
    w.setHeader("Retry-After", "1");
    return fileError(w, 503, "кусок ещё едет");
  }
  if (range->openEnded) {
    if (auto index = src.MediaIndexInTail(node, file)) {
      log::Info("отдача байтов: полная длина для записи с указателем в хвосте",
                {{"file", file}, {"указатель_с", *index}, {"длина", size}});
      return serveFullFrom(r, w, s, file, range->start, size, true);
    }
  }
  // Without a range the client asked for the whole file: promise all of it
  // and let the body follow the chunks as they arrive.
  if (!range->ranged) return serveFullFrom(r, w, s, file, 0, size, false);
  auto held = src.FileAvailableEnd(node, file, range->start);
  if (!held) {
    w.setHeader("Retry-After", "1");
    return fileError(w, 503, "кусок ещё едет");
  }
  int64_t end = std::min(range->end, *held);
  int64_t count = end - range->start + 1;
  w.setHeader("Content-Range", Sprintf("bytes %d-%d/%d", range->start, end, size));
  if (w.writeHead(206, static_cast<uint64_t>(count)) || r.method == "HEAD") return;
  if (Error e = s.seek(range->start)) {
    log::Warn("отдача байтов: возврат к месту чтения", {{"file", file}, {"err", e}});
    return w.abort();
  }
  auto [sent, err] = copyBytes(s, w, count);
  if (err) {
    log::Warn("отдача байтов: тело оборвалось", {{"file", file}, {"err", err}});
    w.abort();
  }
}

void setCORS(Server& srv, httpRequest& r, httpResponse& w, std::string_view allowHeaders,
             std::string_view methods, std::string_view expose) {
  std::string origin = r.header("Origin");
  if (origin.empty() || !srv.originAllowed(origin, r.header("Host"))) return;
  w.setHeader("Access-Control-Allow-Origin", origin);
  w.setHeader("Vary", "Origin");
  w.setHeader("Access-Control-Allow-Headers", allowHeaders);
  if (!expose.empty()) w.setHeader("Access-Control-Expose-Headers", expose);
  w.setHeader("Access-Control-Allow-Methods", methods);
  w.setHeader("Access-Control-Max-Age", "600");
}

}  // namespace

fileTickets& Server::tickets() {
  std::lock_guard lk(mu_);
  if (!fileTickets_) fileTickets_ = std::make_unique<fileTickets>(clock_);
  return *fileTickets_;
}

uploads& Server::uploadStore() {
  std::lock_guard lk(mu_);
  if (!uploadStore_) uploadStore_ = std::make_unique<uploads>(path("incoming"), clock_);
  return *uploadStore_;
}

Result<json::Value> Server::OpenFileTicket(const std::string& chat, const std::string& file) {
  auto node = Node();
  if (!node) return Errorf("профиля нет: читать нечего");
  if (!Files) return Errorf("filesync: вложение %s неизвестно", file);
  auto opened = Files->OpenFileStream(*node, Context::Background(), chat, file,
                                      std::chrono::nanoseconds{0});
  if (!opened.ok()) return opened.error();
  auto t = tickets().issue(chat, file);
  if (!t.ok()) return t.error();
  json::Value out = json::Value::MakeObject();
  out.Set("url", json::Value(std::string(kFilePrefix) + t->id));
  out.Set("token", json::Value(t->token));
  out.Set("expiresAt", json::Value(expiryText(t->expires)));
  return out;
}

Result<json::Value> Server::BeginUpload(std::string_view name, std::string_view mime,
                                        int64_t size) {
  auto up = uploadStore().begin(name, mime, size);
  if (!up.ok()) return up.error();
  json::Value out = json::Value::MakeObject();
  out.Set("id", json::Value(up->id));
  out.Set("url", json::Value(std::string(kUploadPrefix) + up->id));
  out.Set("token", json::Value(up->token));
  out.Set("expiresAt", json::Value(expiryText(up->expires)));
  return out;
}

namespace {

// Whether a browser given this type as a page runs what it holds.
bool activeType(std::string_view type) {
  std::string t(TrimSpace(type.substr(0, type.find(';'))));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kActive[] = {
      "text/html",       "application/xhtml+xml",  "image/svg+xml",
      "text/xml",        "application/xml",        "text/xsl",
      "text/javascript", "application/javascript", "application/ecmascript",
      "text/ecmascript", "application/x-javascript"};
  for (std::string_view a : kActive) {
    if (t == a) return true;
  }
  return t.ends_with("+xml");
}

// A member's bytes are served on the node's own origin as data, never as
// a page of it: no sniffing into a type that runs, a policy that runs
// nothing and opens no origin, and types that would run saved, not shown.
void markMemberBytes(httpResponse& w, std::string_view type) {
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Security-Policy", "default-src 'none'; sandbox");
  if (activeType(type)) w.setHeader("Content-Disposition", "attachment");
}

// The type a member named for their file, as a header line can carry it:
// printable ASCII with a "/" and of a sane length, else plain data. A
// control byte or line break would break or extend the answer's head.
constexpr size_t kMaxTypeBytes = 255;

std::string servableType(std::string_view type) {
  const bool fits = type.size() <= kMaxTypeBytes && type.find('/') != std::string_view::npos &&
                    std::all_of(type.begin(), type.end(), [](char c) {
                      return c >= 0x20 && c <= 0x7E;
                    });
  return fits ? std::string(type) : std::string("application/octet-stream");
}

// The type of a file that names none, from its first bytes when they are
// here (heldEnd: the last byte held from the start, -1 for none); a file
// whose head is still on its way is plain data.
Result<std::string> headType(fileStream& s, int64_t size, int64_t heldEnd) {
  const int64_t want = std::min<int64_t>(512, size);
  if (want > 0 && heldEnd + 1 < want) return std::string("application/octet-stream");
  char head[512];
  size_t have = 0;
  while (have < static_cast<size_t>(want)) {
    auto got = s.read(head + have, static_cast<size_t>(want) - have);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    have += *got;
  }
  if (Error e = s.seek(0)) return e;
  return sniffType(std::string_view(head, have));
}

}  // namespace

httpHandler Server::FileHandler() {
  return [this](httpRequest& r, httpResponse& w) {
    setCORS(*this, r, w, "Authorization, Range", "GET, HEAD, OPTIONS",
            "Content-Range, Content-Length, Accept-Ranges");
    if (r.method == "OPTIONS") return (void)w.writeHead(204, std::nullopt);
    if (r.method != "GET" && r.method != "HEAD") return fileError(w, 405, "нужен GET");
    std::string id = idAfter(r.path, kFilePrefix);
    if (id.empty()) return fileError(w, 400, "в адресе нет билета");
    std::string token = bearerToken(r);
    if (token.empty()) token = r.queryParam("t");
    if (token.empty()) return fileError(w, 401, "билет не назван");
    auto [status, ticket] = tickets().find(id, token);
    if (!ticket.ok()) return fileError(w, status, ticket.error().text());
    // The stream reads the node's stores: sealing waits for it to end.
    sharedHold op(gate_, opHeld::no);
    auto node = Node(opHeld::yes);
    if (!node) return fileError(w, 404, "профиля нет");
    if (!Files) return fileError(w, 404, Sprintf("filesync: вложение %s неизвестно", ticket->fileID));
    auto wait = streamWaitFor.count() > 0 ? streamWaitFor : std::chrono::nanoseconds(kStreamWait);
    auto opened = Files->OpenFileStream(*node, r.ctx, ticket->chatID, ticket->fileID, wait);
    if (!opened.ok()) return fileError(w, 404, opened.error().text());
    auto& [stream, rec] = *opened;
    // An empty file has no bytes to wait for: it is complete.
    const int64_t held = rec.Size > 0 ? Files->FileAvailableEnd(*node, ticket->fileID, 0).value_or(-1) : -1;
    // The type is made final here, and only then judged: one sniffed from
    // the bytes later would be served as it came, a page among them.
    std::string type = rec.MIME.empty() ? typeByExtension(rec.Name) : servableType(rec.MIME);
    if (type.empty()) {
      auto sniffed = headType(*stream, rec.Size, held);
      if (!sniffed.ok()) return fileError(w, 500, "чтение: " + sniffed.error().text());
      type = std::move(*sniffed);
    }
    w.setHeader("Content-Type", type);
    w.setHeader("Accept-Ranges", "bytes");
    markMemberBytes(w, type);
    if (rec.Size == 0 || held + 1 == rec.Size) {
      return serveContent(r, w, rec.Name, Time::FromUnixMicro(rec.TS), rec.Size, *stream);
    }
    serveArriving(r, w, *node, *Files, *stream, ticket->fileID, rec.Size);
  };
}

httpHandler Server::UploadHandler() {
  return [this](httpRequest& r, httpResponse& w) {
    setCORS(*this, r, w, "Authorization, Content-Type", "POST, PUT, OPTIONS", {});
    if (r.method == "OPTIONS") return (void)w.writeHead(204, std::nullopt);
    if (r.method != "POST" && r.method != "PUT") return uploadError(w, 405, "нужен POST");
    std::string id = idAfter(r.path, kUploadPrefix);
    if (id.empty()) return uploadError(w, 400, "в адресе нет удостоверения");
    std::string token = bearerToken(r);
    if (token.empty()) return uploadError(w, 401, "билет не назван");
    auto [status, err] = uploadStore().receive(id, token, r);
    if (err) return uploadError(w, status, err.text());
    (void)w.writeHead(200, 0);
  };
}

}  // namespace vox::rerave
