/*
 * Plays both sides of the exchange to check the node's half: the derived keys, the proof, the
 * frames that follow, and the refusals. ClientAgainst does the client's work from the handshake's
 * public point alone, so agreement with derive comes from the ECDH and not from shared state.
 * Error cases compare prefixes, which show the step that refused the input. The order of seals and
 * opens matters throughout, because both ends count frames.
 */
#include "rerave/session_cipher.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/test_ok.h"
#include "rerave/node_key.h"
#include "rerave/session/signature.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

bool StartsWith(const Error& err, std::string_view prefix) {
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  return err.text().rfind(prefix, 0) == 0;
}

// The client's half of an exchange, built as a client does it.
struct ClientSide {
  crypto::PrivateKey eph;
  std::shared_ptr<sessionKeys> keys;
  std::string keyText;
};

ClientSide ClientAgainst(const handshake& hs) {
  auto eph = crypto::PrivateKey::Generate();
  EXPECT_TRUE(eph.ok());
  // The node's point goes through its byte form, as it would after travelling to the client, so
  // FromPoint is exercised as well.
  auto node_point = crypto::PublicKey::FromPoint(hs.publicPoint());
  EXPECT_TRUE(node_point.ok());
  auto shared = eph->ECDH(*node_point);
  EXPECT_TRUE(shared.ok());
  auto keys = sessionKeys::forClient(*shared);
  EXPECT_TRUE(keys.ok());
  return ClientSide{*eph, *keys, Base64StdEncode(eph->Public().Point())};
}

TEST(SessionCipher, ExchangeProofAndFramesBothWays) {
  auto node_key = crypto::PrivateKey::Generate();
  VOX_ASSERT_OK(node_key);
  auto hs = newHandshake();
  VOX_ASSERT_OK(hs);
  ASSERT_EQ(hs->publicPoint().size(), 65u);
  EXPECT_EQ(Base64StdDecode(hs->publicText()).value(), hs->publicPoint());

  // The hello's signature, checked the way a client checks it.
  auto kex = signNodeExchange(*node_key, hs->publicPoint());
  VOX_ASSERT_OK(kex);
  EXPECT_TRUE(verifyNodeExchange(publicSPKI(*node_key), *kex, hs->publicPoint()));

  ClientSide client = ClientAgainst(*hs);
  // The proof is the client's first sealed frame and takes counter 0, the one freshly derived node
  // keys expect. It is sealed before the node has derived anything, since it travels together with
  // the client's key.
  auto proof_text = client.keys->sealFrame(
      R"({"method":"password","password":"пароль-длинный","client":{"name":"агент","key":"K","device":"D"}})");
  VOX_ASSERT_OK(proof_text);

  auto derived = hs->derive(client.keyText);
  VOX_ASSERT_OK(derived);
  // The client's signature covers these bytes, so derive must hand back the decoded point
  // unchanged.
  EXPECT_EQ(derived->clientKey, client.eph.Public().Point());
  auto proof = openProof(*derived->keys, *proof_text);
  VOX_ASSERT_OK(proof);
  EXPECT_EQ(proof->Method, "password");
  EXPECT_EQ(proof->Password, "пароль-длинный");
  ASSERT_TRUE(proof->Client.has_value());
  EXPECT_EQ(proof->Client->Name, "агент");
  EXPECT_EQ(proof->Client->Key, "K");
  EXPECT_EQ(proof->Client->Device, "D");

  // The reply to "session.open" is the node's frame 0; the client's next
  // frame is its frame 1.
  for (int i = 0; i < 3; ++i) {
    std::string down = "reply " + std::to_string(i);
    auto sealed = derived->keys->sealFrame(down);
    VOX_ASSERT_OK(sealed);
    auto opened = client.keys->openFrame(*sealed);
    VOX_ASSERT_OK(opened);
    EXPECT_EQ(*opened, down);

    std::string up = "request " + std::to_string(i);
    // The proof already took counter 0, so request i travels under counter i + 1, while reply i
    // travels under i.
    auto req = client.keys->sealFrame(up);
    VOX_ASSERT_OK(req);
    auto got = derived->keys->openFrame(*req);
    VOX_ASSERT_OK(got);
    EXPECT_EQ(*got, up);
  }

  // The same ephemeral key serves a second "session.open" with fresh counters.
  ClientSide again = ClientAgainst(*hs);
  auto second = hs->derive(again.keyText);
  VOX_ASSERT_OK(second);
  // By now the first session's node keys have sent 3 frames and received 4, counting the proof.
  // Zeros here show that the counters belong to each derived session and not to the handshake.
  EXPECT_EQ(second->keys->recvSeq(), 0u);
  EXPECT_EQ(second->keys->sendSeq(), 0u);
}

TEST(SessionCipher, AProofSealedPastCounterZeroDoesNotOpen) {
  auto hs = newHandshake();
  VOX_ASSERT_OK(hs);
  ClientSide client = ClientAgainst(*hs);
  VOX_ASSERT_OK(client.keys->sealFrame("spent"));  // takes counter 0
  auto proof_text = client.keys->sealFrame(R"({"method":"pin","pin":"1234"})");
  VOX_ASSERT_OK(proof_text);
  auto derived = hs->derive(client.keyText);
  VOX_ASSERT_OK(derived);
  // The frame carries counter 1 while the node's new keys open at 0. The nonces differ, so the tag
  // check fails before any JSON is read, hence the decryption prefix.
  auto proof = openProof(*derived->keys, *proof_text);
  ASSERT_FALSE(proof.ok());
  EXPECT_TRUE(StartsWith(proof.error(), "rerave: кадр не расшифровался: ")) << proof.error().text();
}

TEST(SessionCipher, ProofPlaintextMustBeAProofObject) {
  // In order: a string, an array, cut-off JSON, a field of the wrong type, and a client that is
  // not an object. Each is sealed properly, so the failure can come only from decoding.
  const char* bad[] = {R"("text")", "[1]", "{", R"({"method":5})", R"({"client":"x"})"};
  for (const char* plain : bad) {
    SCOPED_TRACE(plain);
    // A new exchange for each input puts the frame at counter 0 on both ends, whatever happened in
    // the previous round.
    auto hs = newHandshake();
    VOX_ASSERT_OK(hs);
    ClientSide client = ClientAgainst(*hs);
    auto text = client.keys->sealFrame(plain);
    VOX_ASSERT_OK(text);
    auto derived = hs->derive(client.keyText);
    VOX_ASSERT_OK(derived);
    auto proof = openProof(*derived->keys, *text);
    ASSERT_FALSE(proof.ok());
    EXPECT_TRUE(StartsWith(proof.error(), "rerave: доказательство не разбирается: "))
        << proof.error().text();
  }
}

// A P-384 point from outside our crypto layer, which knows only P-256.
constexpr const char* kP384PointHex =
    "049ee29d092d12b11aedca257560adf21730bc650a640917a5fd377c6171fa31d16f1c3f635814c0dd5634d489"
    "9638a8e431585928469a2148bad8d451c2515b5092a7a578dfac884dd826add69c2b121e4254fbf21217057751"
    "e2c7b8a4e2f3c8";

TEST(SessionCipher, ClientKeysOfOtherFormsAreRefused) {
  auto hs = newHandshake();
  VOX_ASSERT_OK(hs);
  auto other = crypto::PrivateKey::Generate();
  VOX_ASSERT_OK(other);
  const std::string point = other->Public().Point();
  // In the 65-byte point, byte 0 is the form, bytes 1 to 32 are X and bytes 33 to 64 are Y, so the
  // low bit of byte 64 is Y's parity. The compressed form is 03 for odd or 02 for even, then X. It
  // names the same valid point, so its refusal is about the form alone.
  const bool odd_y = (static_cast<unsigned char>(point[64]) & 1) != 0;
  const std::string compressed = std::string(1, odd_y ? '\x03' : '\x02') + point.substr(1, 32);
  std::string off_curve = point;
  // Length and leading byte stay right and only Y changes, which leaves the curve equation as the
  // reason to refuse.
  off_curve[64] ^= 1;

  struct Case {
    const char* name;
    std::string text;
    const char* prefix;
  };
  // The empty text is valid base64 of nothing and fails as an unfit key, whereas "%%%" already
  // fails to decode; the prefixes keep these two apart.
  const Case cases[] = {
      {"compressed point", Base64StdEncode(compressed), "rerave: ключ клиента не годится: "},
      {"P-384 point", Base64StdEncode(HexDecode(kP384PointHex).value()),
       "rerave: ключ клиента не годится: "},
      {"point off the curve", Base64StdEncode(off_curve), "rerave: ключ клиента не годится: "},
      {"SPKI instead of a point", Base64StdEncode(other->Public().SPKI()),
       "rerave: ключ клиента не годится: "},
      {"empty", "", "rerave: ключ клиента не годится: "},
      {"not base64", "%%%", "rerave: ключ клиента не разбирается: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto derived = hs->derive(c.text);
    ASSERT_FALSE(derived.ok());
    EXPECT_TRUE(StartsWith(derived.error(), c.prefix)) << derived.error().text();
  }
}

}  // namespace
}  // namespace vox::rerave
