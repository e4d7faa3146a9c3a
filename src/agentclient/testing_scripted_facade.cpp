/*
 * Serves one scripted node to a client over a real WebSocket on the loopback address. Texts queued
 * in the nodeScript reach the socket through onPush, which posts a kick to the I/O thread;
 * incoming frames go to fromClient, which may queue more. The connection's flags belong to that
 * thread alone, while the queue and the recorded ending have their own locks.
 */
#include "agentclient/testing_scripted_facade.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

namespace vox::agentclient::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One accepted connection; everything runs on the facade's one I/O thread.
class served : public std::enable_shared_from_this<served> {
 public:
  served(tcp::socket socket, std::shared_ptr<nodeScript> script,
         std::function<void(std::string)> ended)
      : ws_(std::move(socket)), script_(std::move(script)), ended_(std::move(ended)) {}

  // Frames may be queued before the handshake is done, and their kicks return at once. The kick
  // after the accept sends them.
  void start() {
    auto self = shared_from_this();
    ws_.async_accept([self](beast::error_code ec) {
      if (ec) return self->ended_("socket");
      self->accepted_ = true;
      self->read();
      self->kick();
    });
  }

  // Writes the next queued frame, or closes the socket once the script hung
  // up and nothing is left; a close frame is never sent.
  void kick() {
    // Beast allows one write at a time on a stream. A kick during a write does nothing, and the
    // write's handler kicks again until the queue is empty.
    if (!accepted_ || writing_ || gone_) return;
    std::optional<std::string> next;
    bool hangUp = false;
    {
      std::lock_guard lk(script_->mu);
      if (!script_->toClient.empty()) {
        next = std::move(script_->toClient.front());
        script_->toClient.pop_front();
      } else {
        hangUp = script_->closed;
      }
    }
    if (hangUp) {
      gone_ = true;
      beast::error_code ignored;
      ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      ws_.next_layer().close(ignored);
      return;
    }
    if (!next) return;
    writing_ = true;
    // The text must outlive the asynchronous write, so it sits in a member and not in a local.
    out_ = std::move(*next);
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (!ec) self->kick();
    });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->ended_(ec == websocket::error::closed ? "close frame" : "socket");
        // Marks the script closed; the kick that follows from onPush then shuts the socket on this
        // side.
        self->script_->hangUp();
        return;
      }
      std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      // Runs the test's hook on the I/O thread, so a hook that blocks also holds up writing and
      // the next read.
      self->script_->fromClient(text);
      self->read();
    });
  }

  websocket::stream<tcp::socket> ws_;
  std::shared_ptr<nodeScript> script_;
  std::function<void(std::string)> ended_;
  beast::flat_buffer buf_;
  std::string out_;
  bool accepted_ = false;
  bool writing_ = false;
  bool gone_ = false;
};

}  // namespace

struct scriptedFacade::Impl {
  // Declared first and so destroyed last, after the acceptor and connection that depend on it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::shared_ptr<nodeScript> script;
  std::shared_ptr<served> conn;
  std::thread thread;
  std::mutex mu;
  std::string clientEnd;
};

scriptedFacade::scriptedFacade(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<scriptedFacade>> scriptedFacade::Start(std::shared_ptr<nodeScript> script) {
  auto impl = std::make_unique<Impl>();
  impl->script = std::move(script);
  beast::error_code ec;
  // Port 0 lets the system pick a free port, which URL() reads back from the acceptor.
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(4, ec);
  if (ec) return Errorf("scripted facade: %s", ec.message());
  // Moving the unique_ptr later does not move the Impl, so the handlers can keep this pointer.
  Impl* raw = impl.get();
  {
    std::lock_guard lk(raw->script->mu);
    raw->script->onPush = [raw] {
      // Pushes can come from a test's thread, so conn is touched only in the posted handler.
      asio::post(raw->io, [raw] {
        if (raw->conn) raw->conn->kick();
      });
    };
  }
  // Started before the thread, or run() would find no work and return at once. It is not repeated,
  // so one connection is served.
  raw->acceptor.async_accept([raw](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    raw->conn = std::make_shared<served>(std::move(socket), raw->script, [raw](std::string how) {
      std::lock_guard lk(raw->mu);
      if (raw->clientEnd.empty()) raw->clientEnd = std::move(how);
    });
    raw->conn->start();
  });
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<scriptedFacade>(new scriptedFacade(std::move(impl)));
}

scriptedFacade::~scriptedFacade() {
  {
    std::lock_guard lk(impl_->script->mu);
    // Cleared first so that later pushes no longer reach this Impl. The thread is joined before
    // conn is released, because its handlers use conn.
    impl_->script->onPush = nullptr;
  }
  impl_->io.stop();
  impl_->thread.join();
  impl_->conn.reset();
}

std::string scriptedFacade::URL() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/rerave";
}

// Empty until the connection ends, then "close frame" or "socket".
std::string scriptedFacade::ClientEnd() {
  std::lock_guard lk(impl_->mu);
  return impl_->clientEnd;
}

}  // namespace vox::agentclient::testing
