/*
 * Opens sessions against a test node and checks who is let in, how the others are refused and when
 * the connection is closed. Most tests put a node into the state they need, dial a client, send a
 * "session.open" with a chosen proof and key, and then send frames to see what the session allows.
 * The node, its clock and the first client's key belong to the fixture, so a wrong password leaves
 * a back-off that a later open in the same test has to wait out by moving the clock. The last test
 * covers the origin rules for the upgrade request.
 */
#include <gtest/gtest.h>

#include "rerave/conn/testing_facade.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// The hello is read straight after dialling, with no session open, so a client learns the
// protocol, the state and the node's signature before it proves anything.
TEST_F(FacadeTest, HelloIsClearAndSignedByTheNodeKey) {
  serve(newServer());
  auto c = dial();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->hello().GetString("proto"), "rerave/1");
  EXPECT_EQ(c->hello().GetString("state"), "uninitialized");
  // These counts are exact: adding or removing a command or a view means changing them here.
  EXPECT_EQ(c->hello().Get("commands").size(), 94u);
  EXPECT_EQ(c->hello().Get("views").size(), 28u);
  EXPECT_TRUE(c->nodeSignatureValid());
}

// Fixes the tag of an open, for a test that numbers its other frames by hand on the same
// connection.
openOptions withTag(int64_t tag) {
  openOptions o;
  o.tag = tag;
  return o;
}

// Fixes the ephemeral key as well, which lets a test use the same key for two opens.
openOptions withKey(int64_t tag, const crypto::PrivateKey& eph) {
  openOptions o = withTag(tag);
  o.ephemeral = eph;
  return o;
}

// Sets the origin that the upgrade request claims to come from.
dialOptions fromOrigin(std::string origin) {
  dialOptions o;
  o.origin = std::move(origin);
  return o;
}

// Where a case begins: a node never initialised, one initialised and running, or one restarted
// after that and therefore sealed.
enum class nodeAt { fresh, unsealed, sealed };

// Each row names a starting state, a proof and the expected outcome. Every row gets a new server
// on a new data directory, so a back-off or a client registered by one row cannot affect the next.
TEST_F(FacadeTest, AdmissionByMethod) {
  struct Case {
    const char* name;
    nodeAt at;
    // Called when the row runs, with the fixture's first client as its argument.
    std::function<json::Value(const clientKey&)> proof;
    // Signs the open with the first client's key, unless the expected code below puts the
    // stranger's key in its place.
    bool sign = false;
    std::string code;     // "" for success
    std::string message;  // checked when not empty
  };
  // This key is not registered on any node here. It serves both as the unknown client and as the
  // wrong signer.
  clientKey stranger = clientKey::New();
  std::vector<Case> cases = {
      {"init", nodeAt::fresh,
       [](const clientKey& f) { return TestClient::proof("init", &f, kPassword); }, false, "", ""},
      {"init with 7 letters", nodeAt::fresh,
       [](const clientKey& f) { return TestClient::proof("init", &f, "1234567"); },
       false, "weak_password", "пароль блокировки короче 8 знаков"},
      {"init on an initialised node", nodeAt::unsealed,
       [](const clientKey& f) { return TestClient::proof("init", &f, kPassword); },
       false, "unsealed", "узел уже заведён: входите паролем"},
      {"password", nodeAt::unsealed,
       [](const clientKey& f) { return TestClient::proof("password", &f, kPassword); }, false, "", ""},
      {"wrong password", nodeAt::unsealed,
       [](const clientKey& f) { return TestClient::proof("password", &f, kWrongPassword); },
       false, "bad_password", "право на фасад не доказано"},
      {"password before init", nodeAt::fresh,
       [](const clientKey& f) { return TestClient::proof("password", &f, kPassword); },
       false, "uninitialized", "узел не заведён: сначала init"},
      {"password without client", nodeAt::unsealed,
       [](const clientKey&) { return TestClient::proof("password", nullptr, kPassword); },
       false, "bad_proof", "клиент не назвал себя"},
      {"pin while sealed", nodeAt::sealed,
       [](const clientKey& f) { return TestClient::proof("pin", &f, "1234"); },
       false, "sealed", "пин входит только в отпертый узел"},
      {"pin without a pin set", nodeAt::unsealed,
       [](const clientKey& f) { return TestClient::proof("pin", &f, "1234"); },
       false, "no_pin", "право на фасад не доказано"},
      {"client by signature", nodeAt::unsealed,
       [](const clientKey& f) { return TestClient::proof("client", &f); }, true, "", ""},
      {"client with a bad signature", nodeAt::unsealed,
       [](const clientKey& f) { return TestClient::proof("client", &f); },
       false, "bad_signature", "подпись клиента не сошлась"},
      {"unknown client", nodeAt::unsealed,
       [stranger](const clientKey&) { return TestClient::proof("client", &stranger); }, true,
       "unknown_client", "узел не знает этого клиента"},
      {"orphan on a lock with a password", nodeAt::sealed,
       [](const clientKey& f) { return TestClient::proof("orphan", &f); },
       false, "bad_proof", "этот узел открывается паролем или ключом клиента"},
      {"unknown method", nodeAt::unsealed,
       [](const clientKey& f) { return TestClient::proof("telepathy", &f); },
       false, "bad_proof", "неизвестный способ доказательства"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The old server has to stop before its data directory is replaced.
    stop();
    dir = TempDataDir();
    if (tc.at == nodeAt::fresh) {
      serve(newServer());
    } else {
      serveInitialised();
      if (tc.at == nodeAt::sealed) restartSealed();
    }
    auto c = dial();
    ASSERT_NE(c, nullptr);
    openOptions o;
    if (tc.sign) o.signWith = &first.priv;
    // The proof still names the first client, so the node knows the id and only the signature is
    // wrong. In the "unknown_client" row the id is the stranger's too, and the signature would
    // match it.
    if (tc.code == "bad_signature") o.signWith = &stranger.priv;
    if (tc.code == "unknown_client") o.signWith = &stranger.priv;
    auto r = c->Open(tc.proof(first), std::move(o));
    // This only says that a reply came. A refusal is a reply as well and is told apart by its code
    // below.
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (tc.code.empty()) {
      ASSERT_NE(r->Find("ok"), nullptr) << json::Marshal(*r).value();
      EXPECT_FALSE(std::string(r->Get("result").GetString("client")).empty());
      // Holds for each successful row: "init" leaves the new node open, and the others start on an
      // open one.
      EXPECT_EQ(r->Get("result").GetString("state"), "unsealed");
      // A ping shows that the session carries commands, not just that the open was answered.
      auto pong = c->Do("ping");
      ASSERT_TRUE(pong.ok());
      EXPECT_NE(pong->Find("ok"), nullptr);
    } else {
      EXPECT_EQ(codeOf(*r), tc.code) << json::Marshal(*r).value();
      if (!tc.message.empty()) {
        EXPECT_EQ(messageOf(*r), tc.message);
      }
    }
  }
}

// A client checked on an open node learns that its device is enrolled but gets no "epk". The same
// client on a sealed node is taken on its claim and does get it, as it needs the envelope to
// unseal.
TEST_F(FacadeTest, SignedClientIsToldItsDeviceAndAClaimOnASealedNodeGetsItsEnvelope) {
  serveInitialised();
  {
    auto c = dial();
    openOptions o;
    o.signWith = &first.priv;
    auto r = c->Open(TestClient::proof("client", &first), std::move(o));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Get("result").Get("device").Get("enrolled"), json::Value(true));
    EXPECT_EQ(r->Get("result").Get("device").Find("epk"), nullptr);
  }
  restartSealed();
  // Any id is taken on its claim while the client list is closed.
  auto c = dial();
  auto r = c->Open(TestClient::proof("client", &first));
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->Find("ok"), nullptr) << json::Marshal(*r).value();
  EXPECT_EQ(r->Get("result").GetString("state"), "sealed");
  EXPECT_EQ(r->Get("result").Get("device").Get("enrolled"), json::Value(true));
  EXPECT_FALSE(std::string(r->Get("result").Get("device").GetString("epk")).empty());
  clientKey nobody = clientKey::New();
  auto other = dial();
  auto r2 = other->Open(TestClient::proof("client", &nobody));
  ASSERT_TRUE(r2.ok());
  // The made-up id is let in as well, but the lock file holds no envelope for it, so it is told
  // that it has no device.
  EXPECT_EQ(r2->Get("result").Get("device").Get("enrolled"), json::Value(false));

  // Unsealing by one claimed session closes the other.
  auto u = c->Do("vault.unseal", [] {
    json::Value a = json::Value::MakeObject();
    a.Set("password", kPassword);
    return a;
  }());
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Get("result").GetString("state"), "unsealed");
  // This session still rests on its claim when the node opens, so the sweep closes it. The one
  // that unsealed was marked proven first, and its ping below still works.
  EXPECT_TRUE(other->WaitClosed());
  EXPECT_TRUE(c->Do("ping").ok());
}

// One connection passes through the stages in turn: no channel yet, a channel after a refused
// open, then an open session. The order is what is tested, since a clear ping is refused for want
// of a session at first and for want of "enc" later.
TEST_F(FacadeTest, FramesOutsideTheSessionAreRefusedAndAFreshOpenRecovers) {
  serveInitialised();
  auto c = dial();
  json::Value ping = json::Value::MakeObject();
  ping.Set("do", "ping");
  ping.Set("tag", 5);
  c->SendClear(ping);
  auto r = c->Reply(5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(codeOf(*r), "unauthorized");
  EXPECT_EQ(messageOf(*r), "сначала session.open: право на фасад не доказано");

  // A failed method check leaves the channel: sealed frames are refused as
  // before admission, clear ones for lacking "enc".
  auto bad = c->Open(TestClient::proof("password", &first, kWrongPassword));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(codeOf(*bad), "bad_password");
  ping.Set("tag", 6);
  // Sealed this time, so the frame gets past the channel check and is refused because no session
  // is open.
  c->SendSealed(ping);
  r = c->Reply(6);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(messageOf(*r), "сначала session.open: право на фасад не доказано");
  ping.Set("tag", 7);
  c->SendClear(ping);
  r = c->Reply(7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(messageOf(*r), "канал шифруется: кадр без enc не принимается");

  // Wait out the back-off of the wrong password, then a fresh open works.
  clock.Advance(std::chrono::seconds(6));
  // Only the tag is fixed here. The ephemeral key must be a new one, because the refused open has
  // already spent its own.
  auto good = c->Open(TestClient::proof("password", &first, kPassword), withTag(8));
  ASSERT_TRUE(good.ok());
  ASSERT_NE(good->Find("ok"), nullptr) << json::Marshal(*good).value();
  EXPECT_TRUE(c->Do("ping").ok());

  // A clear "session.open" after the session opened is a clear frame.
  json::Value open = json::Value::MakeObject();
  open.Set("do", "session.open");
  open.Set("tag", 9);
  c->SendClear(open);
  auto again = c->Reply(9);
  ASSERT_TRUE(again.ok());
  // The text is the channel's, not "сессия уже открыта": the frame is stopped before it reaches
  // handleSessionOpen.
  EXPECT_EQ(messageOf(*again), "канал шифруется: кадр без enc не принимается");
}

// Each block dials its own connection, because each case ends with the server closing it.
TEST_F(FacadeTest, BadKeysAreRefusedInTheClearAndEndTheConnection) {
  serveInitialised();
  {
    auto c = dial();
    json::Value open = json::Value::MakeObject();
    open.Set("do", "session.open");
    open.Set("tag", 3);
    // This text cannot be decoded as a key, so the open fails at the key agreement and the proof
    // beside it is not looked at.
    open.Set("key", "не base64");
    open.Set("proof", "x");
    c->SendClear(open);
    auto r = c->Reply(3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(codeOf(*r), "bad_proof");
    EXPECT_TRUE(c->WaitClosed());
  }
  {
    // The same ephemeral key twice on one connection: the second would seal
    // with the first's keys and nonces again.
    auto c = dial();
    auto eph = crypto::PrivateKey::Generate();
    ASSERT_TRUE(eph.ok());
    // The password is wrong on purpose: the key gets recorded while the session stays closed, so
    // the second open can get as far as the check for repeated keys.
    auto r = c->Open(TestClient::proof("password", &first, kWrongPassword), withKey(1, *eph));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(codeOf(*r), "bad_password");
    // With the back-off over and the right password given, the repeated key is the one reason left
    // to refuse.
    clock.Advance(std::chrono::seconds(6));
    r = c->Open(TestClient::proof("password", &first, kPassword), withKey(2, *eph));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(codeOf(*r), "bad_proof");
    EXPECT_TRUE(c->WaitClosed());
  }
  {
    // A message that is no JSON object ends the connection.
    auto c = dial();
    // An array is valid JSON, but a frame has to be an object.
    c->SendRaw("[1]");
    EXPECT_TRUE(c->WaitClosed());
  }
}

// Enrolment shows in two places, the client's record and its envelope in the lock file, and both
// are checked for each login.
TEST_F(FacadeTest, APinLoginEnrolsNoDeviceAPasswordLoginDoes) {
  serveInitialised();
  auto c = opened(first);
  // The node starts without a PIN, so one has to be set before anyone can log in with it.
  auto pin = c->Do("vault.pin", [] {
    json::Value a = json::Value::MakeObject();
    a.Set("password", kPassword);
    a.Set("pin", "1234");
    return a;
  }());
  ASSERT_TRUE(pin.ok());
  ASSERT_NE(pin->Find("ok"), nullptr) << json::Marshal(*pin).value();
  clientKey byPin = clientKey::New(), byPassword = clientKey::New();
  auto p = dial();
  // A device key is sent along with the PIN, so its absence afterwards means that the server left
  // it out, not that none was offered.
  auto r = p->Open(TestClient::proof("pin", &byPin, "1234", clientKey::New().text));
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->Find("ok"), nullptr) << json::Marshal(*r).value();
  auto w = dial();
  r = w->Open(TestClient::proof("password", &byPassword, kPassword, clientKey::New().text));
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->Find("ok"), nullptr) << json::Marshal(*r).value();
  EXPECT_FALSE(srv->clients().get(byPin.id)->Device);
  EXPECT_TRUE(srv->clients().get(byPassword.id)->Device);
  EXPECT_FALSE(srv->lock()->ClientEnvelope(byPin.id).has_value());
  EXPECT_TRUE(srv->lock()->ClientEnvelope(byPassword.id).has_value());
}

TEST_F(FacadeTest, AClientWithoutASessionIsClosedAtTheDeadlineAnOpenOneIsNot) {
  // A deadline of 500 ms keeps the test short, while the wait below allows 5 seconds so that a
  // slow machine does not fail it.
  serveInitialised([](Server& s) { s.SessionDeadline = std::chrono::milliseconds(500); });
  // Dialled first, so its deadline has passed once the idle one's has.
  // Admitted by signature, which costs no key derivation, well within the
  // deadline.
  auto in = dial();
  openOptions o;
  o.signWith = &first.priv;
  auto r = in->Open(TestClient::proof("client", &first), std::move(o));
  ASSERT_TRUE(r.ok() && r->Find("ok") != nullptr);
  auto idle = dial();
  EXPECT_TRUE(idle->WaitClosed(std::chrono::seconds(5)));
  EXPECT_TRUE(in->Do("ping").ok());
}

// The rows pair an origin with a host. A missing origin passes, and so do localhost and the
// loopback addresses on any port shown. An origin equal to the host passes when it is an IP
// address, but a DNS name has to be listed.
TEST_F(FacadeTest, OriginCheck) {
  auto s = newServer();
  ASSERT_NE(s, nullptr);
  // The listed origin matches in any letter case but not on another port: over https, 8443 is
  // refused. Over http on 7777 it passes only because the host in that row carries the listed
  // name.
  s->AllowedOrigins = {"https://app.example.org"};
  serve(std::move(s));
  struct Case {
    std::string origin, host;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"", "node.example:7777", true},
      {"http://node.example:7777", "node.example:7777", false},  // a DNS name is not ours
      {"http://192.0.2.7:7777", "192.0.2.7:7777", true},
      {"http://[2001:db8::1]:7777", "[2001:db8::1]:7777", true},
      {"http://localhost:5173", "127.0.0.1:7777", true},
      {"https://LOCALHOST", "127.0.0.1:7777", true},
      {"http://127.0.0.1:9", "127.0.0.1:7777", true},
      {"http://[::1]:3000", "127.0.0.1:7777", true},
      {"chrome-extension://abcdef", "127.0.0.1:7777", true},
      {"https://evil.example", "127.0.0.1:7777", false},
      {"https://app.example.org", "127.0.0.1:7777", true},
      {"https://APP.example.org", "127.0.0.1:7777", true},
      {"https://app.example.org:8443", "127.0.0.1:7777", false},
      // The host of an allowed origin is ours.
      {"http://app.example.org:7777", "app.example.org:7777", true},
      {"null", "127.0.0.1:7777", false},
      {"http://bad host", "127.0.0.1:7777", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.origin + " / " + tc.host);
    // Asks the check directly, which spares a connection for each row.
    EXPECT_EQ(srv->originAllowed(tc.origin, tc.host), tc.allowed);
  }
  // The same rule seen from outside: a refused origin ends the upgrade with 403, an accepted one
  // gets 101 and switches protocols.
  auto refused = TestClient::UpgradeStatus(listener->Port(), fromOrigin("https://evil.example"));
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_EQ(*refused, 403);
  auto welcome = TestClient::UpgradeStatus(listener->Port(), fromOrigin("http://localhost:1"));
  ASSERT_TRUE(welcome.ok());
  EXPECT_EQ(*welcome, 101);
}

}  // namespace
}  // namespace vox::rerave::testing
