// The exchange itself: one private io_context per call, run on the caller's
// thread, with a coroutine that connects, talks TLS when asked, writes the
// request and reads the answer, hop after hop while it is redirected.
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "httpclient/httpclient.h"

namespace vox::httpclient {

const Error kErrRedirect = Error::New("переадресация отклонена");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// Sizes are compared first because std::equal reads b for as long as a runs. The casts matter too:
// std::tolower is undefined for a negative char.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Other 3xx codes, such as 300 or 304, are left out, so they reach the caller as ordinary answers.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop found out.
struct Hop {
  Error err;
  Response resp;
  std::string location;  // set when the answer is a redirect to follow
};

// State shared by every hop of one call. run() rewrites method, headers and body between hops, so
// they are copies, while ctx and opts are references that must outlive the exchange.
struct Call {
  const Context& ctx;
  const Options& opts;
  std::optional<SteadyTime> deadline;
  std::optional<ssl::context> tls;  // made for the first https hop
  std::string method;
  std::vector<Header> headers;
  std::string body;
};

// Timeout is tested first because the deadline may come from Options::timeout, which the context
// knows nothing about. A done context then outranks the socket's own message.
Error netError(const Call& call, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return kErrDeadlineExceeded;
  if (call.ctx.Done()) return call.ctx.Err();
  return Error::New(ec.message());
}

// Gives the endpoints to try for one hop. A host that is already an IP address skips the resolver,
// and an empty port falls back to 443 for https or 80 otherwise.
Result<std::vector<tcp::endpoint>> endpointsFor(const Call& call, const URL& u) {
  uint16_t port = u.scheme == "https" ? 443 : 80;
  if (!u.port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(u.port.data(), u.port.data() + u.port.size(), v);
    // The whole text must be digits: "80x" stops before the end and "70000" exceeds 65535, so both
    // are refused before the cast to uint16_t could cut them down.
    if (ec != std::errc() || end != u.port.data() + u.port.size() || v > 65535) {
      return Errorf("неверный порт %q", u.port);
    }
    port = static_cast<uint16_t>(v);
  }
  beast::error_code ec;
  auto literal = asio::ip::make_address(u.hostname, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  // The lookup runs outside the streams, so their expiry can't bound it. It gets a context
  // carrying the call's deadline instead.
  Context lookupCtx = call.ctx;
  CancelFunc cancel = [] {};
  if (call.deadline) std::tie(lookupCtx, cancel) = WithDeadline(call.ctx, *call.deadline);
  auto addrs = LookupHost(lookupCtx, u.hostname);
  cancel();
  if (!addrs.ok()) return addrs.take_error();
  std::vector<tcp::endpoint> out;
  for (const std::string& a : *addrs) {
    auto ip = asio::ip::make_address(a, ec);
    // Texts that don't parse as addresses are skipped, and the lookup fails only when none is
    // left.
    if (!ec) out.emplace_back(ip, port);
  }
  if (out.empty()) return Errorf("у %s нет адресов", u.hostname);
  return out;
}

// Writes one request and reads its answer over a connected stream, plain or TLS. Failures up to
// the header go to hop->err, but a body that breaks off is recorded in resp.bodyError and the
// answer still counts.
template <class Stream>
asio::awaitable<void> talk(Call& call, Stream& stream, const URL& u, Hop* hop) {
  beast::error_code ec;
  // Each co_await using this token stores its outcome in ec instead of throwing, so ec has to be
  // checked after each one.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto& lowest = beast::get_lowest_layer(stream);

  std::string target = u.path.empty() ? "/" : u.path;
  if (u.hasQuery) target += "?" + u.query;
  const http::verb verb = http::string_to_verb(call.method);
  http::request<http::string_body> req;
  // Methods Beast has no verb for are sent as the caller wrote them.
  if (verb == http::verb::unknown) {
    req.method_string(call.method);
  } else {
    req.method(verb);
  }
  req.target(target);
  req.version(11);
  req.set(http::field::host, u.host);
  req.set(http::field::user_agent, "vox");
  req.set(http::field::connection, "close");
  for (const Header& h : call.headers) req.insert(h.name, h.value);
  // POST and PUT go through prepare_payload() even when empty, so that they carry "Content-Length:
  // 0". A GET without a body gets no length at all.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    req.body() = call.body;
    req.prepare_payload();
  }
  co_await http::async_write(stream, req, token);
  if (ec) {
    hop->err = netError(call, ec);
    co_return;
  }

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  // Beast's default body limit would fail large downloads with an error. The cap is applied in the
  // loop below instead, where it truncates.
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  // A HEAD answer may announce a Content-Length that no body follows. Without this the parser
  // would wait for those bytes.
  if (call.method == "HEAD") parser.skip(true);
  co_await http::async_read_header(stream, buf, parser, token);
  if (ec) {
    hop->err = netError(call, ec);
    co_return;
  }
  Response& resp = hop->resp;
  resp.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) {
    resp.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  if (isRedirect(resp.status)) {
    hop->location = std::string(resp.HeaderValue("Location"));
    // A followed redirect returns before the sink is called or any body is read. Without a
    // Location the answer is treated as final and read like any other.
    if (!hop->location.empty()) co_return;
  }

  const BodySink& sink = call.opts.bodySink;
  // A sink that refuses ends the call; the rest of the body stays unread.
  auto refused = [&](const Error& e) {
    hop->err = Errorf("тело не принято: %w", e);
    lowest.close();
  };
  // This call comes before the loop so that the sink sees the head even when the body is empty.
  if (sink) {
    if (Error e = sink(resp, {})) {
      refused(e);
      co_return;
    }
  }
  const int64_t cap = call.opts.maxBody;
  int64_t taken = 0;
  char chunk[16 * 1024];
  // Each pass lends chunk to the parser and takes out what it filled. With a cap of 20000 the
  // first pass asks for at most 16384 bytes, and once those have come the next asks for at most
  // 3616.
  while (!parser.is_done()) {
    if (cap >= 0 && taken >= cap) {
      resp.truncated = true;
      break;
    }
    size_t want = sizeof chunk;
    if (cap >= 0) want = std::min<size_t>(want, static_cast<size_t>(cap - taken));
    parser.get().body().data = chunk;
    parser.get().body().size = want;
    co_await http::async_read(stream, buf, parser, token);
    // need_buffer only means that chunk is full, which is normal progress with buffer_body.
    if (ec == http::error::need_buffer) ec = {};
    // The parser lowers body().size to the space still free, so the difference is what arrived. It
    // is handed on before ec is checked, which keeps the bytes that came ahead of a failure.
    const size_t got = want - parser.get().body().size;
    taken += static_cast<int64_t>(got);
    if (!sink) {
      resp.body.append(chunk, got);
    } else if (got > 0) {
      if (Error e = sink(resp, std::string_view(chunk, got))) {
        refused(e);
        co_return;
      }
    }
    if (ec) {
      // A deadline passing here also ends up in bodyError, so the call returns the partial body
      // rather than an error.
      resp.bodyError = netError(call, ec);
      break;
    }
  }
  beast::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest.close();
}

// Makes one connection for one URL: checks the URL, resolves, connects, adds TLS for https, then
// leaves the exchange to talk(). The stream is local, so the connection goes when this coroutine
// ends.
asio::awaitable<void> hop(Call& call, const URL& u, Hop* out) {
  auto executor = co_await asio::this_coro::executor;
  if (u.scheme != "http" && u.scheme != "https") {
    out->err = Errorf("схема %q не поддерживается", u.scheme);
    co_return;
  }
  if (u.hostname.empty()) {
    out->err = Error::New("в адресе нет хоста");
    co_return;
  }
  auto endpoints = endpointsFor(call, u);
  if (!endpoints.ok()) {
    out->err = endpoints.take_error();
    co_return;
  }
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  beast::tcp_stream plain(executor);
  // This is an absolute time, not a span per operation, so each new hop gets only what the earlier
  // ones left over.
  if (call.deadline) plain.expires_at(*call.deadline);
  co_await plain.async_connect(*endpoints, token);
  if (ec) {
    out->err = netError(call, ec);
    co_return;
  }
  if (u.scheme == "http") {
    co_await talk(call, plain, u, out);
    co_return;
  }
  // The context stays in call, so a chain of several https hops loads the roots once.
  if (!call.tls) {
    // Loading the system roots costs milliseconds: only for https.
    call.tls.emplace(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(call.tls->native_handle(), TLS1_2_VERSION);
    call.tls->set_default_verify_paths(ec);
    if (ec) {
      out->err = Errorf("корневые сертификаты: %s", ec.message());
      co_return;
    }
  }
  // The connected socket moves into the TLS stream together with its expiry, so the handshake and
  // the exchange keep the same deadline.
  beast::ssl_stream<beast::tcp_stream> tls(std::move(plain), *call.tls);
  beast::error_code ipec;
  asio::ip::make_address(u.hostname, ipec);
  // SNI names hosts only, never addresses.
  if (ipec && !SSL_set_tlsext_host_name(tls.native_handle(), u.hostname.c_str())) {
    out->err = Error::New("SNI не задать");
    co_return;
  }
  tls.set_verify_mode(ssl::verify_peer);
  // verify_peer alone accepts any certificate with a trusted chain. This callback also ties it to
  // the host being asked, and both must be set before the handshake.
  tls.set_verify_callback(ssl::host_name_verification(u.hostname));
  co_await tls.async_handshake(ssl::stream_base::client, token);
  if (ec) {
    out->err = netError(call, ec);
    co_return;
  }
  co_await talk(call, tls, u, out);
}

// Follows the chain of redirects; the final hop's answer or the first error.
asio::awaitable<void> run(Call& call, URL u, Hop* out) {
  const std::string firstHost = u.hostname;
  for (int redirects = 0;; ++redirects) {
    *out = Hop{};
    co_await hop(call, u, out);
    if (out->err || out->location.empty()) {
      out->resp.url = u.String();
      co_return;
    }
    // Checked before following: with maxRedirects at 10 the eleventh redirect is refused, and with
    // 0 the first one is.
    if (redirects == call.opts.maxRedirects) {
      out->err = Errorf("%w: больше %d подряд", kErrRedirect, call.opts.maxRedirects);
      co_return;
    }
    auto next = ResolveURL(u, out->location);
    if (!next.ok()) {
      out->err = Errorf("переадресация: %w", next.error());
      co_return;
    }
    if (u.scheme == "https" && next->scheme == "http") {
      out->err = Errorf("%w: с https на http (%s)", kErrRedirect, next->String());
      co_return;
    }
    const int status = out->resp.status;
    // 307 and 308 skip this and resend the method and body. Headers describing the body are
    // dropped along with it.
    if ((status == 301 || status == 302 || status == 303) && call.method != "GET" &&
        call.method != "HEAD") {
      call.method = "GET";
      call.body.clear();
      std::erase_if(call.headers, [](const Header& h) {
        return equalFold(h.name, "Content-Type") || equalFold(h.name, "Content-Length");
      });
    }
    // Compared with the first host, not the previous one. Headers erased here stay gone even if
    // the chain later returns to that first host.
    if (next->hostname != firstHost) {
      std::erase_if(call.headers, [](const Header& h) {
        return equalFold(h.name, "Authorization") || equalFold(h.name, "Cookie") ||
               equalFold(h.name, "Proxy-Authorization");
      });
    }
    next->hasFragment = false;
    next->fragment.clear();
    u = std::move(*next);
  }
}

// Runs the coroutine to its end on the calling thread. call is declared before ioc so that it
// outlives any suspended coroutine still holding a reference to it.
Result<Response> doCall(const Context& ctx, const Request& req, const Options& opts) {
  auto u = ParseURL(req.url);
  if (!u.ok()) return u.take_error();
  if (ctx.Done()) return ctx.Err();

  Call call{ctx, opts, ctx.Deadline(), std::nullopt, req.method, req.headers, req.body};
  if (opts.timeout > std::chrono::nanoseconds(0)) {
    const SteadyTime own = std::chrono::steady_clock::now() + opts.timeout;
    // The earlier limit wins: with 30 seconds left in the context and a timeout of 20, the call
    // gets 20.
    if (!call.deadline || own < *call.deadline) call.deadline = own;
  }

  asio::io_context ioc(1);
  Hop result;
  bool finished = false;
  // The completion handler runs inside ioc.run(), so an exception from the coroutine is turned
  // into result.err here instead of escaping through run().
  asio::co_spawn(ioc, run(call, std::move(*u), &result), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        result.err = Errorf("сбой клиента: %s", ex.what());
      } catch (...) {
        result.err = Error::New("сбой клиента");
      }
    }
  });
  // The deadline is kept by the streams; a cancelled context stops the
  // loop at once, and the pending hop is dropped with the io_context.
  CancelRegistration stop = ctx.AfterCancel([&ioc] { ioc.stop(); });
  ioc.run();
  stop.Stop();
  // finished stays false when the loop was stopped before the coroutine ended, so result may be
  // half filled and is not returned.
  if (!finished) return ctx.Err() ? ctx.Err() : kErrCanceled;
  if (result.err) return result.err;
  return std::move(result.resp);
}

}  // namespace

// The view points into headers, so it is valid only while this Response lives and its headers are
// unchanged. An absent header and an empty one look the same.
std::string_view Response::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

// Turns exceptions thrown outside the coroutine into errors as well, then prefixes each failure
// with method and URL. %w keeps the cause, such as kErrRedirect, findable with Is().
Result<Response> Do(const Context& ctx, const Request& req, const Options& opts) {
  Result<Response> r = [&]() -> Result<Response> {
    try {
      return doCall(ctx, req, opts);
    } catch (const std::exception& ex) {
      return Errorf("сбой клиента: %s", ex.what());
    }
  }();
  if (!r.ok()) return Errorf("httpclient: %s %s: %w", req.method, req.url, r.error());
  return r;
}

Result<Response> Get(const Context& ctx, const std::string& url, const Options& opts) {
  Request req;
  req.url = url;
  return Do(ctx, req, opts);
}

}  // namespace vox::httpclient
