// The sockets of the stand-in web origins: a Beast HTTP server, plain or
// over TLS, one coroutine per connection on one I/O thread.
#include "testing/https/server.h"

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

#include <optional>
#include <sstream>
#include <thread>

#include "base/format.h"

namespace vox::standin::https {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// A slow or silent peer is let go after this, so a stand-in never keeps a
// connection for good.
constexpr auto kConnTimeout = std::chrono::seconds(30);

// Folds ASCII letters by hand, so the locale plays no part and other bytes must match exactly:
// "Content-Type" equals "content-type".
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Wants at least one digit and nothing else. It rejects "+80" and " 80", which std::stoul would
// take, and "", on which stoul throws.
bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The scan runs in arrival order, so the first of several equal names wins. An empty value and a
// missing header both give ""; Has tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool Request::Has(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

struct Server::Impl {
  Options opts;
  Handler handler;
  Refuse refuse;

  // The hint 1 promises Asio a single running thread, which Serve keeps to. It must stand before
  // the acceptor, which is built on it and has to be destroyed first.
  asio::io_context ioc{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::string host;
  uint16_t port = 0;
  std::thread thread;
  // Both flags are plain bools that Serve and Stop use without a lock, so the owner must not call
  // those two at the same time.
  bool serving = false;
  bool stopped = false;
};

namespace {

// With this token a failed operation sets ec instead of throwing out of co_await. The ec must
// outlive the await, since only a reference is held.
auto tokenFor(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

Request plainRequest(const http::request<http::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.path = r.target;
  // Splits at the first "?": "/push?id=7" becomes path "/push" and query "id=7". Later question
  // marks stay in the query.
  if (size_t q = r.path.find('?'); q != std::string::npos) {
    r.query = r.path.substr(q + 1);
    r.path.resize(q);
  }
  r.version = req.version();
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  // The text is written out again from the parsed message, not copied from the socket's bytes.
  std::ostringstream seen;
  seen << req;
  r.text = seen.str();
  return r;
}

// One template serves both the plain and the TLS stream. The handler runs inline on the I/O
// thread, so other connections wait until it returns.
template <class Stream>
asio::awaitable<void> answer(Server::Impl* im, Stream& stream) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  if (im->opts.maxBody > 0) parser.body_limit(im->opts.maxBody);
  co_await http::async_read(stream, buf, parser, tokenFor(ec));
  // Under TLS this reaches the TCP stream beneath, which owns the deadline and the socket; for a
  // plain stream it is the stream itself.
  auto& lowest = beast::get_lowest_layer(stream);
  if (ec) {
    lowest.close();
    co_return;
  }
  const http::request<http::string_body> req = parser.release();
  Answer a = im->handler(plainRequest(req));
  if (a.delay.count() > 0) {
    // A timer rather than a sleep, so the single thread goes on serving other connections during
    // the delay.
    asio::steady_timer timer(co_await asio::this_coro::executor, a.delay);
    co_await timer.async_wait(tokenFor(ec));
  }
  if (!a.drop) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::server, im->opts.serverName);
    res.set(http::field::content_type, a.contentType);
    // set replaces a field of the same name, so an answer can override the Server and Content-Type
    // values given above.
    for (auto& [name, value] : a.headers) res.set(name, value);
    res.keep_alive(false);
    res.body() = std::move(a.body);
    // Derives Content-Length from the body, so it has to follow the line that fills it.
    res.prepare_payload();
    // The limit from serveConn covers the handshake and the read. A fresh one keeps the handler's
    // time and the delay from eating into the write.
    lowest.expires_after(kConnTimeout);
    co_await http::async_write(stream, res, tokenFor(ec));
  }
  lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest.close();
}

asio::awaitable<void> serveConn(Server::Impl* im, tcp::socket sock) {
  // Asked before the stream exists, so a refused peer costs no handshake and no read.
  if (im->refuse && im->refuse()) {
    beast::error_code ignored;
    sock.close(ignored);
    co_return;
  }
  beast::tcp_stream stream(std::move(sock));
  stream.expires_after(kConnTimeout);
  if (!im->tls) {
    co_await answer(im, stream);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *im->tls);
  beast::error_code ec;
  co_await tls.async_handshake(ssl::stream_base::server, tokenFor(ec));
  // Returning destroys the stream together with its socket, which closes the connection.
  if (ec) co_return;
  co_await answer(im, tls);
}

// Spawns a detached coroutine per connection, so a slow peer does not hold up the next accept. A
// cancelled accept or a closed acceptor ends the loop; other errors are passed over.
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
  const std::string& label = im->opts.label;
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080" despite the
  // colons inside the address.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Errorf("%s: адрес %q без порта", label, listen);
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  beast::error_code ec;
  // Takes numeric addresses only, without a name lookup: "localhost" is an error here.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Errorf("%s: адрес %q: %s", label, listen, ec.message());
  const std::string portText = listen.substr(colon + 1);
  // The length test comes before stoul, so the number cannot overflow: "65536" passes it and then
  // fails the range test.
  if (!isDecimal(portText) || portText.size() > 5 || std::stoul(portText) > 65535) {
    return Errorf("%s: порт в %q", label, listen);
  }
  tcp::endpoint ep(addr, static_cast<uint16_t>(std::stoul(portText)));
  // Each step runs only if the ones before succeeded, so ec keeps the first failure for the
  // message below.
  im->acceptor.open(ep.protocol(), ec);
  if (!ec) im->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im->acceptor.bind(ep, ec);
  if (!ec) im->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("%s: слушать %s: %s", label, listen, ec.message());
  im->host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  // With port 0 the system picks one, so the real number is read back from the socket for Origin
  // and Port.
  im->port = im->acceptor.local_endpoint().port();
  return {};
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Listen(Options opts) {
  auto im = std::make_unique<Impl>();
  im->opts = std::move(opts);
  const std::string& label = im->opts.label;
  // Comparing the two empty() results catches exactly the case where one file is given without the
  // other.
  if (im->opts.certFile.empty() != im->opts.keyFile.empty()) {
    return Errorf("%s: -cert и -key задаются вместе", label);
  }
  // The TLS context's loading calls throw on a missing or malformed file; the catch turns that
  // into a labelled error.
  try {
    if (!im->opts.certFile.empty()) {
      im->tls.emplace(ssl::context::tls_server);
      im->tls->use_certificate_chain_file(im->opts.certFile);
      im->tls->use_private_key_file(im->opts.keyFile, ssl::context::pem);
    }
    VOX_RETURN_IF_ERROR(listen(im.get()));
  } catch (const std::exception& ex) {
    return Errorf("%s: %s", label, ex.what());
  }
  return std::unique_ptr<Server>(new Server(std::move(im)));
}

void Server::Serve(Handler handler, Refuse refuse) {
  Impl* im = impl_.get();
  if (im->serving || im->stopped) return;
  im->serving = true;
  // Handler and refusal are stored before the thread starts, so the thread can read them without a
  // lock.
  im->handler = std::move(handler);
  im->refuse = std::move(refuse);
  // Queued before run() is called: a context without work would return from run() at once and end
  // the thread.
  asio::co_spawn(im->ioc, acceptLoop(im), asio::detached);
  im->thread = std::thread([im] {
    // A connection that throws must not take the stand-in down.
    for (;;) {
      try {
        // After an exception run() may be entered again without a restart. It returns normally
        // once stopped or out of work.
        im->ioc.run();
        return;
      } catch (const std::exception&) {
      }
    }
  });
}

// Repeated calls do nothing, so the destructor may follow an explicit Stop. It must not be called
// from a handler, because the I/O thread would then join itself.
void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Nothing runs on the io_context now; a closed port refuses at once.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::string Server::Origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://" + impl_->host + ":" +
         std::to_string(impl_->port);
}
uint16_t Server::Port() const { return impl_->port; }

}  // namespace vox::standin::https
