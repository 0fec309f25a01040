// The first message of a peer socket's uni stream: the UniHello record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/byte_writer.hpp"
#include "common/msgpack.hpp"
#include "test_util.hpp"
#include "wire/hello.hpp"

namespace {

using namespace vorn;
using namespace vorn::msgpack;
using vorn::test::Bytes;
using vorn::test::cat;
using vorn::test::hex;

Bytes str(std::string_view s) {
  Bytes out;
  ByteWriter w(out);
  (void)write_str(w, s);
  return out;
}

TEST(UniHello, Encodes) {
  UniHello h{{0x22, 1, 2}};
  Bytes out;
  ByteWriter w(out);
  ASSERT_TRUE(h.encode(w).ok());
  EXPECT_EQ(out, cat({hex("81"), str("Socket"), hex("83"), str("address"), hex("22"), str("priority"), hex("01"),
                      str("label"), hex("02")}));
  auto back = UniHello::decode(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
}

TEST(UniHello, AcceptedForms) {
  const HelloSocket want{(std::uint64_t{1} << 52) + 5, -3, 2147483647};
  const Bytes addr = hex("cf 00 10 00 00 00 00 00 05");
  const Bytes prio = hex("fd");
  const Bytes label = hex("ce 7f ff ff ff");
  const std::vector<std::pair<const char*, Bytes>> forms = {
      {"names in another order",
       cat({hex("81"), str("Socket"), hex("83"), str("label"), label, str("address"), addr, str("priority"), prio})},
      {"array of fields", cat({hex("81"), str("Socket"), hex("93"), addr, prio, label})},
      {"variant and fields by index", cat({hex("81 00 83 02"), label, hex("00"), addr, hex("01"), prio})},
      {"unknown keys skipped",
       cat({hex("81"), str("Socket"), hex("85"), str("address"), addr, str("extra"), hex("92 c0 c3"),
            str("priority"), prio, hex("07"), hex("a1 78"), str("label"), label})},
  };
  for (const auto& [name, bytes] : forms) {
    auto h = UniHello::decode(bytes);
    ASSERT_TRUE(h.ok()) << name << ": " << h.error().message();
    EXPECT_EQ(h->socket, want) << name;
  }
}

TEST(UniHello, Rejections) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {cat({hex("81"), str("Socket"), hex("82"), str("address"), hex("01"), str("label"), hex("02")}),
       "missing field `priority`"},
      {cat({hex("81"), str("Socket"), hex("84"), str("address"), hex("01"), str("priority"), hex("01"), str("label"),
            hex("02"), str("address"), hex("03")}),
       "duplicate field `address`"},
      {cat({hex("81"), str("Room"), hex("80")}), "unknown variant `Room`, expected `Socket`"},
      {str("Socket"), "invalid type: unit variant, expected newtype variant"},
      {cat({hex("81"), str("Socket"), hex("92 01 02")}), "invalid length 2, expected struct HelloSocket with 3 elements"},
      {cat({hex("81"), str("Socket"), hex("93 01 ce 80 00 00 00 02")}),
       "invalid value for field `priority`: out of range integral type conversion attempted"},
      {cat({hex("81"), str("Socket"), hex("93 ff 01 02")}),
       "invalid value for field `address`: out of range integral type conversion attempted"},
      {hex("93 01 02 03"), "invalid type: expected enum UniHello"},
      {hex("82 00 80 01 80"), "invalid length 2, expected enum UniHello as a one-entry map"},
      {cat({hex("81"), str("Socket"), hex("83"), str("address")}),
       "invalid value for field `address`: failed to read MessagePack marker"},
  };
  for (const auto& [bytes, text] : cases) {
    auto h = UniHello::decode(bytes);
    ASSERT_FALSE(h.ok()) << text;
    EXPECT_EQ(h.error().message(), text);
  }
}

}  // namespace
