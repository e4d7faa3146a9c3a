// The stand-in relay driven by a bare Beast WebSocket client, so that
// nothing of the node's transport stands between the test and the relay.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/test_ok.h"
#include "testing/relay/testing_cert.h"
#include "crypto/primitives.h"
#include "testing/relay/relay.h"

// Handed to posix_spawn below, so that the relay program runs with the test's own environment.
extern char** environ;

namespace vox::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Uses the system clock, as the relay does when Options::now is empty, so these values compare
// directly with "t2" and "t3".
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hexSHA256(std::string_view s) { return HexEncode(crypto::SHA256(s)); }

std::string frame(std::string_view type, json::Value payload) {
  json::Value f = json::Value::MakeObject();
  f.Set("type", type);
  f.Set("payload", std::move(payload));
  return *json::Marshal(f);
}

// Text that is not JSON gives a default Value, so a stray message shows up as a wrong type in
// Expect.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  return v.ok() ? *v : json::Value();
}

// One node's connection, as bare as it gets; over TLS with a context that
// trusts the relay's certificate.
template <bool kTLS>
class BasicClient {
 public:
  using WS = std::conditional_t<kTLS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                websocket::stream<beast::tcp_stream>>;

  // Connects and shakes hands synchronously; a failure at any stage throws, which the
  // refused-admission check relies on. With kTLS, tls is dereferenced and must not be null.
  explicit BasicClient(uint16_t port, ssl::context* tls = nullptr) {
    if constexpr (kTLS) {
      ws_.emplace(ioc_, *tls);
    } else {
      ws_.emplace(ioc_);
    }
    beast::get_lowest_layer(*ws_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Turns off the TCP stream's own timeout. Waiting is bounded by the deadline in Read instead.
    beast::get_lowest_layer(*ws_).expires_never();
    if constexpr (kTLS) {
      // Verification has to be set up before the handshake that uses it. The certificate must be
      // valid for the address 127.0.0.1.
      ws_->next_layer().set_verify_mode(ssl::verify_peer);
      ws_->next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      ws_->next_layer().handshake(ssl::stream_base::client);
    }
    // Beast's default limit is 16 MiB, which the large-frame test exceeds: its envelope carries 16
    // MiB of filler plus the JSON around it.
    ws_->read_message_max(64 * kMiB);
    ws_->handshake("127.0.0.1:" + std::to_string(port), "/any/path");
  }

  void Send(std::string_view text) {
    // The text or binary mode sticks to the stream, so both send methods set it before each write.
    ws_->text(true);
    ws_->write(asio::buffer(text));
  }
  void SendBinary(std::string_view bytes) {
    ws_->binary(true);
    ws_->write(asio::buffer(bytes));
  }
  void Control(std::string_view type, json::Value payload = json::Value::MakeObject()) {
    Send(frame(type, std::move(payload)));
  }

  // The next message, or nothing when none came in time or the connection
  // ended. The default wait is generous for a loaded machine; a message or
  // the end ends it at once.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 60s) {
    // A read that timed out stays pending, and the next call picks it up instead of starting a
    // second one, since a stream allows one read at a time. A message that comes after Silent gave
    // up is therefore not lost: the next Read returns it.
    if (!pending_) {
      pending_ = true;
      done_.reset();
      ws_->async_read(buf_, [this](beast::error_code ec, size_t) { done_ = ec; });
    }
    // An io_context that ran out of work counts as stopped, and run_one_for would then return at
    // once without running anything.
    ioc_.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      // Runs at most one handler, and one message may take several, so the loop repeats until
      // done_ is set or the deadline passes.
      ioc_.run_one_for(deadline - std::chrono::steady_clock::now());
    }
    if (!done_) return std::nullopt;
    pending_ = false;
    // A closed or broken connection looks like a timeout to the caller, except that it returns
    // without waiting. The pending flag is already cleared, so a later call starts a fresh read.
    if (*done_) return std::nullopt;
    std::string s = beast::buffers_to_string(buf_.data());
    // async_read appends to the buffer, so it must be emptied or the next message would begin with
    // this one's bytes.
    buf_.consume(buf_.size());
    received += static_cast<int64_t>(s.size());
    return s;
  }

  int64_t received = 0;  // bytes of every message read

  // The payload of the next frame, which must be of this type.
  json::Value Expect(std::string_view type) {
    // Nothing is skipped: an unexpected frame in between fails the test. A frame of the wrong type
    // still has its payload returned, so the caller's own checks run too.
    auto text = Read();
    if (!text) {
      ADD_FAILURE() << "no frame, wanted " << type;
      return {};
    }
    json::Value v = parse(*text);
    EXPECT_EQ(v.GetString("type"), type) << *text;
    return v.Get("payload");
  }

  // Success costs the whole wait. An ended connection also counts as silent, and a message that
  // does arrive is consumed.
  bool Silent(std::chrono::milliseconds wait = 150ms) { return !Read(wait).has_value(); }

  // Requests the pools and answers the challenge with prove(id, challenge)
  // -> {plain proof, bound proof} (an empty text is left out); answers the
  // "pool_authorized" results.
  using Prover = std::function<std::pair<std::string, std::string>(const std::string& id,
                                                                   const std::string& challenge)>;
  // Walks the handshake in its fixed order: request, challenge, proofs, results. The prover is
  // called for each pool the relay challenged, not for each one requested, so an extra challenge
  // is answered and an unchallenged id gets no proof. Frames queued from earlier steps must have
  // been read first, or Expect meets them here.
  json::Value Authorize(const std::vector<std::string>& ids, const Prover& prove) {
    json::Value list = json::Value::MakeArray();
    for (const auto& id : ids) list.Append(id);
    json::Value req = json::Value::MakeObject();
    req.Set("poolIds", std::move(list));
    Control("pool_auth_request", std::move(req));
    json::Value challenges = Expect("pool_challenge").Get("challenges");
    json::Value proofs = json::Value::MakeObject(), bound = json::Value::MakeObject();
    if (!challenges.IsObject()) return {};
    for (const auto& [id, ch] : challenges.object()) {
      auto [plain, b] = prove(id, ch.str());
      if (!plain.empty()) proofs.Set(id, plain);
      if (!b.empty()) bound.Set(id, b);
    }
    json::Value p = json::Value::MakeObject();
    p.Set("proofs", std::move(proofs));
    p.Set("boundProofs", std::move(bound));
    Control("pool_proof", std::move(p));
    return Expect("pool_authorized").Get("results");
  }

  json::Value Ping(json::Value payload) {
    // Stamped just before sending, so a caller that notes the time beforehand can bracket it.
    payload.Set("t1", nowMicros());
    Control("ping", std::move(payload));
    return Expect("pong");
  }

 private:
  // The stream runs on this context, so the context is declared first and destroyed last. A read
  // still pending at that point is dropped without its handler running.
  asio::io_context ioc_;
  std::optional<WS> ws_;
  beast::flat_buffer buf_;
  bool pending_ = false;
  std::optional<beast::error_code> done_;
};
using Client = BasicClient<false>;

// Pool credentials as a node holds them, with its own proofs.
struct PlainCreds {
  std::string slug = "default", key = "k";
  // With the defaults this hashes "defaultk": slug and key are joined without a separator, as in
  // PlainPoolID.
  std::string id() const { return hexSHA256(slug + key); }
  std::string prove(std::string_view message) const {
    return HexEncode(crypto::HMACSHA256(key, message));
  }
};
struct VaultCreds {
  // A fresh key for each instance, so the vault's id and slug differ from run to run and the tests
  // derive chat names from slug() instead of fixing them.
  crypto::PrivateKey priv = *crypto::PrivateKey::Generate();
  std::string keyText() const { return Base64RawURLEncode(priv.Public().SPKI()); }
  std::string id() const { return "vlt:" + keyText(); }
  std::string slug() const { return "__v" + hexSHA256(keyText()).substr(0, 16); }
  std::string prove(std::string_view message) const {
    return Base64RawURLEncode(*priv.Sign(message));
  }
};

// Spells the layout out again rather than calling BoundMessage, so a change to the relay's version
// makes the bound proofs here fail.
std::string boundMessage(std::string_view host, std::string_view challenge) {
  std::string m(kClientProofLabel);
  m += '\0';
  m += host;
  m += '\0';
  m += challenge;
  return m;
}

struct RelayTest : ::testing::Test {
  PlainCreds plain;
  VaultCreds vault;
  std::unique_ptr<Server> relay;

  // Without pools in the options, the relay serves the fixture's plain pool. Calling it again in
  // one test replaces the relay: the new one is running before the old one is destroyed, and ids
  // and counters start afresh.
  void start(Options o = {}) {
    if (o.pools.empty()) o.pools = {{plain.slug, plain.key}};
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().text();
    relay = std::move(*s);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(relay->Port()); }
  // A new connection, once the relay has it too (its id is the newest).
  std::unique_ptr<Client> connect() {
    // The client's handshake can return before the relay has registered the connection. Polling
    // for a higher id, up to 200 times 5 ms or about a second, lets the test use newestConn() for
    // this client straight away.
    const uint64_t before = newestConn();
    auto c = std::make_unique<Client>(relay->Port());
    for (int i = 0; i < 200 && newestConn() <= before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GT(newestConn(), before);
    return c;
  }

  // Right plain proofs for both pools.
  Client::Prover rightPlain() {
    // An id other than the plain pool's gets the vault's proof. The empty second text makes
    // Authorize leave out the bound proof.
    return [this](const std::string& id, const std::string& ch) {
      return std::make_pair(id == plain.id() ? plain.prove(ch) : vault.prove(ch), std::string());
    };
  }
  // Does not check the results; a test that depends on the grant notices through its later frames.
  std::unique_ptr<Client> authorized() {
    auto c = connect();
    c->Authorize({plain.id(), vault.id()}, rightPlain());
    return c;
  }
  uint64_t newestConn() {
    // Connections lists the oldest first, so the last entry is the newest. Ids start at 1, which
    // leaves 0 free to mean none.
    auto ids = relay->Connections();
    return ids.empty() ? 0 : ids.back();
  }
};

TEST_F(RelayTest, ProofsUnderEachPolicy) {
  enum Sent { kPlainOnly, kBoundOnly, kBoth, kNone, kBoundOtherHost, kBadBoundGoodPlain };
  struct Case {
    Sent sent;
    bool either, bound, plainPolicy;
  };
  // Columns are the expected result under either, bound and plain. A good plain proof beside a bad
  // bound one passes under either but not under bound, so the first policy needs just one proof
  // that holds.
  const Case cases[] = {
      {kPlainOnly, true, false, true},
      {kBoundOnly, true, true, false},
      {kBoth, true, true, true},
      {kNone, false, false, false},
      {kBoundOtherHost, false, false, false},
      {kBadBoundGoodPlain, true, false, true},
  };
  for (auto [policy, name] : {std::pair{ProofPolicy::kEither, "either"},
                              std::pair{ProofPolicy::kBound, "bound"},
                              std::pair{ProofPolicy::kPlain, "plain"}}) {
    Options o;
    o.proofs = policy;
    start(o);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " sent=" + std::to_string(c.sent));
      bool want = policy == ProofPolicy::kEither ? c.either
                  : policy == ProofPolicy::kBound ? c.bound
                                                  : c.plainPolicy;
      auto client = connect();
      json::Value results = client->Authorize(
          {plain.id(), vault.id()}, [&](const std::string& id, const std::string& ch) {
            auto prove = [&](std::string_view m) {
              return id == plain.id() ? plain.prove(m) : vault.prove(m);
            };
            // The bound proof names the address with the port the relay really got, which is among
            // the hosts accepted when Options::hosts is empty.
            std::string right = prove(ch), boundRight = prove(boundMessage(host(), ch));
            switch (c.sent) {
              case kPlainOnly: return std::make_pair(right, std::string());
              case kBoundOnly: return std::make_pair(std::string(), boundRight);
              case kBoth: return std::make_pair(right, boundRight);
              case kNone: return std::make_pair(std::string(), std::string());
              case kBoundOtherHost:
                return std::make_pair(std::string(), prove(boundMessage("elsewhere:1", ch)));
              // A well-formed proof of the wrong message, so the refusal comes from the check
              // itself and not from decoding.
              case kBadBoundGoodPlain: return std::make_pair(right, prove("x"));
            }
            return std::make_pair(std::string(), std::string());
          });
      // One expectation serves both kinds of pool: the policy must treat HMAC proofs and
      // signatures alike.
      EXPECT_EQ(results.Get(plain.id()).AsBool(), want);
      EXPECT_EQ(results.Get(vault.id()).AsBool(), want);
    }
  }
}

TEST_F(RelayTest, OnePoolGrantedOneRefusedAndSubscriptionAfterAuthorisation) {
  start();
  auto c = connect();
  json::Value sub = json::Value::MakeObject();
  sub.Set("chatId", "default:room");
  c->Control("subscribe", sub);
  json::Value err = c->Expect("error");
  EXPECT_EQ(err.GetString("code"), "pool_auth_required");
  EXPECT_EQ(err.GetString("chatId"), "default:room");
  EXPECT_EQ(err.GetString("poolId"), plain.id());  // a pool the relay knows

  // A pool nobody configured is not challenged; the vault one is refused.
  json::Value results = c->Authorize({plain.id(), vault.id(), hexSHA256("otherk")},
                                     [&](const std::string& id, const std::string& ch) {
                                       return std::make_pair(
                                           id == plain.id() ? plain.prove(ch) : "wrong",
                                           std::string());
                                     });
  // Three ids went in and two results come out; the unconfigured one is absent rather than false.
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(results.Get(plain.id()).AsBool(), true);
  EXPECT_EQ(results.Get(vault.id()).AsBool(), false);

  c->Control("subscribe", sub);
  EXPECT_EQ(c->Expect("subscribed").GetString("chatId"), "default:room");
  json::Value vsub = json::Value::MakeObject();
  vsub.Set("chatId", vault.slug() + ":room");
  c->Control("subscribe", vsub);
  err = c->Expect("error");
  EXPECT_EQ(err.GetString("poolId"), vault.id());  // learnt from the request

  // A failed proof later withdraws the pool and its subscriptions.
  c->Authorize({plain.id()}, [](const std::string&, const std::string&) {
    return std::make_pair(std::string("wrong"), std::string());
  });
  auto other = authorized();
  json::Value data = json::Value::MakeObject();
  data.Set("v", 3);
  data.Set("c", "default:room");
  data.Set("id", "e1");
  other->Send(*json::Marshal(data));
  // The ack shows that the relay has processed the frame, so the silence that follows means c is
  // no longer subscribed and not that the frame is still on its way.
  other->Expect("ack");
  EXPECT_TRUE(c->Silent());
}

TEST_F(RelayTest, FanOutSkipsTheSenderAndAckCarriesItsFields) {
  Options o;
  o.replay = 1;
  start(o);
  auto a = authorized();
  auto b = authorized();
  for (auto* c : {a.get(), b.get()}) {
    json::Value sub = json::Value::MakeObject();
    sub.Set("chatId", "default:room");
    c->Control("subscribe", sub);
    c->Expect("subscribed");
  }
  // The space before "p" is deliberate: parsing the frame and writing it out again would lose it,
  // so the comparison below shows that the original bytes were forwarded.
  const std::string env = R"({"v":3,"c":"default:room","id":"e1","ts":123,"e":"x", "p":"y"})";
  const int64_t before = nowMicros();
  a->Send(env);
  json::Value ack = a->Expect("ack");
  EXPECT_EQ(ack.GetString("eventId"), "e1");
  EXPECT_EQ(ack.GetString("chatId"), "default:room");
  int64_t t2 = 0, t3 = 0, q = -1, cur = -1;
  ASSERT_TRUE(ack.GetInt64("t2", &t2) && ack.GetInt64("t3", &t3) && ack.GetInt64("q", &q) &&
              ack.GetInt64("c", &cur));
  // Client and relay share one machine's clock, so receive and send times must fall in order
  // between the two local readings.
  EXPECT_LE(before, t2);
  EXPECT_LE(t2, t3);
  EXPECT_LE(t3, nowMicros());
  EXPECT_EQ(cur, 0);
  EXPECT_GE(q, 0);
  EXPECT_TRUE(ack.Get("on").IsArray());
  EXPECT_EQ(b->Read(), env);  // byte for byte
  // The sender subscribed to this chat as well, yet gets no copy of its own frame.
  EXPECT_TRUE(a->Silent());

  // A late subscriber gets the kept frame after "subscribed".
  auto late = authorized();
  json::Value sub = json::Value::MakeObject();
  sub.Set("chatId", "default:room");
  late->Control("subscribe", sub);
  late->Expect("subscribed");
  EXPECT_EQ(late->Read(), env);
}

TEST_F(RelayTest, PongEchoesWithScriptedSkewAndAnswersIceAndIgnoresTheRest) {
  start();
  auto a = connect();
  auto b = connect();
  // The newest connection is b, so a stays unshifted and serves as the control.
  relay->SetSkew(newestConn(), 5s);
  json::Value p = json::Value::MakeObject();
  p.Set("p", "");
  for (auto [client, skew] : {std::pair{a.get(), 0s}, std::pair{b.get(), 5s}}) {
    const int64_t before = nowMicros();
    json::Value pong = client->Ping(p);
    int64_t t1 = 0, t2 = 0, t3 = 0;
    ASSERT_TRUE(pong.GetInt64("t1", &t1) && pong.GetInt64("t2", &t2) && pong.GetInt64("t3", &t3));
    EXPECT_GE(t1, before);
    // Five seconds become 5,000,000 microseconds, taken off before comparing. Without the skew,
    // b's shifted t2 would fall below t1; with it applied twice, the difference would break the
    // two-second bound.
    const int64_t shift = std::chrono::microseconds(skew).count();
    EXPECT_GE(t2 - shift, t1);
    EXPECT_LE(t3 - shift, nowMicros());
    EXPECT_LT(t2 - shift - t1, 2'000'000);
  }

  // Unknown control types, binary messages and frames without a chat get
  // nothing; the next answer is the ICE servers'.
  a->Send(R"({"type":"hello","payload":{}})");
  a->Send(R"({"type":"ack"})");
  // The length is given because the first byte is zero, which would otherwise end the string.
  a->SendBinary(std::string("\x00\x01", 2));
  a->Send(R"({"v":3,"id":"x"})");
  a->Send("not json");
  a->Send(R"({"type":"ice_request"})");
  // Messages are handled in arrival order, so an ICE answer as the very next frame shows that the
  // five before it got no reply.
  json::Value ice = a->Expect("ice_servers");
  // Compares the whole text, so field order counts too. The 600 is the default Options::iceTTL in
  // seconds.
  EXPECT_EQ(*json::Marshal(ice),
            R"({"servers":[{"urls":["stun:127.0.0.1:3478"]},)"
            R"({"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"standin","credential":"standin"}],)"
            R"("ttl":600})");
  EXPECT_TRUE(relay->WaitFrames("binary", 1, 1s));
}

TEST_F(RelayTest, PresenceOnSurvivesAReconnection) {
  start();
  // Leaves out "h" and "w" when empty, because a missing list has a meaning of its own here: the
  // relay falls back on the one it remembers. Returns the pong's "on" as JSON text.
  auto ping = [](Client& c, std::string p, std::string h, std::vector<std::string> w) {
    json::Value v = json::Value::MakeObject();
    v.Set("p", p);
    if (!h.empty()) v.Set("h", h);
    if (!w.empty()) {
      json::Value list = json::Value::MakeArray();
      for (auto& s : w) list.Append(s);
      v.Set("w", std::move(list));
    }
    return *json::Marshal(c.Ping(std::move(v)).Get("on"));
  };
  auto x = connect();
  // The watched nodes have not connected yet, so nobody is on; the list itself is remembered for
  // the pings below.
  EXPECT_EQ(ping(*x, "P", "hx", {"hy", "hz"}), "[]");
  auto y = connect();
  EXPECT_EQ(ping(*y, "P", "hy", {}), "[]");
  auto z = connect();
  EXPECT_EQ(ping(*z, "Q", "hz", {}), "[]");  // another pool
  // Sent without "w", so the first list applies. Of its two names hy is on in pool P, while hz
  // pinged in pool Q and does not show.
  EXPECT_EQ(ping(*x, "P", "hx", {}), R"(["hy"])");

  // The node resends "w" only when its list changes: a new connection with
  // the same "h" finds the list remembered.
  x.reset();
  auto x2 = connect();
  EXPECT_EQ(ping(*x2, "P", "hx", {}), R"(["hy"])");
  // Without "h" the list lives with the connection only.
  auto anon = connect();
  EXPECT_EQ(ping(*anon, "P", "", {"hy"}), R"(["hy"])");
  auto anon2 = connect();
  EXPECT_EQ(ping(*anon2, "P", "", {}), "[]");

  y.reset();
  // Once x and y are gone four connections remain: z, x2, anon and anon2. The relay notices a
  // closed socket a little later, so this waits up to about a second for the count to fall.
  for (int i = 0; i < 100 && relay->Connections().size() > 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ping(*x2, "P", "hx", {}), "[]");
}

TEST_F(RelayTest, KnockTermsAndVerdicts) {
  Options o;
  // Eight bits of work means that the first byte of the hash is zero, which is what solves()
  // tests.
  o.knockDifficulty = 8;
  o.knockRate = 2;
  start(o);
  const std::string mailbox = vault.slug() + ":knock:abcdef012345";
  auto owner = connect();
  owner->Authorize({vault.id()}, rightPlain());
  json::Value sub = json::Value::MakeObject();
  sub.Set("chatId", mailbox);
  owner->Control("subscribe", sub);
  owner->Expect("subscribed");

  auto knocker = connect();  // no pool authorised: knocks need none
  json::Value probe = json::Value::MakeObject();
  probe.Set("chatId", mailbox);
  knocker->Control("knock_probe", probe);
  json::Value terms = knocker->Expect("knock_terms");
  int64_t epoch = 0, ends = 0;
  ASSERT_TRUE(terms.GetInt64("epoch", &epoch) && terms.GetInt64("epochEndsAt", &ends));
  // The epoch is Unix seconds divided by 600, and its end is given in milliseconds. At second
  // 1,200,600 the epoch is 2001 and ends at 2002 * 600,000 = 1,201,200,000 ms.
  EXPECT_EQ(epoch, nowMicros() / 1'000'000 / 600);
  EXPECT_EQ(ends, (epoch + 1) * 600'000);
  EXPECT_EQ(terms.GetString("chatId"), mailbox);
  EXPECT_EQ(terms.Get("difficulty").AsInt64(), 8);
  EXPECT_EQ(terms.Get("epochSeconds").AsInt64(), 600);

  const std::string e = "sealed";
  // Must hash the same chat, epoch and "e" that the frame carries, since the relay recomputes the
  // hash from the frame's own fields.
  auto solves = [&](const std::string& nonce) {
    std::string d = crypto::SHA256("vox:knock:v1:" + mailbox + ":" + std::to_string(epoch) + ":" +
                                   hexSHA256(e) + ":" + nonce);
    return d[0] == 0;
  };
  // A nonce that does not solve this epoch's puzzle: a fixed text solves it
  // by chance once in 256 epochs and mailboxes.
  auto unsolved = [&] {
    for (int n = 0;; ++n) {
      std::string nonce = "not-a-solution-" + std::to_string(n);
      if (!solves(nonce)) return nonce;
    }
  };
  // An empty nonce asks for a solved one, found by counting up from 0, about 256 tries on average.
  // The frame is assembled as text, so the owner's copy can be compared byte for byte.
  auto knock = [&](std::string id, std::string nonce) {
    if (nonce.empty()) {  // solve it
      for (int n = 0;; ++n) {
        if (solves(std::to_string(n))) {
          nonce = std::to_string(n);
          break;
        }
      }
    }
    return R"({"v":3,"id":")" + id + R"(","c":")" + mailbox + R"(","ts":5,"route":"knock","e":")" +
           e + R"(","pow":{"epoch":)" + std::to_string(epoch) + R"(,"nonce":")" + nonce + "\"}}";
  };
  const std::string paid = knock("k1", "");
  knocker->Send(paid);
  EXPECT_EQ(knocker->Expect("ack").GetString("eventId"), "k1");
  EXPECT_EQ(owner->Read(), paid);

  struct Refusal {
    std::string frame, code;
  };
  // The underpaid knock uses up the allowance as well: k1 and k2 make two this minute, so k3 is
  // over the limit of 2 although its work is valid.
  const Refusal refusals[] = {
      {knock("k2", unsolved()), "knock_underpaid"},
      {knock("k3", ""), "knock_rate_limited"},  // the third knock this minute
  };
  for (const auto& r : refusals) {
    knocker->Send(r.frame);
    json::Value err = knocker->Expect("error");
    EXPECT_EQ(err.GetString("code"), r.code);
    EXPECT_EQ(err.GetString("chatId"), mailbox);
    EXPECT_FALSE(err.GetString("id").empty());
  }
  // Neither refused knock reached the mailbox's owner.
  EXPECT_TRUE(owner->Silent());

  Options off;
  off.knocks = false;
  start(off);
  auto c = connect();
  // With knocks switched off the answer is "knock_disabled" rather than a verdict on the nonce or
  // on the missing authorisation.
  c->Send(knock("k4", "0"));
  json::Value err = c->Expect("error");
  EXPECT_EQ(err.GetString("code"), "knock_disabled");
  EXPECT_EQ(err.GetString("id"), "k4");
}

TEST_F(RelayTest, LargeFrameThroughAndEvictionForAReaderThatStops) {
  Options o;
  // Two of the envelopes sent below already exceed this limit, as each carries 1 MiB of filler
  // plus its JSON.
  o.queueBytes = 2 * kMiB;
  start(o);
  auto a = authorized();
  auto b = authorized();
  json::Value sub = json::Value::MakeObject();
  sub.Set("chatId", "default:room");
  b->Control("subscribe", sub);
  b->Expect("subscribed");

  auto envelope = [](std::string id, size_t size) {
    return R"({"v":3,"c":"default:room","id":")" + id + R"(","ts":1000,"e":")" +
           std::string(size, 'x') + "\"}";
  };
  constexpr int kFrames = 24;
  // b reads nothing while these are sent, so whatever the sockets between do not absorb piles up
  // in its queue.
  for (int i = 0; i < kFrames; ++i) a->Send(envelope("f" + std::to_string(i), kMiB));
  // Twenty-four acks mean the relay has handled every frame before b starts to read.
  for (int i = 0; i < kFrames; ++i) a->Expect("ack");
  int data = 0, reported = 0, reports = 0;
  // Half a second without a message ends the loop, taken to mean that the queue has drained.
  while (auto text = b->Read(500ms)) {
    json::Value v = parse(*text);
    if (v.GetString("type") != "evicted") {
      ++data;
      continue;
    }
    ++reports;
    json::Value p = v.Get("payload");
    reported += static_cast<int>(*p.Get("frames").AsInt64());
    EXPECT_GT(p.Get("chats").Get("default:room").AsInt64().value_or(0), 0);
    for (const json::Value& lost : p.Get("lost").array()) {
      EXPECT_EQ(lost.GetString("c"), "default:room");
      EXPECT_EQ(lost.GetString("id").substr(0, 1), "f");
    }
  }
  EXPECT_GE(reports, 1);
  // How many frames get through depends on socket buffers, so the split is left open. What must
  // hold is that each frame was either delivered or reported lost, for instance 6 and 18.
  EXPECT_EQ(data + reported, kFrames);
  EXPECT_EQ(relay->Counters().total.evictedReports, reports);

  // A relay with room carries a 16 MiB frame whole.
  Options roomy;
  // The default queue limit of 64 MiB leaves room for the big frame. The old clients belong to the
  // replaced relay, so both are connected anew.
  start(roomy);
  a = authorized();
  b = authorized();
  b->Control("subscribe", sub);
  b->Expect("subscribed");
  const std::string big = envelope("big", 16 * kMiB);
  a->Send(big);
  a->Expect("ack");
  auto got = b->Read(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), big.size());
  // EXPECT_TRUE instead of EXPECT_EQ, which would print both 16 MiB strings on a mismatch.
  EXPECT_TRUE(*got == big);
}

TEST_F(RelayTest, CountersOverOneScriptedExchange) {
  constexpr size_t kSize = 1000;
  Options o;
  // Room for two data frames and a little control traffic, not three.
  o.queueBytes = 2 * (kSize + 100) + 200;
  start(o);
  auto a = authorized();
  auto b = authorized();
  const uint64_t bId = newestConn();
  json::Value sub = json::Value::MakeObject();
  sub.Set("chatId", "default:room");
  b->Control("subscribe", sub);
  b->Expect("subscribed");
  // Setup traffic is wiped here and in the client's own byte count below, so both sides count from
  // the same moment.
  relay->ResetCounters();
  a->received = 0;

  // Held before the first frame, so nothing is written to b and the eviction does not depend on
  // timing.
  relay->Hold(bId, true);
  std::vector<std::string> frames;
  // Each frame is padded to exactly 1000 bytes. The limit is 2 * 1100 + 200 = 2400, so m0 and m1
  // fit with 2000, and m2 would make 3000, which evicts the oldest, m0. Waiting for each ack fixes
  // the order.
  for (int i = 0; i < 3; ++i) {
    std::string f = R"({"v":3,"c":"default:room","id":"m)" + std::to_string(i) +
                    R"(","ts":)" + std::to_string(100 + i) + R"(,"e":")";
    f += std::string(kSize - f.size() - 2, 'x') + "\"}";
    frames.push_back(f);
    a->Send(f);
    a->Expect("ack");
  }
  json::Value bad = json::Value::MakeObject();
  bad.Set("chatId", "nopool:room");
  // Kept as text because its length is compared with the relay's byte counter further down.
  const std::string badSub = frame("subscribe", bad);
  a->Send(badSub);
  const auto errText = a->Read();
  ASSERT_TRUE(errText.has_value());
  relay->Hold(bId, false);
  // The report comes out ahead of the data frames that survived.
  auto report = b->Read();
  ASSERT_TRUE(report.has_value());
  json::Value rp = parse(*report).Get("payload");
  EXPECT_EQ(*json::Marshal(rp),
            R"({"chats":{"default:room":1},"frames":1,"lost":[{"c":"default:room","id":"m0","ts":100}],"folded":{}})");
  EXPECT_EQ(b->Read(), frames[1]);
  EXPECT_EQ(b->Read(), frames[2]);

  Stats s = relay->Counters();
  // Ids are handed out in sequence and a connected just before b.
  const uint64_t aId = bId - 1;
  ConnCounters wantA, wantB;
  wantA.fromNode.data = {3, 3 * static_cast<int64_t>(kSize)};
  wantA.fromNode.control = {1, static_cast<int64_t>(badSub.size())};
  wantA.toNode.control = {4, a->received};  // three acks and the error
  wantA.errors = {{"pool_auth_required", 1}};
  wantB.toNode.data = {2, 2 * static_cast<int64_t>(kSize)};
  wantB.toNode.control = {1, static_cast<int64_t>(report->size())};
  // Forwarded counts m0 too, although it was evicted before being written: 3 forwarded, 2 sent and
  // 1 dropped.
  wantB.forwarded = 3;
  wantB.evictedReports = 1;
  wantB.evictionDropped = 1;
  EXPECT_EQ(s.connections[aId], wantA);
  EXPECT_EQ(s.connections[bId], wantB);
  EXPECT_EQ(s.total.fromNode.data, wantA.fromNode.data);
  EXPECT_EQ(s.total.toNode.data, wantB.toNode.data);
  EXPECT_EQ(s.total.forwarded, 3);
  EXPECT_EQ(s.total.errors, wantA.errors);
  EXPECT_EQ(s.accepted, 0);  // both came before the reset

  relay->ResetCounters();
  // Both connections are still open, yet the snapshot equals an empty Stats, so a reset also
  // removes the blocks per connection.
  EXPECT_EQ(relay->Counters(), Stats{});
}

TEST_F(RelayTest, ScriptedFaults) {
  start();
  Faults f;
  f.answerPings = false;
  relay->SetFaults(f);
  auto c = connect();
  json::Value p = json::Value::MakeObject();
  p.Set("p", "");
  p.Set("t1", 1);
  // Sent with Control because Ping would wait for the pong that this fault suppresses.
  c->Control("ping", p);
  EXPECT_TRUE(c->Silent());

  // SetFaults replaces the whole set, so starting from a default Faults ends the faults of the
  // step before.
  f = Faults{};
  f.bareAckAndPong = true;
  f.omitResults = {vault.id()};
  f.extraChallenge = "unasked";
  relay->SetFaults(f);
  c->Control("ping", p);
  EXPECT_EQ(c->Read(), R"({"type":"pong"})");
  json::Value results = c->Authorize({plain.id(), vault.id()}, rightPlain());
  // The vault pool got a right proof but is left out of the results. The prover answered the
  // unasked id with the vault's proof, which does not hold for it, hence false.
  EXPECT_EQ(*json::Marshal(results), R"({")" + plain.id() + R"(":true,"unasked":false})");

  f = Faults{};
  f.challengeNothing = true;
  relay->SetFaults(f);
  json::Value req = json::Value::MakeObject();
  json::Value ids = json::Value::MakeArray();
  ids.Append(plain.id());
  req.Set("poolIds", ids);
  c->Control("pool_auth_request", req);
  EXPECT_EQ(*json::Marshal(c->Expect("pool_challenge")), R"({"challenges":{}})");

  f = Faults{};
  f.ackDelay = 300ms;
  relay->SetFaults(f);
  relay->SetQueueReport(newestConn(), 12345);
  c->Send(R"({"v":3,"c":"default:room","id":"late"})");
  // 50 ms is well inside the 300 ms delay. The read started here stays pending and delivers the
  // ack to the Expect that follows.
  EXPECT_TRUE(c->Silent(50ms));
  json::Value ack = c->Expect("ack");
  EXPECT_EQ(ack.GetString("eventId"), "late");
  EXPECT_EQ(ack.Get("q").AsInt64(), 12345);

  relay->SendError(newestConn(), "knock_rate_limited", "slow down");
  EXPECT_EQ(c->Expect("error").GetString("message"), "slow down");
  relay->Mute(newestConn(), true);
  relay->SendRaw(newestConn(), "raw");
  EXPECT_TRUE(c->Silent());
  relay->Mute(newestConn(), false);
  relay->SendRaw(newestConn(), "raw");
  EXPECT_EQ(c->Read(), "raw");

  relay->Drop(newestConn());
  // The drop ends the read with an error, so this returns without using up the default wait.
  EXPECT_FALSE(c->Read().has_value());
  relay->SetAdmission(Admission::kRefuse);
  // The relay closes the new socket at once, so the WebSocket handshake in the constructor throws.
  EXPECT_ANY_THROW(Client{relay->Port()});
}

using ::vox::standin::testing::kLoopbackCert;
using ::vox::standin::testing::kLoopbackKey;

TEST_F(RelayTest, ServesWssWithACertificate) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("relay-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  VOX_ASSERT_OK(WriteFileAtomic((dir / "cert.pem").string(), kLoopbackCert));
  VOX_ASSERT_OK(WriteFileAtomic((dir / "key.pem").string(), kLoopbackKey));
  Options o;
  o.certFile = (dir / "cert.pem").string();
  o.keyFile = (dir / "key.pem").string();
  start(o);
  // The files can go as soon as the relay runs; the connection below still gets its certificate.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(relay->URL(), "wss://" + host() + "/");

  ssl::context trust(ssl::context::tls_client);
  // The relay's own certificate serves as the trust anchor, so verification needs nothing from the
  // system's store.
  trust.add_certificate_authority(asio::buffer(kLoopbackCert.data(), kLoopbackCert.size()));
  BasicClient<true> c(relay->Port(), &trust);
  c.Send(R"({"type":"ice_request"})");
  EXPECT_TRUE(c.Expect("ice_servers").Get("servers").IsArray());
}

// The program itself: it prints its URL, serves, writes its counters on
// SIGUSR1 and prints them when it stops.
TEST(StandinRelayProgramTest, ServesUntilSigtermAndPrintsItsStats) {
  const std::string stats =
      (std::filesystem::temp_directory_path() / ("relay-stats-" + std::to_string(getpid())))
          .string();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe's write end, and its copy of the read end is
  // closed.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {STANDIN_RELAY_PROGRAM, "-listen", "127.0.0.1:0", "-pool",
                                   "default:k", "-stats", stats};
  // argv points into the strings of args, so args must stay unchanged until the spawn. The null
  // entry marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds a write end, reading would not report end of file after the program
  // exits.
  close(out[1]);

  std::string output;
  // Output gathers across calls, so text that arrived early still counts for a later search. Gives
  // false on timeout, end of file or a failed read.
  auto readUntil = [&](std::string_view want, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) return false;
      output.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  // The URL ends in a slash, so "/\n" shows that the whole line has arrived and the port is not
  // cut short.
  ASSERT_TRUE(readUntil("/\n", 10s)) << output;
  ASSERT_EQ(output.rfind("RELAY ws://127.0.0.1:", 0), 0u) << output;
  const std::string url = output.substr(6, output.find('\n') - 6);
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  {
    // The client lives in this block, so its connection is closed before SIGTERM is sent.
    Client c(port);
    PlainCreds plain;
    json::Value results = c.Authorize({plain.id()}, [&](const std::string&, const std::string& ch) {
      return std::make_pair(
          std::string(),
          plain.prove(boundMessage("127.0.0.1:" + std::to_string(port), ch)));
    });
    EXPECT_EQ(results.Get(plain.id()).AsBool(), true);

    kill(pid, SIGUSR1);
    bool written = false;
    // The signal is handled asynchronously, so the test looks for the file for up to two seconds.
    for (int i = 0; i < 200 && !written; ++i) {
      written = std::filesystem::exists(stats);
      if (!written) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(written);
    auto file = ReadFile(stats);
    VOX_ASSERT_OK(file);
    EXPECT_EQ(parse(*file).Get("accepted").AsInt64(), 1);
    std::filesystem::remove(stats);
  }

  kill(pid, SIGTERM);
  EXPECT_TRUE(readUntil("RELAY-STATS ", 10s)) << output;
  // The result is not checked here: an incomplete line fails in the comparisons on the parsed
  // counters.
  readUntil("}\n", 5s);
  int status = 0;
  pid_t done = 0;
  // Polls with WNOHANG for about five seconds, so a program that hangs fails the test instead of
  // blocking it. It is then killed and reaped, leaving no process behind.
  for (int i = 0; i < 500 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(10ms);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "standin-relay did not stop";
  }
  close(out[0]);
  // A program ended by the signal itself would not count as exited, so this shows that SIGTERM led
  // to an orderly stop.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  size_t at = output.find("RELAY-STATS ");
  ASSERT_NE(at, std::string::npos);
  // 12 is the length of "RELAY-STATS ", so the line holds just the JSON up to the newline.
  std::string line = output.substr(at + 12, output.find('\n', at) - at - 12);
  json::Value s = parse(line);
  EXPECT_EQ(s.Get("accepted").AsInt64(), 1);
  EXPECT_EQ(s.Get("closed").AsInt64(), 1);
  // The two control frames are the client's "pool_auth_request" and "pool_proof".
  EXPECT_EQ(s.Get("total").Get("in").Get("control").Get("frames").AsInt64(), 2);
}

}  // namespace
}  // namespace vox::standin
