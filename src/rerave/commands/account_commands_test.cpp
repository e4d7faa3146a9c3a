/*
 * Sends the account commands over a test connection to a running facade and checks the codes,
 * messages and results that come back. The tests start from an initialised server without a
 * profile, a state in which these commands must already answer. What they answer depends on the
 * identity the node holds, so the steps within a test build on each other: import goes from
 * refusals to success and then to a foreign identity, export from no identity to one made by
 * profile.create.
 */
#include <gtest/gtest.h>

#include "accountfile/accountfile.h"
#include "engine/core/node.h"
#include "engine/safety/push_notices.h"
#include "engine/safety/safety_port.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/testing_account.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// Values are passed on as given, so a case can send a wrong type on purpose, such as the number 5
// for "file".
json::Value args(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value a = json::Value::MakeObject();
  for (const auto& [k, v] : members) a.Set(k, v);
  return a;
}

class AccountCommands : public FacadeTest {
 protected:
  void SetUp() override { serveInitialised(); }
  identity::Identity anna = identity::Generate("Анна").value();
};

TEST_F(AccountCommands, ImportRefusesThenTakesTheAccountBeforeAProfileExists) {
  auto c = opened(first);
  ASSERT_TRUE(c);
  const std::string file = fastAccountFile(anna, "копия");
  // The number 5 as "file" is answered like a missing file, since strArg reads a non-string as
  // empty.
  struct Case {
    json::Value args;
    std::string code;
    std::string message;  // its beginning when it ends with ": "
  } cases[] = {
      {args({{"password", "копия"}}), "bad_request", "file required"},
      {args({{"file", 5}, {"password", "копия"}}), "bad_request", "file required"},
      {args({{"file", file}}), "bad_request", "password required"},
      {args({{"file", "{\"v\":3}"}, {"password", "копия"}}), "bad_file",
       "rerave: файл учётки не разбирается: accountfile: версия файла 3, читается только 2"},
      {args({{"file", file}, {"password", "не та"}}), "bad_password",
       "rerave: пароль файла учётки не подошёл: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(json::Marshal(k.args).value());
    auto r = c->Do("account.import", k.args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(codeOf(*r), k.code);
    // Messages ending in ": " are compared as a prefix, because an underlying cause follows that
    // the test does not pin.
    if (k.message.ends_with(": ")) {
      EXPECT_TRUE(messageOf(*r).starts_with(k.message)) << messageOf(*r);
    } else {
      EXPECT_EQ(messageOf(*r), k.message);
    }
  }

  // The same connection and file succeed now, so none of the refusals above left an identity on
  // the node.
  auto r = c->Do("account.import", args({{"file", file}, {"password", "копия"}}));
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->Find("ok"), nullptr) << json::Marshal(*r).value();
  const json::Value& res = r->Get("result");
  EXPECT_EQ(res.Get("self").GetString("id"), anna.DID);
  // The fallback view in accountImport carries only id and name, so this key shows that the node
  // was already open when the reply was built.
  EXPECT_EQ(res.Get("self").GetString("coldPublicKey"), anna.ColdKey.PublicSPKIB64);
  EXPECT_EQ(res.Get("chats"), json::Value(0));
  EXPECT_EQ(res.Get("skipped"), json::Value(0));
  // The node opened before the account had a storage chat; once it has one,
  // this device, not a guarded phone, holds the push duty.
  std::shared_ptr<engine::Node> node = srv->Node();
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->storageChat().empty());
  EXPECT_TRUE(engine::safetyOf(*node)->pushSide().LoopUp());

  // Another identity now lives here.
  r = c->Do("account.import",
            args({{"file", fastAccountFile(identity::Generate("Боб").value(), "копия")},
                  {"password", "копия"}}));
  // File and password are both good here, so the refusal rests on the identity alone, and the
  // reply names the one that is present.
  EXPECT_EQ(codeOf(*r), "identity_present");
  EXPECT_EQ(r->Get("present").GetString("id"), anna.DID);
}

TEST_F(AccountCommands, ExportNeedsAPasswordAndTheNodesOwnIdentity) {
  auto c = opened(first);
  ASSERT_TRUE(c);
  auto r = c->Do("account.export", args({{"password", 1}}));
  // A missing password has its own code here, while account.import answers bad_request for it.
  EXPECT_EQ(codeOf(*r), "password_required");
  EXPECT_EQ(messageOf(*r), "password required");
  // Before any profile: nothing open to match the avatar, nothing to copy.
  r = c->Do("account.export", args({{"password", "pw"}, {"avatar", anna.DID}}));
  EXPECT_EQ(codeOf(*r), "bad_request");
  EXPECT_EQ(messageOf(*r), "у этого узла другая личность");
  r = c->Do("account.export", args({{"password", "pw"}}));
  // Same state as the call before, but without an avatar the identity check is skipped and the
  // export itself fails.
  EXPECT_EQ(codeOf(*r), "export_failed");
  EXPECT_EQ(messageOf(*r), "rerave: на узле нет личности — копировать нечего");

  r = c->Do("profile.create", args({{"name", "Вера"}}));
  ASSERT_NE(r->Find("ok"), nullptr);
  const std::string own(r->Get("result").Get("self").GetString("id"));
  r = c->Do("account.export", args({{"password", "pw"}, {"avatar", anna.DID}}));
  EXPECT_EQ(messageOf(*r), "у этого узла другая личность");
  r = c->Do("account.export", args({{"password", "pw"}, {"avatar", own}}));
  ASSERT_NE(r->Find("ok"), nullptr) << json::Marshal(*r).value();
  // Unpack is given no password, so the avatar's DID can be read from the file without one.
  auto f = accountfile::Unpack(r->Get("result").GetString("file"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Avatars[0].DID, own);
}

}  // namespace
}  // namespace vox::rerave::testing
