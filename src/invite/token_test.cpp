/*
 * Checks that tokens verify for the right chat, key and time, and pins down the exact bytes that
 * are signed. The fixture supplies a key pair, and Make signs one text while wrapping the
 * signature in another, so that a case can let the two disagree. The table tests then compare the
 * verifier's error text with the expected one.
 */
#include "invite/token.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"

namespace vox::invite {
namespace VOX_FILE_LOCAL {

class TokenTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test has its own key pair.
  void SetUp() override {
    auto kp = crypto::GenerateP256KeyPair();
    ASSERT_TRUE(kp.ok());
    keys_ = *kp;
  }

  // A token whose signature covers exactly signed_text; outer is the JSON
  // around it with "%s" standing for the signature.
  std::string Make(const std::string& signed_text, std::string outer) {
    // outer must contain "%s": without it find returns npos and replace throws.
    auto sig = crypto::SignP256(keys_.priv, signed_text);
    EXPECT_TRUE(sig.ok());
    outer.replace(outer.find("%s"), 2, *sig);
    return Base64StdEncode(outer);
  }

  crypto::P256KeyPair keys_;
};

TEST_F(TokenTest, CreatedTokenVerifiesForItsChatOnly) {
  auto tok = CreateToken("chat-1", "did:vox:avatar-A", keys_.priv);
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  auto outer = json::Parse(*Base64StdDecode(*tok));
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(outer->Find("exp"), nullptr);
  // The four members are c, i, ts and sig; "exp" is absent because a created token has no expiry.
  ASSERT_EQ(outer->size(), 4u);
  EXPECT_EQ(outer->object()[0].first, "c");
  EXPECT_EQ(outer->object()[3].first, "sig");

  auto t = VerifyToken(*tok, "chat-1", keys_.pub, 0);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->ChatID, "chat-1");
  EXPECT_EQ(t->InviterDID, "did:vox:avatar-A");
  // The bound lies in 2020 when read as milliseconds; a stamp in seconds would be about a thousand
  // times too small to pass.
  EXPECT_GT(t->TS, 1600000000000);
  EXPECT_EQ(t->Exp, 0);

  // The key is right here, so the refusal comes from the chat binding alone.
  EXPECT_EQ(VerifyToken(*tok, "chat-2", keys_.pub, 0).error().text(),
            R"(invite token: bound to "chat-1", not "chat-2")");
  auto other = crypto::GenerateP256KeyPair();
  EXPECT_EQ(VerifyToken(*tok, "chat-1", other->pub, 0).error().text(),
            "invite token: signature mismatch");
  // A key that cannot be parsed is an error of its own, distinct from a signature that does not
  // match.
  EXPECT_TRUE(VerifyToken(*tok, "chat-1", "bogus", 0).error().text().starts_with(
      "invite token: verify: "));
}

TEST_F(TokenTest, SignedBytesAreTheCompactPayload) {
  const std::string payload = R"({"c":"c1","i":"did:A","ts":5,"exp":1700000000000})";
  struct Case {
    std::string name;
    std::string signed_text;
    std::string outer;
    int64_t now;
    // Empty means that the token must verify.
    std::string error = {};
  };
  std::vector<Case> cases = {
      {"outer in any order and spacing", payload,
       R"({ "sig" : "%s", "exp": 1700000000000, "ts":5, "i":"did:A", "c":"c1" })", 1700000000000},
      {"expiry one millisecond past", payload,
       R"({"c":"c1","i":"did:A","ts":5,"exp":1700000000000,"sig":"%s"})", 1700000000001,
       "invite token: expired at 2023-11-14T22:13:20Z"},
      {"exp written as 0 is not the signed form", R"({"c":"c1","i":"did:A","ts":5,"exp":0})",
       R"({"c":"c1","i":"did:A","ts":5,"sig":"%s"})", 0, "invite token: signature mismatch"},
      {"spaces are not the signed form", R"({"c": "c1", "i": "did:A", "ts": 5})",
       R"({"c":"c1","i":"did:A","ts":5,"sig":"%s"})", 0, "invite token: signature mismatch"},
      {"i changed after signing", payload,
       R"({"c":"c1","i":"did:B","ts":5,"exp":1700000000000,"sig":"%s"})", 0,
       "invite token: signature mismatch"},
      {"HTML characters are escaped in the signed form",
       R"({"c":"a\u003cb\u003e\u0026","i":"d","ts":1})", R"({"c":"a<b>&","i":"d","ts":1,"sig":"%s"})",
       0},
      {"line separators are escaped in the signed form", R"({"c":"x\u2028","i":"d","ts":1})",
       "{\"c\":\"x\xE2\x80\xA8\",\"i\":\"d\",\"ts\":1,\"sig\":\"%s\"}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tok = Make(c.signed_text, c.outer);
    // Taking the expected chat from the token itself makes the binding check pass, leaving
    // signature and expiry to be tested.
    auto chat = ParseTokenUnverified(tok);
    ASSERT_TRUE(chat.ok()) << chat.error().text();
    auto t = VerifyToken(tok, chat->ChatID, keys_.pub, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(t.ok()) << t.error().text();
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().text(), c.error);
    }
  }
}

TEST_F(TokenTest, Malformed) {
  struct Case {
    std::string token;
    std::string error;  // prefix
  };
  // A quoted or fractional ts is refused, not converted. A missing and an empty field give the
  // same error, as does a bare null.
  std::vector<Case> cases = {
      {"***", "invite token: not base64: "},
      {Base64StdEncode("{"), "invite token: bad json: "},
      {Base64StdEncode(R"({"c":"c1","i":"d","ts":"5","sig":"s"})"), "invite token: bad json: "},
      {Base64StdEncode(R"({"c":"c1","i":"d","ts":1.5,"sig":"s"})"), "invite token: bad json: "},
      {Base64StdEncode("[]"), "invite token: bad json: "},
      {Base64StdEncode(R"({"c":"c1","i":"d","ts":5})"), "invite token: missing fields"},
      {Base64StdEncode(R"({"c":"","i":"d","ts":5,"sig":"s"})"), "invite token: missing fields"},
      {Base64StdEncode("null"), "invite token: missing fields"},
  };
  for (const Case& c : cases) {
    auto t = ParseTokenUnverified(c.token);
    ASSERT_FALSE(t.ok()) << c.token;
    EXPECT_TRUE(t.error().text().starts_with(c.error)) << t.error().text();
    // VerifyToken decodes first, so it must fail with the same prefix before it looks at the chat
    // or the key.
    EXPECT_TRUE(VerifyToken(c.token, "c1", keys_.pub, 0).error().text().starts_with(c.error));
  }
}

}  // namespace
}  // namespace vox::invite
