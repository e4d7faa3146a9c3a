// Two node processes talk through the stand-in relay, driven only through
// their facades: A makes chats and invites, B joins by a plain and by a
// password link, A seats B as an admin, both write and edit, A's timeline
// watch shows B's message and its edit; B leaves and returns, A turns the
// chat's key and B reads on.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_ok.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/node_process.h"
#include "tests/e2e/facade_node.h"
#include "tests/e2e/node_steps.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using rerave::testing::clientKey;
using rerave::testing::TestClient;

constexpr const char* kPassword = kFacadePassword;


using node = facadeNode;

class ChatCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vox-chat-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::string failed = services_.Start(VOX_RELAY_PROGRAM, VOX_SITE_PROGRAM);
    ASSERT_TRUE(failed.empty()) << failed;
    siteURL_ = services_.siteURL;
  }
  void TearDown() override {
    for (node* n : {&a_, &b_}) {
      if (HasFailure() && n->proc) std::cerr << "node output:\n" << n->proc->Output() << "\n";
      n->client.reset();
      n->proc.reset();  // killed by its id when still running
    }
    services_.Stop();
    fs::remove_all(root_);
  }

  // Starts a node on its own data directory and brings it to a profile.
  void up(node& n, const std::string& name) { upFacadeNode(n, root_ / name, siteURL_, name); }

  // Whether a pushed state of the watch shows the text within the limit.
  static bool shows(TestClient& c, const std::string& what, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto f = c.Next(std::chrono::milliseconds(500));
      if (f.ok() && text(*f).find(what) != std::string::npos) return true;
    }
    return false;
  }

  // Whether one pushed state of the watch shows every text within the limit.
  static bool showsAll(TestClient& c, const std::vector<std::string>& what,
                       std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto f = c.Next(std::chrono::milliseconds(500));
      if (!f.ok()) continue;
      const std::string t = text(*f);
      if (std::all_of(what.begin(), what.end(),
                      [&](const std::string& w) { return t.find(w) != std::string::npos; })) {
        return true;
      }
    }
    return false;
  }
  std::unique_ptr<TestClient> watch(node& n, json::Value frame) {
    auto c = TestClient::Dial(n.port);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    auto opened = (*c)->Open(TestClient::proof("password", &n.key, kPassword));
    EXPECT_TRUE(opened.ok() && opened->Find("ok") != nullptr);
    (*c)->SendSealed(frame);
    return std::move(*c);
  }

  fs::path root_;
  relayAndSite services_;
  std::string siteURL_;
  node a_, b_;
};

TEST_F(ChatCommands, TwoNodesCreateJoinAndTalk) {
  up(a_, "anna");
  up(b_, "boris");
  if (HasFatalFailure()) return;

  // A plain link into a basic group.
  json::Value chat = a_.ok("chat.create", args({{"title", json::Value("Кухня")}}));
  const std::string kitchen(chat.Get("chat").GetString("id"));
  ASSERT_EQ(kitchen.rfind("default:", 0), 0u) << text(chat);
  const std::string link(
      a_.ok("invite.create", args({{"chat", json::Value(kitchen)}})).GetString("url"));
  ASSERT_FALSE(link.empty());
  json::Value joined = b_.ok("chat.join", args({{"invite", json::Value(link)}}));
  EXPECT_EQ(joined.Get("chat").GetString("id"), kitchen) << text(joined);
  EXPECT_EQ(joined.Get("chat").GetString("title"), "Кухня") << text(joined);

  // A password link into a second chat: the wrong password tells nothing.
  const std::string garden(
      a_.ok("chat.create", args({{"title", json::Value("Сад")}})).Get("chat").GetString("id"));
  const std::string locked(a_.ok("invite.create", args({{"chat", json::Value(garden)},
                                                         {"password", json::Value("тюльпан")}}))
                               .GetString("url"));
  auto wrong = b_.client->Do("chat.join", args({{"invite", json::Value(locked)},
                                                {"password", json::Value("роза")}}));
  VOX_ASSERT_OK(wrong);
  EXPECT_EQ(wrong->GetString("code"), "bad_password") << text(*wrong);
  EXPECT_EQ(wrong->GetString("message"), "");
  joined = b_.ok("chat.join", args({{"invite", json::Value(locked)},
                                    {"password", json::Value("тюльпан")}}));
  EXPECT_EQ(joined.Get("chat").GetString("id"), garden) << text(joined);

  // A seats B as an admin; both write and edit, and A's timeline shows
  // B's message and then its edit.
  auto watch = watchTimeline(a_, kitchen);
  ASSERT_NE(watch, nullptr);
  json::Value granted = a_.ok("member.grant", args({{"chat", json::Value(kitchen)},
                                                    {"did", json::Value(b_.did)},
                                                    {"role", json::Value("admin")}}));
  EXPECT_EQ(granted.GetString("role"), "admin");
  for (node* n : {&a_, &b_}) {
    const std::string msg(n->ok("send", args({{"chat", json::Value(kitchen)},
                                               {"text", json::Value("привет от " + n->did)}}))
                              .GetString("message"));
    ASSERT_FALSE(msg.empty());
    if (n == &b_) {
      EXPECT_TRUE(shows(*watch, "привет от " + b_.did, std::chrono::seconds(20)));
    }
    json::Value edited = n->ok("message.edit", args({{"chat", json::Value(kitchen)},
                                                     {"message", json::Value(msg)},
                                                     {"text", json::Value("привет, " + n->did)}}));
    EXPECT_EQ(edited.GetString("message"), msg);
  }
  EXPECT_TRUE(shows(*watch, "привет, " + b_.did, std::chrono::seconds(20)));

  // The joiner's own switches over the chat answer as they should.
  const json::Value chatArg(kitchen);
  EXPECT_EQ(text(b_.ok("chat.mute", args({{"chat", chatArg}, {"until", json::Value(0)}}))),
            R"({"muted":0})");
  EXPECT_EQ(text(b_.ok("activity.announce", args({{"chat", chatArg},
                                                   {"kind", json::Value("typing")},
                                                   {"on", json::Value(true)}}))),
            R"({"kind":"typing","on":true})");
  EXPECT_EQ(text(b_.ok("history.fetch", args({{"chat", chatArg}}))), R"({"asked":true})");
  EXPECT_EQ(text(b_.ok("chat.retention", args({{"chat", chatArg}, {"days", json::Value(30)}}))),
            R"({"days":30})");

  // B leaves and comes back within the week; A turns the chat's key and B
  // keeps reading what A writes after it.
  EXPECT_EQ(text(b_.ok("chat.leave", args({{"chat", chatArg}}))), text(args({{"chat", chatArg}})));
  EXPECT_EQ(text(b_.ok("chat.return", args({{"chat", chatArg}}))), text(args({{"chat", chatArg}})));
  auto bWatch = watchTimeline(b_, kitchen);
  ASSERT_NE(bWatch, nullptr);
  json::Value rotated = a_.ok("chat.key.rotate", args({{"chat", chatArg}}));
  EXPECT_GT(rotated.Get("version").AsInt64().value_or(0), 0) << text(rotated);
  a_.ok("send", args({{"chat", chatArg}, {"text", json::Value("после смены ключа")}}));
  EXPECT_TRUE(shows(*bWatch, "после смены ключа", std::chrono::seconds(20)));
}

// B joins by a link A made after turning the chat's key twice: B holds
// only the newest epoch, and still sees the chat's members, A among them,
// and writes what A reads.
TEST_F(ChatCommands, ANewcomerAfterKeyRotationsSeesTheMembersAndWrites) {
  up(a_, "anna");
  up(b_, "boris");
  if (HasFatalFailure()) return;
  const std::string chat(
      a_.ok("chat.create", args({{"title", json::Value("Поздно")}})).Get("chat").GetString("id"));
  const json::Value chatArg(chat);
  a_.ok("send", args({{"chat", chatArg}, {"text", json::Value("до смены ключа")}}));
  for (int i = 0; i < 2; ++i) {
    json::Value rotated = a_.ok("chat.key.rotate", args({{"chat", chatArg}}));
    EXPECT_GT(rotated.Get("version").AsInt64().value_or(0), 0) << text(rotated);
  }
  const std::string link(a_.ok("invite.create", args({{"chat", chatArg}})).GetString("url"));
  b_.ok("chat.join", args({{"invite", json::Value(link)}}));

  auto activeOn = [&](node& n, const std::string& did) {
    const json::Value rows = viewStateOf(n, "members", args({{"chat", chatArg}})).Get("members");
    if (!rows.IsArray()) return false;
    for (const json::Value& r : rows.array()) {
      if (r.GetString("id") == did && r.GetString("status") == "active") return true;
    }
    return false;
  };
  bool seen = false;
  for (int i = 0; i < 60 && !seen; ++i) {
    seen = activeOn(b_, a_.did) && activeOn(b_, b_.did);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(seen) << text(viewStateOf(b_, "members", args({{"chat", chatArg}})));

  auto aWatch = watchTimeline(a_, chat);
  ASSERT_NE(aWatch, nullptr);
  const json::Value sent = b_.ok("send", args({{"chat", chatArg}, {"text", json::Value("новичок")}}));
  EXPECT_FALSE(sent.GetString("message").empty()) << text(sent);
  EXPECT_TRUE(shows(*aWatch, "новичок", std::chrono::seconds(20)));
}

// A declares a collection and writes it over its facade; B's watches show
// the collection and its values. Refused commands change nothing.
TEST_F(ChatCommands, CollectionsReachTheOtherMember) {
  up(a_, "anna");
  up(b_, "boris");
  if (HasFatalFailure()) return;
  const std::string chat(
      a_.ok("chat.create", args({{"title", json::Value("Заметки")}})).Get("chat").GetString("id"));
  const std::string link(
      a_.ok("invite.create", args({{"chat", json::Value(chat)}})).GetString("url"));
  b_.ok("chat.join", args({{"invite", json::Value(link)}}));
  const json::Value chatArg(chat);
  const json::Value desc = json::Parse(R"({"r":"l","h":0,"p":7,"w":"o","ot":["chat"],"sk":"order"})").value();
  const json::Value ptr = json::Parse(R"({"y":"chat","i":"c"})").value();

  struct refusal {
    const char* name;
    json::Value a;
    std::string code, message;
  };
  const std::vector<refusal> refusals = {
      {"collection.declare", args({{"name", json::Value("x.notes")}}), "bad_request",
       "chat and name required"},
      {"collection.declare", args({{"chat", chatArg}, {"name", json::Value("x.notes")}}),
       "bad_request", "collection.declare: нужно описание (description) либо delete"},
      {"collection.write", args({{"chat", chatArg}, {"name", json::Value("x.notes")}}),
       "bad_request", "chat, name and key required"},
      {"collection.write",
       args({{"chat", chatArg}, {"name", json::Value("x.notes")}, {"key", json::Value("k")},
             {"pointer", ptr}}),
       "bad_request", "state: указатель без состояния (снятие значения — запись без обоих полей)"},
      {"collection.write",
       args({{"chat", chatArg}, {"name", json::Value("x.notes")}, {"key", json::Value("k")},
             {"pointer", ptr}, {"state", args({{"o", json::Value("a")}})}}),
       "not_ready", "коллекции: описание ещё не известно: x.notes ещё не объявлена"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(text(r.a));
    auto f = a_.client->Do(r.name, r.a);
    VOX_ASSERT_OK(f);
    EXPECT_EQ(f->GetString("code"), r.code) << text(*f);
    EXPECT_EQ(f->GetString("message"), r.message);
  }

  json::Value declared = a_.ok("collection.declare", args({{"chat", chatArg},
                                                          {"name", json::Value("x.notes")},
                                                          {"description", desc}}));
  EXPECT_EQ(declared.GetString("name"), "x.notes") << text(declared);
  auto forbidden = b_.client->Do("collection.write",
                                 args({{"chat", chatArg}, {"name", json::Value("x.notes")},
                                       {"owner", json::Value(a_.did)}, {"key", json::Value("k")},
                                       {"pointer", ptr}, {"state", args({{"o", json::Value("b")}})}}));
  VOX_ASSERT_OK(forbidden);
  // B may not write A's collection, whether or not the declaration reached it.
  const std::string code(forbidden->GetString("code"));
  EXPECT_TRUE(code == "denied" || code == "not_ready") << text(*forbidden);

  a_.ok("collection.write", args({{"chat", chatArg}, {"name", json::Value("x.notes")},
                                  {"key", json::Value("k1")}, {"pointer", ptr},
                                  {"state", args({{"o", json::Value("первый")}})}}));
  a_.ok("collection.write", args({{"chat", chatArg}, {"name", json::Value("x.notes")},
                                  {"key", json::Value("k2")}, {"pointer", ptr},
                                  {"state", args({{"o", json::Value("второй")}})},
                                  {"now", json::Value(true)}}));

  auto values = watch(b_, args({{"watch", json::Value("collection")}, {"tag", json::Value(8)},
                                {"chat", chatArg}, {"owner", json::Value(a_.did)},
                                {"name", json::Value("x.notes")}}));
  ASSERT_NE(values, nullptr);
  EXPECT_TRUE(showsAll(*values, {"первый", "второй"}, std::chrono::seconds(30)));
  auto list = watch(b_, args({{"watch", json::Value("collections")}, {"tag", json::Value(9)},
                              {"chat", chatArg}}));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(showsAll(*list, {"\"name\":\"x.notes\"", "\"exists\":true"},
                       std::chrono::seconds(20)));
}

}  // namespace
}  // namespace vox::e2e
