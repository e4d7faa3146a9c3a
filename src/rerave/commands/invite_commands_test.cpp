/*
 * Checks invite.describe from the inside out: the JSON form of a description, the mapping of
 * errors to reply codes, then the whole command. Command cases send a frame from describeFrame()
 * through answerTo() and compare the reply's code or its exact JSON. start(false) runs without a
 * profile, where the link is read by invite::Describe directly. Plain start() gives a node, and
 * the engine's answer then comes from the fake's describe hook, or from the real engine when
 * realCalls is set before start().
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "invite/password.h"
#include "rerave/commands/invite_commands.h"
#include "rerave/commands/testing_commands.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// The tag is fixed at 5, and the success checks compare against it. An empty password is left out
// of the frame, while an empty link is still sent.
json::Value describeFrame(std::string_view link, std::string_view password = {}) {
  json::Value f = json::Value::MakeObject();
  f.Set("do", "invite.describe");
  f.Set("tag", 5);
  f.Set("link", link);
  if (!password.empty()) f.Set("password", password);
  return f;
}

TEST(InviteDescription, BooleansAlwaysTextsWhenSet) {
  // A default description must yield just the three booleans. Comparing whole strings also pins
  // the order of the keys.
  invite::Description d;
  EXPECT_EQ(json::Marshal(inviteDescription(d)).value(),
            R"({"personal":false,"needsPassword":false,"carriesKeys":false})");
  d.ChatID = "c1";
  d.ChatName = "Кухня";
  d.InviterDID = "did:vox:a";
  d.Personal = true;
  d.CarriesKeys = true;
  d.ChatType = "group";
  d.EncryptionMode = "basic";
  using namespace std::chrono;
  // These microseconds are 32472237845 s plus 500000 us. That is day 375836 since 1970 with 7445 s
  // left, so 02:04:05, and the fraction .500000 is trimmed to .5. The year 2999 lies beyond what
  // int64 nanoseconds since 1970 can hold.
  d.ExpiresAt = invite::ExpiryTime(microseconds(32472237845500000));
  EXPECT_EQ(json::Marshal(inviteDescription(d)).value(),
            R"({"personal":true,"needsPassword":false,"carriesKeys":true,"chatId":"c1",)"
            R"("chatName":"Кухня","inviterDid":"did:vox:a","chatType":"group",)"
            R"("encryptionMode":"basic","expiresAt":"2999-01-02T02:04:05.5Z"})");
  // A fraction of 1 us keeps its leading zeros; only trailing zeros are dropped.
  d.ExpiresAt = invite::ExpiryTime(microseconds(1700000000000001));
  EXPECT_EQ(inviteDescription(d).GetString("expiresAt"), "2023-11-14T22:13:20.000001Z");
}

TEST(InviteRefusalCode, FixedFailuresByIdentity) {
  // The wrapped error must still match, since the lookup goes through the error chain.
  EXPECT_EQ(inviteRefusalCode(Errorf("x: %w", invite::ErrWrongPassword), "f"), "bad_password");
  EXPECT_EQ(inviteRefusalCode(invite::ErrPersonalForOther, "f"), "invite_foreign");
  EXPECT_EQ(inviteRefusalCode(invite::ErrInviteExpired, "f"), "invite_expired");
  // The same text is no identity.
  EXPECT_EQ(inviteRefusalCode(Error::New("invite: срок приглашения вышел"), "f"), "f");
}

class InviteCommandsTest : public CommandTest {};

TEST_F(InviteCommandsTest, WithoutAProfile) {
  start(false);
  log::CaptureSink capture;
  struct Case {
    std::string link;
    std::string code;  // "" for success
    std::string result;
  };
  // The personal link is described without error and refused only afterwards, because there is no
  // node it could be meant for. The spaces around the locked link must not matter, and without a
  // password it still succeeds with needsPassword set. %D0%9A is the UTF-8 of "К".
  const Case cases[] = {
      {"https://h.example/invite/c1?key=K&exp=2001-02-03T04:05:06Z", "invite_expired", ""},
      {" https://h.example/invite/locked?enc=abc ", "",
       R"({"personal":false,"needsPassword":true,"carriesKeys":false})"},
      {"https://h.example/invite/c1?pkey=PK&pf=did%3AB", "no_profile", ""},
      {"https://h.example/invite/c1?name=x", "bad_request", ""},
      {"", "bad_request", ""},
      {"https://h.example/invite/c1?key=K&name=%D0%9A", "",
       R"({"personal":false,"needsPassword":false,"carriesKeys":true,"chatId":"c1",)"
       R"("chatName":"К"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.link);
    json::Value f = answerTo(describeFrame(tc.link));
    if (tc.code.empty()) {
      ASSERT_EQ(f.Get("ok"), json::Value(5)) << json::Marshal(f).value();
      EXPECT_EQ(json::Marshal(f.Get("result")).value(), tc.result);
    } else {
      EXPECT_EQ(codeOf(f), tc.code);
      // Find tells a message that is present but empty from one that is absent; the reply must
      // carry the key.
      ASSERT_NE(f.Find("message"), nullptr);
      EXPECT_EQ(messageOf(f), "");
    }
  }
  // The link's keys never reach the log, even where a reader quotes it.
  capture.Clear();
  // The control character makes the link fail to read. Quoted text may escape it and so differ
  // from the raw link, which is why withoutSecrets cuts both forms.
  json::Value f =
      answerTo(describeFrame("https://h.example/invite/c1?key=SECRETKEY\x01", "SECRETPW"));
  EXPECT_EQ(codeOf(f), "bad_request");
  std::string logged;
  for (const std::string& line : capture.Records()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    if (line.find("приглашение не описано до профиля") != std::string::npos) logged = line;
  }
  // Guards against an empty pass: it fails if the warning was never logged or if nothing was cut
  // out of it.
  EXPECT_NE(logged.find("…"), std::string::npos) << logged;
}

TEST_F(InviteCommandsTest, WithANodeTheEngineDescribes) {
  start();
  const Error failure = Errorf("узел: %w", invite::ErrPersonalForOther);
  // The failure is wrapped, so the code must come from the error's identity, while the wrapper's
  // text stays out of the reply.
  fake->describe = [&]() -> Result<invite::Description> { return failure; };
  json::Value frame = describeFrame("vox://invite/x", "pw");
  frame.Set("asAvatarDid", "did:vox:avatar-1");
  json::Value f = answerTo(frame);
  EXPECT_EQ(codeOf(f), "invite_foreign");
  EXPECT_EQ(messageOf(f), "");
  // Compared before the second request, which would add its own entry.
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"describe vox://invite/x as did:vox:avatar-1"}));

  // A personal invite is for someone once a profile exists.
  fake->describe = [] {
    invite::Description d;
    d.Personal = true;
    d.ChatID = "c1";
    return Result<invite::Description>(d);
  };
  f = answerTo(describeFrame("vox://invite/x"));
  EXPECT_EQ(json::Marshal(f.Get("result")).value(),
            R"({"personal":true,"needsPassword":false,"carriesKeys":false,"chatId":"c1"})");
}

// The engine's own description reads the link as the node's DID sees it.
TEST_F(InviteCommandsTest, WithANodeTheRealEngineCall) {
  realCalls = true;
  start();
  // pf decodes to did:B, which is not the node's own DID, so the invite is foreign. Asking as the
  // avatar did:B makes the same link describable.
  json::Value f = answerTo(describeFrame("https://h.example/invite/c1?pkey=PK&pf=did%3AB"));
  EXPECT_EQ(codeOf(f), "invite_foreign");
  json::Value frame = describeFrame("https://h.example/invite/c1?pkey=PK&pf=did%3AB");
  frame.Set("asAvatarDid", "did:B");
  f = answerTo(frame);
  ASSERT_EQ(f.Get("ok"), json::Value(5)) << json::Marshal(f).value();
  EXPECT_EQ(f.Get("result").Get("personal"), json::Value(true));
  // Expiry gives the same code through the engine as it does without a profile.
  frame = describeFrame("https://h.example/invite/c1?key=K&exp=2001-02-03T04:05:06Z");
  EXPECT_EQ(codeOf(answerTo(frame)), "invite_expired");
}

}  // namespace
}  // namespace vox::rerave::testing
