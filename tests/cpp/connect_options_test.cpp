/*
 * Checks read_connect_options. It builds ConnectOptions from JSON text or from an already parsed
 * nlohmann::json. Going by the cases, the first flag is allow_invalid_certificates and the second
 * is allow_invalid_hostnames. Missing fields default to false, and unknown fields are ignored even
 * when repeated or of any type. A repeated known field is refused, and a wrong type names its
 * field.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "transport/connect_options.hpp"

namespace {

using vorn::quic::ConnectOptions;
using vorn::quic::read_connect_options;

TEST(ConnectOptions, ReadFromJson) {
  struct Case {
    const char* json;
    // When this is nullopt the read must fail, and `error` holds the exact message it must give.
    std::optional<ConnectOptions> options;  // nullopt: an error
    std::string error;
  };
  const Case cases[] = {
      {"{}", ConnectOptions{false, false}, ""},
      {R"({"allow_invalid_certificates": true})", ConnectOptions{true, false}, ""},
      {R"({"allow_invalid_hostnames": true, "allow_invalid_certificates": false})", ConnectOptions{false, true}, ""},
      {R"({"allow_invalid_hostnames": true, "proxy": 5, "proxy": {"x": 1}})", ConnectOptions{false, true}, ""},
      {R"({"allow_invalid_certificates": true, "allow_invalid_certificates": false})", std::nullopt,
       "duplicate field `allow_invalid_certificates`"},
      {R"({"allow_invalid_hostnames": false, "allow_invalid_hostnames": false})", std::nullopt,
       "duplicate field `allow_invalid_hostnames`"},
      {R"({"allow_invalid_hostnames": 1})", std::nullopt,
       "invalid type: integer `1`, expected a boolean (field `allow_invalid_hostnames`)"},
      {R"({"allow_invalid_certificates": null})", std::nullopt,
       "invalid type: null, expected a boolean (field `allow_invalid_certificates`)"},
      {R"({"allow_invalid_certificates": "true"})", std::nullopt,
       R"(invalid type: string "true", expected a boolean (field `allow_invalid_certificates`))"},
      {"[true, true]", std::nullopt, "invalid type: sequence, expected struct ConnectOptions"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct ConnectOptions"},
  };
  for (const auto& c : cases) {
    auto r = read_connect_options(std::string_view(c.json));
    // An ASSERT here stops the test before `*c.options` can be read for a case whose success does
    // not match.
    ASSERT_EQ(r.ok(), c.options.has_value()) << c.json << (r.ok() ? "" : ": " + r.error().message());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.options) << c.json;
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
  // "tru" is not valid JSON, so the failure comes from the parser and not from type checking. Only
  // the Syntax alternative is checked, not its text.
  auto broken = read_connect_options(std::string_view(R"({"allow_invalid_hostnames": tru})"));
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(std::holds_alternative<vorn::quic::ConnectOptionsError::Syntax>(broken.error().error));
}

TEST(ConnectOptions, ReadFromParsedValue) {
  // The parsed value path also ignores the extra "other" key.
  auto r = read_connect_options(nlohmann::json{{"allow_invalid_certificates", true}, {"other", "x"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (ConnectOptions{true, false}));
  // The integer 0 is refused as a boolean on this path as well.
  EXPECT_FALSE(read_connect_options(nlohmann::json{{"allow_invalid_hostnames", 0}}).ok());
}

}  // namespace
