// Seeded random and mutated server events through the room filter, with hooks
// that hand back random bytes, and random texts as authorizations: no crash,
// no read outside the input (run under the sanitizer build), every delivered
// event shown as valid JSON, and deep nesting refused without exhausting the
// stack.
#include <gtest/gtest.h>

#include <random>

#include "client/filter.hpp"
#include "fuzz_util.hpp"
#include "test_util.hpp"

namespace vorn::client {
namespace {

using nlohmann::json;
using test::Bytes;
namespace mp = msgpack;

// Builds a server event: a map with one entry whose key is the event name and whose value is the
// field map.
mp::Value event(std::string name, mp::Map fields) { return mp::Value(mp::Map{{mp::Value(std::move(name)), fields}}); }
// Wraps bytes as a msgpack binary value, the form the filter expects for user_data and message
// payloads.
mp::Value bin(Bytes b) { return mp::Value(mp::Bin{std::move(b)}); }

// Encoded seed events for the mutator: each event kind the filter treats, with valid, nil and
// malformed payloads and peer ids up to the 32-bit edge, plus a two-entry map with float, array
// and extension keys.
std::vector<Bytes> corpus() {
  // A valid packed user value, carried as binary inside PeerJoined so the filter has a payload it
  // can unpack.
  const Bytes user_data = mp::encode_value(mp::Map{{"name", "a"}, {"n", mp::Array{1, -2, 3.5, mp::Nil{}}}});
  const mp::Value events[] = {
      event("Joined", {{"own_peer_id", 7}, {"room_id", "r"}, {"customer", "c"}}),
      event("PeerJoined", {{"peer_id", 70000}, {"user_data", bin(user_data)}}),
      event("PeerJoined", {{"peer_id", 3}, {"user_data", mp::Nil{}}}),
      event("PeerChanged", {{"peer_id", std::uint64_t{4294967295}}, {"user_data", bin({1, 2, 0xc1})}}),
      event("MessageReceived", {{"sender_peer_id", 1}, {"message", bin(mp::encode_value("hi"))}}),
      event("NewReconnectToken", {{"token", "t.k.n"}}),
      mp::Map{{"Other", mp::Map{{1.5f, mp::Ext{3, Bytes(16, 1)}}, {mp::Array{1}, -70000}, {"s", std::string(40, 's')}}},
              {"x", mp::Nil{}}},
  };
  std::vector<Bytes> out;
  for (const auto& e : events) out.push_back(mp::encode_value(e));
  return out;
}


// Drops, passes or replaces with mutated corpus bytes, at random.
struct RandomHooks : RpcFilter {
  // Seeded per round, so a failing round replays the same hook choices.
  explicit RandomHooks(std::uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  std::vector<Bytes> seeds = corpus();

  // Four equally likely outcomes per call: drop, pass unchanged, empty bytes, or a mutation of a
  // random seed that need not decode at all.
  std::optional<Bytes> pick(Bytes b) {
    switch (rng() % 4) {
      case 0: return std::nullopt;
      case 1: return b;
      case 2: return Bytes{};
      default: return test::mutate_msgpack(seeds[rng() % seeds.size()], rng);
    }
  }
  // All four hooks share one rng, so each outcome depends on every hook call made before it.
  std::optional<Bytes> outgoing_user_data(Bytes b) override { return pick(std::move(b)); }
  std::optional<Bytes> incoming_user_data(PeerId, Bytes b) override { return pick(std::move(b)); }
  std::optional<Bytes> outgoing_message(Bytes b) override { return pick(std::move(b)); }
  std::optional<Bytes> incoming_message(PeerId, Bytes b) override { return pick(std::move(b)); }
};

// A dropped event is acceptable for fuzzed input; a delivered one must render to JSON text that
// parses, is an object, and has a nonzero recorded size.
void check_delivered(const std::optional<RoomEvent>& event) {
  if (!event) return;
  const auto text = room_event_json_text(*event);
  // ASSERT returns only from this helper, so the round goes on fuzzing after a failure is
  // recorded.
  ASSERT_TRUE(text);
  EXPECT_TRUE(json::accept(*text)) << *text;
  EXPECT_EQ(text->front(), '{');
  EXPECT_GT(event->size, 0u);
}

TEST(FilterFuzz, MutatedAndRandomEvents) {
  const auto seeds = corpus();
  // One room is shared by both filters and every round, so Joined and NewReconnectToken events
  // from all inputs write into the same state checked at the end of each round.
  auto room = std::make_shared<RoomState>();
  // Without hooks the filter sees raw payloads, while the hooked one sees random replacements, so
  // each input covers both paths.
  RoomFilter plain(std::make_shared<NoFilter>(), room);
  test::fuzz_rounds(20261214, [&](std::mt19937& rng) {
    RoomFilter hooked(std::make_shared<RandomHooks>(static_cast<std::uint32_t>(rng())), room);
    auto run = [&](const Bytes& input) {
      // Inputs that do not decode within the filter's depth limit are skipped, since
      // filter_incoming takes decoded values.
      auto v = mp::decode_value(input, kFilterMaxDepth);
      if (!v.ok()) return;
      check_delivered(plain.filter_incoming(*v));
      // The hooked filter gets the last use of the value, so it may move from it.
      check_delivered(hooked.filter_incoming(std::move(v).value()));
    };
    for (int i = 0; i < 20000; ++i) run(test::mutate_msgpack(seeds[rng() % seeds.size()], rng));
    for (int i = 0; i < 20000; ++i) {
      Bytes input = test::random_bytes(rng, rng() % 40);
      // A one-entry map of a short name first, so that the treatments are reached.
      if (input.size() > 2 && rng() % 2) {
        input[0] = 0x81;
        input[1] = 0xa1;
      }
      run(input);
    }
    // Events built from the names and fields the filter looks at.
    const char* names[] = {"Joined", "PeerJoined", "PeerChanged", "MessageReceived", "NewReconnectToken", "PeerLeft"};
    const char* keys[] = {"peer_id", "sender_peer_id", "own_peer_id", "user_data", "message", "token", "room_id"};
    // Values chosen to sit on each check: a negative id, 2^32, small valid ids, nil, a string that
    // is not UTF-8, non-binary payloads, nested containers, an extension, and binary that may not
    // decode.
    auto random_value = [&]() -> mp::Value {
      switch (rng() % 12) {
        case 0: return -1;
        case 1: return std::uint64_t{1} << 32;
        case 2: return std::uint64_t{rng() % 5};
        case 3: return mp::Nil{};
        case 4: return std::string("t\xff");
        case 5: return "r";
        case 6: return 2.5;
        case 7: return mp::Array{1, mp::Map{{2, 3}}};
        case 8: return mp::Ext{1, {2}};
        default: return bin(test::mutate_msgpack(seeds[rng() % seeds.size()], rng));
      }
    };
    for (int i = 0; i < 20000; ++i) {
      mp::Map fields;
      // Zero to three fields; seven times in eight the key is one the filter reads, otherwise a
      // random value, so non-string and duplicate keys also occur.
      for (int n = static_cast<int>(rng() % 4); n > 0; --n)
        fields.emplace_back(rng() % 8 ? mp::Value(keys[rng() % std::size(keys)]) : random_value(), random_value());
      const mp::Value e = event(names[rng() % std::size(names)], std::move(fields));
      check_delivered(plain.filter_incoming(e));
      check_delivered(hooked.filter_incoming(e));
    }
    // Whatever arrived, the room state stays usable.
    std::lock_guard lock(room->mutex);
    // Hello must still encode after whatever mix of room ids, own ids and tokens the events wrote.
    EXPECT_TRUE(encode_record(room->hello).ok());
  });
}

TEST(FilterFuzz, DeepNestingIsRefusedCleanly) {
  constexpr std::size_t kDepth = 100000;
  // Each 0x91 nests one level deeper and the final nil ends the innermost, giving 100000 levels,
  // far past kFilterMaxDepth.
  Bytes deep(kDepth, 0x91);
  deep.push_back(0xc0);
  auto v = mp::decode_value(deep, kFilterMaxDepth);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text, "recursion limit exceeded");

  // As a payload it stays bytes.
  EXPECT_FALSE(holds_event_value(deep));
  RoomFilter filter(std::make_shared<NoFilter>(), std::make_shared<RoomState>());
  // The deep bytes arrive as binary user_data; the event must still be delivered.
  const auto delivered = filter.filter_incoming(event("PeerChanged", {{"peer_id", 1}, {"user_data", bin(deep)}}));
  ASSERT_TRUE(delivered);
  // No packed field is recorded for a payload that stays bytes.
  EXPECT_EQ(delivered->packed_field, std::nullopt);
  const auto text = room_event_json_text(*delivered);
  ASSERT_TRUE(text);
  // The payload shows as a JSON array of byte numbers, so the deep input never becomes deep JSON.
  EXPECT_TRUE(text->starts_with(R"({"PeerChanged":{"peer_id":1,"user_data":[145,145,)"));

  const std::string brackets(kDepth, '[');
  EXPECT_EQ(parse_authorization(brackets).value().token, brackets);
  const std::string objects = [] {
    std::string s = R"({"token":"t","user_data":)";
    // The object never closes, so it is not join parameters and must come back whole as the token.
    for (std::size_t i = 0; i < kDepth; ++i) s += R"({"a":)";
    return s;
  }();
  EXPECT_EQ(parse_authorization(objects).value().token, objects);
}

TEST(FilterFuzz, RandomAuthorizations) {
  const std::vector<std::string> seeds = {
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
      R"("eyJhbGciOiJIUzI1NiJ9.e30.c2ln")",
      R"({"token": "t", "room_id": "r", "user_data": {"n": [1, 2.5, null]}, "parameters": {"p": 1},
          "channel_masks": [[0, 5]], "positions": [{"x": {"bits": 1}, "y": {"bits": 2}, "z": {"bits": 3},
          "channel": 4}], "platform_identifiers": ["py"]})",
  };
  test::fuzz_rounds(5, [&](std::mt19937& rng) {
    for (int i = 0; i < 20000; ++i) {
      // The mutator works on bytes, so the text may end up as any byte string, including invalid
      // UTF-8.
      const Bytes m = test::mutate_msgpack(test::ascii(seeds[rng() % seeds.size()]), rng);
      const std::string text(m.begin(), m.end());
      auto r = parse_authorization(text);
      // Any text must parse, since what is not join parameters falls back to a token.
      ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
      // Join parameters from an object always carry packed user data.
      EXPECT_TRUE(std::holds_alternative<Bytes>(r->user_data)) << text;
      EXPECT_TRUE(encode_record(*r).ok()) << text;
    }
  });
}

}  // namespace
}  // namespace vorn::client
