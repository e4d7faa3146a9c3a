/*
 * Performs one blocking HTTP exchange with a server on the loopback address. The request is
 * assembled as raw text instead of through the library's message type, so a test can send a length
 * that disagrees with the body or stop sending early. The answer is then parsed, with header names
 * lowered for lookup.
 */
#include "rerave/testclient/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>

#include "base/format.h"

namespace vox::rerave::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Result<httpAnswer> httpDo(uint16_t port, const httpAsk& ask) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return Errorf("connect: %s", ec.message());
  std::string req = ask.method + " " + ask.target + " HTTP/1.1\r\n";
  bool hostSet = false;
  for (const auto& [k, v] : ask.headers) {
    req += k + ": " + v + "\r\n";
    if (beast::iequals(k, "Host")) hostSet = true;
  }
  if (!hostSet) req += Sprintf("Host: 127.0.0.1:%d\r\n", static_cast<int>(port));
  // With a 10-byte body and declared set to 100 the header says 100, and the server is left
  // waiting for 90 bytes.
  int64_t declared = ask.declared >= 0 ? ask.declared : static_cast<int64_t>(ask.body.size());
  if (declared > 0 || ask.method == "POST" || ask.method == "PUT") {
    req += Sprintf("Content-Length: %d\r\n", declared);
  }
  req += "\r\n" + ask.body;
  asio::write(stream.socket(), asio::buffer(req), ec);
  if (ec) return Errorf("write: %s", ec.message());
  if (ask.halfClose) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Raises the parser's default body limit to 4 GiB so that large downloads are not refused.
  parser.body_limit(uint64_t{1} << 32);
  // An answer to HEAD may declare a length but carries no body; without this the read would wait
  // for one.
  if (ask.method == "HEAD") parser.skip(true);
  http::read(stream, buf, parser, ec);
  httpAnswer out;
  // A failure before the headers are complete is an error; after that the partial body is returned
  // with cut set.
  if (ec && !parser.is_header_done()) return Errorf("read: %s", ec.message());
  if (ec) out.cut = true;
  auto& res = parser.get();
  out.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

}  // namespace vox::rerave::testing
