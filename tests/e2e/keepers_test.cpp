// A keeper as node processes on the stand-in relay and site: A seats K in
// its storage chat and K joins a chat of two with A by a link A makes over
// its facade; A's "keepers" watch lists K, and A's "keeper.invite" seats K
// in a group and hands K the link, without the content key, in the chat of
// two.
//
// K is seated in the storage chat by A's grant rather than by a link: the
// storage chat lives in A's personal pool, which the relay opens only to a
// holder of the pool's key pair, so a join of K's own never reaches A.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/facade_node.h"
#include "tests/e2e/node_process.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rerave::testing::TestClient;

class Keepers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vox-keepers-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::string failed = services_.Start(VOX_RELAY_PROGRAM, VOX_SITE_PROGRAM);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    for (facadeNode* n : {&a_, &k_}) {
      if (HasFailure() && n->proc) std::cerr << "node output:\n" << n->proc->Output() << "\n";
      n->client.reset();
      n->proc.reset();  // killed by its id when still running
    }
    services_.Stop();
    fs::remove_all(root_);
  }

  // A second session of the node with one watch.
  std::unique_ptr<TestClient> watch(facadeNode& n, json::Value frame) {
    auto c = TestClient::Dial(n.port);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    auto opened = (*c)->Open(TestClient::proof("password", &n.key, kFacadePassword));
    EXPECT_TRUE(opened.ok() && opened->Find("ok") != nullptr);
    (*c)->SendSealed(std::move(frame));
    return std::move(*c);
  }

  // The first pushed frame of the watch that passes the check within the
  // limit; null when none did.
  static json::Value until(TestClient& w, const std::function<bool(const json::Value&)>& check,
                           std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto f = w.Next(500ms);
      if (f.ok() && check(*f)) return std::move(*f);
    }
    return json::Value();
  }

  // The row with the id in the list under key of a pushed state; null when
  // absent.
  static const json::Value* rowOf(const json::Value& frame, const char* key,
                                  const std::string& id) {
    const json::Value* rows = frame.Get("state").Find(key);
    if (rows == nullptr || !rows->IsArray()) return nullptr;
    for (const json::Value& row : rows->array()) {
      if (row.GetString("id") == id) return &row;
    }
    return nullptr;
  }

  // A's storage chat, as A's chat list marks it.
  std::string storageChat(facadeNode& n) {
    auto chats = watch(n, args({{"watch", json::Value("chats")}, {"tag", json::Value(3)}}));
    if (chats == nullptr) return "";
    json::Value f = until(
        *chats,
        [](const json::Value& f) {
          const json::Value* rows = f.Get("state").Find("chats");
          if (rows == nullptr || !rows->IsArray()) return false;
          for (const json::Value& r : rows->array()) {
            if (r.Get("isSystem") == json::Value(true)) return true;
          }
          return false;
        },
        30s);
    if (const json::Value* rows = f.Get("state").Find("chats")) {
      for (const json::Value& r : rows->array()) {
        if (r.Get("isSystem") == json::Value(true)) return std::string(r.GetString("id"));
      }
    }
    return "";
  }

  // K joins the chat by a plain link A makes over its facade.
  void joinByLink(const std::string& chat) {
    const std::string link(
        a_.ok("invite.create", args({{"chat", json::Value(chat)}})).GetString("url"));
    ASSERT_FALSE(link.empty()) << chat;
    EXPECT_EQ(k_.ok("chat.join", args({{"invite", json::Value(link)}})).Get("chat").GetString("id"),
              chat);
  }

  // The command's refusal as "code: message".
  static std::string refusal(facadeNode& n, std::string_view name, json::Value a) {
    auto r = n.client->Do(name, std::move(a));
    if (!r.ok()) return "no answer: " + r.error().text();
    if (r->Find("ok") != nullptr) return "ok: " + text(*r);
    return std::string(r->GetString("code")) + ": " + std::string(r->GetString("message"));
  }

  // The first text in the frame that holds an invite link.
  static std::string inviteLinkIn(const json::Value& v) {
    if (v.IsString()) return v.str().find("/invite/") != std::string::npos ? v.str() : "";
    if (v.IsArray()) {
      for (const json::Value& e : v.array()) {
        if (std::string l = inviteLinkIn(e); !l.empty()) return l;
      }
    }
    if (v.IsObject()) {
      for (const auto& [k, e] : v.object()) {
        if (std::string l = inviteLinkIn(e); !l.empty()) return l;
      }
    }
    return "";
  }

  fs::path root_;
  relayAndSite services_;
  facadeNode a_, k_;
};

TEST_F(Keepers, AKeeperIsListedSeatedInAGroupAndHandedItsLink) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "anna");
  if (HasFatalFailure()) return;
  upFacadeNode(k_, root_ / "keeper", services_.siteURL, "keeper");
  if (HasFatalFailure()) return;

  const std::string storage = storageChat(a_);
  ASSERT_FALSE(storage.empty()) << "A's chat list shows no storage chat";
  auto keepers = watch(a_, args({{"watch", json::Value("keepers")}, {"tag", json::Value(4)}}));
  ASSERT_NE(keepers, nullptr);
  EXPECT_EQ(a_.ok("member.grant", args({{"chat", json::Value(storage)},
                                         {"did", json::Value(k_.did)},
                                         {"name", json::Value("keeper")}}))
                .GetString("did"),
            k_.did);
  EXPECT_FALSE(until(*keepers, [&](const json::Value& f) {
                 return rowOf(f, "keepers", k_.did) != nullptr;
               }, 60s).IsNull())
      << "A's keepers never listed K";

  const std::string group(
      a_.ok("chat.create", args({{"title", json::Value("Дача")}})).Get("chat").GetString("id"));
  ASSERT_FALSE(group.empty());

  // Before there is a chat of two, and for someone who keeps nothing, the
  // invitation is refused and nobody is seated.
  struct refused {
    const char* what;
    const char* command;
    json::Value args;
    std::string want;
  };
  const std::string bigImage(100001, 'A');
  const std::vector<refused> table{
      {"no chat of two yet", "keeper.invite",
       args({{"chat", json::Value(group)}, {"keeper", json::Value(k_.did)}}),
       "no_management_chat: хранитель: чата управления нет — ссылку отправить некуда"},
      {"no chat", "keeper.invite", args({{"keeper", json::Value(k_.did)}}),
       "internal: хранитель: не назван чат"},
      {"not a keeper", "keeper.invite",
       args({{"chat", json::Value(group)}, {"keeper", json::Value("did:vox:stranger")}}),
       "not_keeper: хранитель: такого хранителя у учётки нет"},
      {"the own DID", "keeper.invite",
       args({{"chat", json::Value(group)}, {"keeper", json::Value(a_.did)}}),
       "not_keeper: хранитель: такого хранителя у учётки нет"},
      {"no image", "profile.image", args({}),
       "bad_request: image required (пустая строка снимает картинку)"},
      {"a number for the image", "profile.image", args({{"image", json::Value(5)}}),
       "bad_request: image: base64 картинки без приставки data: либо пустая строка"},
      {"a data: prefix", "profile.image",
       args({{"image", json::Value("data:image/jpeg;base64,/9j/4AAQ")}}), "bad_image: "},
      {"a line break", "profile.image", args({{"image", json::Value("/9j/\r\n4AAQ")}}),
       "bad_image: "},
      {"100,001 characters", "profile.image", args({{"image", json::Value(bigImage)}}),
       "bad_image: "},
  };
  for (const refused& r : table) {
    SCOPED_TRACE(r.what);
    const std::string got = refusal(a_, r.command, r.args);
    EXPECT_EQ(got.substr(0, r.want.size()), r.want) << got;
    EXPECT_GT(got.size(), r.want.size() - 1) << "a refusal says why";
  }
  // A 100,001-character image is refused naming both sizes.
  EXPECT_NE(refusal(a_, "profile.image", args({{"image", json::Value(bigImage)}})).find("100001"),
            std::string::npos);
  EXPECT_EQ(a_.ok("profile.get", args({})).Get("self").Find("image"), nullptr)
      << "a refused image changed the profile";
  auto members = watch(a_, args({{"watch", json::Value("members")}, {"tag", json::Value(5)},
                                 {"chat", json::Value(group)}}));
  ASSERT_NE(members, nullptr);
  json::Value drawn = until(*members, [](const json::Value& f) {
    return f.Get("state").Find("members") != nullptr;
  }, 30s);
  EXPECT_EQ(rowOf(drawn, "members", k_.did), nullptr) << "a refused invitation seated K";

  // The chat of two: K is listed with it.
  const std::string two(
      a_.ok("chat.create", args({{"title", json::Value("Анна и хранитель")}}))
          .Get("chat")
          .GetString("id"));
  ASSERT_FALSE(two.empty());
  joinByLink(two);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(until(*keepers, [&](const json::Value& f) {
                 const json::Value* row = rowOf(f, "keepers", k_.did);
                 return row != nullptr && row->GetString("chat") == two;
               }, 60s).IsNull())
      << "A's keepers never named the chat of two";

  auto timeline = watchTimeline(k_, two);
  ASSERT_NE(timeline, nullptr);
  EXPECT_EQ(text(a_.ok("keeper.invite",
                       args({{"chat", json::Value(group)}, {"keeper", json::Value(k_.did)}}))),
            "{}");

  // A seats K as a member.
  EXPECT_FALSE(until(*members, [&](const json::Value& f) {
                 const json::Value* row = rowOf(f, "members", k_.did);
                 return row != nullptr && row->GetString("role") == "member";
               }, 30s).IsNull())
      << "A's members of the group never showed K's seat";

  // K's timeline of the chat of two shows the link: the meta key, never
  // the content key.
  std::string link;
  until(*timeline, [&](const json::Value& f) {
    link = inviteLinkIn(f);
    return !link.empty();
  }, 60s);
  ASSERT_FALSE(link.empty()) << "K never saw the link";
  EXPECT_NE(link.find("metaKey="), std::string::npos) << link;
  EXPECT_EQ(link.find("?key="), std::string::npos) << link;
  EXPECT_EQ(link.find("&key="), std::string::npos) << link;
  for (const char* dir : {"anna", "keeper"}) {
    std::ifstream file(root_ / dir / "vox-dozaz.log");
    const std::string logged((std::istreambuf_iterator<char>(file)), {});
    EXPECT_FALSE(logged.empty()) << dir;
    EXPECT_EQ(logged.find(link), std::string::npos) << dir << ": a link reached the log";
  }
  for (facadeNode* n : {&a_, &k_}) {
    EXPECT_EQ(n->proc->Output().find(link), std::string::npos) << "a link reached the output";
  }

  // K takes its seat by the link, and its own members watch of the group
  // shows it as a member.
  EXPECT_EQ(k_.ok("chat.join", args({{"invite", json::Value(link)}})).Get("chat").GetString("id"),
            group);
  auto kMembers = watch(k_, args({{"watch", json::Value("members")}, {"tag", json::Value(6)},
                                  {"chat", json::Value(group)}}));
  ASSERT_NE(kMembers, nullptr);
  EXPECT_FALSE(until(*kMembers, [&](const json::Value& f) {
                 const json::Value* row = rowOf(f, "members", k_.did);
                 return row != nullptr && row->GetString("role") == "member" &&
                        row->GetString("status") == "active";
               }, 60s).IsNull())
      << "K's members of the group never showed its own seat";

  // Asked again once K holds the seat, the invitation sends nothing more.
  EXPECT_EQ(text(a_.ok("keeper.invite",
                       args({{"chat", json::Value(group)}, {"keeper", json::Value(k_.did)}}))),
            "{}");
}

}  // namespace
}  // namespace vox::e2e
