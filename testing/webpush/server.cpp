// The sockets and the checks of the stand-in push service: a Beast HTTP
// server, plain or over TLS, one coroutine per connection on one I/O
// thread, one request per connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "crypto/primitives.h"
#include "testing/webpush/standin.h"

namespace vox::standin::webpush {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kPushPrefix = "/push/";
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

struct Server::Impl {
  Options opts;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Sub> subs;
  std::map<std::string, int> standing;
  std::map<std::string, std::deque<int>> queued;
  std::chrono::milliseconds delay{0};
  size_t padding = 0;
  std::map<std::string, int64_t> requests;
  std::map<std::string, std::deque<Received>> received;
  std::ofstream log;

  asio::io_context ioc{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::string host;
  uint16_t port = 0;
  std::thread thread;
  bool stopped = false;

  std::string origin() const {
    return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port);
  }
};

namespace {

auto tokenFor(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::string header(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  return it == req.end() ? std::string() : std::string(it->value());
}

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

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
void inspect(const Server::Impl* im, const Sub& sub, const http::request<http::string_body>& req,
             Received* rec) {
  auto add = [rec](std::string name, bool ok, std::string detail = {}) {
    rec->checks.push_back({std::move(name), ok, std::move(detail)});
    return ok;
  };
  add("method", req.method() == http::verb::post, std::string(req.method_string()));
  const std::string ct = header(req, "Content-Type");
  add("content-type", ct == "application/octet-stream", ct);
  const std::string ce = header(req, "Content-Encoding");
  add("content-encoding", ce == "aes128gcm", ce);
  const std::string ttl = header(req, "TTL");
  add("ttl", isDecimal(ttl), ttl);
  if (req.find("Urgency") != req.end()) {
    const std::string u = header(req, "Urgency");
    add("urgency", u == "very-low" || u == "low" || u == "normal" || u == "high", u);
  }
  if (req.find("Topic") != req.end()) {
    const std::string t = header(req, "Topic");
    add("topic", !t.empty() && t.size() <= 32 && isURLBase64(t), t);
  }

  // Authorization: vapid t=<jwt>, k=<key>
  const std::string authz = header(req, "Authorization");
  std::string token, k;
  {
    constexpr std::string_view kT = "vapid t=", kK = ", k=";
    const size_t comma = authz.find(kK);
    if (authz.rfind(kT, 0) == 0 && comma != std::string::npos) {
      token = authz.substr(kT.size(), comma - kT.size());
      k = authz.substr(comma + kK.size());
    }
  }
  if (add("authorization", !token.empty() && !k.empty(), authz)) {
    const size_t d1 = token.find('.');
    const size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
    if (add("vapid-token", d2 != std::string::npos && token.find('.', d2 + 1) == std::string::npos,
            token)) {
      const std::string_view tv(token);
      add("vapid-header", tv.substr(0, d1) == kJWTHeader, std::string(tv.substr(0, d1)));
      auto point = Base64RawURLDecode(k);
      auto key = point.ok() ? crypto::PublicKey::FromPoint(*point)
                            : Result<crypto::PublicKey>(point.error());
      auto sig = Base64RawURLDecode(tv.substr(d2 + 1));
      add("vapid-signature",
          key.ok() && sig.ok() && sig->size() == crypto::kP256SignatureSize &&
              key->Verify(tv.substr(0, d2), *sig),
          key.ok() ? "" : key.error().text());
      auto claimsText = Base64RawURLDecode(tv.substr(d1 + 1, d2 - d1 - 1));
      auto claims = claimsText.ok() ? json::Parse(*claimsText) : Result<json::Value>(claimsText.error());
      const bool isObj = claims.ok() && claims->IsObject();
      const std::string aud = isObj ? std::string(claims->GetString("aud")) : "";
      add("vapid-aud", aud == im->origin(), aud);
      std::optional<int64_t> exp;
      if (isObj) {
        if (const json::Value* e = claims->Find("exp")) exp = e->AsInt64();
      }
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      add("vapid-exp", exp && *exp > now && *exp <= now + 24 * 3600,
          exp ? std::to_string(*exp) : "missing");
      const json::Value* s = isObj ? claims->Find("sub") : nullptr;
      add("vapid-sub", s && s->IsString() && !s->str().empty(), s && s->IsString() ? s->str() : "");
    }
  }

  auto plain = Decrypt(sub.uaScalar, sub.auth, req.body());
  if (add("decrypt", plain.ok(), plain.ok() ? "" : plain.error().text())) {
    rec->plaintext = std::move(*plain);
  }
}

struct Answer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::chrono::milliseconds delay{0};
};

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

Answer control(Server* self, Server::Impl* im, const std::string& path, std::string_view query) {
  Answer a;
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

Answer decide(Server* self, Server::Impl* im, const http::request<http::string_body>& req) {
  std::string path(req.target());
  std::string query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  if (path.rfind(kPushPrefix, 0) != 0) return control(self, im, path, query);

  const std::string id = path.substr(kPushPrefix.size());
  Received rec;
  rec.id = id;
  for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  std::optional<Sub> sub;
  Answer a;
  {
    std::lock_guard lk(im->mu);
    a.delay = im->delay;
    if (auto it = im->subs.find(id); it != im->subs.end()) sub = it->second;
  }
  if (sub) inspect(im, *sub, req, &rec);
  rec.body = req.body();

  std::lock_guard lk(im->mu);
  ++im->requests[id];
  int scripted = 0;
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
  a.body = rec.status == 400 ? "check failed: " + failed + "\n" : "";
  a.body.append(im->padding, ' ');
  writeLog(im, rec);
  auto& kept = im->received[id];
  kept.push_back(std::move(rec));
  if (kept.size() > kMaxKept) kept.pop_front();
  im->cv.notify_all();
  return a;
}

template <class Stream>
asio::awaitable<void> answer(Server* self, Server::Impl* im, Stream& stream) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxRequestBody);
  co_await http::async_read(stream, buf, parser, tokenFor(ec));
  auto& lowest = beast::get_lowest_layer(stream);
  if (ec) {
    lowest.close();
    co_return;
  }
  http::request<http::string_body> req = parser.release();
  Answer a = decide(self, im, req);
  if (a.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, a.delay);
    co_await timer.async_wait(tokenFor(ec));
  }
  http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
  res.set(http::field::server, "standin-webpush");
  res.set(http::field::content_type, a.contentType);
  if (a.status == 201) res.set(http::field::location, std::string(req.target()));
  res.keep_alive(false);
  res.body() = std::move(a.body);
  res.prepare_payload();
  lowest.expires_after(std::chrono::seconds(30));
  co_await http::async_write(stream, res, tokenFor(ec));
  lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest.close();
}

asio::awaitable<void> serveConn(Server* self, Server::Impl* im, tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  stream.expires_after(std::chrono::seconds(30));
  if (!im->tls) {
    co_await answer(self, im, stream);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *im->tls);
  beast::error_code ec;
  co_await tls.async_handshake(ssl::stream_base::server, tokenFor(ec));
  if (ec) co_return;
  co_await answer(self, im, tls);
}

asio::awaitable<void> acceptLoop(Server* self, Server::Impl* im) {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await im->acceptor.async_accept(tokenFor(ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !im->acceptor.is_open()) co_return;
      continue;
    }
    asio::co_spawn(im->ioc, serveConn(self, im, std::move(sock)), asio::detached);
  }
}

Error listen(Server::Impl* im) {
  const std::string& listen = im->opts.listen;
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Errorf("webpush: адрес %q без порта", listen);
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Errorf("webpush: адрес %q: %s", listen, ec.message());
  const std::string portText = listen.substr(colon + 1);
  if (!isDecimal(portText) || portText.size() > 5 || std::stoul(portText) > 65535) {
    return Errorf("webpush: порт в %q", listen);
  }
  tcp::endpoint ep(addr, static_cast<uint16_t>(std::stoul(portText)));
  im->acceptor.open(ep.protocol(), ec);
  if (!ec) im->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im->acceptor.bind(ep, ec);
  if (!ec) im->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("webpush: слушать %s: %s", listen, ec.message());
  im->host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  im->port = im->acceptor.local_endpoint().port();
  return {};
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }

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
  try {
    if (!im->opts.certFile.empty()) {
      im->tls.emplace(ssl::context::tls_server);
      im->tls->use_certificate_chain_file(im->opts.certFile);
      im->tls->use_private_key_file(im->opts.keyFile, ssl::context::pem);
    }
    VOX_RETURN_IF_ERROR(listen(im.get()));
  } catch (const std::exception& ex) {
    return Errorf("webpush: %s", ex.what());
  }
  std::unique_ptr<Server> server(new Server(std::move(im)));
  Impl* raw = server->impl_.get();
  asio::co_spawn(raw->ioc, acceptLoop(server.get(), raw), asio::detached);
  raw->thread = std::thread([raw] {
    // A connection that throws must not take the stand-in down.
    for (;;) {
      try {
        raw->ioc.run();
        return;
      } catch (const std::exception&) {
      }
    }
  });
  return server;
}

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::string Server::Origin() const { return impl_->origin(); }
uint16_t Server::Port() const { return impl_->port; }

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
int64_t Server::Requests(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->requests.find(id);
  return it == impl_->requests.end() ? 0 : it->second;
}
std::vector<Received> Server::Messages(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->received.find(id);
  if (it == impl_->received.end()) return {};
  return {it->second.begin(), it->second.end()};
}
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
