// The sockets of the facade on Beast: one strand per connection, one
// outstanding read and one outstanding write. The reader hands each message
// to the connection's logic; replies queue here and are written in order.
#include "rerave/http/listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr int kThreads = 2;
// How long a socket being closed may take to write what was queued before.
constexpr std::chrono::seconds kCloseFlush{2};
// Requests to the facade carry no body worth reading.
constexpr uint64_t kRequestBodyLimit = 64 * 1024;

class wsSession;

// The live sessions, so that closing the listener can cut them off from
// callers that still hold their connection.
struct sessionSet {
  std::mutex mu;
  std::set<std::shared_ptr<wsSession>> live;
};

// What the connection holds of its socket. It never owns the session, so
// a command that outlives the connection never destroys a stream whose
// network threads are gone; once cut off it reaches nothing.
class wireProxy : public wireConn {
 public:
  explicit wireProxy(std::weak_ptr<wsSession> s) : s_(std::move(s)) {}
  void send(std::string text) override;
  void closeNow() override;
  void cutOff() {
    std::lock_guard lk(mu_);
    dead_ = true;
  }

 private:
  std::mutex mu_;  // guards dead_; held while posting, so cutOff waits for it
  bool dead_ = false;
  std::weak_ptr<wsSession> s_;
};

class wsSession : public std::enable_shared_from_this<wsSession> {
 public:
  wsSession(Server& srv, sessionSet& set, tcp::socket socket)
      : srv_(srv), set_(set), ws_(std::move(socket)), closeTimer_(ws_.get_executor()) {}

  void run(http::request<http::string_body> req) {
    proxy_ = std::make_shared<wireProxy>(weak_from_this());
    {
      std::lock_guard lk(set_.mu);
      set_.live.insert(shared_from_this());
    }
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(
        beast::role_type::server);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(kMaxFrameBytes);
    ws_.auto_fragment(false);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->forget();
      self->conn_ = std::make_shared<connState>(self->srv_, self->proxy_);
      if (!self->conn_->start()) return self->finish();
      self->read();
    });
  }

  void postSend(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closing_) return;
      self->out_.push_back(std::move(text));
      if (!self->writing_) self->writeNext();
    });
  }

  void postClose() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->beginClose(); });
  }

  // Called by the listener's Close: from now on nothing reaches the socket
  // from outside the network threads.
  void cutOff() { proxy_->cutOff(); }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      if (!self->conn_->onMessage(text)) return self->finish();
      self->read();
    });
  }

  void writeNext() {
    if (out_.empty()) {
      writing_ = false;
      if (closing_) closeSocket();
      return;
    }
    writing_ = true;
    current_ = std::move(out_.front());
    out_.pop_front();
    ws_.text(true);
    ws_.async_write(asio::buffer(current_), [self = shared_from_this()](beast::error_code ec,
                                                                         size_t) {
      self->current_.clear();
      if (ec) {
        self->out_.clear();
        self->writing_ = false;
        self->closeSocket();
        return;
      }
      self->writeNext();
    });
  }

  // What was queued before still goes out; nothing queued after does.
  void beginClose() {
    if (closing_) return;
    closing_ = true;
    if (!writing_) return closeSocket();
    closeTimer_.expires_after(kCloseFlush);
    closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeSocket();
    });
  }

  void closeSocket() {
    closeTimer_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    closing_ = true;
    auto conn = std::move(conn_);
    if (conn) conn->teardown();
    closeSocket();
    // Commands may still hold the connection; their replies go nowhere.
    cutOff();
    forget();
  }

  void forget() {
    std::lock_guard lk(set_.mu);
    set_.live.erase(shared_from_this());
  }

  Server& srv_;
  sessionSet& set_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer closeTimer_;
  beast::flat_buffer buf_;
  std::shared_ptr<wireProxy> proxy_;
  std::shared_ptr<connState> conn_;
  std::deque<std::string> out_;
  std::string current_;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

void wireProxy::send(std::string text) {
  std::lock_guard lk(mu_);
  if (dead_) return;
  if (auto s = s_.lock()) s->postSend(std::move(text));
}

void wireProxy::closeNow() {
  std::lock_guard lk(mu_);
  if (dead_) return;
  if (auto s = s_.lock()) s->postClose();
}

// Reads one request from a fresh socket and either upgrades it or answers.
class httpSession : public std::enable_shared_from_this<httpSession> {
 public:
  httpSession(Server& srv, sessionSet& set, tcp::socket socket)
      : srv_(srv), set_(set), stream_(std::move(socket)) {}

  void run() {
    parser_.body_limit(kRequestBodyLimit);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buf_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->drop();
                       self->serve();
                     });
  }

 private:
  void serve() {
    http::request<http::string_body> req = parser_.release();
    if (!websocket::is_upgrade(req)) {
      return answer(req, http::status::bad_request, "нужно рукопожатие WebSocket\n");
    }
    if (!srv_.originAllowed(std::string(req[http::field::origin]),
                            std::string(req[http::field::host]))) {
      return answer(req, http::status::forbidden, "происхождение не допущено\n");
    }
    stream_.expires_never();
    std::make_shared<wsSession>(srv_, set_, stream_.release_socket())->run(std::move(req));
  }

  void answer(const http::request<http::string_body>& req, http::status status,
              std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      self->drop();
    });
  }

  void drop() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  Server& srv_;
  sessionSet& set_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
};

bool splitHostPort(const std::string& listen, std::string* host, std::string* port) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  *host = listen.substr(0, colon);
  *port = listen.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return !port->empty();
}

}  // namespace

struct httpListener::Impl {
  Server* srv = nullptr;
  uint16_t port = 0;
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  sessionSet sessions;
  std::vector<std::thread> threads;
  bool closed = false;

  void acceptNext() {
    acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec,
                                                           tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        return acceptNext();
      }
      std::make_shared<httpSession>(*srv, sessions, std::move(socket))->run();
      acceptNext();
    });
  }
};

Result<std::unique_ptr<httpListener>> httpListener::Listen(Server& srv, const std::string& addr) {
  auto impl = std::make_unique<Impl>();
  impl->srv = &srv;
  std::string host, port;
  if (!splitHostPort(addr, &host, &port)) {
    return Errorf("rerave: адрес %q не вида ХОСТ:ПОРТ", addr);
  }
  try {
    impl->ioc = std::make_unique<asio::io_context>(kThreads);
    tcp::resolver resolver(*impl->ioc);
    auto endpoints = resolver.resolve(host, port);
    if (endpoints.empty()) return Errorf("rerave: адрес %q не разрешился", addr);
    tcp::endpoint ep = endpoints.begin()->endpoint();
    impl->acceptor = std::make_unique<tcp::acceptor>(*impl->ioc);
    impl->acceptor->open(ep.protocol());
    impl->acceptor->set_option(asio::socket_base::reuse_address(true));
    impl->acceptor->bind(ep);
    impl->acceptor->listen(asio::socket_base::max_listen_connections);
    impl->port = impl->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return Errorf("rerave: слушать %s: %s", addr, e.what());
  }
  impl->acceptNext();
  asio::io_context* ioc = impl->ioc.get();
  for (int i = 0; i < kThreads; ++i) {
    impl->threads.emplace_back([ioc] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception&) {
          // A handler that throws loses its connection, not the listener.
        }
      }
    });
  }
  return std::unique_ptr<httpListener>(new httpListener(std::move(impl)));
}

httpListener::httpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

httpListener::~httpListener() { Close(); }

uint16_t httpListener::Port() const { return impl_->port; }

void httpListener::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  asio::post(*impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor->close(ignored);
  });
  std::vector<std::shared_ptr<wsSession>> live;
  {
    std::lock_guard lk(impl_->sessions.mu);
    live.assign(impl_->sessions.live.begin(), impl_->sessions.live.end());
  }
  // Closing each socket ends its reader, which tears the connection down on
  // a network thread; then nothing from outside may post any more.
  for (auto& s : live) s->postClose();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(impl_->sessions.mu);
      if (impl_->sessions.live.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lk(impl_->sessions.mu);
    live.assign(impl_->sessions.live.begin(), impl_->sessions.live.end());
  }
  for (auto& s : live) s->cutOff();
  impl_->ioc->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->acceptor.reset();
  {
    std::lock_guard lk(impl_->sessions.mu);
    impl_->sessions.live.clear();
  }
  impl_->ioc.reset();
}

}  // namespace vox::rerave
