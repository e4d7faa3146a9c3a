/*
 * Opens WebSocket client connections over TCP or TLS and carries messages both ways. DialWS picks
 * the stream type for a parsed URL and runs conn::Dial, which looks the name up on the calling
 * thread and then leaves connect and handshakes to a chain of handlers on the connection's strand.
 * Dial and Read block in a handOff until the strand delivers a result, so neither may be called
 * from the I/O thread that runs those handlers. Once the dial is done, flags, buffers and writer
 * callbacks are touched only on the strand, and pending operations hold a shared pointer that
 * keeps the connection alive.
 */
#include "transport/ws.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "netdns/netdns.h"

namespace vox::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

Result<WSURL> ParseWSURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == url.npos) return Errorf("no scheme in %q", url);
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  WSURL out;
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return Errorf("unsupported scheme %q", scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == rest.npos ? std::string_view() : rest.substr(end);
  // Drops any user part. Searching from the right means that an '@' inside the user part goes with
  // it.
  if (size_t at = authority.rfind('@'); at != authority.npos) authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  // Brackets are handled before the search for a port colon, because an IPv6 address contains
  // colons itself.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == authority.npos) return Errorf("bad host in %q", url);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Errorf("bad host in %q", url);
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != authority.npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Errorf("no host in %q", url);
  // Only digits are checked here; the range is checked in Dial. An empty port, as in "host:",
  // passes and takes the scheme's default below.
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Errorf("bad port in %q", url);
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  // A fragment is not part of an HTTP request target, so it is cut off. A tail that is empty or
  // starts with '?' then gets the leading slash it needs.
  if (size_t hash = tail.find('#'); hash != tail.npos) tail = tail.substr(0, hash);
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

struct IOThread::Impl {
  asio::io_context io{1};
  // Keeps run() from returning while no operation is pending, such as before the first dial.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
};

IOThread::IOThread() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

// stop() makes run() return without waiting for pending operations. The join has to come before
// impl_ is destroyed, because the thread uses the io_context through a raw pointer.
IOThread::~IOThread() {
  impl_->guard.reset();
  impl_->io.stop();
  impl_->thread.join();
}

namespace {

// Puts back the brackets that ParseWSURL removed and leaves out the scheme's default port: "::1"
// with port 8443 becomes "[::1]:8443", while a wss host on 443 stays bare.
std::string hostHeader(const WSURL& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  bool defaultPort = (u.tls && u.port == "443") || (!u.tls && u.port == "80");
  return defaultPort ? h : h + ":" + u.port;
}

// One result handed from the strand to a waiting thread.
template <class T>
class handOff {
 public:
  void Put(T v) {
    {
      std::lock_guard lk(mu_);
      // The first result wins: a second Put before Get has taken the value is dropped.
      if (value_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  T Get() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    T v = std::move(*value_);
    // A moved-from optional still holds a value. Without the reset the next Get would return at
    // once with an empty shell, and Read uses the same object for each message.
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

template <class WS>
class conn : public WSConn, public std::enable_shared_from_this<conn<WS>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<WS, websocket::stream<beast::tcp_stream>>;

  explicit conn(asio::io_context& io)
    requires(!kTLS)
      : strand_(asio::make_strand(io)), ws_(strand_) {}
  conn(asio::io_context& io, std::shared_ptr<ssl::context> tls)
    requires(kTLS)
      : tls_(std::move(tls)), strand_(asio::make_strand(io)), ws_(strand_, *tls_) {}

  // Blocks the calling thread until the connection is ready or has failed. The object must already
  // be owned by a shared_ptr, since shared_from_this is used from the start.
  Error Dial(const WSURL& u, const Context& ctx, std::chrono::nanoseconds limit) {
    auto self = this->shared_from_this();
    // Cancelling ctx closes the socket, which aborts the asynchronous step in progress; its
    // handler then reports an error and wakes the wait on dialResult_.
    auto reg = ctx.AfterCancel([self] { self->Close(); });
    url_ = u;
    // One limit for the whole dial: name lookup, connect, TLS and the
    // WebSocket handshake share it.
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    // Names go through the node's own resolver (the name servers it was
    // told to use), not Asio's, which would always ask the system. The
    // lookup blocks this dialling thread, never the I/O thread.
    auto [lookupCtx, cancelLookup] = WithTimeout(ctx, limit);
    auto addrs = netdns::Resolve(lookupCtx, u.host);
    cancelLookup();
    // If the caller's context ended, its error is returned; otherwise the lookup's own error,
    // which includes running out of limit.
    if (!addrs.ok()) return ctx.Done() ? ctx.Err() : addrs.take_error();
    beast::error_code ec;
    unsigned long port = std::strtoul(u.port.c_str(), nullptr, 10);
    // ParseWSURL lets "70000" through. A digit string too long for the type is caught as well,
    // because strtoul then returns its largest value.
    if (port > 65535) return Errorf("bad port %q", u.port);
    std::vector<tcp::endpoint> endpoints;
    for (const std::string& a : *addrs) {
      auto ip = asio::ip::make_address(a, ec);
      if (!ec) endpoints.emplace_back(ip, static_cast<unsigned short>(port));
    }
    if (endpoints.empty()) return Errorf("lookup %s: no addresses", u.host);
    asio::dispatch(strand_, [self, endpoints = std::move(endpoints)] {
      // An absolute deadline on the TCP stream covers both connect and the TLS handshake, less
      // whatever the lookup has already used.
      beast::get_lowest_layer(self->ws_).expires_at(self->deadline_);
      self->connect(endpoints);
    });
    ec = dialResult_.Get();
    if (ec) {
      Close();
      return Error::New(ec.message());
    }
    if (ctx.Done()) return ctx.Err();
    return {};
  }

  // One call at a time: buf_ and readResult_ have room for a single message.
  Result<std::string> Read() override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self] {
      // Checked on the strand, where closeSocket sets the flag, so a read cannot start on a socket
      // that is already closed.
      if (self->closed_) {
        return self->readResult_.Put({asio::error::operation_aborted, {}});
      }
      self->ws_.async_read(self->buf_, [self](beast::error_code ec, size_t) {
        std::string text;
        if (!ec) text = beast::buffers_to_string(self->buf_.data());
        // async_read appends to the buffer, so without this the next message would arrive with the
        // previous one in front of it. The text has been copied out by now.
        self->buf_.consume(self->buf_.size());
        self->readResult_.Put({ec, std::move(text)});
      });
    });
    auto [ec, text] = readResult_.Get();
    if (ec) return Error::New(ec.message());
    return std::move(text);
  }

  void StartWriter(Take take, Failed failed) override {
    auto self = this->shared_from_this();
    // The callbacks are stored on the strand because writeNext uses them there without a lock.
    asio::dispatch(strand_, [self, take = std::move(take), failed = std::move(failed)]() mutable {
      self->take_ = std::move(take);
      self->failed_ = std::move(failed);
      self->writeNext();
    });
  }

  void Kick() override {
    // Posted, not dispatched: wake may be called on the strand from inside take_, and running at
    // once would enter writeNext again before take_ has returned.
    asio::post(strand_, [self = this->shared_from_this()] {
      // A write in progress takes the next frame itself when it completes. Starting another one
      // here would put two writes on the stream at once, which Beast forbids.
      if (!self->writing_) self->writeNext();
    });
  }

  void Close() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->closeSocket(); });
  }

 private:
  void dialed(beast::error_code ec) { dialResult_.Put(ec); }

  // Tries the endpoints in order until one accepts. From here each handler either reports an error
  // through dialed or starts the next step, so Dial gets one result.
  void connect(const std::vector<tcp::endpoint>& r) {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).async_connect(
        r, [self](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return self->dialed(ec);
          if constexpr (kTLS) {
            self->tlsHandshake();
          } else {
            self->wsHandshake();
          }
        });
  }

  void tlsHandshake() {
    if constexpr (kTLS) {
      auto self = this->shared_from_this();
      auto& stream = ws_.next_layer();
      beast::error_code addrErr;
      // The address itself is not used; only whether the host parses as a literal matters.
      asio::ip::make_address(url_.host, addrErr);
      // Server name indication is for names only, never for address literals.
      if (addrErr && !SSL_set_tlsext_host_name(stream.native_handle(), url_.host.c_str())) {
        return dialed(beast::error_code(static_cast<int>(::ERR_get_error()),
                                        asio::error::get_ssl_category()));
      }
      // Both settings must be in place before the handshake. The certificate is matched against
      // the host from the URL, not the address it resolved to.
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(url_.host));
      stream.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
        if (ec) return self->dialed(ec);
        self->wsHandshake();
      });
    }
  }

  void wsHandshake() {
    auto self = this->shared_from_this();
    // The WebSocket stream has its own timer, so the one on the TCP stream is switched off before
    // the two can interfere. The time left is carried over below: with a limit of 5 s and 3 s
    // used, the handshake gets 2 s.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t;
    auto left = deadline_ - std::chrono::steady_clock::now();
    // What is left can be zero or negative when the deadline has just passed; one millisecond
    // keeps the timeout valid and lets it expire at once.
    t.handshake_timeout = std::max<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1));
    // After the handshake this layer neither drops a quiet connection nor sends pings of its own.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(kReadLimit);
    ws_.auto_fragment(false);
    ws_.async_handshake(hostHeader(url_), url_.target, [self](beast::error_code ec) {
      self->dialed(ec);
    });
  }

  // Runs on the strand and keeps the writer going: each finished write calls it again, until take_
  // has no frame or the connection is closed or dead.
  void writeNext() {
    if (closed_ || dead_ || !take_) return;
    // The owner of take_ may keep the wake callback for long; a weak pointer stops it from keeping
    // the connection alive.
    std::weak_ptr<conn> weak = this->shared_from_this();
    std::optional<std::string> next = take_([weak] {
      if (auto c = weak.lock()) c->Kick();
    });
    if (!next) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // asio::buffer only refers to the bytes, so the frame has to stay in a member until the write
    // completes.
    out_ = std::move(*next);
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [self = this->shared_from_this()](beast::error_code ec,
                                                                           size_t) {
      self->writing_ = false;
      if (ec) {
        // Set before failed_ is called, so a Kick that follows cannot start another write. The
        // frame is moved out to failed_, which receives it whole even if part of it was sent.
        self->dead_ = true;
        self->failed_(std::move(self->out_), Error::New(ec.message()));
        return;
      }
      self->out_.clear();
      self->writeNext();
    });
  }

  // Ends the TCP connection without a WebSocket close frame, which makes pending operations
  // complete with an error. Errors are ignored, since the socket may not be open or may be closed
  // already.
  void closeSocket() {
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::shared_ptr<ssl::context> tls_;  // outlives ws_, which refers to it
  // Declared before ws_, which is constructed from it.
  asio::strand<asio::io_context::executor_type> strand_;
  WS ws_;
  WSURL url_;
  std::chrono::steady_clock::time_point deadline_{};
  handOff<beast::error_code> dialResult_;
  handOff<std::pair<beast::error_code, std::string>> readResult_;
  beast::flat_buffer buf_;
  Take take_;
  Failed failed_;
  std::string out_;
  bool writing_ = false;
  bool dead_ = false;
  bool closed_ = false;
};

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

Result<std::shared_ptr<WSConn>> DialWS(IOThread& io, const WSURL& url, const Context& ctx,
                                       std::chrono::nanoseconds limit) {
  // Setting up the TLS context and loading the trust store can throw; callers get an Error
  // instead.
  try {
    if (url.tls) {
      auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      tls->set_default_verify_paths();
      auto c = std::make_shared<conn<TlsWS>>(io.impl().io, std::move(tls));
      VOX_RETURN_IF_ERROR(c->Dial(url, ctx, limit));
      return std::shared_ptr<WSConn>(c);
    }
    auto c = std::make_shared<conn<PlainWS>>(io.impl().io);
    VOX_RETURN_IF_ERROR(c->Dial(url, ctx, limit));
    return std::shared_ptr<WSConn>(c);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace vox::transport
