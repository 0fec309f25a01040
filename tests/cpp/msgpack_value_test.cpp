// The dynamic MessagePack value: every marker read and written back, the
// limits that keep hostile input cheap, and the JSON conversion.
#include "common/msgpack_value.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vorn::msgpack {
namespace {

using test::Bytes;
using test::hex;
using json = nlohmann::ordered_json;

TEST(MsgPackValue, ReadsEveryFormAndWritesItBackUnchanged) {
  struct Case {
    const char* bytes;
    Value value;
  };
  const Case cases[] = {
      {"c0", Value(Nil{})},
      {"c3", Value(true)},
      {"7f", Value(127)},
      {"cc 80", Value(128)},
      {"cf ff ff ff ff ff ff ff ff", Value(std::uint64_t(~0ull))},
      {"e0", Value(-32)},
      {"d1 80 00", Value(-32768)},
      {"d3 80 00 00 00 00 00 00 00", Value(std::int64_t(INT64_MIN))},
      {"ca 3f c0 00 00", Value(1.5f)},
      {"cb 3f f8 00 00 00 00 00 00", Value(1.5)},
      {"a2 68 69", Value("hi")},
      {"c4 02 00 ff", Value(Bin{{0x00, 0xff}})},
      {"d4 05 aa", Value(Ext{5, {0xaa}})},
      {"c7 03 fe 01 02 03", Value(Ext{-2, {1, 2, 3}})},
      {"92 01 a1 61", Value(Array{1, "a"})},
      // Map keys of any type, repeats kept in order.
      {"83 01 c0 a1 6b 90 01 c3", Value(Map{{1, Nil{}}, {"k", Array{}}, {1, true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto v = decode_value(hex(c.bytes));
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(encode_value(c.value), hex(c.bytes));
  }
  // Non-shortest forms read to the same value and are written shortest.
  EXPECT_EQ(encode_value(*decode_value(hex("d0 05"))), hex("05"));
  EXPECT_EQ(encode_value(*decode_value(hex("db 00 00 00 01 61"))), hex("a1 61"));
}

TEST(MsgPackValue, RejectsHostileOrBrokenInputCleanly) {
  const std::pair<Bytes, const char*> cases[] = {
      {hex(""), "failed to read MessagePack marker"},
      {hex("c1"), "invalid MessagePack marker 0xc1"},
      {hex("cd 01"), "failed to read MessagePack data"},
      // Length headers that promise more than is left fail before any allocation.
      {hex("dd ff ff ff ff 01"), "length 4294967295 exceeds the 1 bytes left"},
      {hex("df 00 00 00 02 01 02 03"), "length 2 exceeds the 3 bytes left"},
      {hex("c6 ff ff ff ff"), "length 4294967295 exceeds the 0 bytes left"},
      {hex("c9 ff ff ff ff 01"), "length 4294967295 exceeds the 0 bytes left"},
      {hex("92 01"), "length 2 exceeds the 1 bytes left"},
      {hex("92 cd 01"), "failed to read MessagePack data"},
      {hex("01 02"), "1 bytes left after the value"},
  };
  for (const auto& [bytes, text] : cases) {
    auto v = decode_value(bytes);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, DecodeError::Kind::Invalid);
    EXPECT_EQ(v.error().text, text);
  }

  // Small values cost far more in memory than on the wire: one read makes at
  // most kMaxValueItems of them, however they are nested.
  auto nils = [](std::size_t n) {
    Bytes b{0xdd};
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(n >> s));
    b.insert(b.end(), n, 0xc0);
    return b;
  };
  EXPECT_TRUE(decode_value(nils(kMaxValueItems)).ok());
  auto too_many = decode_value(nils(kMaxValueItems + 1));
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().text, "more than 1048576 values");
}

TEST(MsgPackValue, NestingIsLimitedOnReadWriteAndConversion) {
  Bytes deep(200, 0x91);
  deep.push_back(0xc0);
  auto r = decode_value(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "recursion limit exceeded");
  // Exactly at the limit is fine.
  Bytes ok;
  for (std::size_t i = 0; i < kMaxValueDepth; ++i) ok.insert(ok.end(), {0x81, 0x00});
  ok.push_back(0xc0);
  ASSERT_TRUE(decode_value(ok).ok());
  EXPECT_FALSE(decode_value(ok, kMaxValueDepth - 1).ok());

  Value v(Nil{});
  for (int i = 0; i < 130; ++i) v = Value(Array{std::move(v)});
  Bytes out;
  ByteWriter w(out);
  EXPECT_EQ(write_value(w, v).error().text, "recursion limit exceeded");
  EXPECT_EQ(to_json(v).error().text, "recursion limit exceeded");
}

TEST(MsgPackValue, ConvertsToAndFromJson) {
  const Value v(Map{{"n", Nil{}},
                    {"i", -3},
                    {"u", std::uint64_t(~0ull)},
                    {"f", 0.5f},
                    {"s", "x"},
                    {"b", Bin{{1, 2}}},
                    {"e", Ext{-1, {9}}},
                    {7, Array{true, 2.5}}});
  auto j = to_json(v);
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ((*j)["i"], -3);
  EXPECT_EQ((*j)["u"], ~0ull);
  EXPECT_EQ((*j)["f"], 0.5);
  EXPECT_EQ((*j)["b"], json::binary({1, 2}));
  EXPECT_EQ((*j)["e"], json::binary({9}, 0xff));
  EXPECT_EQ((*j)["7"], json::array({true, 2.5}));
  std::vector<std::string> keys;
  for (const auto& [key, _] : j->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "i", "u", "f", "s", "b", "e", "7"}));

  // Back: the f32 comes back as f64, the integer key as its text; everything
  // else, bin and ext included, unchanged, in the order of the map.
  auto back = from_json(*j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back->find("f"), Value(0.5));
  EXPECT_EQ(*back->find("b"), Value(Bin{{1, 2}}));
  EXPECT_EQ(*back->find("e"), Value(Ext{-1, {9}}));
  EXPECT_EQ(*back->find("7"), Value(Array{true, 2.5}));
  EXPECT_EQ(*back->find("u"), Value(std::uint64_t(~0ull)));

  // write_json writes the same bytes as the converted value.
  Bytes direct;
  ByteWriter w(direct);
  ASSERT_TRUE(write_json(w, *j).ok());
  EXPECT_EQ(direct, encode_value(*back));

  EXPECT_EQ(to_json(Value(Map{{true, 1}})).error().text, "map key must be a string or an integer");
  EXPECT_EQ(to_json(Value(Map{{"1", 1}, {1, 2}})).error().text, "duplicate map key \"1\"");
}

}  // namespace
}  // namespace vorn::msgpack
