/*
 * Runs the handler built from Options behind a live facade server and checks which endpoint
 * answers each path, with what status, body and headers. The fixture writes a small page tree into
 * a temporary directory, sets plainFor to build the handler, starts the server and then sends
 * requests to the listener's port. The byte endpoints are replaced by handlers that answer with
 * their own name, so a response body shows where a request was routed. Two tests need no server:
 * one builds a handler from empty options, the other queries a pageTree directly.
 */
#include "webui/webui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "rerave/conn/testing_facade.h"
#include "rerave/testclient/http_client.h"

namespace vox::webui {
namespace VOX_FILE_LOCAL {

using rerave::httpHandler;
using rerave::httpRequest;
using rerave::httpResponse;
using rerave::testing::httpAnswer;
using rerave::testing::httpAsk;
using rerave::testing::httpDo;

// Compared byte for byte. The 40 Cyrillic letters take two bytes each in UTF-8 and the other 29
// characters one, which gives the 109 bytes checked below.
constexpr std::string_view kMissing =
    "в этой сборке узла страниц нет: это демон, фасад rerave/1 на /rerave\n";

// Parent directories are made first because ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed before put returns and the next request sees its
// full text; an existing file is replaced.
void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Stand-ins for the byte endpoints that say who answered.
httpHandler tagged(std::string who) {
  // Captures the name by value, since the handler outlives this call's argument.
  return [who](httpRequest&, httpResponse& w) { rerave::writeWhole(w, 200, "text/plain", who); };
}

class WebuiTest : public rerave::testing::FacadeTest {
 protected:
  // With pages false, Assets stays null, which is how the handler is told that there is no page
  // directory.
  void serveWith(bool pages, std::string poolKey = "ключ&пула") {
    if (pages) {
      put(dir.root() + "/web/index.html", "<!doctype html><title>app</title>");
      put(dir.root() + "/web/app.js", "console.log(1)");
      put(dir.root() + "/web/sub/page.txt", "inner");
    }
    // Captures the parameters by value because plainFor belongs to the fixture and outlasts this
    // call.
    plainFor = [=, this](rerave::Server&) {
      Options o;
      o.Facade = rerave::refuseNotUpgrade;
      o.Files = tagged("files");
      o.Uploads = tagged("uploads");
      if (pages) o.Assets = std::make_shared<pageTree>(dir.root() + "/web");
      o.Relay = "wss://relay.example/ws";
      o.PoolSlug = "main";
      o.PoolKey = poolKey;
      auto h = Handler(std::move(o));
      EXPECT_TRUE(h.ok());
      // A failed build is already recorded by the EXPECT; the empty handler only avoids
      // dereferencing a failed result.
      return h.ok() ? *h : httpHandler{};
    };
    serve(newServer());
  }
  // Uses EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning
  // httpAnswer cannot do. After a transport failure the caller gets a default answer and goes on.
  httpAnswer get(std::string target, std::vector<std::pair<std::string, std::string>> h = {},
                 std::string method = "GET") {
    httpAsk a;
    a.method = std::move(method);
    a.target = std::move(target);
    a.headers = std::move(h);
    auto r = httpDo(listener->Port(), a);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : httpAnswer{};
  }
};

TEST(WebuiHandler, RefusesToBuildWithoutFacade) {
  auto h = Handler(Options{});
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().text(), "webui: обвязка без фасада — странице некуда подключаться");
}

// The paths include one under "/file/" and the page root, so an upgrade must be recognised before
// any path routing. A hello with a "node" key shows that the facade took the connection.
TEST_F(WebuiTest, UpgradesReachTheFacadeWhateverThePath) {
  serveWith(true);
  for (std::string path : {"/", "/file/x", "/rerave"}) {
    rerave::testing::dialOptions o;
    o.path = path;
    auto c = rerave::testing::TestClient::Dial(listener->Port(), o);
    ASSERT_TRUE(c.ok()) << path << ": " << c.error().text();
    EXPECT_NE((*c)->hello().Find("node"), nullptr) << path;
  }
}

// The rows pin the borders between routes: "/file" falls to the page while "/file/abc" goes to the
// file endpoint, and "/rerave" reaches the facade while "/rerave/" is a page path. An unknown path
// such as "/chats/42" gets the index, yet a missing "/missing.js" is a 404, so a broken script
// link does not receive HTML.
TEST_F(WebuiTest, RoutesWithPageDirectory) {
  serveWith(true);
  struct row {
    std::string path;
    int status;
    std::string body;
  };
  const std::string index = "<!doctype html><title>app</title>";
  for (const row& r : std::vector<row>{
           {"/", 200, index},
           {"/chats/42", 200, index},
           {"/rerave/", 200, index},
           {"/file", 200, index},
           {"/app.js", 200, "console.log(1)"},
           {"/missing.js", 404, "404 page not found\n"},
           {"/../secret", 200, index},
           {"/sub/page.txt", 200, "inner"},
           {"/file/abc", 200, "files"},
           {"/upload/abc", 200, "uploads"},
           {"/rerave", 400, "нужно рукопожатие WebSocket\n"},
       }) {
    auto a = get(r.path);
    EXPECT_EQ(a.status, r.status) << r.path;
    EXPECT_EQ(a.body, r.body) << r.path;
  }
  auto idx = get("/chats/42");
  // "no-cache" lets a browser store the index but makes it revalidate before each reuse.
  EXPECT_EQ(idx.header("cache-control"), "no-cache");
  EXPECT_EQ(idx.header("content-type"), "text/html; charset=utf-8");
  // A file beside the page directory is out of reach.
  put(dir.root() + "/secret", "hidden");
  EXPECT_EQ(get("/../secret").body, index);
  put(dir.root() + "/web/secret", "inside");
  // The same request now finds web/secret: "/../secret" is reduced to "/secret" inside the page
  // root, and the index came back before only because no such page existed.
  EXPECT_EQ(get("/../secret").body, "inside");
}

TEST_F(WebuiTest, StaticServerRedirectsAndLists) {
  serveWith(true);
  EXPECT_EQ(get("/sub").status, 301);
  // The location is relative: "sub/" resolved against "/sub" gives "/sub/".
  EXPECT_EQ(get("/sub").header("location"), "sub/");
  auto listing = get("/sub/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"page.txt\">page.txt</a>"), std::string::npos);
  // Once the directory has an index.html, that file replaces the generated listing.
  put(dir.root() + "/web/sub/index.html", "sub index");
  EXPECT_EQ(get("/sub/").body, "sub index");
  EXPECT_EQ(get("/sub/index.html").status, 301);
  // Resolved against "/sub/index.html", "./" is "/sub/", so the index has one canonical address.
  EXPECT_EQ(get("/sub/index.html").header("location"), "./");
}

TEST_F(WebuiTest, WithoutPagesEveryPagePathIsTheMissingPage) {
  serveWith(false);
  for (std::string path : {"/", "/anything", "/app.js", "/rerave/"}) {
    auto a = get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, kMissing) << path;
    EXPECT_EQ(a.body.size(), 109u);
  }
  // The generated script does not depend on the page directory.
  EXPECT_EQ(get("/config.js").status, 200);
}

// The request is a POST and is still answered in full.
TEST_F(WebuiTest, ConfigScript) {
  serveWith(false, "a&b<c>");
  auto a = get("/config.js", {{"Host", "127.0.0.1:7777"}}, "POST");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(a.header("cache-control"), "no-store");
  EXPECT_EQ(a.body,
            "// Конфиг отдан узлом, который отдал и эту страницу "
            "(docs/108-node-as-desktop-client.md).\n"
            "window.__VOX_CONFIG__ = {\"buddyLobby\":null,\"defaultPool\":{\"key\":"
            "\"a\\u0026b\\u003cc\\u003e\",\"name\":\"main\",\"serverUrl\":\"wss://relay.example/ws\","
            "\"slug\":\"main\"},\"defaultServerUrl\":\"wss://relay.example/ws\"};\n"
            "// Мост до фасада: за договором стоит узел, а не местная реализация.\n"
            "window.voxNode = { endpoint: function () { return "
            "Promise.resolve({\"url\":\"ws://127.0.0.1:7777/rerave\"}); } };\n");
  // A forwarded protocol of "HTTPS", matched here in upper case, turns the ws scheme into wss.
  auto tls = get("/config.js", {{"Host", "127.0.0.1:7777"}, {"X-Forwarded-Proto", "HTTPS"}});
  EXPECT_NE(tls.body.find("{\"url\":\"wss://127.0.0.1:7777/rerave\"}"), std::string::npos);
}

TEST(PageTree, FindsOnlyCleanRelativeNames) {
  rerave::testing::TempDataDir d;
  put(d.root() + "/a/b.txt", "x");
  pageTree t(d.root());
  EXPECT_TRUE(t.locate("a/b.txt"));
  EXPECT_TRUE(t.locate("a"));
  // "a/../a/b.txt" would lead to an existing file and is still refused: names are rejected, not
  // normalised. "a/" fails on its empty last element, and "nope" is clean but does not exist.
  for (std::string bad : {"", "/a/b.txt", "a//b.txt", "./a/b.txt", "a/../a/b.txt", "a/", "nope"}) {
    EXPECT_FALSE(t.locate(bad)) << bad;
  }
}

}  // namespace
}  // namespace vox::webui
