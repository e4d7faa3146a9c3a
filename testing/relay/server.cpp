// The sockets of the stand-in relay: a Beast WebSocket server, plain or over
// TLS, one strand per connection. Readers hand each message to the hub and
// read on; each connection's writer drains what the hub queued for it, so a
// slow peer holds only its own queue.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <thread>

#include "base/format.h"
#include "testing/relay/hostile.h"
#include "testing/relay/hub.h"
#include "testing/relay/proofs.h"

namespace vox::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Size of the thread pool in Start and the concurrency hint for the io_context. With more than one
// thread, handlers of different connections can run at the same time, so a connection's own state
// relies on its strand.
constexpr int kThreads = 2;

// One connection, written once for plain and TLS streams. Each pending handler captures a
// shared_ptr to the session, which keeps it alive for as long as an operation is outstanding.
// Handlers run on the stream's strand, so id_, writing_ and closed_ need no lock.
template <class WS>
class Session : public ConnIO, public std::enable_shared_from_this<Session<WS>> {
 public:
  template <class... Args>
  Session(Hub* hub, int64_t maxFrame, Args&&... args)
      : hub_(hub), maxFrame_(maxFrame), ws_(std::forward<Args>(args)...) {}

  void Run() {
    auto self = this->shared_from_this();
    // The accept handler that calls Run is not on the new socket's strand, so the first step is
    // dispatched there. The 30 second deadline bounds the TLS handshake, where a silent peer would
    // otherwise hold the session open.
    asio::dispatch(ws_.get_executor(), [self] {
      beast::get_lowest_layer(self->ws_).expires_after(std::chrono::seconds(30));
      if constexpr (kTLS) {
        self->ws_.next_layer().async_handshake(ssl::stream_base::server,
                                               [self](beast::error_code ec) {
                                                 if (!ec) self->accept();
                                               });
      } else {
        self->accept();
      }
    });
  }

  // Wakes the writer and may be called from any thread, since the test runs on the strand. It does
  // nothing while a write is in flight, because that write's completion calls writeNext itself,
  // and nothing before accept() has stored an id, because accept() makes the first writeNext call.
  void Kick() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (!self->writing_ && self->id_ != 0 && !self->closed_) self->writeNext();
    });
  }

  void Close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeSocket(); });
  }

 private:
  // Tested with if constexpr, so the plain instantiation never compiles the async_handshake call,
  // which tcp_stream does not have.
  static constexpr bool kTLS =
      !std::is_same_v<WS, websocket::stream<beast::tcp_stream>>;

  void accept() {
    // The WebSocket stream runs its own timers, and Beast requires the deadline of the tcp_stream
    // below to be off while they are in use.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t;
    t.handshake_timeout = std::chrono::seconds(30);
    // Once the handshake is done, a quiet peer is neither pinged nor dropped, however long it
    // stays silent.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // A longer message fails the read with an error, which ends the connection through finish().
    ws_.read_message_max(static_cast<size_t>(maxFrame_));
    // Each queued string goes out as a single WebSocket frame instead of being split.
    ws_.auto_fragment(false);
    ws_.async_accept([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // id_ must be set before read() and writeNext(), which pass it to the hub. A Kick made
      // during Open is only posted, so it runs after this handler and finds id_ set.
      self->id_ = self->hub_->Open(self);
      self->read();
      self->writeNext();
    });
  }

  // Keeps exactly one read outstanding. It is also how a session learns of its end: a peer's
  // close, a failed write and Close() all surface here as a read error, so finish() has a single
  // caller.
  void read() {
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->finish();
        return;
      }
      std::string text = beast::buffers_to_string(self->buf_.data());
      // async_read appends to the buffer, so without this the next message would arrive with the
      // previous one in front of it.
      self->buf_.consume(self->buf_.size());
      // The last argument is true for a binary message. got_text() describes the message just
      // read, so it is asked before the next read starts.
      self->hub_->OnMessage(self->id_, std::move(text), !self->ws_.got_text());
      self->read();
    });
  }

  // Sends one message and calls itself from the completion until the hub has nothing more to give.
  // Beast allows one write at a time, and writing_ guards that: call this only on the strand with
  // no write in flight.
  void writeNext() {
    std::optional<std::string> next = hub_->TakeNext(id_);
    if (!next) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // asio::buffer only points at the bytes, so the text has to live in a member until the write
    // completes.
    out_ = std::move(*next);
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [self = this->shared_from_this()](beast::error_code ec,
                                                                           size_t) {
      self->writing_ = false;
      self->out_.clear();
      if (ec) {
        // Closing the socket makes the pending read fail, and that path reports the end to the
        // hub.
        self->closeSocket();
        return;
      }
      self->writeNext();
    });
  }

  // Drops the TCP connection at once, with no WebSocket close frame or TLS shutdown. Closing an
  // already closed socket is harmless, so finish() may repeat it.
  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void finish() {
    if (closed_) return;
    closed_ = true;
    closeSocket();
    hub_->Closed(id_);
  }

  Hub* const hub_;
  const int64_t maxFrame_;
  WS ws_;
  beast::flat_buffer buf_;
  std::string out_;
  // Zero until the hub's Open has returned, which Kick reads as not ready to write.
  uint64_t id_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// "HOST:PORT" split at the last colon; brackets of an IPv6 host removed.
bool splitHostPort(const std::string& listen, std::string* host, std::string* port) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  *host = listen.substr(0, colon);
  *port = listen.substr(colon + 1);
  // For example, "[::1]:8080" splits into "[::1]" and "8080", and the host becomes "::1", the form
  // the resolver takes.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  // An empty port is refused, but an empty host passes, as in ":8080". On this failure the outputs
  // have already been written.
  return !port->empty();
}

// The reverse of splitHostPort: "::1" and 8080 give "[::1]:8080", while "localhost" and 8080 give
// "localhost:8080".
std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

struct Server::Impl {
  Options opt;
  std::string host;
  uint16_t port = 0;
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<Hub> hub;
  std::vector<std::thread> threads;
  std::mutex stalledMu;
  std::vector<std::shared_ptr<tcp::socket>> stalled;  // Admission::kStall
  bool stopped = false;

  // Accepts one socket, deals with it and arms the next accept. The handler holds a bare this, so
  // the Impl must outlive the io threads; Stop joins them first.
  void acceptNext() {
    acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec,
                                                           tcp::socket socket) {
      if (ec) {
        // Only a cancelled or closed acceptor ends the loop. Other errors concern a single
        // attempt, and accepting goes on.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        acceptNext();
        return;
      }
      switch (hub->admission()) {
        case Admission::kRefuse: {
          beast::error_code ignored;
          socket.close(ignored);
          break;
        }
        case Admission::kStall: {
          std::lock_guard lk(stalledMu);
          // Holding the socket unread keeps the TCP connection open while the peer's handshake
          // gets no answer. Stop lets these sockets go.
          stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
          break;
        }
        case Admission::kAccept:
          if (tls) {
            std::make_shared<Session<TlsWS>>(hub.get(), opt.maxFrame, std::move(socket), *tls)
                ->Run();
          } else {
            std::make_shared<Session<PlainWS>>(hub.get(), opt.maxFrame, std::move(socket))->Run();
          }
          break;
      }
      acceptNext();
    });
  }
};

// The match is exact and case-sensitive, so "Bound" is an error just as an unknown word is.
Result<ProofPolicy> ParseProofPolicy(std::string_view text) {
  if (text == "either") return ProofPolicy::kEither;
  if (text == "bound") return ProofPolicy::kBound;
  if (text == "plain") return ProofPolicy::kPlain;
  return Errorf("relay: unknown proof policy %q (either, bound or plain)", text);
}

// Binds, builds the hub, arms the first accept and only then starts the threads. Setup that throws
// inside the try block comes back as an error Result, before any thread exists.
Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  std::string portText;
  if (!splitHostPort(options.listen, &impl->host, &portText)) {
    return Errorf("relay: listen address %q is not HOST:PORT", options.listen);
  }
  try {
    impl->ioc = std::make_unique<asio::io_context>(kThreads);
    // Either path alone selects TLS, so a half-given pair fails while loading and never falls back
    // to plain.
    if (!options.certFile.empty() || !options.keyFile.empty()) {
      impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      impl->tls->use_certificate_chain_file(options.certFile);
      impl->tls->use_private_key_file(options.keyFile, ssl::context::pem);
    }
    tcp::resolver resolver(*impl->ioc);
    auto endpoints = resolver.resolve(impl->host, portText);
    if (endpoints.empty()) return Errorf("relay: no address for %q", options.listen);
    // Only the first resolved address is bound, even when a name has several.
    tcp::endpoint ep = endpoints.begin()->endpoint();
    impl->acceptor = std::make_unique<tcp::acceptor>(*impl->ioc);
    impl->acceptor->open(ep.protocol());
    impl->acceptor->set_option(asio::socket_base::reuse_address(true));
    impl->acceptor->bind(ep);
    impl->acceptor->listen(asio::socket_base::max_listen_connections);
    // Read back after bind because port 0 lets the system choose; URL() and the default hosts need
    // the real number.
    impl->port = impl->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return Errorf("relay: listen on %s: %s", options.listen, e.what());
  }

  if (options.hosts.empty()) {
    options.hosts = {joinHostPort("127.0.0.1", impl->port), joinHostPort("localhost", impl->port),
                     joinHostPort(impl->host, impl->port)};
  }
  for (std::string& h : options.hosts) h = NormalHost(h);
  // Copied before options is moved into the hub, since acceptNext still reads maxFrame from it.
  impl->opt = options;
  asio::io_context* ioc = impl->ioc.get();
  impl->hub = std::make_unique<Hub>(
      std::move(options), [ioc](std::chrono::milliseconds delay, std::function<void()> fn) {
        // The handler owns its timer, as destroying a timer cancels the wait. A cancelled wait
        // does not run fn.
        auto timer = std::make_shared<asio::steady_timer>(*ioc, delay);
        timer->async_wait([timer, fn = std::move(fn)](beast::error_code ec) {
          if (!ec) fn();
        });
      });
  // Comes after the hub exists, because the handler asks it for the admission mode, and before the
  // threads, because run() returns at once when there is no work.
  impl->acceptNext();
  for (int i = 0; i < kThreads; ++i) {
    impl->threads.emplace_back([ioc] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception&) {
          // A handler that throws loses its connection, not the server.
        }
      }
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

// The order matters: the threads are joined before anything they use is torn down, and the
// acceptor goes before the io_context it belongs to. The hub object stays, so Log() and Counters()
// can still be called afterwards. Do not call this from a handler, as a thread cannot join itself.
void Server::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::post(*impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor->close(ignored);
  });
  impl_->hub->CloseAll(std::chrono::seconds(2));
  impl_->ioc->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->hub->Clear();
  impl_->stalled.clear();
  impl_->acceptor.reset();
  impl_->ioc.reset();  // destroys the sessions still held by handlers
}

std::string Server::URL() const {
  return std::string(impl_->tls ? "wss://" : "ws://") + joinHostPort(impl_->host, impl_->port) +
         "/";
}

uint16_t Server::Port() const { return impl_->port; }
std::vector<uint64_t> Server::Connections() const { return impl_->hub->Connections(); }
void Server::SetAdmission(Admission a) { impl_->hub->SetAdmission(a); }
void Server::SetFaults(Faults f) { impl_->hub->SetFaults(std::move(f)); }
void Server::Drop(uint64_t conn) { impl_->hub->Drop(conn); }
void Server::Mute(uint64_t conn, bool on) { impl_->hub->Mute(conn, on); }
void Server::Hold(uint64_t conn, bool on) { impl_->hub->Hold(conn, on); }
void Server::SetQueueReport(uint64_t conn, std::optional<int64_t> q) {
  impl_->hub->SetQueueReport(conn, q);
}
void Server::SetSkew(uint64_t conn, std::chrono::microseconds skew) {
  impl_->hub->SetSkew(conn, skew);
}
void Server::SendRaw(uint64_t conn, std::string text) {
  impl_->hub->SendControl(conn, std::move(text));
}
void Server::SendHostile(uint64_t conn) {
  // Wall-clock microseconds since the Unix epoch, read once so that all the frames built below
  // share the same time.
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const auto& [id, chats] : impl_->hub->Subscriptions(conn)) {
    impl_->hub->SendControls(id, HostileFrames(chats, now));
  }
}
void Server::SendEvicted(uint64_t conn, std::string payloadJSON) {
  // The payload is pasted in unescaped, so it must already be valid JSON: {"a":1} yields
  // {"type":"evicted","payload":{"a":1}}.
  impl_->hub->SendControl(conn, R"({"type":"evicted","payload":)" + payloadJSON + "}");
}
std::vector<LogEntry> Server::Log() const { return impl_->hub->Log(); }
bool Server::WaitFrames(std::string_view type, size_t n, std::chrono::milliseconds timeout, Dir dir,
                        uint64_t conn) const {
  return impl_->hub->WaitFrames(type, n, timeout, dir, conn);
}
Stats Server::Counters() const { return impl_->hub->Counters(); }
void Server::ResetCounters() { impl_->hub->ResetCounters(); }

}  // namespace vox::standin
