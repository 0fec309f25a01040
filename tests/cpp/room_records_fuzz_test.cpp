// Seeded random and mutated inputs through the MessagePack value reader and
// the room record readers: no crash, no read outside the input (run under the
// sanitizer build), every failure a clean error, and nothing built larger
// than the input it came from.
#include <gtest/gtest.h>

#include <random>

#include "client/room_records.hpp"
#include "common/msgpack_value.hpp"
#include "fuzz_util.hpp"
#include "test_util.hpp"

namespace vorn::client {
namespace {

using json = nlohmann::ordered_json;
using test::Bytes;

// Encodes through encode_record, failing the test if encoding is refused.
Bytes encoded(const auto& record) { return test::must(encode_record(record), "encode"); }

// Sets every field, with JSON user data, parameters, two channel masks and a position, so that
// mutations start from a record where each field is present.
HelloRoom sample_hello() {
  HelloRoom hello;
  hello.token = "token";
  hello.room_id = "room";
  hello.user_data = json{{"name", "a"}, {"n", {1, -2, 3.5, nullptr, true}}};
  hello.parameters = {{"p", json::array({"x"})}};
  hello.channel_masks = {{0, ChannelMask::all()}, {70000, ChannelMask{5}}};
  hello.positions = {Position::make(*Channel::make(3), -1.5, 2, 1e6)};
  hello.platform_identifiers = {"py"};
  return hello;
}

// The seeds for mutation are encoded records of each kind, one hand-written response, and a map
// with float, negative-integer and string keys over ext, bin and string values.
std::vector<Bytes> corpus() {
  std::vector<Bytes> out = {
      encoded(BidiHello{sample_hello()}),
      encoded(BidiHelloResponse{BidiHelloResponse::Ok{}}),
      encoded(BidiHelloResponse{BidiHelloResponse::Rejected{"room is full"}}),
      test::hex("81 01 91 a4 66 75 6c 6c"),
      encoded(Call{Call::Ping{0xfffffff0}}),
      encoded(Call{Call::SendMessage{{1, 2, 300}, Bytes(40, 7)}}),
      encoded(Call{Call::ChangeSelf{{json{{"k", 1}}, std::vector<std::string>{"t"}, JsonMap{{"a", {}}}}}}),
      msgpack::encode_value(msgpack::Value(msgpack::Map{
          {1.5f, msgpack::Ext{3, Bytes(16, 1)}}, {-70000, msgpack::Bin{Bytes(300, 2)}}, {"s", std::string(40, 's')}})),
  };
  // Adds 127 one-element arrays around a nil, so that mutations of it reach the nesting paths
  // within a few bytes.
  Bytes deep;
  for (int i = 0; i < 127; ++i) deep.push_back(0x91);
  deep.push_back(0xc0);
  out.push_back(deep);
  return out;
}


void check_message(const Bytes& input) {
  auto v = msgpack::decode_value(input);
  if (v.ok()) {
    // Written back in shortest forms, it is never larger than its input and
    // reads back to the same bytes.
    const Bytes again = msgpack::encode_value(*v);
    EXPECT_LE(again.size(), input.size());
    auto back = msgpack::decode_value(again);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(msgpack::encode_value(*back), again);
    // Only a value that converts to JSON is required to convert back.
    if (auto j = msgpack::to_json(*v); j.ok()) {
      EXPECT_TRUE(msgpack::from_json(*j).ok());
    }
  } else {
    // Every refusal must be an Invalid error with a non-empty text.
    EXPECT_EQ(v.error().kind, msgpack::DecodeError::Kind::Invalid);
    EXPECT_FALSE(v.error().text.empty());
  }

  auto r = BidiHelloResponse::decode(input);
  if (r.ok()) {
    // A decoded response, written again and read again, must equal itself.
    EXPECT_EQ(BidiHelloResponse::decode(encoded(*r)).value(), *r);
  } else {
    EXPECT_EQ(r.error().kind, msgpack::DecodeError::Kind::Invalid);
    EXPECT_FALSE(r.error().text.empty());
  }
}

TEST(RoomRecordsFuzz, MutatedAndRandomMessagePack) {
  const auto seeds = corpus();
  test::fuzz_rounds(20261213, [&](std::mt19937& rng) {
    // Each round starts by mutating 20000 randomly chosen seeds.
    for (int i = 0; i < 20000; ++i) check_message(test::mutate_msgpack(seeds[rng() % seeds.size()], rng));
    for (int i = 0; i < 20000; ++i) {
      // Then 20000 random inputs of 0 to 39 bytes each.
      Bytes input = test::random_bytes(rng, rng() % 40);
      // Containers first, so that nesting and length paths are reached.
      if (!input.empty() && rng() % 2) input[0] = static_cast<std::uint8_t>(0x80 | (rng() % 0x20));
      check_message(input);
    }
  });
}

TEST(RoomRecordsFuzz, MutatedJsonCommands) {
  const std::vector<std::string> seeds = {
      Call{Call::SetChannelMasks{{{0, ChannelMask{3}}}, true}}.to_json().dump(),
      R"({"SendMessage": {"peer_ids": [1, 4294967295], "message": {"a": [1, {"b": null}]}}})",
      R"({"ChangeSelf": {"user_data": "x", "tags": ["a", "b"], "parameters": {"k": 1.5}}})",
      R"({"Ping": {"id": 7}})",
  };
  const std::string hello = sample_hello().to_json().dump();
  test::fuzz_rounds(99, [&](std::mt19937& rng) {
    for (int i = 0; i < 20000; ++i) {
      // Every fifth input starts from the hello; the rest start from a random command.
      const std::string& seed = i % 5 == 4 ? hello : seeds[rng() % seeds.size()];
      // The MessagePack mutator is applied to the JSON text as plain bytes.
      const Bytes m = test::mutate_msgpack(Bytes(seed.begin(), seed.end()), rng);
      const std::string text(m.begin(), m.end());
      // A command that parses must survive a round trip through to_json and from_json and still
      // encode to the same bytes.
      if (auto c = Call::parse_json(text); c.ok()) {
        auto back = Call::from_json(c->to_json());
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(encoded(*back), encoded(*c)) << text;
      } else {
        EXPECT_FALSE(c.error().message().empty());
      }
      // The same text is also tried as a hello, under the same round-trip rule.
      if (auto h = HelloRoom::parse_json(text); h.ok()) {
        auto back = HelloRoom::from_json(h->to_json());
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(encoded(*back), encoded(*h)) << text;
      }
    }
  });
}

}  // namespace
}  // namespace vorn::client
