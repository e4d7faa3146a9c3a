/*
 * Checks the solver against ProofOfWorkBits, and the bit count against hex digests, so that the
 * counting is not judged by itself alone. The refusal above the difficulty cap and the stop on a
 * cancelled context are covered too.
 */
#include "crypto/pow.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace vox::crypto {
namespace VOX_FILE_LOCAL {

TEST(ProofOfWorkTest, Solve) {
  Context ctx;
  EXPECT_EQ(*SolveProofOfWork(ctx, "a", "b", 0), "0");
  EXPECT_EQ(*SolveProofOfWork(ctx, "a", "b", -5), "0");
  std::string payload = KnockPowPayload("mb-chat", 42, "digest");
  EXPECT_EQ(payload, "mb-chat:42:digest");
  auto nonce = SolveProofOfWork(ctx, "vox:knock:v1", payload, 8);
  ASSERT_TRUE(nonce.ok());
  EXPECT_GE(ProofOfWorkBits("vox:knock:v1", payload, *nonce), 8);
  // Eight zero bits are two zero hex digits; joining the input here also pins the ":" separators.
  EXPECT_EQ(SHA256Hex("vox:knock:v1:" + payload + ":" + *nonce).substr(0, 2), "00");
  // The first nonce that reaches the count, not just any.
  int n = std::stoi(*nonce);
  for (int i = 0; i < n; i++) {
    EXPECT_LT(ProofOfWorkBits("vox:knock:v1", payload, std::to_string(i)), 8) << i;
  }
}

TEST(ProofOfWorkTest, Bits) {
  // SHA-256("a:b:0") written out, counted by hand.
  std::string hex = SHA256Hex("a:b:0");
  int want = 0;
  for (char c : hex) {
    int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (v == 0) {
      want += 4;
      continue;
    }
    // The first nonzero digit adds the leading zeros of its four bits: "05" gives 4 + 1 = 5.
    want += v >= 8 ? 0 : v >= 4 ? 1 : v >= 2 ? 2 : 3;
    break;
  }
  EXPECT_EQ(ProofOfWorkBits("a", "b", "0"), want);
}

TEST(ProofOfWorkTest, CapAndCancellation) {
  Context ctx;
  auto too_hard = SolveProofOfWork(ctx, "a", "b", kMaxProofOfWorkBits + 1);
  ASSERT_FALSE(too_hard.ok());
  EXPECT_EQ(too_hard.error().text(), "proof of work: difficulty 29 bits is above the limit of 28");

  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // The cap itself is an accepted difficulty, so this failure comes from the context, at the check
  // before nonce 0.
  auto stopped = SolveProofOfWork(cancelled, "a", "b", kMaxProofOfWorkBits);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(Is(stopped.error(), kErrCanceled));
}

}  // namespace
}  // namespace vox::crypto
