// Seeded random and mutated reply bodies through the gateway's reply reader: no
// crash, and every outcome agrees with what the body says.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "client/gateway.hpp"
#include "fuzz_util.hpp"
#include "test_util.hpp"

namespace vorn::client {
namespace {

using nlohmann::json;

const std::vector<std::string> kSeeds = {
    R"({"jsonrpc":"2.0","id":1,"result":{"token":"eyJhbGciOiJFZERTQSJ9.eyJ1aWQiOiJhIn0.c2ln"}})",
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"token has expired"}})",
    R"({"error":{"code":1},"result":{"token":"T"}})",
    R"({"result":{"token":7,"x":[1,2,{"y":null}]}})",
    R"([{"result":{"token":"T"}},"\u00e9\ud83d\ude00",-1.5e3,true])",
    R"("plain")",
    "<html><body>502</body></html>",
};

const char kAlphabet[] = "{}[]\":,\\ \t\nabcdeflnorstu0123456789.-+eE";

std::string mutate(std::string s, std::mt19937& rng) {
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    const std::size_t at = s.empty() ? 0 : rng() % s.size();
    const char c = rng() % 8 == 0 ? static_cast<char>(rng()) : kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
    switch (rng() % 5) {
      case 0:
        if (!s.empty()) s[at] = c;
        break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      case 2:
        if (!s.empty()) s.erase(at, 1 + rng() % 3);
        break;
      case 3: s.resize(at); break;
      case 4: {  // splice a piece of another seed
        const auto& other = kSeeds[rng() % kSeeds.size()];
        const std::size_t from = rng() % other.size();
        s.insert(at, other.substr(from, 1 + rng() % 12));
        break;
      }
    }
  }
  return s;
}

// The outcome must match the body: a token only from result.token with no
// "error", a refusal only with error.message's own text, Json only for non-JSON.
void check(const std::string& body) {
  const auto r = read_reply(body);
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    ASSERT_FALSE(r.ok()) << body;
    ASSERT_TRUE(std::holds_alternative<GatewayError::Json>(r.error().error)) << body;
    EXPECT_TRUE(r.error().message().starts_with("gateway returned invalid json; ")) << body;
    return;
  }
  const bool has_error = doc.is_object() && doc.contains("error");
  if (r.ok()) {
    ASSERT_FALSE(has_error) << body;
    EXPECT_EQ(*r, doc.at("result").at("token").get<std::string>()) << body;
    return;
  }
  if (const auto* rejected = std::get_if<GatewayError::Rejected>(&r.error().error)) {
    ASSERT_TRUE(has_error) << body;
    EXPECT_EQ(rejected->message, doc.at("error").at("message").get<std::string>()) << body;
    return;
  }
  ASSERT_TRUE(std::holds_alternative<GatewayError::InvalidResponse>(r.error().error))
      << body << " -> " << r.error().message();
}

TEST(GatewayFuzz, MutatedRepliesGiveCleanOutcomes) {
  // The trace line of every parsed reply is written too.
  auto sink = std::make_shared<test::LogCapture>();
  const auto old = log::threshold();
  log::set_sink(sink, log::Level::Trace);
  test::fuzz_rounds(20261213, [&](std::mt19937& rng) {
    for (int i = 0; i < 20000; ++i) {
      std::string body = mutate(kSeeds[rng() % kSeeds.size()], rng);
      ASSERT_NO_FATAL_FAILURE(check(body));
      if (i % 256 == 0) sink->take();
    }
    // Random bytes, mostly not JSON at all.
    for (int i = 0; i < 5000; ++i) {
      std::string body(rng() % 64, '\0');
      for (auto& c : body) c = static_cast<char>(rng());
      ASSERT_NO_FATAL_FAILURE(check(body));
    }
    sink->take();
  });
  log::set_sink(nullptr, old);
}

}  // namespace
}  // namespace vorn::client
