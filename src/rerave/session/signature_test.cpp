/*
 * Checks the exchange signatures at three levels: the bytes that get hashed, the general sign and
 * verify pair, and the node and client wrappers. Keys are generated afresh for each test, so
 * expectations rest on properties such as width and acceptance, not on stored signatures. Refusals
 * are tested next to an accepted signature from the same inputs, which ties each refusal to the
 * one thing that was changed.
 */
#include "rerave/session/signature.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/shared_values.h"
#include "base/test_ok.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

crypto::PrivateKey NewKey() {
  auto k = crypto::PrivateKey::Generate();
  EXPECT_TRUE(k.ok());
  return *k;
}

TEST(SignDigest, LabelThenPartsWithoutSeparators) {
  // The empty part adds no bytes, so label and parts join to "abcde" exactly.
  EXPECT_EQ(signDigest("ab", {"c", "", "de"}), crypto::SHA256("abcde"));
  EXPECT_EQ(nodeSignatureDigest("P"), crypto::SHA256(std::string(kFacadeNodeSignatureLabel) + "P"));
  EXPECT_EQ(clientSignatureDigest("N", "C"),
            crypto::SHA256(std::string(kFacadeClientSignatureLabel) + "NC"));
}

// r or s with leading zero bytes turns up about once in 128 signatures; the
// text must keep its width all the same.
TEST(SignP1363, AlwaysEightyEightCharactersAndVerifies) {
  crypto::PrivateKey key = NewKey();
  const std::string pub = Base64StdEncode(key.Public().SPKI());
  // Each of r and s starts with a zero byte about once in 256, so 300 rounds meet a short value a
  // little over two times on average.
  for (int i = 0; i < 300; ++i) {
    std::string part = "part" + std::to_string(i);
    auto sig = signP1363(key, "label", {part});
    VOX_ASSERT_OK(sig);
    ASSERT_EQ(sig->size(), 88u);
    ASSERT_TRUE(verifyP1363(pub, *sig, "label", {part}));
  }
}

TEST(VerifyP1363, AnswersFalseForEveryFlaw) {
  crypto::PrivateKey key = NewKey();
  const std::string pub = Base64StdEncode(key.Public().SPKI());
  // This is a well-formed key of a different pair, so its case gets past parsing and fails in the
  // signature check itself.
  const std::string other = Base64StdEncode(NewKey().Public().SPKI());
  auto sig = signP1363(key, "label", {"one", "two"});
  VOX_ASSERT_OK(sig);
  auto raw = Base64StdDecode(*sig);
  VOX_ASSERT_OK(raw);

  struct Case {
    const char* name;
    // The strings are owned here because several cases are built from temporaries, which views
    // would outlive.
    std::string key, sig, label, first, second;
    bool want;
  };
  // The good case shows that the shared inputs verify, so each later refusal comes from its own
  // change. The 65-byte signature encodes to 88 characters just like a real one, and only its
  // decoded size gives it away. The bad base64 case swaps the first character for an asterisk and
  // keeps the length.
  const Case cases[] = {
      {"good", pub, *sig, "label", "one", "two", true},
      {"63 bytes", pub, Base64StdEncode(raw->substr(0, 63)), "label", "one", "two", false},
      {"65 bytes", pub, Base64StdEncode(*raw + '\0'), "label", "one", "two", false},
      {"bad base64", pub, "*" + sig->substr(1), "label", "one", "two", false},
      {"another label", pub, *sig, "lab", "one", "two", false},
      {"parts in another order", pub, *sig, "label", "two", "one", false},
      {"another key", other, *sig, "label", "one", "two", false},
      {"key text not base64", "@@", *sig, "label", "one", "two", false},
      {"key not SPKI", Base64StdEncode("junk"), *sig, "label", "one", "two", false},
      {"empty signature", pub, "", "label", "one", "two", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyP1363(c.key, c.sig, c.label, {c.first, c.second}), c.want);
  }
}

TEST(ExchangeSignatures, BindTheirLabelsAndPoints) {
  crypto::PrivateKey node = NewKey();
  crypto::PrivateKey client = NewKey();
  const std::string node_pub = Base64StdEncode(node.Public().SPKI());
  const std::string client_pub = Base64StdEncode(client.Public().SPKI());
  const std::string node_point = NewKey().Public().Point();
  const std::string client_point = NewKey().Public().Point();

  auto kex = signNodeExchange(node, node_point);
  VOX_ASSERT_OK(kex);
  EXPECT_TRUE(verifyNodeExchange(node_pub, *kex, node_point));
  // The label is spelled out here, so a changed constant fails the test even though signer and
  // verifier would still agree with each other.
  EXPECT_TRUE(verifyP1363(node_pub, *kex, "vox-rerave/1 kex", {node_point}));
  EXPECT_FALSE(verifyNodeExchange(node_pub, *kex, client_point));

  auto proof = signClientExchange(client, node_point, client_point);
  VOX_ASSERT_OK(proof);
  EXPECT_TRUE(verifyClientExchange(client_pub, *proof, node_point, client_point));
  // The same two points in the other order form a different message, so a proof is tied to which
  // side each point belongs to.
  EXPECT_FALSE(verifyClientExchange(client_pub, *proof, client_point, node_point));
  // One label's signature never passes for the other.
  EXPECT_FALSE(verifyP1363(client_pub, *proof, kFacadeNodeSignatureLabel,
                           {node_point, client_point}));
}

}  // namespace
}  // namespace vox::rerave
