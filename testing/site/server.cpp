// The sockets of the stand-in site: a Beast HTTP server, plain or over TLS,
// one coroutine per connection on one I/O thread. One request per
// connection; every answer closes it.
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

#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "testing/site/script.h"

namespace vox::standin::site {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Server::Impl {
  Options opts;
  mutable std::mutex mu;
  Script script;  // guarded by mu

  asio::io_context ioc{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::string host;
  uint16_t port = 0;
  std::thread thread;
  bool stopped = false;
};

namespace {

auto tokenFor(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// What to answer, decided under the lock when the request arrives.
struct Answer {
  bool drop = false;
  std::chrono::milliseconds delay{0};
  int status = 200;
  std::string location;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

Answer decide(Server::Impl* im, const std::string& path,
             const http::request<http::string_body>& req) {
  std::lock_guard lk(im->mu);
  Script& s = im->script;
  ++s.requests[path];
  std::ostringstream seen;
  seen << req;
  s.lastRequest[path] = seen.str();
  Answer a;
  a.delay = s.delay;
  if (s.drop.count(path)) {
    a.drop = true;
    return a;
  }
  if (auto r = s.redirect.find(path); r != s.redirect.end()) {
    a.status = r->second.first;
    a.location = r->second.second;
    return a;
  }
  const bool js = im->opts.form == Form::kJS;
  const bool isConfig = path == (js ? "/config.js" : "/config.json");
  if (auto st = s.status.find(path); st != s.status.end() && st->second != 0) {
    a.status = st->second;
    a.body = Sprintf("status %d\n", st->second);
    return a;
  }
  if (!isConfig) {
    a.status = 404;
    a.body = "404 page not found\n";
    return a;
  }
  a.contentType = js ? "application/javascript" : "application/json";
  a.body = ConfigBody(im->opts, s);
  return a;
}

template <class Stream>
asio::awaitable<void> answer(Server::Impl* im, Stream& stream) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buf, req, tokenFor(ec));
  if (ec) co_return;
  std::string path(req.target());
  if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  Answer a = decide(im, path, req);
  if (a.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, a.delay);
    co_await timer.async_wait(tokenFor(ec));
  }
  auto& lowest = beast::get_lowest_layer(stream);
  if (!a.drop) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::server, "standin-site");
    res.set(http::field::content_type, a.contentType);
    if (!a.location.empty()) res.set(http::field::location, a.location);
    res.keep_alive(false);
    res.body() = std::move(a.body);
    res.prepare_payload();
    lowest.expires_after(std::chrono::seconds(30));
    co_await http::async_write(stream, res, tokenFor(ec));
  }
  lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest.close();
}

asio::awaitable<void> serveConn(Server::Impl* im, tcp::socket sock) {
  {
    std::lock_guard lk(im->mu);
    if (im->script.refuse) {
      beast::error_code ignored;
      sock.close(ignored);
      co_return;
    }
  }
  beast::tcp_stream stream(std::move(sock));
  stream.expires_after(std::chrono::seconds(30));
  if (!im->tls) {
    co_await answer(im, stream);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *im->tls);
  beast::error_code ec;
  co_await tls.async_handshake(ssl::stream_base::server, tokenFor(ec));
  if (ec) co_return;
  co_await answer(im, tls);
}

asio::awaitable<void> acceptLoop(Server::Impl* im) {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await im->acceptor.async_accept(tokenFor(ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !im->acceptor.is_open()) co_return;
      continue;
    }
    asio::co_spawn(im->ioc, serveConn(im, std::move(sock)), asio::detached);
  }
}

Error listen(Server::Impl* im) {
  const std::string& listen = im->opts.listen;
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Errorf("site: адрес %q без порта", listen);
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Errorf("site: адрес %q: %s", listen, ec.message());
  unsigned port = 0;
  try {
    port = static_cast<unsigned>(std::stoul(listen.substr(colon + 1)));
  } catch (const std::exception&) {
    return Errorf("site: порт в %q", listen);
  }
  if (port > 65535) return Errorf("site: порт в %q", listen);
  tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  im->acceptor.open(ep.protocol(), ec);
  if (!ec) im->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im->acceptor.bind(ep, ec);
  if (!ec) im->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("site: слушать %s: %s", listen, ec.message());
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
  im->script.relay = im->opts.relay;
  im->script.pool = im->opts.pool;
  if (im->opts.certFile.empty() != im->opts.keyFile.empty()) {
    return Error::New("site: -cert и -key задаются вместе");
  }
  try {
    if (!im->opts.certFile.empty()) {
      im->tls.emplace(ssl::context::tls_server);
      im->tls->use_certificate_chain_file(im->opts.certFile);
      im->tls->use_private_key_file(im->opts.keyFile, ssl::context::pem);
    }
    VOX_RETURN_IF_ERROR(listen(im.get()));
  } catch (const std::exception& ex) {
    return Errorf("site: %s", ex.what());
  }
  Impl* raw = im.get();
  asio::co_spawn(raw->ioc, acceptLoop(raw), asio::detached);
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
  return std::unique_ptr<Server>(new Server(std::move(im)));
}

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Nothing runs on the io_context now; a closed port refuses at once.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::string Server::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://" + impl_->host + ":" +
         std::to_string(impl_->port);
}
uint16_t Server::Port() const { return impl_->port; }

void Server::SetStatus(const std::string& path, int status) {
  std::lock_guard lk(impl_->mu);
  impl_->script.status[path] = status;
}
void Server::SetDrop(const std::string& path, bool drop) {
  std::lock_guard lk(impl_->mu);
  if (drop) {
    impl_->script.drop.insert(path);
  } else {
    impl_->script.drop.erase(path);
  }
}
void Server::SetRedirect(const std::string& path, std::string location, int status) {
  std::lock_guard lk(impl_->mu);
  if (location.empty()) {
    impl_->script.redirect.erase(path);
  } else {
    impl_->script.redirect[path] = {status, std::move(location)};
  }
}
void Server::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->script.delay = delay;
}
void Server::SetRefuse(bool refuse) {
  std::lock_guard lk(impl_->mu);
  impl_->script.refuse = refuse;
}
void Server::SetPadding(size_t bytes, bool insideObject) {
  std::lock_guard lk(impl_->mu);
  impl_->script.padding = bytes;
  impl_->script.padInside = insideObject;
}
void Server::SetLeadingBrace(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->script.leadingBrace = on;
}
void Server::SetMissingKey(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->script.missingKey = on;
}
void Server::SetRelay(std::string relay) {
  std::lock_guard lk(impl_->mu);
  impl_->script.relay = std::move(relay);
}
void Server::SetPool(std::string slug) {
  std::lock_guard lk(impl_->mu);
  impl_->script.pool = std::move(slug);
}
int64_t Server::Requests(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->script.requests.find(path);
  return it == impl_->script.requests.end() ? 0 : it->second;
}
std::string Server::LastRequest(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->script.lastRequest.find(path);
  return it == impl_->script.lastRequest.end() ? "" : it->second;
}
std::string Server::Body() const {
  std::lock_guard lk(impl_->mu);
  return ConfigBody(impl_->opts, impl_->script);
}
std::string Server::ConfigPath() const {
  return impl_->opts.form == Form::kJS ? "/config.js" : "/config.json";
}

}  // namespace vox::standin::site
