/*
 * Checks that generated IDs match the uppercase-hex version 4 UUID pattern and differ from each
 * other, that client_id returns one stored string, and that random_f32 stays within [0, 1].
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/random.hpp"

TEST(Random, UuidV4Format) {
  const std::regex pattern("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  auto a = vorn::random_uuid_v4();
  auto b = vorn::random_uuid_v4();
  EXPECT_TRUE(std::regex_match(a, pattern)) << a;
  EXPECT_TRUE(std::regex_match(b, pattern)) << b;
  EXPECT_NE(a, b);
  // Equal addresses on two calls show client_id hands back the same stored object each time.
  EXPECT_EQ(&vorn::client_id(), &vorn::client_id());
  EXPECT_TRUE(std::regex_match(vorn::client_id(), pattern));
}

TEST(Random, FractionInUnitInterval) {
  for (int i = 0; i < 1000; ++i) {
    float f = vorn::random_f32();
    EXPECT_GE(f, 0.0f);
    EXPECT_LE(f, 1.0f);
  }
}
