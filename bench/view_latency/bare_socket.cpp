/*
 * Wraps a blocking Beast WebSocket over loopback TCP: Dial connects and upgrades, Write and Read
 * then move whole messages, and failures come back as error values rather than exceptions.
 */
#include "bench/view_latency/bare_socket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/format.h"

namespace vox::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct bareSocket::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
};

bareSocket::bareSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting Impl needs its complete type.
bareSocket::~bareSocket() = default;

Result<std::unique_ptr<bareSocket>> bareSocket::Dial(uint16_t port, const std::string& path) {
  auto impl = std::make_unique<Impl>();
  try {
    beast::get_lowest_layer(impl->ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Turns off Nagle's algorithm, which could hold back small writes and inflate the measured
    // round trips.
    beast::get_lowest_layer(impl->ws).socket().set_option(tcp::no_delay(true));
    // 64 << 20 is 67,108,864 bytes; a longer incoming message makes Read fail.
    impl->ws.read_message_max(size_t{64} << 20);
    impl->ws.handshake("127.0.0.1:" + std::to_string(port), path);
  } catch (const std::exception& e) {
    return Errorf("bare socket: dial: %s", e.what());
  }
  return std::unique_ptr<bareSocket>(new bareSocket(std::move(impl)));
}

Error bareSocket::Write(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  if (ec) return Errorf("bare socket: write: %s", ec.message());
  return {};
}

Result<std::string> bareSocket::Read() {
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) return Errorf("bare socket: read: %s", ec.message());
  return beast::buffers_to_string(buf.data());
}

void bareSocket::Close() {
  beast::error_code ec;
  // Shuts down TCP directly, with no WebSocket close handshake; ec is dropped, so an already
  // disconnected socket does not throw.
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace vox::bench
