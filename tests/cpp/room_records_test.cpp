// Room records: their exact MessagePack bytes, the forms of the hello
// response that are read, and the JSON forms with their error texts.
#include "client/room_records.hpp"

#include <gtest/gtest.h>

#include "common/msgpack.hpp"
#include "test_util.hpp"

namespace vorn::client {
namespace {

using json = nlohmann::ordered_json;
using test::Bytes;
using test::cat;
using test::hex;

// Writes s as a MessagePack string into a fresh buffer. write_str's result is discarded.
Bytes str(std::string_view s) {
  Bytes out;
  ByteWriter w(out);
  (void)msgpack::write_str(w, s);
  return out;
}

Bytes bytes_of(const auto& record) { return test::must(encode_record(record), "encode"); }

TEST(RoomRecords, WritesExactBytes) {
  // The one-entry map {"text": "hi"} is 1 + 5 + 3 = 9 bytes, which is why the packed message row
  // below has a bin header of c4 09.
  const Bytes packed_hi = cat({hex("81"), str("text"), str("hi")});
  // Only the token is set, so only the token is written.
  HelloRoom token_only;
  token_only.token = "t";
  // An empty positions list writes the same bytes as an absent one, as the second and third rows
  // show.
  HelloRoom with_empty_positions = token_only;
  with_empty_positions.positions = {};
  // All seven fields are set, so the map header is 87. The order of the keys in the expected bytes
  // is the order in which they are written.
  const HelloRoom full{"t",
                       "r",
                       Bytes{1},
                       {{"k", json::array({1, -1})}},
                       {{0, ChannelMask{0x100}}},
                       {Position{Fixed{-16}, Fixed{1}, Fixed{0}, *Channel::make(2)}},
                       {"p"}};
  // A position is a four-entry map, each coordinate a one-entry {"bits": n} map. For example,
  // Fixed{-16} packs as the negative fixint f0.
  const Bytes position = cat({hex("84"), str("x"), hex("81"), str("bits"), hex("f0"), str("y"), hex("81"), str("bits"),
                              hex("01"), str("z"), hex("81"), str("bits"), hex("00"), str("channel"), hex("02")});
  // Among the expected bytes, binary user data is written as bin and each channel mask as a [key,
  // mask] pair. A mask of 0x100 needs uint16 (cd 01 00) and ChannelMask::all() needs uint64 (cf).
  // A JSON message is packed inline, but a byte message is wrapped as bin. ChangeSelf omits absent
  // fields but writes a null user_data and empty tags.
  const std::pair<Bytes, Bytes> cases[] = {
      {bytes_of(Call{Call::Ping{7}}), cat({hex("81"), str("Ping"), hex("81"), str("id"), hex("07")})},
      {bytes_of(token_only), cat({hex("81"), str("token"), str("t")})},
      {bytes_of(with_empty_positions), cat({hex("81"), str("token"), str("t")})},
      {bytes_of(full), cat({hex("87"), str("token"), str("t"), str("room_id"), str("r"), str("user_data"),
                            hex("c4 01 01"), str("parameters"), hex("81"), str("k"), hex("92 01 ff"),
                            str("channel_masks"), hex("91 92 00 cd 01 00"), str("positions"), hex("91"), position,
                            str("platform_identifiers"), hex("91"), str("p")})},
      {bytes_of(BidiHello{token_only}), cat({hex("81"), str("Room"), hex("81"), str("token"), str("t")})},
      // A message still as JSON, then after it has been packed into bytes.
      {bytes_of(Call{Call::SendMessage{{}, json{{"text", "hi"}}}}),
       cat({hex("81"), str("SendMessage"), hex("82"), str("peer_ids"), hex("90"), str("message"), packed_hi})},
      {bytes_of(Call{Call::SendMessage{{}, packed_hi}}),
       cat({hex("81"), str("SendMessage"), hex("82"), str("peer_ids"), hex("90"), str("message"), hex("c4 09"),
            packed_hi})},
      {bytes_of(Call{Call::SetChannelMasks{{{5, ChannelMask::all()}}, true}}),
       cat({hex("81"), str("SetChannelMasks"), hex("82"), str("masks"), hex("91 92 05 cf ffffffffffffffff"),
            str("reset"), hex("c3")})},
      {bytes_of(Call{Call::ChangeSelf{{}}}), cat({hex("81"), str("ChangeSelf"), hex("80")})},
      {bytes_of(Call{Call::ChangeSelf{{json(nullptr), std::vector<std::string>{}, std::nullopt}}}),
       cat({hex("81"), str("ChangeSelf"), hex("82"), str("user_data"), hex("c0"), str("tags"), hex("90")})},
  };
  // The index in the failure text tells which row differs.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  // The literal bytes of the two most common commands.
  EXPECT_EQ(bytes_of(Call{Call::Ping{7}}), hex("81 A4 50696E67 81 A2 6964 07"));
}

TEST(RoomRecords, ReadsEveryFormOfTheHelloResponse) {
  using R = BidiHelloResponse;
  const R ok{R::Ok{}};
  const R full{R::Rejected{"full"}};
  // The response is accepted as a bare name, a one-entry map keyed by name or by variant index, or
  // a two-element array. Rejected's fields are accepted as a map keyed by name or by index, or as
  // an array. Unknown fields such as "extra" are skipped.
  const std::pair<Bytes, R> cases[] = {
      {str("Ok"), ok},
      {cat({hex("81"), str("Ok"), hex("c0")}), ok},
      {hex("00"), ok},
      {hex("81 00 c0"), ok},
      {cat({hex("92"), str("Ok"), hex("c0")}), ok},
      {cat({hex("81"), str("Rejected"), hex("81"), str("message"), str("full")}), full},
      {cat({hex("81 01 81 00"), str("full")}), full},
      {cat({hex("81"), str("Rejected"), hex("91"), str("full")}), full},
      {cat({hex("81"), str("Rejected"), hex("82"), str("extra"), hex("92 01 02"), str("message"), str("full")}), full},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = R::decode(cases[i].first);
    ASSERT_TRUE(r.ok()) << "case " << i << ": " << r.error().message();
    EXPECT_EQ(*r, cases[i].second) << "case " << i;
  }
  // The encoder's own output must be one of the forms read.
  for (const R& r : {ok, full}) EXPECT_EQ(*R::decode(bytes_of(r)), r);

  // Each entry pairs an input with the exact error text it must give.
  const std::pair<Bytes, const char*> bad[] = {
      {str("Rejected"), "invalid type: unit variant, expected struct variant"},
      {str("Maybe"), "unknown variant `Maybe`, expected `Ok` or `Rejected`"},
      {hex("02"), "unknown variant index 2, expected 0 or 1"},
      {cat({hex("81"), str("Rejected"), hex("80")}), "missing field `message`"},
      {cat({hex("81"), str("Rejected"), hex("82"), str("message"), str("a"), str("message"), str("b")}),
       "duplicate field `message`"},
      {hex("82 00 c0 00 c0"), "invalid length 2, expected enum BidiHelloResponse as a one-entry map"},
      {cat({hex("81"), str("Ok"), hex("01")}), "invalid type: expected unit variant"},
      {cat({str("Ok"), hex("c0")}), "1 bytes left after enum BidiHelloResponse"},
      {hex("c0"), "invalid type: expected enum BidiHelloResponse"},
  };
  for (const auto& [bytes, text] : bad) {
    auto r = R::decode(bytes);
    // An input the reader wrongly accepts stops this row before error() is read.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().kind, msgpack::DecodeError::Kind::Invalid);
    EXPECT_EQ(r.error().text, text);
  }
}

TEST(RoomRecords, ReadsCallsFromJson) {
  // An absent reset reads as false and absent peer_ids as empty. An unknown field such as "other"
  // is ignored.
  const std::pair<const char*, Call> cases[] = {
      {R"({"Ping": {"id": 4294967295}})", Call{Call::Ping{4294967295u}}},
      {R"({"SetChannelMasks": {"masks": []}})", Call{Call::SetChannelMasks{{}, false}}},
      {R"({"SetChannelMasks": {"masks": [[0, 18446744073709551615]], "reset": true}})",
       Call{Call::SetChannelMasks{{{0, ChannelMask::all()}}, true}}},
      {R"({"SendMessage": {"message": {"text": "hi"}}})", Call{Call::SendMessage{{}, json{{"text", "hi"}}}}},
      // Repeats inside user data are the application's: the last one wins.
      {R"({"SendMessage": {"peer_ids": [1, 2], "message": {"a": 1, "a": 2}, "other": 0}})",
       Call{Call::SendMessage{{1, 2}, json{{"a", 2}}}}},
      {R"({"ChangeSelf": {}})", Call{Call::ChangeSelf{}}},
      {R"({"ChangeSelf": {"user_data": 5, "tags": ["a"], "parameters": {"p": null}}})",
       Call{Call::ChangeSelf{{json(5), std::vector<std::string>{"a"}, JsonMap{{"p", nullptr}}}}}},
  };
  for (const auto& [text, want] : cases) {
    auto c = Call::parse_json(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().message();
    EXPECT_EQ(*c, want) << text;
    // Written back to JSON, it reads as the same command.
    EXPECT_EQ(*Call::from_json(c->to_json()), want) << text;
  }

  // Repeated fields of a command are refused, unlike repeats inside the message's user data. For
  // the cut-off text at the end, only the refusal is checked, not its message.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"Ping": {}})", "missing field `id`"},
      {R"({"SetChannelMasks": {"reset": true}})", "missing field `masks`"},
      {R"({"SendMessage": {"peer_ids": []}})", "missing field `message`"},
      {R"({"Ping": {"id": 1, "id": 2}})", "duplicate field `id`"},
      {R"({"ChangeSelf": {"tags": [], "tags": []}})", "duplicate field `tags`"},
      {R"({"Pong": {}})", "unknown variant `Pong`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`"},
      {R"("Ping")", "invalid type: unit variant, expected struct variant"},
      {R"({"Ping": {"id": 1}, "SendMessage": {}})", "invalid length 2, expected enum Call as a map with a single key"},
      {R"({"Ping": {"id": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"SendMessage": {"peer_ids": [-1], "message": 0}})", "invalid value: integer `-1`, expected u32"},
      {R"({"SetChannelMasks": {"masks": [[1]]}})", "invalid length 1, expected a tuple of size 2"},
      {R"({"Ping": {"id": "7"}})", "invalid type: string \"7\", expected u32"},
      {R"({"Ping": [7]})", "invalid type: sequence, expected struct variant Call::Ping"},
      {R"({"Ping": {"id": -1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"Ping": {"id": 1.5}})", "invalid type: floating point `1.5`, expected u32"},
      {R"([{"Ping": {"id": 1}}])", "invalid type: sequence, expected enum Call"},
      {R"(null)", "invalid type: null, expected enum Call"},
      {R"({})", "invalid length 0, expected enum Call as a map with a single key"},
      {R"({"ChangeSelf": {"tags": "a"}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"SetChannelMasks": {"masks": [[0, -1]]}})", "invalid value: integer `-1`, expected u64"},
      {R"({"Ping": )", nullptr},
  };
  for (const auto& [text, message] : bad) {
    auto c = Call::parse_json(text);
    ASSERT_FALSE(c.ok()) << text;
    if (message) {
      EXPECT_EQ(c.error().message(), message);
    }
  }

  // Nesting is bounded when the text is read, wherever the depth sits.
  const std::string deep = R"({"SendMessage": {"message": )" + std::string(200, '[') + std::string(200, ']') + "}}";
  // The 200 nested arrays are inside the message, where any JSON is otherwise accepted, yet the
  // parse still fails.
  EXPECT_FALSE(Call::parse_json(deep).ok());
}

TEST(RoomRecords, ReadsTheHelloFromJson) {
  // A null room_id reads as absent, each coordinate is read from its bits, and channel 63 is
  // accepted.
  auto h = HelloRoom::parse_json(R"({"token": "t", "room_id": null,
      "positions": [{"x": {"bits": -16}, "y": {"bits": 1}, "z": {"bits": 0}, "channel": 63}],
      "channel_masks": [[7, 3]], "parameters": {"a": [1]}, "platform_identifiers": ["py"],
      "user_data": {"name": "n"}})");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->token, "t");
  EXPECT_FALSE(h->room_id);
  ASSERT_EQ(h->positions.size(), 1u);
  EXPECT_EQ(h->positions[0], (Position{Fixed{-16}, Fixed{1}, Fixed{0}, *Channel::make(63)}));
  EXPECT_EQ(h->channel_masks, (ChannelMasks{{7, ChannelMask{3}}}));
  EXPECT_EQ(std::get<json>(h->user_data), (json{{"name", "n"}}));
  // Written back to JSON, the hello reads back as an equal record.
  EXPECT_EQ(*HelloRoom::from_json(h->to_json()), *h);
  // Binary user data travels as a JSON binary value.
  HelloRoom b;
  b.token = "t";
  b.user_data = Bytes{1, 2};
  EXPECT_EQ(b.to_json()["user_data"], json::binary({1, 2}));
  EXPECT_EQ(*HelloRoom::from_json(b.to_json()), b);

  // Channel 64 is outside 0 to 63, 2147483648 is 2^31 and one past i32, and a mask key of 2^32 is
  // one past u32.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"room_id": "r"})", "missing field `token`"},
      {R"({"token": "a", "token": "b"})", "duplicate field `token`"},
      {R"({"token": "t", "positions": [{"x": {"bits": 0, "bits": 1}, "y": {"bits": 0}, "z": {"bits": 0}, "channel": 0}]})",
       "duplicate field `bits`"},
      {R"({"token": "t", "positions": [{"x": {"bits": 0}, "y": {"bits": 0}, "z": {"bits": 0}, "channel": 64}]})",
       "invalid value: integer `64`, expected a channel 0 to 63"},
      {R"({"token": "t", "positions": [{"x": {"bits": 2147483648}, "y": {"bits": 0}, "z": {"bits": 0}, "channel": 0}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"token": "t", "channel_masks": [[4294967296, 1]]})", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& [text, message] : bad) {
    auto r = HelloRoom::parse_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message);
  }
  // A BidiHello is the hello wrapped under a "Room" key, both when read and when written.
  auto bh = BidiHello::from_json(json{{"Room", {{"token", "t"}}}});
  ASSERT_TRUE(bh.ok());
  EXPECT_EQ(bh->room.token, "t");
  EXPECT_EQ(bh->to_json(), (json{{"Room", {{"token", "t"}}}}));
}

}  // namespace
}  // namespace vorn::client
