// The checks of the stand-in push service, over the shared stand-in HTTP
// server.
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "crypto/primitives.h"
#include "testing/https/server.h"
#include "testing/webpush/standin.h"

namespace vox::standin::webpush {

namespace {

constexpr std::string_view kPushPrefix = "/push/";
// Compared in its encoded form, so an equivalent header with other spacing or key order fails the
// check.
constexpr std::string_view kJWTHeader = "eyJ0eXAiOiJKV1QiLCJhbGciOiJFUzI1NiJ9";
// A push message is one 4096-byte record plus its header; anything far
// beyond that is refused unread.
constexpr uint64_t kMaxRequestBody = 64 * 1024;
// Requests kept per endpoint; older ones are dropped.
constexpr size_t kMaxKept = 1000;

struct Sub {
  std::string uaScalar;  // raw receiving key
  std::string auth;      // raw secret
};

}  // namespace

bool Received::Accepted() const { return status >= 200 && status <= 299; }

// State shared by the request handler and the public methods. mu covers the maps, delay, padding
// and log; opts and http are set before serving starts.
struct Server::Impl {
  Options opts;
  mutable std::mutex mu;
  // Signalled after each recorded push, for WaitMessages.
  mutable std::condition_variable cv;
  std::map<std::string, Sub> subs;
  // Status that answers pushes to an id until it is changed or cleared.
  std::map<std::string, int> standing;
  // Statuses used up one per push, ahead of the standing one.
  std::map<std::string, std::deque<int>> queued;
  std::chrono::milliseconds delay{0};
  size_t padding = 0;
  std::map<std::string, int64_t> requests;
  std::map<std::string, std::deque<Received>> received;
  std::ofstream log;
  // Last, so that it stops before the state its handler reads goes.
  std::unique_ptr<https::Server> http;

  std::string origin() const { return http->Origin(); }
};

namespace {

// Refuses signs, spaces and the empty string, so a missing TTL header fails its check.
bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The empty string passes, so callers that need a value test for that themselves. The padding
// character '=' does not pass.
bool isURLBase64(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Runs every check a push service and the receiving browser make; fills
// rec->checks and rec->plaintext.
void inspect(const Server::Impl* im, const Sub& sub, const https::Request& req,
             Received* rec) {
  // Hands ok back so that later checks can depend on it. The order of the calls matters: decide()
  // reports the first failure.
  auto add = [rec](std::string name, bool ok, std::string detail = {}) {
    rec->checks.push_back({std::move(name), ok, std::move(detail)});
    return ok;
  };
  add("method", req.method == "POST", req.method);
  const std::string ct = req.Header("Content-Type");
  add("content-type", ct == "application/octet-stream", ct);
  const std::string ce = req.Header("Content-Encoding");
  add("content-encoding", ce == "aes128gcm", ce);
  const std::string ttl = req.Header("TTL");
  add("ttl", isDecimal(ttl), ttl);
  // Urgency and Topic may be left out; they are checked only when sent.
  if (req.Has("Urgency")) {
    const std::string u = req.Header("Urgency");
    add("urgency", u == "very-low" || u == "low" || u == "normal" || u == "high", u);
  }
  if (req.Has("Topic")) {
    const std::string t = req.Header("Topic");
    add("topic", !t.empty() && t.size() <= 32 && isURLBase64(t), t);
  }

  // Authorization: vapid t=<jwt>, k=<key>
  const std::string authz = req.Header("Authorization");
  std::string token, k;
  {
    constexpr std::string_view kT = "vapid t=", kK = ", k=";
    // The layout is matched strictly, with t before k. In "vapid t=a.b.c, k=XYZ" comma is 13, so
    // token is the 5 characters from 8 and k starts at 17.
    const size_t comma = authz.find(kK);
    if (authz.rfind(kT, 0) == 0 && comma != std::string::npos) {
      token = authz.substr(kT.size(), comma - kT.size());
      k = authz.substr(comma + kK.size());
    }
  }
  if (add("authorization", !token.empty() && !k.empty(), authz)) {
    const size_t d1 = token.find('.');
    // A token needs exactly two dots: "a.b.c" gives d1 = 1 and d2 = 3. If the first is missing,
    // npos carries over to d2 and fails the check below.
    const size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
    if (add("vapid-token", d2 != std::string::npos && token.find('.', d2 + 1) == std::string::npos,
            token)) {
      const std::string_view tv(token);
      add("vapid-header", tv.substr(0, d1) == kJWTHeader, std::string(tv.substr(0, d1)));
      auto point = Base64RawURLDecode(k);
      // A decoding error is carried into key, so the signature check can report either kind of
      // failure as its detail.
      auto key = point.ok() ? crypto::PublicKey::FromPoint(*point)
                            : Result<crypto::PublicKey>(point.error());
      auto sig = Base64RawURLDecode(tv.substr(d2 + 1));
      // The signature covers the encoded header and payload with the dot between them, which is
      // the text before d2. The claims are examined whatever the result, so one push can show
      // several failures.
      add("vapid-signature",
          key.ok() && sig.ok() && sig->size() == crypto::kP256SignatureSize &&
              key->Verify(tv.substr(0, d2), *sig),
          key.ok() ? "" : key.error().text());
      auto claimsText = Base64RawURLDecode(tv.substr(d1 + 1, d2 - d1 - 1));
      auto claims = claimsText.ok() ? json::Parse(*claimsText) : Result<json::Value>(claimsText.error());
      const bool isObj = claims.ok() && claims->IsObject();
      const std::string aud = isObj ? std::string(claims->GetString("aud")) : "";
      // Must equal the server's origin exactly; a trailing slash fails.
      add("vapid-aud", aud == im->origin(), aud);
      std::optional<int64_t> exp;
      if (isObj) {
        if (const json::Value* e = claims->Find("exp")) exp = e->AsInt64();
      }
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      // Must lie in the future but no more than 24 hours ahead: with now = 1000, values from 1001
      // to 87400 pass.
      add("vapid-exp", exp && *exp > now && *exp <= now + 24 * 3600,
          exp ? std::to_string(*exp) : "missing");
      const json::Value* s = isObj ? claims->Find("sub") : nullptr;
      add("vapid-sub", s && s->IsString() && !s->str().empty(), s && s->IsString() ? s->str() : "");
    }
  }

  // Runs even if header checks failed, so the plaintext is recorded whenever the body opens.
  auto plain = Decrypt(sub.uaScalar, sub.auth, req.body);
  if (add("decrypt", plain.ok(), plain.ok() ? "" : plain.error().text())) {
    rec->plaintext = std::move(*plain);
  }
}

// Called with mu held, which keeps lines from concurrent pushes apart. A passed check is logged as
// true, a failed one as its detail, or "failed" if that is empty.
void writeLog(Server::Impl* im, const Received& rec) {
  if (!im->log.is_open()) return;
  json::Object checks;
  for (const Check& c : rec.checks) {
    checks.emplace_back(c.name, c.ok ? json::Value(true) : json::Value(c.detail.empty() ? "failed" : c.detail));
  }
  json::Object line;
  line.emplace_back("id", rec.id);
  line.emplace_back("status", rec.status);
  line.emplace_back("plaintext", rec.plaintext);
  line.emplace_back("checks", json::Value(std::move(checks)));
  auto text = json::Marshal(json::Value(std::move(line)));
  if (text.ok()) im->log << *text << '\n' << std::flush;
}

// Returns the first match without percent-decoding; a missing key and an empty value both give "".
// For "id" in "code=410&id=ab" the first pair fails, pos becomes 9, and "ab" is returned.
std::string queryValue(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    if (pair.substr(0, key.size()) == key && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    pos = amp + 1;
  }
  return {};
}

// Goes through the Server's public methods, which lock mu themselves, so it must be called without
// the lock.
https::Answer control(Server* self, Server::Impl* im, const std::string& path, std::string_view query) {
  https::Answer a;
  a.contentType = "application/json";
  if (path == "/subscribe") {
    auto sub = self->Subscribe();
    if (!sub.ok()) {
      a.status = 500;
      a.body = sub.error().text();
      return a;
    }
    json::Object o;
    o.emplace_back("endpoint", sub->endpoint);
    o.emplace_back("p256dh", sub->p256dh);
    o.emplace_back("auth", sub->auth);
    a.body = *json::Marshal(json::Value(std::move(o)));
    return a;
  }
  const std::string id = queryValue(query, "id");
  if (path == "/control/status") {
    const std::string code = queryValue(query, "code");
    // At most three digits, so stoi below cannot overflow. A code of 0 clears the standing status.
    if (!isDecimal(code) || code.size() > 3) {
      a.status = 400;
      a.body = "code wants a status";
      return a;
    }
    self->SetStatus(id, std::stoi(code));
    a.body = "{}";
    return a;
  }
  if (path == "/control/messages") {
    json::Array list;
    for (const Received& r : self->Messages(id)) {
      if (r.Accepted()) list.emplace_back(r.plaintext);
    }
    a.body = *json::Marshal(json::Value(std::move(list)));
    return a;
  }
  (void)im;
  a.status = 404;
  a.body = "404 page not found\n";
  return a;
}

// Takes the lock twice: first to copy the subscription, then to settle and record the result. The
// checks run in between without it, so cryptography on one push does not hold up others.
https::Answer decide(Server* self, Server::Impl* im, const https::Request& req) {
  const std::string& path = req.path;
  if (path.rfind(kPushPrefix, 0) != 0) return control(self, im, path, req.query);

  const std::string id = path.substr(kPushPrefix.size());
  Received rec;
  rec.id = id;
  rec.headers = req.headers;
  std::optional<Sub> sub;
  https::Answer a;
  {
    std::lock_guard lk(im->mu);
    a.delay = im->delay;
    if (auto it = im->subs.find(id); it != im->subs.end()) sub = it->second;
  }
  if (sub) inspect(im, *sub, req, &rec);
  rec.body = req.body;

  std::lock_guard lk(im->mu);
  // Counts pushes to unknown ids and refused ones too.
  ++im->requests[id];
  int scripted = 0;
  // A queued status hides the standing one for this push. A queued 0 therefore lets the checks
  // decide once, even with a standing 503.
  if (auto q = im->queued.find(id); q != im->queued.end() && !q->second.empty()) {
    scripted = q->second.front();
    q->second.pop_front();
  } else if (auto s = im->standing.find(id); s != im->standing.end()) {
    scripted = s->second;
  }
  std::string failed;
  for (const Check& c : rec.checks) {
    if (!c.ok) {
      failed = c.name;
      break;
    }
  }
  // An unknown id comes before a scripted status, and that before the checks: a push scripted as
  // 410 gets 410 even if its ttl check failed.
  if (!sub) {
    rec.status = 404;
  } else if (scripted != 0) {
    rec.status = scripted;
  } else if (!failed.empty()) {
    rec.status = 400;
  } else {
    rec.status = 201;
  }
  a.status = rec.status;
  // A push service names the message it took.
  if (a.status == 201) a.headers.emplace_back("Location", req.target);
  a.body = rec.status == 400 ? "check failed: " + failed + "\n" : "";
  a.body.append(im->padding, ' ');
  // Has to come before rec is moved into the kept list.
  writeLog(im, rec);
  auto& kept = im->received[id];
  kept.push_back(std::move(rec));
  // One push adds one entry, so dropping one is enough to hold the limit.
  if (kept.size() > kMaxKept) kept.pop_front();
  im->cv.notify_all();
  return a;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }

// Binds the listener first and serves last, when the state the handler needs is in place. The
// handler keeps raw pointers to the Server and its Impl; both live on the heap, so returning the
// unique_ptr does not move them.
Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto im = std::make_unique<Impl>();
  im->opts = std::move(opts);
  if (im->opts.certFile.empty() != im->opts.keyFile.empty()) {
    return Error::New("webpush: -cert и -key задаются вместе");
  }
  if (!im->opts.logFile.empty()) {
    im->log.open(im->opts.logFile, std::ios::app);
    if (!im->log) return Errorf("webpush: журнал %q не открыть", im->opts.logFile);
  }
  https::Options ho;
  ho.listen = im->opts.listen;
  ho.certFile = im->opts.certFile;
  ho.keyFile = im->opts.keyFile;
  ho.label = "webpush";
  ho.serverName = "standin-webpush";
  ho.maxBody = kMaxRequestBody;
  auto http = https::Server::Listen(std::move(ho));
  if (!http.ok()) return http.error();
  im->http = std::move(*http);
  std::unique_ptr<Server> server(new Server(std::move(im)));
  Server* self = server.get();
  Impl* raw = self->impl_.get();
  raw->http->Serve([self, raw](const https::Request& req) { return decide(self, raw, req); });
  return server;
}

// Runs again from the destructor after an explicit call, so the HTTP server's Stop has to allow
// repeats.
void Server::Stop() {
  if (impl_) impl_->http->Stop();
}

std::string Server::Origin() const { return impl_->origin(); }
uint16_t Server::Port() const { return impl_->http->Port(); }

// Plays the browser's part: the private scalar and raw secret stay here for Decrypt, and the
// caller gets the public point and the secret in base64url. The 12 random bytes of the id become
// 16 characters that need no escaping in the path.
Result<Subscription> Server::Subscribe() {
  auto key = crypto::PrivateKey::Generate();
  if (!key.ok()) return key.error();
  auto auth = crypto::RandomBytes(16);
  if (!auth.ok()) return auth.error();
  auto idBytes = crypto::RandomBytes(12);
  if (!idBytes.ok()) return idBytes.error();
  Subscription s;
  s.id = Base64RawURLEncode(*idBytes);
  s.endpoint = Origin() + std::string(kPushPrefix) + s.id;
  s.p256dh = Base64RawURLEncode(key->Public().Point());
  s.auth = Base64RawURLEncode(*auth);
  std::lock_guard lk(impl_->mu);
  // The id is known to the handler only from here on; an earlier push to it would get 404.
  impl_->subs[s.id] = Sub{key->Scalar(), *auth};
  return s;
}

void Server::SetStatus(const std::string& id, int status) {
  std::lock_guard lk(impl_->mu);
  if (status == 0) {
    impl_->standing.erase(id);
  } else {
    impl_->standing[id] = status;
  }
}
void Server::QueueStatus(const std::string& id, int status) {
  std::lock_guard lk(impl_->mu);
  impl_->queued[id].push_back(status);
}
void Server::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->delay = delay;
}
void Server::SetAnswerPadding(size_t bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->padding = bytes;
}
// Not limited by kMaxKept, so it can exceed the number of entries Messages returns.
int64_t Server::Requests(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->requests.find(id);
  return it == impl_->requests.end() ? 0 : it->second;
}
// Returns copies, so the caller can use them without the lock while new pushes arrive.
std::vector<Received> Server::Messages(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->received.find(id);
  if (it == impl_->received.end()) return {};
  return {it->second.begin(), it->second.end()};
}
// Counts only accepted pushes among those still kept, so an n above kMaxKept cannot be met. An id
// with no recorded push gives false even for n = 0. On timeout the result is the condition's last
// value.
bool Server::WaitMessages(const std::string& id, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    auto it = impl_->received.find(id);
    if (it == impl_->received.end()) return false;
    size_t accepted = 0;
    for (const Received& r : it->second) accepted += r.Accepted() ? 1 : 0;
    return accepted >= n;
  });
}

}  // namespace vox::standin::webpush
