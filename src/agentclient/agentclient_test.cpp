/*
 * Tests the agent's link to a node, along with its line parser and text helpers. The session tests
 * serve a node on the loopback, dial it with credentials that point into a temporary directory,
 * and often dial again to see what the identity file has kept. The proxy tests put a bare socket
 * in the node's place to see what is sent or how long the client waits. Line-mode tests feed a
 * script to Pump and compare the captured output, while the parser and key-wrapping tests need no
 * connection.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agentclient/link.h"
#include "agentclient/testing_output.h"
#include "base/test_ok.h"
#include "base/testing_temp_dir.h"
#include "rerave/conn/testing_facade.h"

namespace vox::agentclient {
namespace VOX_FILE_LOCAL {

using rerave::testing::FacadeTest;
using testing::capturedOutput;
using rerave::testing::kPassword;

class AgentSessionTest : public FacadeTest {
 protected:
  // Reads the listener's port anew on each call, so a node must be served first and a restarted
  // one is found again.
  std::string address() const {
    return "ws://127.0.0.1:" + std::to_string(listener->Port()) + "/rerave";
  }
  // Credentials with and without a password share one identity path, so a later dial in the same
  // test finds what an earlier one wrote.
  credentials cred(std::string password = {}) const {
    credentials c;
    c.IdentityPath = dir.root() + "/agent/identity.json";
    c.Name = "bot";
    c.Password = std::move(password);
    return c;
  }
  rerave::testing::TempDataDir dir;
};

TEST_F(AgentSessionTest, FirstRunInitialisesThenEntersBySignatureWithoutRewriting) {
  serve(newServer());
  credentials c = cred(std::string(kPassword));
  {
    // The block drops the link before the identity file is inspected and the second dial is made.
    auto link = client::Dial(address(), true, c);
    VOX_ASSERT_OK(link);
    // The proof took counter 0; the first sealed frame after it takes 1,
    // the second 2.
    auto s = (*link)->sessionForTest();
    EXPECT_EQ(s->sendSeq(), 1u);
    VOX_EXPECT_OK((*link)->Write(json::Value::MakeObject()));
    EXPECT_EQ(s->sendSeq(), 2u);
  }
  std::string text = vox::testing::ReadFileBytes(c.IdentityPath);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  auto v = json::Parse(text);
  VOX_ASSERT_OK(v);
  // Device is not set in these credentials, so the file has no fourth member; the sealed-node test
  // below looks for that one.
  ASSERT_EQ(v->object().size(), 3u);
  EXPECT_EQ(v->object()[0].first, "key");
  EXPECT_EQ(v->object()[1].first, "id");
  EXPECT_EQ(v->object()[2].first, "nodeKey");
  EXPECT_NE(text.find("\n  \"key\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(c.IdentityPath.c_str(), &st), 0);
  // The file lets this client in without a password, so it and its directory must be closed to
  // group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file replaced by renaming a new one over it gets another inode even when its bytes are
  // equal, so this shows a rewrite that comparing the text would miss.
  const ino_t firstInode = st.st_ino;
  struct stat dst {};
  ASSERT_EQ(::stat((dir.root() + "/agent").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);

  // Again, by signature: no password, and the file is left alone.
  auto again = client::Dial(address(), true, cred());
  VOX_ASSERT_OK(again);
  ASSERT_EQ(::stat(c.IdentityPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, firstInode);
  EXPECT_EQ(vox::testing::ReadFileBytes(c.IdentityPath), text);
}

TEST_F(AgentSessionTest, LoopbackNeverGoesThroughTheProxy) {
  serve(newServer());
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // The proxy variable names a port where nothing is expected to listen, so the dial succeeds only
  // by going straight to the node. It is unset right afterwards so that later tests do not inherit
  // it.
  auto link = client::Dial(address(), true, cred(std::string(kPassword)));
  ::unsetenv("HTTP_PROXY");
  VOX_EXPECT_OK(link);
}

TEST(AgentProxyTest, OtherHostsAskTheProxyForATunnel) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  // The port stays 0, so bind picks a free one and getsockname writes it back into this structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::string asked;
  // Dial blocks until the proxy answers, so the proxy needs a thread of its own. The join below
  // orders its write to asked before the test reads it.
  std::thread proxy([&] {
    int c = ::accept(ls, nullptr, nullptr);
    char buf[1024];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n > 0) asked.assign(buf, static_cast<size_t>(n));
    // The size of the array counts the closing zero byte, hence the 1 taken off in the write.
    const char refuse[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(c, refuse, sizeof refuse - 1);
    ::close(c);
  });
  ::setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
  credentials c;
  c.IdentityPath = "unused";
  // The host name need not resolve here: it goes to the proxy as text in the CONNECT line, which
  // is checked below.
  auto r = client::Dial("ws://node.example:7777/rerave", true, c);
  ::unsetenv("HTTP_PROXY");
  proxy.join();
  ::close(ls);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the node at ws://node.example:7777/rerave does not answer: the "
                              "proxy refused the tunnel: 403");
  // rfind at position 0 tests only the beginning, so the headers after the request line do not
  // matter.
  EXPECT_EQ(asked.rfind("CONNECT node.example:7777 HTTP/1.1\r\n", 0), 0u) << asked;
}

TEST(AgentProxyTest, SilentPeerEndsTheOpeningAtTheLimit) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);  // connects, then never answers the upgrade
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel completes the TCP connection from the listen queue without an accept. The dial
  // therefore gets as far as the upgrade, and the 100 ms limit has to end the wait.
  auto r = dialWebSocket("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/rerave",
                         std::chrono::milliseconds(100));
  ::close(ls);
  EXPECT_FALSE(r.ok());
}

TEST_F(AgentSessionTest, EntryRefusals) {
  serve(newServer());
  // Uninitialised without a password: refused, nothing written.
  auto none = client::Dial(address(), true, cred());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            "the node is uninitialized: run with -password to create it with your lock password");
  EXPECT_TRUE(vox::testing::ReadFileBytes(cred().IdentityPath).empty());

  // Initialises the node and writes the identity file that the rest of the test alters.
  VOX_ASSERT_OK(client::Dial(address(), true, cred(std::string(kPassword))));
  // A pinned key that is not the node's, before any signature is looked
  // at: most often another node at a mistyped address, so the text names
  // the address first and the identity file only for a wiped node.
  std::string text = vox::testing::ReadFileBytes(cred().IdentityPath);
  auto v = json::Parse(text);
  VOX_ASSERT_OK(v);
  // Only the pinned node key changes; the client's own key and id stay as they were, so the
  // refusal can come from the pin alone.
  v->Set("nodeKey", "AAAA");
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Dial reads it.
    std::ofstream(cred().IdentityPath, std::ios::trunc) << json::MarshalIndent(*v).value();
  }
  auto changed = client::Dial(address(), true, cred());
  ASSERT_FALSE(changed.ok());
  // Callers can recognise this case by the error value, without depending on the text around it.
  EXPECT_TRUE(Is(changed.error(), ErrNodeKeyChanged));
  EXPECT_EQ(changed.error().text(),
            "node key changed: the node at " + address() +
                " is not the node this identity was paired with; check -facade, and delete " +
                cred().IdentityPath + " only if that node was wiped");
}

TEST_F(AgentSessionTest, UnknownClientOnOpenNodeNeedsPasswordOrPin) {
  // This node already has its password, in contrast to the start of EntryRefusals, so the refusal
  // asks for a way to enter and not for a password to create the node with.
  serveInitialised();
  auto r = client::Dial(address(), true, cred());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the node does not know this client: enter with -password or -pin");
  EXPECT_TRUE(vox::testing::ReadFileBytes(cred().IdentityPath).empty());
}

TEST_F(AgentSessionTest, SealedNodeOpensByDeviceEnvelopeOrPassword) {
  serveInitialised();
  credentials c = cred(std::string(kPassword));
  // Asks for a device envelope during the password entry; the "device" member it leaves in the
  // file is what later opens the sealed node.
  c.Device = true;
  VOX_ASSERT_OK(client::Dial(address(), true, c));
  auto v = json::Parse(vox::testing::ReadFileBytes(c.IdentityPath));
  VOX_ASSERT_OK(v);
  EXPECT_FALSE(v->GetString("device").empty());

  restartSealed();
  // The file already holds the device member, but Device is off in these credentials, so the
  // signature alone does not unseal the node.
  auto plain = client::Dial(address(), true, cred());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text(), "the node is sealed: run with -password");

  credentials dev = cred();
  dev.Device = true;
  // Taken before the device entry, to show that an enrolled client leaves its file unchanged.
  const std::string before = vox::testing::ReadFileBytes(c.IdentityPath);
  VOX_EXPECT_OK(client::Dial(address(), true, dev));
  // Already enrolled: nothing is sent and the file stays as it was.
  EXPECT_EQ(vox::testing::ReadFileBytes(c.IdentityPath), before);
}

TEST(AgentLinkTest, NothingListeningDoesNotAnswerAndPrintsNothing) {
  capturedOutput out;
  credentials c;
  c.IdentityPath = "/nonexistent/identity.json";
  // False selects line mode, which prints a hello line once the link stands. After a failed dial
  // the output must stay empty, so a reading script sees no half-begun session.
  auto r = client::Dial("ws://127.0.0.1:1/rerave", false, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("the node at ws://127.0.0.1:1/rerave does not answer: ", 0), 0u)
      << r.error().text();
  EXPECT_TRUE(out.take().empty());
}

TEST_F(AgentSessionTest, LineModeHelloFirstAndDoRefused) {
  capturedOutput out;
  serve(newServer());
  auto link = client::Dial(address(), false, cred(std::string(kPassword)));
  VOX_ASSERT_OK(link);
  auto lines = out.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(R"({"event":"hello","hello":{)", 0), 0u) << lines[0];
  // The link is in line mode, where Do answers ErrOneShotOnly; requests go in through Pump
  // instead.
  auto r = (*link)->Do(json::Value::MakeObject());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrOneShotOnly));

  // Lines without a tag are numbered from 1: the "do" request becomes 1 and quit becomes 2. The
  // ping keeps its own 7 and does not move the counter.
  std::istringstream in("\n{\"cmd\":\"ping\",\"tag\":7}\n{\"do\":\"no.such\"}\n{\"cmd\":\"quit\"}\n");
  // Pump answers false here after the quit line has ended it.
  EXPECT_FALSE((*link)->Pump(in));
  // The capture is cumulative: index 0 is still the hello line read above, so the answers to the
  // script begin at 1.
  lines = out.take();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "{\"code\":\"empty_line\",\"err\":\"empty_line\",\"raw\":\"\"}");
  EXPECT_EQ(lines[2].rfind(R"({"ok":7,"result":{"alive":true,"at":)", 0), 0u) << lines[2];
  // The node's answer to tag 1 arrives before quit gives up waiting.
  EXPECT_NE(lines[3].find(R"("err":1)"), std::string::npos) << lines[3];
  EXPECT_EQ(lines.back(), "{\"ok\":2,\"result\":{\"bye\":true}}");
}

// A script that pipes a burst far past what the node queues for one
// connection keeps its link: the node stops reading while its queue is
// full, the bridge keeps its own requests in flight under a bound, and
// every request is answered.
TEST_F(AgentSessionTest, ABurstOfPipedRequestsIsAnsweredWhole) {
  auto srv = newServer();
  // With two requests running and eight waiting, 10000 piped requests overrun the node's queue
  // many times, so the test depends on both sides holding back.
  srv->Bounds.runningPerConnection = 2;
  srv->Bounds.waitingPerConnection = 8;
  serve(std::move(srv));
  capturedOutput out;
  auto link = client::Dial(address(), false, cred(std::string(kPassword)));
  VOX_ASSERT_OK(link);
  constexpr int kRequests = 10000;
  std::string script;
  // The newline is a separate ordinary literal because a raw string would keep the backslash and
  // the n as two characters.
  for (int i = 0; i < kRequests; ++i) script += R"({"do":"ping"})" "\n";
  // The tag lies far above the numbers 1 to 10000 given to the requests, so the answer to quit
  // cannot be taken for one of theirs.
  script += R"({"cmd":"quit","tag":999999})" "\n";
  std::istringstream in(script);
  (*link)->setQuitWaitForTest(std::chrono::seconds(60));
  // Quit may wait up to the 60 seconds set above for outstanding answers; with a short wait a slow
  // machine could lose the last ones and fail the count.
  EXPECT_FALSE((*link)->Pump(in));
  int answered = 0, other = 0;
  for (const std::string& line : out.take()) {
    if (line.rfind(R"({"ok":)", 0) == 0 && line.find(R"("bye")") == std::string::npos) {
      ++answered;
    } else if (line.rfind(R"({"event":"hello")", 0) != 0 && line.find(R"("bye")") == std::string::npos) {
      // Reports just the first four unexpected lines, to keep the log readable, while other goes
      // on counting.
      if (++other < 5) ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(other, 0);
}

TEST_F(AgentSessionTest, OneShotDoAnswersOrRefuses) {
  serve(newServer());
  auto link = client::Dial(address(), true, cred(std::string(kPassword)));
  VOX_ASSERT_OK(link);
  json::Value req = json::Value::MakeObject();
  req.Set("do", "no.such.command");
  req.Set("tag", 99);
  // In one-shot mode the node's refusal comes back as the error of the call and not as a printed
  // line.
  auto r = (*link)->Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("the node refused (", 0), 0u) << r.error().text();
}

TEST(ParseInTest, Lines) {
  struct tc {
    std::string line;
    inputLine::Kind kind;
    std::string code;
    int64_t tag;
  };
  // A tag of 100 comes from the numbering callback and marks lines whose own tag was missing or
  // unusable, such as 1.5 or -2; 3.0 is a whole number and stays 3. An unwatch gets no number made
  // up for it and is refused without a positive tag. When "cmd" and "do" are both present, "cmd"
  // wins.
  const std::vector<tc> cases = {
      {"   ", inputLine::Kind::kRefusal, "empty_line", 0},
      {R"({"cmd":"unwatch"})", inputLine::Kind::kRefusal, "tag_required", 0},
      {R"({"cmd":"unwatch","tag":0})", inputLine::Kind::kRefusal, "tag_required", 0},
      {R"({"cmd":"unwatch","tag":4})", inputLine::Kind::kOwn, "", 4},
      {R"({"cmd":"ping","tag":7})", inputLine::Kind::kOwn, "", 7},
      {R"({"cmd":"ping","tag":1.5})", inputLine::Kind::kOwn, "", 100},
      {R"({"cmd":"nap"})", inputLine::Kind::kRefusal, "unknown_command", 0},
      {R"({"cmd":"ping","do":"x"})", inputLine::Kind::kOwn, "", 100},
      {"[1, 2]", inputLine::Kind::kRefusal, "unknown_shape", 0},
      {R"("text")", inputLine::Kind::kRefusal, "unknown_shape", 0},
      {"null", inputLine::Kind::kRefusal, "unknown_shape", 0},
      {R"({"do":"profile.get"})", inputLine::Kind::kRequest, "", 100},
      {R"({"do":"profile.get","tag":3.0})", inputLine::Kind::kRequest, "", 3},
      {R"({"watch":"chats","tag":-2})", inputLine::Kind::kRequest, "", 100},
      {R"({"x":1})", inputLine::Kind::kRefusal, "unknown_shape", 0},
  };
  for (const tc& c : cases) {
    inputLine in = parseIn(c.line, [] { return int64_t{100}; });
    EXPECT_EQ(in.kind, c.kind) << c.line;
    EXPECT_EQ(in.code, c.code) << c.line;
    // For refusals the tag column is only a filler and is not compared.
    if (c.kind != inputLine::Kind::kRefusal) {
      EXPECT_EQ(in.tag, c.tag) << c.line;
    }
    if (c.kind == inputLine::Kind::kRequest) {
      // The tag must also stand in the frame itself, so that a number made up here reaches the
      // node and its answer can be matched.
      EXPECT_EQ(numbered(in.frame, "tag"), c.tag);
    }
  }
}

TEST(DefaultTextTest, MapsSortAndNest) {
  auto v = json::Parse(R"({"x":1,"a":[true,null,"s"],"m":{"z":1.5,"b":{}}})");
  VOX_ASSERT_OK(v);
  // Keys are sorted at every level, so x, a, m comes out as a, m, x. List items keep their order,
  // and an empty object prints as map[].
  EXPECT_EQ(defaultText(*v), "map[a:[true <nil> s] m:map[b:map[] z:1.5] x:1]");
}

TEST(DeviceWrappingTest, BothHalvesAgree) {
  auto dev = crypto::PrivateKey::Generate();
  auto node = crypto::PrivateKey::Generate();
  VOX_ASSERT_OK(dev);
  VOX_ASSERT_OK(node);
  // The client combines its private key with the node's public point, given as base64. The node
  // does the reverse below, and ECDH yields the same secret on both sides.
  auto mine = deviceWrapping(*dev, Base64StdEncode(node->Public().Point()));
  VOX_ASSERT_OK(mine);
  auto shared = node->ECDH(dev->Public());
  VOX_ASSERT_OK(shared);
  // Agreement would also hold if both halves changed together; the fixed vector below catches
  // that.
  EXPECT_EQ(*mine, deviceUnsealFromSecret(*shared).value());
  // A vector computed apart from this code.
  EXPECT_EQ(HexEncode(Base64StdDecode(deviceUnsealFromSecret(std::string(32, '\x01')).value()).value()),
            "22abafbf25e3a63292d29d1c7a337f9e98684af5830e488a5b6002708e26728d");
  // An empty node half gets a message of its own instead of a decoding error.
  EXPECT_EQ(deviceWrapping(*dev, "").error().text(),
            "the node did not name its half of the device envelope");
}

}  // namespace
}  // namespace vox::agentclient
