/*
 * Checks key derivation, the nonce layout and the per-direction counters of a session, from single
 * functions up to two ends talking to each other. MakePair agrees a secret between two generated
 * keys and arranges one sessionKeys for each side, so what one side seals the other must open.
 * Some cases seal frames outside sessionKeys, through the crypto primitives or aeadFor, to control
 * which counter a frame carries. Frames have to be opened in counter order, because each success
 * moves the receiver's expectation by one.
 */
#include "rerave/session/session_keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/test_ok.h"
#include "crypto/primitives.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

TEST(SessionKeyBytes, MatchesIndependentHKDFValues) {
  // Both cases share this fixed secret, so the label alone makes the two expected keys differ.
  const std::string shared(32, '\x01');
  struct Case {
    std::string_view label;
    const char* hex;
  };
  const Case cases[] = {
      {kClientToNodeLabel, "9f4d70bc098e4c89f4aede5c675ab84da66d3743f3f1d8908b5b2f187e47aece"},
      {kNodeToClientLabel, "5011b5536aab3c264c14c225a2d5012298d1c617cc8bf3f720d57ce480ac6e68"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto key = sessionKeyBytes(shared, c.label);
    VOX_ASSERT_OK(key);
    EXPECT_EQ(HexEncode(*key), c.hex);
  }
}

TEST(FrameNonce, FourZeroBytesThenBigEndianCounter) {
  EXPECT_EQ(HexEncode(frameNonce(0)), "000000000000000000000000");
  // Eight distinct bytes reveal a swapped or shifted counter: the lowest byte, 08, must land at
  // index 11, the last of the nonce.
  EXPECT_EQ(HexEncode(frameNonce(0x0102030405060708)), "000000000102030405060708");
  EXPECT_EQ(HexEncode(frameNonce(UINT64_MAX)), "00000000ffffffffffffffff");
}

// Two ends of one exchange, from real ephemeral keys.
struct Pair {
  std::shared_ptr<sessionKeys> node;
  std::shared_ptr<sessionKeys> client;
  std::string shared;
};

Pair MakePair() {
  auto a = crypto::PrivateKey::Generate();
  auto b = crypto::PrivateKey::Generate();
  EXPECT_TRUE(a.ok() && b.ok());
  auto shared = a->ECDH(b->Public());
  auto shared2 = b->ECDH(a->Public());
  EXPECT_TRUE(shared.ok() && shared2.ok());
  // Each side combines its own private key with the other's public one. If the results differed,
  // the two ends would derive unrelated keys and no frame would open.
  EXPECT_EQ(*shared, *shared2);
  auto node = sessionKeys::forNode(*shared);
  auto client = sessionKeys::forClient(*shared2);
  EXPECT_TRUE(node.ok() && client.ok());
  return Pair{*node, *client, *shared};
}

TEST(SessionKeys, RoundTripsInBothDirectionsOverSeveralFrames) {
  Pair p = MakePair();
  for (int i = 0; i < 3; ++i) {
    std::string up = R"({"do":"ping","tag":)" + std::to_string(i) + "}";
    auto sealed = p.client->sealFrame(up);
    VOX_ASSERT_OK(sealed);
    auto opened = p.node->openFrame(*sealed);
    VOX_ASSERT_OK(opened);
    EXPECT_EQ(*opened, up);

    std::string down = R"({"ok":)" + std::to_string(i) + "}";
    auto back = p.node->sealFrame(down);
    VOX_ASSERT_OK(back);
    auto read = p.client->openFrame(*back);
    VOX_ASSERT_OK(read);
    EXPECT_EQ(*read, down);
  }
  // Three rounds used counters 0, 1 and 2 in each direction, so the next frame either way would
  // carry 3.
  EXPECT_EQ(p.node->sendSeq(), 3u);
  EXPECT_EQ(p.node->recvSeq(), 3u);
  EXPECT_EQ(p.client->sendSeq(), 3u);
}

// The wire form built by hand from the primitives, so the test does not
// lean on the code it checks: the key is HKDF of the secret, the nonce four
// zero bytes and the big-endian counter, GCM output in standard base64.
TEST(SessionKeys, OpensAFrameBuiltFromThePrimitives) {
  Pair p = MakePair();
  auto key = crypto::HKDFSHA256(p.shared, {}, "vox-rerave/1 c2n", 32);
  VOX_ASSERT_OK(key);
  // Twelve zero bytes are the whole nonce of counter 0, the first frame the node expects.
  std::string nonce(12, '\0');
  auto sealed = crypto::SealAESGCM(*key, nonce, "first");
  VOX_ASSERT_OK(sealed);
  auto opened = p.node->openFrame(Base64StdEncode(*sealed));
  VOX_ASSERT_OK(opened);
  EXPECT_EQ(*opened, "first");

  // Index 11 holds the lowest byte of the big-endian counter, so this is the nonce of counter 1,
  // due after one opened frame.
  nonce[11] = 1;
  sealed = crypto::SealAESGCM(*key, nonce, "second");
  VOX_ASSERT_OK(sealed);
  opened = p.node->openFrame(Base64StdEncode(*sealed));
  VOX_ASSERT_OK(opened);
  EXPECT_EQ(*opened, "second");
}

TEST(SessionKeys, AFailedFrameLeavesTheReceiveCounter) {
  Pair p = MakePair();
  // A bare Aead takes the counter as an argument, which lets the test seal out of turn; sealFrame
  // would use its own send counter.
  auto c2n = aeadFor(p.shared, kClientToNodeLabel);
  VOX_ASSERT_OK(c2n);

  // Sealed at counter 1 while the node expects 0.
  auto early = c2n->seal(1, "early");
  VOX_ASSERT_OK(early);
  auto refused = p.node->openFrame(Base64StdEncode(*early));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().rfind("rerave: кадр не расшифровался: ", 0), 0u)
      << refused.error().text();
  EXPECT_EQ(p.node->recvSeq(), 0u);

  auto right = c2n->seal(0, "right");
  VOX_ASSERT_OK(right);
  auto opened = p.node->openFrame(Base64StdEncode(*right));
  VOX_ASSERT_OK(opened);
  EXPECT_EQ(*opened, "right");
  EXPECT_EQ(p.node->recvSeq(), 1u);

  // A frame sealed in the wrong direction does not open either.
  auto own = p.node->sealFrame("mine");
  VOX_ASSERT_OK(own);
  // The node sealed this with the node-to-client key at counter 0, but opens with the
  // client-to-node key at counter 1, so neither key nor nonce matches.
  EXPECT_FALSE(p.node->openFrame(*own).ok());
  EXPECT_EQ(p.node->recvSeq(), 1u);
}

TEST(SessionKeys, OpenFrameNamesTheFailingStep) {
  Pair p = MakePair();
  auto bad = p.node->openFrame("not base64!");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("rerave: кадр не разбирается: ", 0), 0u) << bad.error().text();
  // Valid base64 of five bytes passes the decoding step but is shorter than the 16-byte GCM tag,
  // so the error must name decryption instead.
  auto cut = p.node->openFrame(Base64StdEncode("short"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text().rfind("rerave: кадр не расшифровался: ", 0), 0u) << cut.error().text();
  EXPECT_EQ(p.node->recvSeq(), 0u);
}

TEST(Aead, RefusesKeysOfOtherSizes) {
  // Sixteen bytes would be a proper AES-128 key; it is refused because the channel takes AES-256
  // keys alone.
  EXPECT_FALSE(Aead::New(std::string(16, 'k')).ok());
  EXPECT_FALSE(Aead::New(std::string()).ok());
  VOX_EXPECT_OK(Aead::New(std::string(32, 'k')));
}

}  // namespace
}  // namespace vox::rerave
