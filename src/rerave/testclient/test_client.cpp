/*
 * Drives a node over a WebSocket from a test's own thread while a second thread runs the socket.
 * Dial connects, starts that thread and takes the hello, which must be the first frame. Open then
 * agrees on session keys using the point from the hello, and from there Do seals requests and Next
 * opens sealed answers. Incoming texts cross between the threads through a queue guarded by a
 * mutex; outgoing ones are posted to the io thread. Sealing and opening happen on the caller's
 * side, so the io thread handles only text.
 */
#include "rerave/testclient/test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "rerave/session/signature.h"

namespace vox::rerave::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

clientKey clientKey::New() {
  auto priv = crypto::PrivateKey::Generate();
  clientKey k{std::move(*priv), {}, {}};
  k.text = Base64StdEncode(k.priv.Public().SPKI());
  // The id is 16 hex digits: the first 8 bytes of the hash, taken over the Base64 text of the key
  // and not over its decoded bytes.
  k.id = HexEncode(crypto::SHA256(k.text).substr(0, 8));
  return k;
}

// Owns the connection and its thread. Once the thread runs, the stream, the read buffer and the
// write state belong to it; other threads reach them by posting to ioc. Handlers capture a bare
// this, so the object must outlive the thread, which the destructor ensures by joining.
struct TestClient::Impl {
  asio::io_context ioc;
  // A paused client with nothing to write has no operation in flight: the
  // io thread must still wait for the next send rather than return.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  std::thread thread;

  // Guards in and closed, the two fields that both threads touch; cv signals a change to either.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> in;
  bool closed = false;

  std::deque<std::string> out;  // on the io thread only
  bool writing = false;
  bool paused = false;   // on the io thread only
  bool reading = false;  // on the io thread only

  // Keeps at most one read in flight, as the stream requires. Each completed read starts the next
  // unless reading is paused, and an error ends the chain.
  void read() {
    reading = true;
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      reading = false;
      std::lock_guard lk(mu);
      if (ec) {
        closed = true;
        cv.notify_all();
        return;
      }
      in.push_back(beast::buffers_to_string(buf.data()));
      // Without this the next message would be appended to the bytes of the last one.
      buf.consume(buf.size());
      cv.notify_all();
      // Starting a read while holding mu cannot deadlock: the completion handler never runs inside
      // the call that starts the operation.
      if (!paused) read();
    });
  }

  // Posting keeps the queue on the io thread and preserves the caller's order. If a write is under
  // way, its completion picks the new text up.
  void send(std::string text) {
    asio::post(ioc, [this, text = std::move(text)]() mutable {
      out.push_back(std::move(text));
      if (!writing) writeNext();
    });
  }

  void writeNext() {
    if (out.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    // The buffer only points at the front string, so that string stays queued until the write
    // completes. Appending to a deque does not move its elements, so sends arriving meanwhile are
    // harmless.
    ws.async_write(asio::buffer(out.front()), [this](beast::error_code ec, size_t) {
      out.pop_front();
      // After a failed write the queued texts are dropped, and the call below finds an empty queue
      // and clears writing.
      if (ec) out.clear();
      writeNext();
    });
  }

  // The next message text, or none on timeout or close.
  std::optional<std::string> take(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, timeout, [this] { return !in.empty() || closed; });
    // The queue is checked before closed matters, so messages received before the connection ended
    // are still handed out.
    if (in.empty()) return std::nullopt;
    std::string t = std::move(in.front());
    in.pop_front();
    return t;
  }

  // Closing the socket makes pending operations finish with an error, and releasing the work guard
  // then lets run() return. Without the close, an idle read would keep the join waiting. If the
  // dial failed before the thread started, there is nothing to join and the posted task never
  // runs.
  ~Impl() {
    asio::post(ioc, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).close();
    });
    work.reset();
    if (thread.joinable()) thread.join();
  }
};

namespace {

std::string hostOf(uint16_t port, const dialOptions& o) {
  return o.host.empty() ? "127.0.0.1:" + std::to_string(port) : o.host;
}

}  // namespace

// Takes effect on the io thread, after the call returns. A read already in flight still delivers
// one message after a pause; on resume a read is started only if none is pending, since two at
// once are not allowed.
void TestClient::PauseReading(bool paused) {
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, paused] {
    impl->paused = paused;
    if (!paused && !impl->reading) impl->read();
  });
}

Result<std::unique_ptr<TestClient>> TestClient::Dial(uint16_t port, dialOptions opts) {
  auto impl = std::make_unique<Impl>();
  try {
    auto& sock = beast::get_lowest_layer(impl->ws).socket();
    sock.open(tcp::v4());
    if (opts.recvBuffer > 0) {
      // Set between open and connect, because the receive window is negotiated while connecting.
      sock.set_option(asio::socket_base::receive_buffer_size(opts.recvBuffer));
    }
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Accepts messages of up to 64 MiB, above the library's default limit.
    impl->ws.read_message_max(size_t{64} << 20);
    impl->ws.set_option(websocket::stream_base::decorator([opts](websocket::request_type& req) {
      if (!opts.origin.empty()) req.set(http::field::origin, opts.origin);
    }));
    impl->ws.handshake(hostOf(port, opts), opts.path);
  } catch (const std::exception& e) {
    return Errorf("test client: dial: %s", e.what());
  }
  Impl* raw = impl.get();
  // The first read is started before the thread exists, so touching the read state from here
  // cannot race with it.
  raw->read();
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  std::unique_ptr<TestClient> c(new TestClient(std::move(impl)));
  // No session keys exist yet, so Next returns this frame as it was sent. On any failure below,
  // destroying c closes the socket and joins the thread.
  auto first = c->Next();
  if (!first.ok()) return Errorf("test client: no hello: %w", first.error());
  const json::Value* hello = first->Find("hello");
  if (hello == nullptr || !hello->IsObject()) return Error::New("test client: first frame not hello");
  c->hello_ = *hello;
  return c;
}

// Sends the upgrade request by hand so that a refusal comes back as its status number: 101 means
// the upgrade was accepted, and a 4xx is a result here, not an error. Errors are left for
// connection and parsing failures.
Result<int> TestClient::UpgradeStatus(uint16_t port, dialOptions opts) {
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, opts.path, 11};
    req.set(http::field::host, hostOf(port, opts));
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    // Any well-formed key will do, because the accept value in the answer is not checked.
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    if (!opts.origin.empty()) req.set(http::field::origin, opts.origin);
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> res;
    // Only the status matters, so the body of a refusal is not waited for.
    res.skip(true);
    http::read_header(stream, buf, res);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return static_cast<int>(res.get().result_int());
  } catch (const std::exception& e) {
    return Errorf("test client: upgrade: %s", e.what());
  }
}

TestClient::TestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestClient::~TestClient() = default;

bool TestClient::nodeSignatureValid() const {
  const json::Value& kex = hello_.Get("kex");
  auto point = Base64StdDecode(kex.GetString("key"));
  if (!point.ok()) return false;
  return verifyNodeExchange(hello_.Get("node").GetString("key"), kex.GetString("sig"), *point);
}

// Builds the proof that Open seals. Method "client" names a client by id alone, while other
// methods given a client attach its name and full key, plus the device key if there is one. For
// "pin" the password argument is stored as "pin", even when empty; for other methods an empty
// password is left out.
json::Value TestClient::proof(std::string_view method, const clientKey* client,
                              std::string_view password, std::string_view deviceKey) {
  json::Value p = json::Value::MakeObject();
  p.Set("method", method);
  if (method == "pin") {
    p.Set("pin", password);
  } else if (!password.empty()) {
    p.Set("password", password);
  }
  if (client != nullptr && method == "client") {
    p.Set("id", client->id);
  } else if (client != nullptr) {
    json::Value c = json::Value::MakeObject();
    c.Set("name", "тест");
    c.Set("key", client->text);
    if (!deviceKey.empty()) c.Set("device", deviceKey);
    p.Set("client", std::move(c));
  }
  return p;
}

// Runs the client's half of the key exchange: the shared secret comes from its ephemeral key and
// the node's point. Its own point travels in clear beside the sealed proof, so that the node can
// derive the same secret.
Result<json::Value> TestClient::Open(json::Value proof, openOptions opts) {
  crypto::PrivateKey eph;
  if (opts.ephemeral) {
    eph = *opts.ephemeral;
  } else {
    VOX_ASSIGN_OR_RETURN(eph, crypto::PrivateKey::Generate());
  }
  VOX_ASSIGN_OR_RETURN(std::string nodePoint,
                       Base64StdDecode(hello_.Get("kex").GetString("key")));
  VOX_ASSIGN_OR_RETURN(crypto::PublicKey nodePub, crypto::PublicKey::FromPoint(nodePoint));
  VOX_ASSIGN_OR_RETURN(std::string shared, eph.ECDH(nodePub));
  VOX_ASSIGN_OR_RETURN(std::shared_ptr<sessionKeys> keys, sessionKeys::forClient(shared));
  const std::string mine = eph.Public().Point();
  // The signature covers the exchange through both points and goes into the proof before sealing,
  // so it is never sent in clear.
  if (opts.signWith != nullptr) {
    VOX_ASSIGN_OR_RETURN(std::string sig, signClientExchange(*opts.signWith, nodePoint, mine));
    proof.Set("sig", std::move(sig));
  }
  VOX_ASSIGN_OR_RETURN(std::string plain, json::Marshal(proof));
  VOX_ASSIGN_OR_RETURN(std::string sealed, keys->sealFrame(plain));
  json::Value frame = json::Value::MakeObject();
  frame.Set("do", "session.open");
  frame.Set("tag", opts.tag);
  frame.Set("key", Base64StdEncode(mine));
  frame.Set("proof", std::move(sealed));
  // Set before sending, so that Next can already open a sealed answer to this frame.
  keys_ = keys;
  SendClear(frame);
  return Reply(opts.tag);
}

Result<json::Value> TestClient::Do(std::string_view name, json::Value args) {
  const int64_t tag = nextTag();
  args.Set("do", name);
  args.Set("tag", tag);
  SendSealed(args);
  return Reply(tag);
}

// Before Open has set the keys, the envelope still goes out, with an empty "enc".
void TestClient::SendSealed(const json::Value& frame) {
  auto plain = json::Marshal(frame);
  auto sealed = keys_ ? keys_->sealFrame(*plain) : Result<std::string>(Error::New("no keys"));
  json::Value env = json::Value::MakeObject();
  env.Set("enc", sealed.ok() ? *sealed : std::string());
  SendClear(env);
}

void TestClient::SendClear(const json::Value& frame) {
  auto text = json::Marshal(frame);
  if (text.ok()) SendRaw(std::move(*text));
}

void TestClient::SendRaw(std::string text) { impl_->send(std::move(text)); }

Result<json::Value> TestClient::Next(std::chrono::milliseconds timeout) {
  auto text = impl_->take(timeout);
  if (!text) return Error::New("test client: no frame (timeout or closed)");
  VOX_ASSIGN_OR_RETURN(json::Value frame, json::Parse(*text));
  const json::Value* enc = frame.Find("enc");
  // Frames without a string "enc", and frames that arrive before there are keys, are returned
  // unopened.
  if (enc == nullptr || !enc->IsString() || !keys_) return frame;
  VOX_ASSIGN_OR_RETURN(std::string plain, keys_->openFrame(enc->str()));
  return json::Parse(plain);
}

// The deadline is fixed once and each wait gets what remains: with a 5000 ms timeout and an
// unrelated frame after 2000 ms, the next wait is at most 3000 ms. Frames that are not the reply
// are discarded, so read expected events first. An "err" reply is also returned as a value, and
// the caller must look at which key it holds.
Result<json::Value> TestClient::Reply(int64_t tag, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Errorf("test client: no reply to tag %d", tag);
    VOX_ASSIGN_OR_RETURN(json::Value f, Next(left));
    for (std::string_view k : {"ok", "err"}) {
      const json::Value* t = f.Find(k);
      if (t != nullptr && t->AsInt64() == tag) return f;
    }
  }
}

// Consumes and drops frames still queued, in waits of up to 50 ms, until the connection has ended
// and nothing is left. The end is noticed only by a read, so a paused client with no read in
// flight will not see it.
bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (impl_->take(std::chrono::milliseconds(50))) continue;
    std::lock_guard lk(impl_->mu);
    if (impl_->closed && impl_->in.empty()) return true;
  }
  return false;
}

}  // namespace vox::rerave::testing
