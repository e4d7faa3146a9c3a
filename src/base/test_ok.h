#pragma once
// Test-only: assertions on Error and Result<T> that print the error's text
// when they fail, so a red test says what went wrong instead of "false".
// Include from *_test.cpp files only.

#include <gtest/gtest.h>

#include "base/error.h"

namespace vox::testing_internal {

inline const Error& ErrorOf(const Error& e) { return e; }
template <class T>
const Error& ErrorOf(const Result<T>& r) {
  return r.error();
}

template <class T>
::testing::AssertionResult IsOk(const char* expr, const T& value) {
  const Error& e = ErrorOf(value);
  if (e.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << e.text();
}

}  // namespace vox::testing_internal

#define VOX_EXPECT_OK(expr) \
  EXPECT_PRED_FORMAT1(::vox::testing_internal::IsOk, expr)
#define VOX_ASSERT_OK(expr) \
  ASSERT_PRED_FORMAT1(::vox::testing_internal::IsOk, expr)
