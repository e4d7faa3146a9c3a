/*
 * Checks that wrapped errors keep their identity and type, and that a Result either yields its
 * value or stops the program. The two sentinels are shared by the tests and compared by node, so
 * they are created once and only read.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "base/test_ok.h"

namespace vox {
namespace VOX_FILE_LOCAL {

const Error kErrSentinel = Error::New("стук: подпись не сходится");
const Error kErrOther = Error::New("other");

// Carries typed data beside the text, for the search by As.
struct CodedError : ErrorNode {
  CodedError(int c) : ErrorNode("coded", {}), code(c) {}
  int code;
};

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  VOX_EXPECT_OK(e);
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, kErrSentinel));
}

TEST(ErrorTest, IdentityThroughWrapping) {
  Error inner = Errorf("knock: %w", kErrSentinel);
  Error outer = Errorf("узел: открыть: %w", inner);
  EXPECT_EQ(outer.text(), "узел: открыть: knock: стук: подпись не сходится");
  EXPECT_TRUE(Is(outer, kErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, kErrOther));
  // Same text, different identity.
  EXPECT_FALSE(Is(Error::New(kErrSentinel.text()), kErrSentinel));
  // %v renders but does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", kErrSentinel), kErrSentinel));
}

TEST(ErrorTest, TwoCausesAndJoin) {
  Error e = Errorf("%w: метаданные: %w", kErrSentinel, kErrOther);
  EXPECT_EQ(e.text(), "стук: подпись не сходится: метаданные: other");
  EXPECT_TRUE(Is(e, kErrSentinel));
  EXPECT_TRUE(Is(e, kErrOther));
  Error j = Join("many", {Errorf("a: %w", kErrOther), kErrSentinel});
  EXPECT_TRUE(Is(j, kErrOther));
  EXPECT_TRUE(Is(j, kErrSentinel));
}

TEST(ErrorTest, TypedSearch) {
  Error coded = Error::Make<CodedError>(7);
  Error wrapped = Errorf("a: %w", Errorf("b: %w", coded));
  // The pointer is into a node owned by the error chain, so it is valid only while coded or
  // wrapped lives.
  const CodedError* c = As<CodedError>(wrapped);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_EQ(As<CodedError>(kErrOther), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd %d", v);
  return v / 2;
}

// For 8, h is 4 and the result 2. For 6, h is 3, which the second Half refuses, so the error reads
// "odd 3".
Result<int> Quarter(int v) {
  VOX_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto r = Quarter(8);
  VOX_ASSERT_OK(r);
  EXPECT_EQ(*r, 2);
  auto bad = Quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "odd 3");
}

// The value of a temporary outlives it: the range-for's list and the
// reference below would otherwise point into a Result that is gone.
TEST(ErrorTest, TemporaryResultHandsOutItsValue) {
  auto words = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"а", "б"}); };
  std::string joined;
  for (const std::string& w : words().value()) joined += w;
  EXPECT_EQ(joined, "аб");
  // The && overload returns by value, so binding it to a const reference keeps the vector alive to
  // the end of the scope.
  const std::vector<std::string>& kept = *words();
  EXPECT_EQ(kept.size(), 2u);
  static_assert(std::is_same_v<decltype(words().value()), std::vector<std::string>>);
}

// Every way of reading the value stops the program and names the error.
TEST(ErrorDeathTest, ReadingAFailedResultStops) {
  // This style runs the test binary afresh for each death check instead of continuing in a forked
  // copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Being const, this Result goes through the const overloads of value, * and ->.
  const Result<std::string> bad = Errorf("odd %d", 3);
  EXPECT_DEATH((void)bad.value(), "failed Result read: odd 3");
  EXPECT_DEATH((void)*bad, "failed Result read: odd 3");
  EXPECT_DEATH((void)bad->size(), "failed Result read: odd 3");
  Result<std::string> taken = Errorf("gone");
  taken.take_error().Ignore();
  // Taking the error leaves err_ empty, but Checked looks at value_, so the read still stops. The
  // pattern names no error because none is left.
  EXPECT_DEATH((void)std::move(taken).value(), "failed Result read");
}

}  // namespace
}  // namespace vox
