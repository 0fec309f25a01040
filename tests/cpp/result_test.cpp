/*
 * Checks that VORN_TRY unwraps success and returns the first error: quarter(8) halves twice to 2,
 * while quarter(6) halves to 3 and then stops at "odd".
 */
#include <gtest/gtest.h>

#include <string>

#include "common/result.hpp"

namespace {

struct E {
  std::string text;
  std::string message() const { return text; }
};

vorn::Result<int, E> half(int v) {
  if (v % 2) return vorn::err(E{"odd"});
  return v / 2;
}

vorn::Result<int, E> quarter(int v) {
  int h = VORN_TRY(half(v));
  return VORN_TRY(half(h));
}

TEST(Result, TryPropagatesFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd");
}

}  // namespace
