// The sockets of the facade on Beast: one strand per connection, one
// outstanding read and one outstanding write. The reader hands each message
// to the connection's logic, which parses it on a pool of its own; replies
// queue here and are written in order.
#include "rerave/http/listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "rerave/session/frame_limit.h"
#include "rerave/http_handler.h"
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
// The close reason of a connection refused past the cap.
constexpr std::string_view kBusyReason = "узел занят: слишком много соединений";
// How long a socket being closed may take to write what was queued before.
constexpr std::chrono::seconds kCloseFlush{2};
// A plain request's body may grow past this only when its handler says so.
constexpr uint64_t kDefaultBodyLimit = uint64_t{1} << 20;
// Clients refuse to send a frame over the shared limit: it must be ours.
static_assert(kMaxFrameBytes == kFacadeFrameLimit);
// How often the watcher looks for clients of plain requests that went away.
constexpr std::chrono::milliseconds kGoneTick{50};
// How long the acceptor rests after running out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// How long a finished plain answer waits for its client to close.
constexpr std::chrono::seconds kDrainWait{2};
// How long one write of a plain answer may wait for its client to read;
// a client slower than that is dropped.
constexpr std::chrono::seconds kPlainWriteDeadline{30};

class wsSession;

// The live sessions, so that closing the listener can cut them off from
// callers that still hold their connection.
struct sessionSet {
  std::mutex mu;
  std::set<std::shared_ptr<wsSession>> live;
  // Set while connections past the cap are being refused, so that a
  // stream of them is logged once.
  bool refusing = false;
};

// What the connection holds of its socket. It never owns the session, so
// a command that outlives the connection never destroys a stream whose
// network threads are gone; once cut off it reaches nothing.
class wireProxy : public wireConn {
 public:
  explicit wireProxy(std::weak_ptr<wsSession> s) : s_(std::move(s)) {}
  void send(std::string text) override;
  void closeNow() override;
  void sessionOpened() override;
  void resumeReading() override;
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

  void run(http::request<http::buffer_body> req) {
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
    ws_.read_message_max(srv_.Bounds.clearFrameBytes);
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
      // A client that does not read is not queued for without end.
      const size_t limit =
          self->opened() ? self->srv_.Bounds.queuedBytes : self->srv_.Bounds.clearQueuedBytes;
      if (self->queued_ + text.size() > limit) {
        log::Warn("rerave: клиент не читает ответы — соединение закрыто",
                  {{"queued", static_cast<int64_t>(self->queued_ + text.size())}});
        self->closing_ = true;
        self->out_.clear();
        self->queued_ = 0;
        self->closeSocket();
        return;
      }
      self->queued_ += text.size();
      self->out_.push_back(std::move(text));
      if (!self->writing_) self->writeNext();
    });
  }

  void postOpened() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.read_message_max(self->srv_.Bounds.frameBytes);
    });
  }

  void postResume() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (!self->paused_ || self->finished_) return;
      self->paused_ = false;
      self->read();
    });
  }

  void postClose() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->beginClose(); });
  }

  // Called by the listener's Close: from now on nothing reaches the socket
  // from outside the network threads.
  void cutOff() { proxy_->cutOff(); }

 private:
  bool opened() const { return conn_ && conn_->sessionOpened(); }

  void read() {
    // Until the session is open only hello-sized frames are read: a larger
    // one ends the connection before it is buffered.
    const size_t limit = opened() ? srv_.Bounds.frameBytes : srv_.Bounds.clearFrameBytes;
    ws_.read_message_max(limit);
    ws_.async_read(buf_, [self = shared_from_this(), limit](beast::error_code ec, size_t) {
      if (ec == websocket::error::message_too_big) {
        log::Warn("rerave: кадр больше предела — соединение закрыто",
                  {{"limit", static_cast<int64_t>(limit)}});
      }
      if (ec) return self->finish();
      std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      // The frame is handled on the frame pool; while too many of this
      // connection's bytes wait there, the socket is not read.
      if (!self->conn_->onMessage(std::move(text))) {
        self->paused_ = true;
        return;
      }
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
    queued_ -= std::min(queued_, current_.size());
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
    // A reader waiting for room has no read to fail, so it ends here.
    if (paused_ && !finished_) {
      paused_ = false;
      finish();
    }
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
  size_t queued_ = 0;  // bytes in out_
  std::string current_;
  bool writing_ = false;
  bool paused_ = false;  // the reader waits for resumeReading
  bool closing_ = false;
  bool finished_ = false;
};

void wireProxy::send(std::string text) {
  std::lock_guard lk(mu_);
  if (dead_) return;
  if (auto s = s_.lock()) s->postSend(std::move(text));
}

void wireProxy::sessionOpened() {
  std::lock_guard lk(mu_);
  if (dead_) return;
  if (auto s = s_.lock()) s->postOpened();
}

void wireProxy::resumeReading() {
  std::lock_guard lk(mu_);
  if (dead_) return;
  if (auto s = s_.lock()) s->postResume();
}

void wireProxy::closeNow() {
  std::lock_guard lk(mu_);
  if (dead_) return;
  if (auto s = s_.lock()) s->postClose();
}

using plainParser = http::request_parser<http::buffer_body>;

// The plain requests being served, each on a thread of its own, and the
// watcher that cancels a request whose client went away.
struct plainSet {
  std::mutex mu;
  std::condition_variable idle;
  struct entry {
    int fd;
    CancelFunc cancel;
  };
  std::map<uint64_t, entry> live;
  uint64_t next = 0;
  bool closed = false;
  std::thread watcher;
  // The request tasks, joined by the listener's Close.
  TaskGroup tasks;

  void watch() {
    std::unique_lock lk(mu);
    while (!closed) {
      std::vector<pollfd> fds;
      std::vector<uint64_t> ids;
      for (auto& [id, e] : live) {
        fds.push_back({e.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
      lk.unlock();
      if (!fds.empty()) ::poll(fds.data(), fds.size(), 0);
      lk.lock();
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        auto it = live.find(ids[i]);
        if (it != live.end() && it->second.cancel) it->second.cancel();
      }
      idle.wait_for(lk, kGoneTick, [this] { return closed; });
    }
  }
};

class plainRequest : public httpRequest {
 public:
  plainRequest(tcp::socket& sock, beast::flat_buffer& buf, plainParser& parser)
      : sock_(sock), buf_(buf), parser_(parser) {}
  std::optional<uint64_t> contentLength() const override {
    auto len = parser_.content_length();
    if (len) return *len;
    return std::nullopt;
  }
  void setBodyLimit(uint64_t limit) override { limit_ = limit; }
  Result<size_t> readBody(char* out, size_t n) override {
    if (parser_.is_done() || n == 0) return size_t{0};
    // A client that waits for leave to send its body gets it once the
    // handler starts reading.
    if (!continued_) {
      continued_ = true;
      if (beast::iequals(parser_.get()[http::field::expect], "100-continue")) {
        beast::error_code ec;
        asio::write(sock_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) return Errorf("%s", ec.message());
      }
    }
    if (read_ >= limit_) return Errorf("тело длиннее %d байт", static_cast<int64_t>(limit_));
    n = static_cast<size_t>(std::min<uint64_t>(n, limit_ - read_));
    parser_.get().body().data = out;
    parser_.get().body().size = n;
    beast::error_code ec;
    http::read(sock_, buf_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return Errorf("%s", ec.message());
    size_t got = n - parser_.get().body().size;
    read_ += got;
    return got;
  }

 private:
  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  plainParser& parser_;
  uint64_t limit_ = kDefaultBodyLimit;
  uint64_t read_ = 0;
  bool continued_ = false;
};

class plainResponse : public httpResponse {
 public:
  plainResponse(tcp::socket& sock, bool head) : sock_(sock), head_(head) {}
  void setHeader(std::string_view name, std::string_view value) override {
    if (sent_) return;
    fields_.set(beast::string_view(name.data(), name.size()),
                beast::string_view(value.data(), value.size()));
  }
  std::string header(std::string_view name) const override {
    return std::string(fields_[beast::string_view(name.data(), name.size())]);
  }
  bool headSent() const override { return sent_; }
  Error writeHead(int status, std::optional<uint64_t> length) override {
    if (sent_) return Errorf("заголовок уже отправлен");
    sent_ = true;
    declared_ = length;
    bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
    std::string head = Sprintf("HTTP/1.1 %d %s\r\n", status,
                               std::string(http::obsolete_reason(static_cast<http::status>(status))));
    for (const auto& f : fields_) {
      if (beast::iequals(f.name_string(), "Content-Length") ||
          beast::iequals(f.name_string(), "Connection")) {
        continue;
      }
      head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    }
    if (length && !bodyless) head += Sprintf("Content-Length: %d\r\n", static_cast<int64_t>(*length));
    head += "Connection: close\r\n\r\n";
    if (head_ || bodyless) declared_ = 0;
    return put(head);
  }
  Error write(std::string_view bytes) override {
    if (!sent_) {
      if (Error e = writeHead(200, std::nullopt)) return e;
    }
    if (head_ || broken_) return broken_ ? Errorf("соединение оборвано") : Error{};
    written_ += bytes.size();
    return put(bytes);
  }
  void abort() override {
    aborted_ = true;
    beast::error_code ignored;
    sock_.set_option(asio::socket_base::linger(true, 0), ignored);
    sock_.close(ignored);
  }
  // The answer ends cleanly only when it carried what it declared.
  void finish() {
    if (aborted_) return;
    if (!sent_) (void)writeHead(200, 0);
    if (declared_ && written_ < *declared_ && !head_) return abort();
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    // Let the client read the end before the socket goes: drain what it
    // still sends until it closes, a bounded while at most.
    timeval tv{};
    tv.tv_sec = kDrainWait.count();
    int fd = sock_.native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char sink[4096];
    for (int i = 0; i < 64; ++i) {
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    sock_.close(ignored);
  }

 private:
  Error put(std::string_view bytes) {
    beast::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) {
      broken_ = true;
      return Errorf("%s", ec.message());
    }
    return {};
  }
  tcp::socket& sock_;
  bool head_;
  http::fields fields_;
  bool sent_ = false, broken_ = false, aborted_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
};

void splitTarget(std::string_view target, std::string* rawPath, std::string* query) {
  size_t q = target.find('?');
  *rawPath = std::string(target.substr(0, q));
  *query = q == std::string_view::npos ? std::string{} : std::string(target.substr(q + 1));
}

// Serves one plain request on the calling thread, blocking.
struct plainJob {
  tcp::socket sock;
  beast::flat_buffer buf;
  std::unique_ptr<plainParser> parser;
};

void servePlain(const httpHandler& handler, plainSet& set, const Context& base, plainJob& job) {
  tcp::socket& sock = job.sock;
  beast::flat_buffer& buf = job.buf;
  plainParser& parser = *job.parser;
  auto [ctx, cancel] = WithCancel(base);
  uint64_t id;
  {
    std::lock_guard lk(set.mu);
    id = ++set.next;
    set.live[id] = {sock.native_handle(), cancel};
    if (set.closed) {
      beast::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      cancel();
    }
  }
  beast::error_code ignored;
  sock.non_blocking(false, ignored);
  {
    // Writes are blocking: a client that stops reading fails them at the
    // deadline instead of holding the request's thread for good.
    timeval tv{};
    tv.tv_sec = kPlainWriteDeadline.count();
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  auto& msg = parser.get();
  plainRequest req(sock, buf, parser);
  req.method = std::string(msg.method_string());
  splitTarget(std::string_view(msg.target().data(), msg.target().size()), &req.rawPath,
              &req.query);
  if (!percentDecode(req.rawPath, &req.path)) req.path = req.rawPath;
  for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
  req.ctx = ctx;
  plainResponse res(sock, msg.method() == http::verb::head);
  handler(req, res);
  res.finish();
  {
    std::lock_guard lk(set.mu);
    set.live.erase(id);
  }
  cancel();
}

// Reads one request from a fresh socket and either upgrades it or answers.
class httpSession : public std::enable_shared_from_this<httpSession> {
 public:
  httpSession(Server& srv, sessionSet& set, plainSet& plain, const httpHandler& handler,
              tcp::socket socket)
      : srv_(srv), set_(set), plain_(plain), handler_(handler), stream_(std::move(socket)) {}

  void run() {
    // Bodies stream through the plain request, which keeps its own limit.
    parser_->body_limit(boost::none);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read_header(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->drop();
                       self->serve();
                     });
  }

 private:
  void serve() {
    if (!websocket::is_upgrade(parser_->get())) {
      if (!handler_) {
        return answer(parser_->get(), http::status::bad_request,
                      "нужно рукопожатие WebSocket\n");
      }
      if (plain_.tasks.Running() >= srv_.Bounds.plainRequests) {
        return answer(parser_->get(), http::status::service_unavailable, "узел занят\n");
      }
      stream_.expires_never();
      auto job = std::make_shared<plainJob>(
          plainJob{stream_.release_socket(), std::move(buf_), std::move(parser_)});
      bool started = plain_.tasks.Go([&set = plain_, handler = handler_, ctx = srv_.closing(), job] {
        servePlain(handler, set, ctx, *job);
      });
      if (!started) {
        beast::error_code ignored;
        job->sock.close(ignored);
      }
      return;
    }
    http::request<http::buffer_body> req = parser_->release();
    if (!srv_.originAllowed(std::string(req[http::field::origin]),
                            std::string(req[http::field::host]))) {
      return answer(req, http::status::forbidden, "происхождение не допущено\n");
    }
    if (full()) {
      // Refused at once, with the reason in the answer.
      return answer(req, http::status::service_unavailable, std::string(kBusyReason) + "\n");
    }
    stream_.expires_never();
    std::make_shared<wsSession>(srv_, set_, stream_.release_socket())->run(std::move(req));
  }

  // Whether the facade serves as many connections as it may; a stream of
  // refusals is logged once.
  bool full() {
    std::lock_guard lk(set_.mu);
    const bool now = set_.live.size() >= srv_.Bounds.connections;
    if (now && !set_.refusing) {
      log::Warn("rerave: соединение отклонено: узел занят",
                {{"connections", static_cast<int64_t>(set_.live.size())}});
    }
    set_.refusing = now;
    return now;
  }

  template <class Req>
  void answer(const Req& req, http::status status,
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
  plainSet& plain_;
  const httpHandler& handler_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::unique_ptr<plainParser> parser_ = std::make_unique<plainParser>();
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
  plainSet plain;
  httpHandler handler;
  std::vector<std::thread> threads;
  bool closed = false;
  Context failed = WithCancel(Context::Background()).first;
  std::unique_ptr<asio::steady_timer> retry;

  void acceptNext() {
    acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec,
                                                           tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        // Out of descriptors or memory for a moment: try again shortly
        // rather than spin; anything else ends serving.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
            ec == boost::system::errc::too_many_files_open_in_system) {
          retry->expires_after(kAcceptRetry);
          retry->async_wait([this](beast::error_code waitErr) {
            if (!waitErr) acceptNext();
          });
          return;
        }
        failed.Cancel(Errorf("rerave: приём соединений: %s", ec.message()));
        return;
      }
      std::make_shared<httpSession>(*srv, sessions, plain, handler, std::move(socket))->run();
      acceptNext();
    });
  }
};

Result<std::unique_ptr<httpListener>> httpListener::Listen(Server& srv, const std::string& addr,
                                                          httpHandler plain) {
  auto impl = std::make_unique<Impl>();
  impl->srv = &srv;
  impl->handler = std::move(plain);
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
  } catch (const boost::system::system_error& e) {
    // The system's words only: what() adds the library's source location.
    return Errorf("%s", e.code().message());
  } catch (const std::exception& e) {
    return Errorf("rerave: слушать %s: %s", addr, e.what());
  }
  impl->retry = std::make_unique<asio::steady_timer>(*impl->ioc);
  impl->acceptNext();
  impl->plain.watcher = std::thread([p = &impl->plain] { p->watch(); });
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

const Context& httpListener::Failed() const { return impl_->failed; }

void httpListener::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  asio::post(*impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor->close(ignored);
    impl_->retry->cancel();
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
  {
    // Plain requests still running lose their clients and their waits.
    std::lock_guard lk(impl_->plain.mu);
    impl_->plain.closed = true;
    for (auto& [id, e] : impl_->plain.live) {
      ::shutdown(e.fd, SHUT_RDWR);
      if (e.cancel) e.cancel();
    }
    impl_->plain.idle.notify_all();
  }
  impl_->plain.tasks.Close();
  impl_->plain.tasks.Wait();
  if (impl_->plain.watcher.joinable()) impl_->plain.watcher.join();
  impl_->ioc->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->acceptor.reset();
  // The timer's service lives in the context: it must go first.
  impl_->retry.reset();
  // So must every session's (their timers' services live in it too), this
  // function's own copies included.
  live.clear();
  {
    std::lock_guard lk(impl_->sessions.mu);
    impl_->sessions.live.clear();
  }
  impl_->ioc.reset();
}

}  // namespace vox::rerave
