/*
 * Checks how room events are read, given payloads, finished and shown as JSON text.
 * read_room_event takes a MessagePack value, types it by the name in its first map entry and types
 * only the fields that event acts on. set_payload puts raw bytes in a field and records in
 * packed_field whether those bytes hold a value. finish_room_event must succeed before
 * room_event_json_text is asked for the text. The tables use SCOPED_TRACE so that a failing row
 * names itself.
 */
#include "client/room_events.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vorn::client {
namespace {

using test::Bytes;
using test::hex;
namespace mp = msgpack;
using E = RoomEvent;

// Builds the one-entry map {name: fields} used by most rows. mp::Map keeps its entries in order,
// repeats included, so rows can place a repeated field and the test can read the name back through
// front().
mp::Value event(std::string name, mp::Map fields) { return mp::Value(mp::Map{{mp::Value(std::move(name)), fields}}); }

TEST(RoomEvents, NamesAndTheFieldsActedOnAreTyped) {
  using K = RoomEventError::Kind;
  // 2^32 = 4294967296 is one past 4294967295, the largest id the "peer joined" row accepts, so it
  // checks the 32-bit bound.
  const std::uint64_t too_big = std::uint64_t{1} << 32;
  // A present kind means the read must succeed with that kind. Otherwise the read must fail with
  // `error`, which defaults to NotAnEvent for rows whose outer shape is wrong.
  struct Case {
    const char* what;
    mp::Value value;
    std::optional<E::Kind> kind;  // nullopt: refused with `error`
    K error = K::NotAnEvent;
  };
  // For PeerJoined, PeerChanged and MessageReceived, a peer id that is missing, too large, a float
  // or stored under another name refuses the event with InvalidPeerId. Joined, PeerLeft and
  // NewReconnectToken still read, with the bad field left empty. Among repeated fields the first
  // wins, and an unknown or differently cased name reads as Other. Anything but a map whose first
  // key is a UTF-8 string with a map value is refused.
  const Case cases[] = {
      {"joined", event("Joined", {{"room_id", "r"}, {"own_peer_id", 7}, {"customer", "c"}}),
       E::Joined{7, "r", "c"}},
      {"joined, fields of the wrong type",
       event("Joined", {{"room_id", 5}, {"own_peer_id", "7"}, {"customer", mp::Bin{{0x63}}}}), E::Joined{}},
      {"joined, out of range and not UTF-8",
       event("Joined", {{"room_id", std::string("r\xff")}, {"own_peer_id", too_big}, {"customer", "c"}}),
       E::Joined{std::nullopt, std::nullopt, "c"}},
      {"joined, the first of repeated fields",
       event("Joined", {{"own_peer_id", 7}, {"own_peer_id", 8}, {"room_id", 1}, {"room_id", "r"}}),
       E::Joined{7, std::nullopt, std::nullopt}},
      {"peer joined", event("PeerJoined", {{"user_data", mp::Nil{}}, {"peer_id", std::uint64_t{4294967295}}}),
       E::PeerJoined{4294967295u}},
      {"peer joined, id out of range", event("PeerJoined", {{"peer_id", too_big}}), std::nullopt, K::InvalidPeerId},
      {"peer joined, no id", event("PeerJoined", {}), std::nullopt, K::InvalidPeerId},
      {"peer left", event("PeerLeft", {{"peer_id", 4}}), E::PeerLeft{4}},
      {"peer left, id negative", event("PeerLeft", {{"peer_id", -4}}), E::PeerLeft{}},
      {"peer changed", event("PeerChanged", {{"peer_id", 0}}), E::PeerChanged{0}},
      {"peer changed, id a float", event("PeerChanged", {{"peer_id", 1.0}}), std::nullopt, K::InvalidPeerId},
      {"message", event("MessageReceived", {{"sender_peer_id", 2}, {"message", mp::Bin{}}}), E::MessageReceived{2}},
      {"message, the sender under another name", event("MessageReceived", {{"peer_id", 2}}), std::nullopt,
       K::InvalidPeerId},
      {"new token", event("NewReconnectToken", {{"token", "t.k.n"}}), E::NewReconnectToken{"t.k.n"}},
      {"new token not a string", event("NewReconnectToken", {{"token", mp::Bin{{0x74}}}}), E::NewReconnectToken{}},
      {"another name", event("Pong", {{"id", 1}}), E::Other{}},
      {"names are matched exactly", event("peerLeft", {{"peer_id", 4}}), E::Other{}},
      {"further entries", mp::Map{{"PeerLeft", mp::Map{{"peer_id", 4}}}, {"PeerLeft", mp::Map{{"peer_id", 5}}}},
       E::PeerLeft{4}},
      {"name not UTF-8", event("Peer\xc0\x80", {}), std::nullopt},
      {"name not a string", mp::Map{{1, mp::Map{}}}, std::nullopt},
      {"fields not a map", mp::Map{{"PeerLeft", mp::Array{}}}, std::nullopt},
      {"empty map", mp::Map{}, std::nullopt},
      {"bare name", "Ok", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_room_event(c.value);
    // ASSERT rather than EXPECT, so that a mismatch never goes on to dereference the error or the
    // event of the wrong branch.
    ASSERT_EQ(read.ok(), c.kind.has_value());
    if (!read.ok()) {
      EXPECT_EQ(read.error().kind, c.error);
      continue;
    }
    EXPECT_EQ(read->kind, *c.kind);
    // The value is kept whole, the further entries too.
    EXPECT_EQ(read->value, c.value);
    // name() is the first entry's key exactly as given, so "peerLeft" reads as Other but keeps its
    // own spelling.
    EXPECT_EQ(read->name(), *c.value.get_if<mp::Map>()->front().first.get_if<std::string>());
  }
  // A refusal carries the event's name and a message text as well as the kind.
  auto refused = read_room_event(event("PeerJoined", {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().name, "PeerJoined");
  EXPECT_EQ(refused.error().message(), "invalid peer id");
}

// Members the client does not know reach the host in the order they came,
// repeated ones included, and so do the event's further entries.
TEST(RoomEvents, EveryMemberIsShownInItsOrder) {
  // Unknown keys, a repeated "zeta", an integer key, a nested map with b before a, and a second
  // top-level entry all have to come through in order.
  mp::Value value = mp::Map{{"PeerChanged", mp::Map{{"zeta", 1},
                                                    {"peer_id", 3},
                                                    {"user_data", mp::Bin{}},
                                                    {"zeta", mp::Array{true, mp::Nil{}}},
                                                    {2, "two"},
                                                    {"alpha", mp::Map{{"b", 1}, {"a", 2}}}}},
                            {"extra", -1}};
  RoomEvent e = test::must(read_room_event(value), "read");
  // Fields are counted from zero, so index 2 is user_data. Its bytes replace it inline as an
  // object whose keys keep their packed order.
  set_payload(e, 2, hex("82 a1 79 01 a1 78 02"));  // {"y": 1, "x": 2}
  ASSERT_TRUE(finish_room_event(e));
  // The integer key 2 is shown as the string "2", and both "zeta" entries appear, so the text can
  // hold repeated keys.
  EXPECT_EQ(room_event_json_text(e),
            R"({"PeerChanged":{"zeta":1,"peer_id":3,"user_data":{"y":1,"x":2},"zeta":[true,null],"2":"two",)"
            R"("alpha":{"b":1,"a":2}},"extra":-1})");
}

// A payload stands for the value its bytes hold; bytes that hold none, or a
// value no event can carry, stay bytes.
TEST(RoomEvents, PayloadsStandForTheirValue) {
  // `value` is what holds_event_value must answer. `json` is the text the message field must have
  // once the event is finished.
  const struct {
    Bytes bytes;
    bool value;
    const char* json;
  } cases[] = {
      {hex("92 01 a1 61"), true, R"([1,"a"])"},
      {hex("c0"), true, "null"},
      {{}, false, "[]"},
      {hex("01 02"), false, "[1,2]"},
      {hex("c1"), false, "[193]"},
      {hex("92 01"), false, "[146,1]"},
      {hex("81 81 a1 6b 00 00"), true, R"({"{\"k\":0}":0})"},
      {hex("81 81 c0 00 00"), false, "[129,129,192,0,0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // holds_event_value and set_payload must agree. Bytes that hold a value set packed_field, and
    // any other bytes leave it empty.
    EXPECT_EQ(holds_event_value(c.bytes), c.value);
    RoomEvent e = test::must(read_room_event(event("MessageReceived", {{"sender_peer_id", 1}, {"message", 0}})), "read");
    set_payload(e, 1, c.bytes);
    EXPECT_EQ(e.packed_field, c.value ? std::optional<std::size_t>(1) : std::nullopt);
    // Whether or not the bytes hold a value, the field itself stores them as a Bin.
    EXPECT_EQ(e.fields()[1].second, mp::Value(mp::Bin{c.bytes}));
    ASSERT_TRUE(finish_room_event(e));
    // Bytes that hold no value are shown as a JSON array of their byte numbers. For example, c1
    // becomes [193] and the empty payload becomes [].
    EXPECT_EQ(room_event_json_text(e), std::string(R"({"MessageReceived":{"sender_peer_id":1,"message":)") + c.json +
                                           "}}");
  }
  // Bytes put over a payload that held a value no longer stand for one.
  RoomEvent e = test::must(read_room_event(event("PeerChanged", {{"peer_id", 1}, {"user_data", 0}})), "read");
  set_payload(e, 1, hex("c0"));
  ASSERT_EQ(e.packed_field, std::optional<std::size_t>(1));
  set_payload(e, 1, hex("c1"));
  // A second set_payload on the same field clears packed_field when the new bytes hold no value.
  EXPECT_EQ(e.packed_field, std::nullopt);
  // A finished event holds its packed form only; it walks as before.
  RoomEvent finished = peer_changed_event(1, hex("92 01 a1 61"));
  EXPECT_EQ(finished.packed_field, std::nullopt);
  // The payload's bytes sit inline at the end of packed_event, not wrapped as a Bin, which is why
  // the text shows [1,"a"].
  EXPECT_EQ(finished.packed_event, hex("81 ab 50 65 65 72 43 68 61 6e 67 65 64 82 a7 70 65 65 72 5f 69 64 01 a9 75 73 65 72 5f 64 61 74 61 92 01 a1 61"));
  EXPECT_EQ(room_event_json_text(finished), R"({"PeerChanged":{"peer_id":1,"user_data":[1,"a"]}})");
}

// Map keys that are not strings are shown as their JSON text: one inside
// another would quote it twice, and the event is refused.
TEST(RoomEvents, KeysInsideKeysAreRefused) {
  const mp::Value keyed = mp::Map{{1, 2}};  // a map with a key that is not a string
  // Reads the value, which must succeed, and returns only whether finish_room_event took it.
  auto finished = [](mp::Value v) {
    RoomEvent e = test::must(read_room_event(std::move(v)), "read");
    return finish_room_event(e);
  };
  // Each key here needs quoting at most once: integer keys, an array key holding a string-keyed
  // map, and a non-string-keyed map as a value. All of these are accepted.
  EXPECT_TRUE(finished(event("Other", {{1, 0}, {mp::Array{mp::Map{{"s", 2}}}, 0}, {"v", mp::Map{{1, keyed}}}})));
  // `keyed` as a key would put its integer key inside a quoted key, so finishing fails.
  EXPECT_FALSE(finished(event("Other", {{keyed, 0}})));
  // Wrapping that key in an array does not help.
  EXPECT_FALSE(finished(event("Other", {{mp::Array{keyed}, 0}})));
  // The check also covers the event's further entries, not just its fields.
  EXPECT_FALSE(finished(mp::Map{{"Other", mp::Map{}}, {mp::Map{{"k", keyed}}, 0}}));
}

// The writer that only checks takes exactly what the writing one takes.
TEST(RoomEvents, CheckingAgreesWithWriting) {
  const struct {
    const char* bytes;
    bool taken;
  } cases[] = {
      {"81 a1 6b 92 01 cb 3f f0 00 00 00 00 00 00", true},  // {"k": [1, 1.0]}
      {"81 01 02", true},                                  // {1: 2}
      {"81 92 01 c4 01 07 00", true},                      // {[1, bin]: 0}
      {"81 81 a1 6b 02 00", true},                         // {{"k": 2}: 0}
      {"81 d4 05 01 00", true},                            // {ext: 0}
      {"81 81 01 02 00", false},                           // {{1: 2}: 0}
      {"81 91 81 c2 00 00", false},                        // {[{false: 0}]: 0}
      {"81 81 a1 6b 81 ca 3f 80 00 00 00 00", false},      // {{"k": {1.0f: 0}}: 0}
      {"91 81 81 c0 c0 00", false},                        // [{{nil: nil}: 0}]
      {"91", false},                                       // not a whole value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Two writers: one built with a null target and one from checker(). Both must take and refuse
    // the same inputs and end in the same complete() state.
    JsonTextWriter counter(nullptr);
    JsonTextWriter check = JsonTextWriter::checker();
    EXPECT_EQ(visit_packed(hex(c.bytes), counter), c.taken);
    EXPECT_EQ(visit_packed(hex(c.bytes), check), c.taken);
    // The "91" row announces a one-element array with nothing after it, so neither writer may
    // report a complete value.
    EXPECT_EQ(check.complete(), counter.complete());
  }
}

// An event is charged at least the bytes it holds, its payload included.
TEST(RoomEvents, SizeCoversWhatTheEventHolds) {
  RoomEvent small = peer_changed_event(1, {});
  RoomEvent with_payload = peer_changed_event(1, Bytes(5000, 0x01));
  // The payload of 5000 bytes must add at least 5000 to the charged size.
  EXPECT_GE(with_payload.size, small.size + 5000);
  RoomEvent with_text = test::must(read_room_event(event("Other", {{"s", std::string(7000, 's')}})), "read");
  ASSERT_TRUE(finish_room_event(with_text));
  // The 7000-character string must be charged more than its own length.
  EXPECT_GT(with_text.size, 7000u);
  RoomEvent wide = test::must(read_room_event(event("Other", {{"a", mp::Array(1000, mp::Nil{})}})), "read");
  ASSERT_TRUE(finish_room_event(wide));
  // An array of 1000 nils is charged at least one byte per element.
  EXPECT_GE(wide.size, 1000u);
}

}  // namespace
}  // namespace vorn::client
