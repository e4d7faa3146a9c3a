/*
 * Opens a WebSocket client connection, directly or through an HTTP CONNECT tunnel, and offers
 * blocking reads and writes on top of asynchronous I/O. dialWebSocket parses the address and runs
 * the opening on the calling thread. After that one I/O thread runs the io_context, and reads,
 * writes and the closing of the socket all happen there. Readers take messages from a queue that
 * this thread fills under mu_, while writers post their work to it and wait. Reading pauses when
 * the queue is full and goes on once take() has made room.
 */
#include "agentclient/wsconn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace vox::agentclient {

const Error ErrReadTimedOut = Error::New("no message within the time limit");
// The read loop wraps this error to add the size, so test for it with Is and not by its text.
const Error ErrMessageTooBig = Error::New("message over the size this client reads");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct target {
  std::string host, port, path;
};

Result<target> parseURL(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return Errorf("unsupported address %s: only ws:// is spoken", url);
  }
  url.remove_prefix(kScheme.size());
  target t;
  size_t slash = url.find('/');
  std::string_view hostport = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  size_t colon = hostport.rfind(':');
  size_t bracket = hostport.rfind(']');
  // A last colon inside the brackets belongs to an IPv6 literal and separates no port, so the
  // default of 80 applies.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && bracket > colon)) {
    t.host = std::string(hostport);
    t.port = "80";
  } else {
    t.host = std::string(hostport.substr(0, colon));
    t.port = std::string(hostport.substr(colon + 1));
  }
  // The resolver and make_address want the bare literal; dial puts the brackets back where HTTP
  // needs them.
  if (t.host.size() > 1 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  if (t.host.empty()) return Errorf("address %s names no host", url);
  return t;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// An upper-case variable that is set but empty counts as unset, so the lower-case one is still
// consulted.
std::string envOf(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v == nullptr ? std::string() : std::string(v);
}

// Whether NO_PROXY names the host: "*", an exact host, or a domain suffix.
bool bypassed(const std::string& host, const std::string& port) {
  std::string list = envOf("NO_PROXY", "no_proxy");
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                      : comma - start);
    // After the last item start moves past the end, which stops the loop. An empty list makes one
    // round with an empty item.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty()) continue;
    if (item == "*") return true;
    size_t colon = item.rfind(':');
    // Exactly one colon and no bracket means host:port, and the entry then counts for that port
    // alone. With more colons it is an IPv6 literal and is compared whole.
    if (colon != std::string::npos && item.find(']') == std::string::npos &&
        item.find(':') == colon) {
      if (item.substr(colon + 1) != port) continue;
      item = item.substr(0, colon);
    }
    if (!item.empty() && item.front() == '.') item.erase(0, 1);
    // The added dot keeps the match on a label boundary: "b.test" covers "a.b.test" but not
    // "ab.test".
    if (host == item || host.ends_with("." + item)) return true;
  }
  return false;
}

// The HTTP proxy the environment names for this host, if any. Loopback
// addresses never go through a proxy.
std::optional<target> proxyFor(const target& t) {
  if (isLoopback(t.host) || bypassed(t.host, t.port)) return std::nullopt;
  std::string p = envOf("HTTP_PROXY", "http_proxy");
  if (p.empty()) return std::nullopt;
  if (p.find("://") == std::string::npos) p = "http://" + p;
  if (!p.starts_with("http://")) return std::nullopt;
  // Borrows parseURL for the split into host and port, so a proxy named without a port gets 80. A
  // proxy of another scheme, or one that does not parse, leaves the connection direct.
  auto parsed = parseURL("ws://" + p.substr(7));
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

class beastConn : public wsConn {
 public:
  beastConn() : work_(asio::make_work_guard(ioc_)), ws_(ioc_) {}
  ~beastConn() override {
    // The order matters: stop() makes run() return even with handlers left, and the join must be
    // over before the members those handlers use are destroyed. After a failed dial there is no
    // thread to join.
    close();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The opening runs as asynchronous steps on this thread, because only
  // those honour the stream's deadline.
  Error dial(const target& t, std::string_view hostHeader, std::chrono::milliseconds limit,
             size_t maxMessage) {
    auto proxy = proxyFor(t);
    const target& first = proxy ? *proxy : t;
    tcp::resolver::results_type results;
    try {
      tcp::resolver resolver(ioc_);
      results = resolver.resolve(first.host, first.port);
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
    auto& stream = beast::get_lowest_layer(ws_);
    // The limit starts here, after the name was resolved, and spans connecting, the tunnel and the
    // handshake together.
    stream.expires_after(limit);
    ws_.read_message_max(maxMessage);
    maxMessage_ = maxMessage;
    const std::string host(hostHeader);
    const bool v6 = t.host.find(':') != std::string::npos;
    const std::string authority = (v6 ? "[" + t.host + "]" : t.host) + ":" + t.port;
    bool finished = false;
    Error result;
    auto finish = [&](Error e) {
      result = std::move(e);
      finished = true;
    };
    http::request<http::empty_body> connectReq{http::verb::connect, authority, 11};
    connectReq.set(http::field::host, authority);
    beast::flat_buffer proxyBuf;
    http::response_parser<http::empty_body> proxyRes;
    // The reply to CONNECT is taken as a header without a body, because the bytes after it already
    // belong to the tunnel.
    proxyRes.skip(true);
    auto handshake = [&] {
      ws_.async_handshake(host, t.path, [&](beast::error_code ec) {
        finish(ec ? Error::New(ec.message()) : Error());
      });
    };
    stream.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return finish(Error::New(ec.message()));
      if (!proxy) return handshake();
      http::async_write(stream, connectReq, [&](beast::error_code wec, size_t) {
        if (wec) return finish(Error::New(wec.message()));
        http::async_read_header(stream, proxyBuf, proxyRes, [&](beast::error_code rec, size_t) {
          if (rec) return finish(Error::New(rec.message()));
          const unsigned status = proxyRes.get().result_int();
          if (status != 200) {
            return finish(Errorf("the proxy refused the tunnel: %d", static_cast<int64_t>(status)));
          }
          handshake();
        });
      });
    });
    // The handlers refer to locals of this function, so it must not return while a step is
    // pending. An expired deadline completes the pending step with an error, which also reaches
    // finish.
    while (!finished && ioc_.run_one() > 0) {
    }
    if (!finished) return Error::New("the opening did not finish");
    if (result) return result;
    // Without this the opening's deadline would later cut off the first long wait for a message.
    stream.expires_never();
    // The first read is started before the thread exists, so nothing else can touch the stream
    // yet.
    readLoop();
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  Result<std::string> read() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !in_.empty() || ended_; });
    return take(lk);
  }

  Result<std::string> readWithin(std::chrono::milliseconds limit) override {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [this] { return !in_.empty() || ended_; })) {
      return ErrReadTimedOut;
    }
    return take(lk);
  }

  size_t bufferedBytes() override {
    std::lock_guard lk(mu_);
    return inBytes_;
  }

  Error write(std::string text) override {
    // Shared with the handlers, like the text, which must stay alive until async_write completes.
    // get() blocks until then, so calling write on the I/O thread would wait forever.
    auto done = std::make_shared<std::promise<Error>>();
    auto fut = done->get_future();
    asio::post(ioc_, [this, text = std::make_shared<std::string>(std::move(text)), done] {
      ws_.text(true);
      ws_.async_write(asio::buffer(*text), [text, done](beast::error_code ec, size_t) {
        done->set_value(ec ? Error::New(ec.message()) : Error());
      });
    });
    return fut.get();
  }

  void close() override {
    {
      std::lock_guard lk(mu_);
      // Makes a repeated close harmless; the destructor calls it again after an explicit one.
      if (closing_) return;
      closing_ = true;
    }
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

 private:
  Result<std::string> take(std::unique_lock<std::mutex>& lk) {
    // The queue is looked at before the end, so a message that has arrived is handed out ahead of
    // the error.
    if (in_.empty()) return endErr_;
    std::string t = std::move(in_.front());
    in_.pop_front();
    inBytes_ -= t.size();
    // The reader made room: read on.
    if (paused_ && in_.size() < kReadAhead) {
      paused_ = false;
      // Nothing guarded by mu_ is touched after this; t is already a local.
      lk.unlock();
      asio::post(ioc_, [this] { readLoop(); });
    }
    return t;
  }

  // Runs on the I/O thread only.
  void readLoop() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      // Held across the next readLoop() call too. That cannot deadlock, because async_read does
      // not run its handler from inside the starting call.
      std::lock_guard lk(mu_);
      if (ec) {
        ended_ = true;
        if (ec == websocket::error::message_too_big) {
          endErr_ = Errorf("%w (%d bytes)", ErrMessageTooBig, static_cast<int64_t>(maxMessage_));
        } else {
          endErr_ = Error::New(ec == websocket::error::closed ? "the node closed the connection"
                                                               : ec.message());
        }
        cv_.notify_all();
        return;
      }
      in_.push_back(beast::buffers_to_string(buf_.data()));
      inBytes_ += in_.back().size();
      // The message was copied out above; without this the next one would be appended to it.
      buf_.consume(buf_.size());
      // Keep the read-ahead's buffer from holding the largest message seen.
      if (buf_.capacity() > (size_t{1} << 20)) buf_.shrink_to_fit();
      cv_.notify_all();
      if (in_.size() >= kReadAhead) {
        paused_ = true;
        return;
      }
      readLoop();
    });
  }

  // Declared first and so destroyed last: the work guard and the stream both refer to it.
  asio::io_context ioc_;
  // Keeps the loop alive after the read ended, so writes still complete
  // (with an error) instead of waiting forever.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  size_t inBytes_ = 0;
  size_t maxMessage_ = kMaxMessage;
  // No read is pending because in_ is full; take() restarts it.
  bool paused_ = false;
  bool ended_ = false;
  bool closing_ = false;
  Error endErr_;
};

}  // namespace

Result<std::unique_ptr<wsConn>> dialWebSocket(std::string_view url,
                                              std::chrono::milliseconds handshakeLimit,
                                              size_t maxMessage) {
  VOX_ASSIGN_OR_RETURN(target t, parseURL(url));
  std::string hostHeader = std::string(url.substr(5, url.find('/', 5) - 5));
  auto c = std::make_unique<beastConn>();
  if (Error e = c->dial(t, hostHeader, handshakeLimit, maxMessage)) return e;
  return std::unique_ptr<wsConn>(std::move(c));
}

}  // namespace vox::agentclient
