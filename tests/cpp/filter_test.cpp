/*
 * Tests RoomFilter, which sits between server events and client commands: incoming events are
 * checked, their payloads passed through RpcFilter hooks and shown as JSON text, while outgoing
 * commands have user values packed, handed to the hooks and remembered in the shared RoomState for
 * the next hello. TestHooks records each payload and peer it sees and can replace or drop, and the
 * fixture captures debug log records so each drop reason can be compared. The remaining tests
 * cover the conversions on their own: packing, JSON text of every msgpack kind, deep values,
 * authorization parsing, key order and error text.
 */
#include "client/filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.hpp"

namespace vorn::client {
namespace {

using json = nlohmann::ordered_json;
using test::Bytes;
using test::hex;
namespace mp = msgpack;

mp::Value event(std::string name, mp::Map fields) { return mp::Value(mp::Map{{mp::Value(std::move(name)), fields}}); }
mp::Value bin(Bytes b) { return mp::Value(mp::Bin{std::move(b)}); }
// Packs a JSON value with pack_value, failing the test if packing fails.
Bytes packed(const json& j) { return test::must(pack_value(UserData(j)), "pack"); }

// A payload as an event shows it.
std::string packed_text(const Bytes& payload) {
  // The event text is cut down to the user_data value: the fixed head before it and the two
  // closing braces after it. For example, {"PeerChanged":{"peer_id":1,"user_data":[1,2]}} gives
  // [1,2].
  constexpr std::string_view kHead = R"({"PeerChanged":{"peer_id":1,"user_data":)";
  const std::string text = room_event_json_text(peer_changed_event(1, payload)).value();
  EXPECT_TRUE(text.starts_with(kHead) && text.ends_with("}}")) << text;
  return text.substr(kHead.size(), text.size() - kHead.size() - 2);
}

// How a filtered event is shown: its JSON text; nullopt when it was dropped.
std::optional<std::string> text_of(const std::optional<RoomEvent>& event) {
  if (!event) return std::nullopt;
  return room_event_json_text(*event);
}

// Either part may be absent; a change with tags only is what the tests use as a command carrying
// no payload.
Call change_self(std::optional<UserData> user_data, std::optional<std::vector<std::string>> tags = std::nullopt) {
  PeerChange change;
  change.user_data = std::move(user_data);
  change.tags = std::move(tags);
  return Call{Call::ChangeSelf{std::move(change)}};
}

// Hooks that replace or drop, record what they saw and whether the room's
// lock was free while they ran.
struct TestHooks : RpcFilter {
  std::shared_ptr<RoomState> room;
  bool drop = false;
  std::optional<Bytes> replacement;  // returned instead of the input
  std::vector<std::pair<PeerId, Bytes>> seen;
  bool lock_was_free = true;

  // If try_lock fails, the filter held the room lock while calling the hook; once false, the flag
  // stays false.
  std::optional<Bytes> pass(PeerId peer, Bytes b) {
    if (room) {
      if (room->mutex.try_lock()) room->mutex.unlock();
      else lock_was_free = false;
    }
    // Every call is recorded, dropped or not, so tests can check the peer and bytes given.
    seen.emplace_back(peer, b);
    if (drop) return std::nullopt;
    return replacement ? *replacement : b;
  }
  // Outgoing hooks have no peer, so they record 0.
  std::optional<Bytes> outgoing_user_data(Bytes b) override { return pass(0, std::move(b)); }
  std::optional<Bytes> incoming_user_data(PeerId p, Bytes b) override { return pass(p, std::move(b)); }
  std::optional<Bytes> outgoing_message(Bytes b) override { return pass(0, std::move(b)); }
  std::optional<Bytes> incoming_message(PeerId p, Bytes b) override { return pass(p, std::move(b)); }
};

class FilterTest : public ::testing::Test {
 protected:
  // Debug records go to the capture for each test; TearDown restores the threshold saved at
  // construction.
  void SetUp() override { log::set_sink(log_, log::Level::Debug); }
  void TearDown() override { log::set_sink(nullptr, old_threshold_); }

  // The debug records written since the last call.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    // Only Debug records are kept; records at other levels are ignored.
    for (auto& [level, message] : log_->take())
      if (level == log::Level::Debug) out.push_back(message);
    return out;
  }

  // Read when the fixture is constructed, before SetUp changes it.
  log::Level old_threshold_ = log::threshold();
  std::shared_ptr<test::LogCapture> log_ = std::make_shared<test::LogCapture>();
  std::shared_ptr<RoomState> room_ = std::make_shared<RoomState>();
  // The hooks hold the room so they can probe its lock while the filter calls them; room_ is
  // declared earlier, so it is already set here.
  std::shared_ptr<TestHooks> hooks_ = [this] {
    auto h = std::make_shared<TestHooks>();
    h->room = room_;
    return h;
  }();
  // Declared after hooks_ and room_, which it is built from.
  RoomFilter filter_{hooks_, room_};
};

// --- Incoming events ---------------------------------------------------------

struct IncomingCase {
  const char* what;
  mp::Value event;
  std::optional<std::string> json;  // nullopt: dropped
  std::string log;                  // the debug record of a drop, if any
};

TEST_F(FilterTest, IncomingEventsPassThroughHooks) {
  const Bytes name_a = packed(json{{"name", "a"}});
  // Malformed envelopes are dropped without a record, while per-event checks log the event name
  // and reason. Joined peers and messages need binary payloads, but a PeerChanged with non-binary
  // user_data is delivered with an empty payload, and events of other names pass untouched, even
  // with a negative id. Only the first peer_id is read.
  const IncomingCase cases[] = {
      {"first value nil", mp::Map{{"PeerJoined", mp::Nil{}}}, std::nullopt, ""},
      {"bare string", "PeerJoined", std::nullopt, ""},
      {"empty map", mp::Map{}, std::nullopt, ""},
      {"name not a string", mp::Map{{1, mp::Map{}}}, std::nullopt, ""},
      {"name not UTF-8", mp::Map{{std::string("Peer\xff"), mp::Map{}}}, std::nullopt, ""},
      {"peer id -1", event("PeerJoined", {{"peer_id", -1}}), std::nullopt, "dropped PeerJoined event: invalid peer id"},
      {"peer id 2^32", event("PeerJoined", {{"peer_id", std::uint64_t{1} << 32}}), std::nullopt,
       "dropped PeerJoined event: invalid peer id"},
      {"peer id missing", event("PeerChanged", {{"user_data", bin({})}}), std::nullopt,
       "dropped PeerChanged event: invalid peer id"},
      {"peer id a float", event("PeerJoined", {{"peer_id", 3.0}}), std::nullopt,
       "dropped PeerJoined event: invalid peer id"},
      {"first peer_id wins", event("PeerJoined", {{"peer_id", -1}, {"peer_id", 3}}), std::nullopt,
       "dropped PeerJoined event: invalid peer id"},
      {"joined peer without user data", event("PeerJoined", {{"peer_id", 3}}), R"({"PeerJoined":{"peer_id":3}})",
       ""},
      {"joined peer with nil user data", event("PeerJoined", {{"peer_id", 3}, {"user_data", mp::Nil{}}}),
       R"({"PeerJoined":{"peer_id":3,"user_data":[]}})", ""},
      {"joined peer with packed user data",
       event("PeerJoined", {{"peer_id", std::uint64_t{4294967295}}, {"user_data", bin(name_a)}}),
       R"({"PeerJoined":{"peer_id":4294967295,"user_data":{"name":"a"}}})", ""},
      {"joined peer with string user data", event("PeerJoined", {{"peer_id", 3}, {"user_data", "x"}}), std::nullopt,
       "dropped PeerJoined event: user_data must be binary"},
      {"changed peer with packed user data",
       event("PeerChanged", {{"user_data", bin(name_a)}, {"peer_id", 1}, {"extra", true}}),
       R"({"PeerChanged":{"user_data":{"name":"a"},"peer_id":1,"extra":true}})", ""},
      {"changed peer with garbage", event("PeerChanged", {{"peer_id", 1}, {"user_data", bin({1, 2, 0xc1})}}),
       R"({"PeerChanged":{"peer_id":1,"user_data":[1,2,193]}})", ""},
      {"changed peer with two values", event("PeerChanged", {{"peer_id", 1}, {"user_data", bin({1, 2})}}),
       R"({"PeerChanged":{"peer_id":1,"user_data":[1,2]}})", ""},
      {"changed peer with string user data", event("PeerChanged", {{"peer_id", 1}, {"user_data", "x"}}),
       R"({"PeerChanged":{"peer_id":1,"user_data":[]}})", ""},
      {"changed peer without user data", event("PeerChanged", {{"peer_id", 1}, {"tags", mp::Array{"t"}}}),
       R"({"PeerChanged":{"peer_id":1,"tags":["t"]}})", ""},
      {"message", event("MessageReceived", {{"sender_peer_id", 2}, {"message", bin(packed(json("hi")))}}),
       R"({"MessageReceived":{"sender_peer_id":2,"message":"hi"}})", ""},
      {"message a string", event("MessageReceived", {{"sender_peer_id", 2}, {"message", "hi"}}), std::nullopt,
       "dropped MessageReceived event: message must be binary"},
      {"message nil", event("MessageReceived", {{"sender_peer_id", 2}, {"message", mp::Nil{}}}), std::nullopt,
       "dropped MessageReceived event: message must be binary"},
      {"message missing", event("MessageReceived", {{"sender_peer_id", 2}}),
       R"({"MessageReceived":{"sender_peer_id":2}})", ""},
      {"message without sender", event("MessageReceived", {{"peer_id", 2}, {"message", bin({})}}), std::nullopt,
       "dropped MessageReceived event: invalid peer id"},
      {"other event unchanged", mp::Map{{"PeerLeft", mp::Map{{"peer_id", -5}}}, {"more", bin({9})}},
       R"({"PeerLeft":{"peer_id":-5},"more":[9]})", ""},
      {"key inside a key", event("Pong", {{mp::Map{{mp::Map{{1, 2}}, 3}}, 4}}), std::nullopt,
       "dropped Pong event: not expressible as JSON"},
  };
  // Each case runs on the same fixture filter, and the log is drained after it, so no case sees
  // records from the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text_of(filter_.filter_incoming(c.event)), c.json);
    const auto records = logged();
    // The streamed front() is evaluated only when the expectation fails, that is, when records is
    // not empty.
    if (c.log.empty()) EXPECT_TRUE(records.empty()) << records.front();
    else EXPECT_EQ(records, std::vector<std::string>{c.log});
  }
}

TEST_F(FilterTest, PeerIdsAreReadFromEveryIntegerEncoding) {
  // uint 8/16/32/64, int 8/16/32/64 and fixint forms of 7, then out of range.
  for (const char* h : {"07", "cc07", "cd0007", "ce00000007", "cf0000000000000007", "d007", "d10007", "d200000007",
                        "d30000000000000007"}) {
    SCOPED_TRACE(h);
    // Each hex form decodes into whatever integer storage the decoder picks; every one must read
    // as id 7.
    mp::Value id = test::must(mp::decode_value(hex(h)), "decode");
    EXPECT_EQ(text_of(filter_.filter_incoming(event("PeerChanged", {{"peer_id", id}, {"user_data", bin({})}}))),
              R"({"PeerChanged":{"peer_id":7,"user_data":[]}})");
  }
  // Held as a signed integer without normalising.
  mp::Value signed_id;
  // Puts a signed 64-bit 7 into the storage directly, bypassing the decoder.
  signed_id.storage() = std::int64_t{7};
  EXPECT_TRUE(filter_.filter_incoming(event("PeerJoined", {{"peer_id", signed_id}})));
  // Every form here is outside the valid peer id range, so the event is dropped.
  for (const char* h : {"ff", "d0ff", "cf0000000100000000", "d3ffffffffffffffff", "d30000000100000000"}) {
    SCOPED_TRACE(h);
    mp::Value id = test::must(mp::decode_value(hex(h)), "decode");
    EXPECT_EQ(text_of(filter_.filter_incoming(event("PeerJoined", {{"peer_id", id}}))), std::nullopt);
  }
}

TEST_F(FilterTest, JoinedStoresRoomIdAndOwnPeerId) {
  struct Case {
    mp::Map fields;
    std::optional<std::string> room_id;
    PeerId own;
  };
  // own_peer_id is stored only when it is an integer within 32 bits, otherwise 0; room_id only
  // when it is a UTF-8 string, otherwise cleared.
  const Case cases[] = {
      {{{"room_id", "r1"}, {"own_peer_id", 7}, {"customer", "c"}}, "r1", 7},
      {{{"room_id", "r1"}, {"own_peer_id", std::uint64_t{1} << 32}}, "r1", 0},
      {{{"own_peer_id", std::uint64_t{4294967295}}}, std::nullopt, 4294967295u},
      {{{"room_id", 5}, {"own_peer_id", -7}}, std::nullopt, 0},
      {{{"room_id", std::string("\xc0\x80")}, {"own_peer_id", "7"}}, std::nullopt, 0},
      {{}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Preset to values no case expects, so a field left untouched would fail the check.
    room_->hello.room_id = "before";
    room_->own_peer_id = 99;
    const auto text = text_of(filter_.filter_incoming(event("Joined", c.fields)));
    ASSERT_TRUE(text);
    // The Joined event itself is delivered as it came, whatever its fields.
    EXPECT_EQ(*text, value_to_json_text(event("Joined", c.fields)));
    EXPECT_EQ(room_->hello.room_id, c.room_id) << *text;
    EXPECT_EQ(room_->own_peer_id.load(), c.own) << *text;
  }
}

TEST_F(FilterTest, NewReconnectTokenReplacesTheJoinToken) {
  room_->hello.token = "old";
  // A token that is not a string is delivered but leaves the join token unchanged.
  EXPECT_EQ(text_of(filter_.filter_incoming(event("NewReconnectToken", {{"token", 5}}))),
            R"({"NewReconnectToken":{"token":5}})");
  EXPECT_EQ(room_->hello.token, "old");
  EXPECT_EQ(text_of(filter_.filter_incoming(event("NewReconnectToken", {{"token", "new"}}))),
            R"({"NewReconnectToken":{"token":"new"}})");
  // A string token replaces the one kept for the next hello.
  EXPECT_EQ(room_->hello.token, "new");
}

TEST_F(FilterTest, IncomingHooksSeeThePeerAndMayReplaceOrDrop) {
  const Bytes name_a = packed(json{{"name", "a"}});
  // With a replacement set, the hook's output becomes the payload even when the event had no
  // user_data; the hook then sees empty bytes, as the recorded calls show.
  hooks_->replacement = name_a;
  EXPECT_EQ(text_of(filter_.filter_incoming(event("PeerJoined", {{"peer_id", 3}}))),
            R"({"PeerJoined":{"peer_id":3,"user_data":{"name":"a"}}})");
  EXPECT_EQ(text_of(filter_.filter_incoming(event("MessageReceived", {{"sender_peer_id", 8}, {"message", bin({1, 2})}}))),
            R"({"MessageReceived":{"sender_peer_id":8,"message":{"name":"a"}}})");
  // Incoming hooks get the event's peer: peer_id for a join, sender_peer_id for a message.
  EXPECT_EQ(hooks_->seen, (std::vector<std::pair<PeerId, Bytes>>{{3, {}}, {8, {1, 2}}}));

  // On drop, a joined peer is still delivered, without user_data if it had none and with an empty
  // payload if it had one, while a changed peer or a message is dropped with a log record.
  hooks_->drop = true;
  EXPECT_EQ(text_of(filter_.filter_incoming(event("PeerJoined", {{"peer_id", 3}}))), R"({"PeerJoined":{"peer_id":3}})");
  EXPECT_EQ(text_of(filter_.filter_incoming(event("PeerJoined", {{"peer_id", 3}, {"user_data", bin(name_a)}}))),
            R"({"PeerJoined":{"peer_id":3,"user_data":[]}})");
  EXPECT_EQ(text_of(filter_.filter_incoming(event("PeerChanged", {{"peer_id", 3}, {"user_data", bin(name_a)}}))), std::nullopt);
  EXPECT_EQ(text_of(filter_.filter_incoming(event("MessageReceived", {{"sender_peer_id", 3}, {"message", bin({})}}))),
            std::nullopt);
  EXPECT_EQ(logged(), (std::vector<std::string>{"dropped PeerChanged event: filter dropped user_data",
                                                "dropped MessageReceived event: filter dropped message"}));
  // The filter released the room lock before every hook call.
  EXPECT_TRUE(hooks_->lock_was_free);
}

TEST_F(FilterTest, AbandonedRoomDropsOnlyTheEventsThatWriteIt) {
  // An empty weak_ptr: the room state cannot be reached.
  RoomFilter filter(hooks_, std::weak_ptr<RoomState>());
  // Events that write room state are dropped and logged; PeerJoined writes nothing and still
  // passes.
  EXPECT_EQ(text_of(filter.filter_incoming(event("Joined", {{"own_peer_id", 7}}))), std::nullopt);
  EXPECT_EQ(text_of(filter.filter_incoming(event("NewReconnectToken", {{"token", "t"}}))), std::nullopt);
  EXPECT_EQ(logged(), (std::vector<std::string>{"dropped Joined event: room has been abandoned",
                                                "dropped NewReconnectToken event: room has been abandoned"}));
  EXPECT_EQ(text_of(filter.filter_incoming(event("PeerJoined", {{"peer_id", 1}}))), R"({"PeerJoined":{"peer_id":1}})");

  // The error has no detail part.
  const FilterError abandoned{"room has been abandoned", std::nullopt};
  auto change = filter.filter_outgoing(change_self(json{{"a", 1}}));
  ASSERT_FALSE(change.ok());
  EXPECT_EQ(change.error(), abandoned);
  // Channel masks are kept in the hello too, so this command fails as well.
  auto masks = filter.filter_outgoing(Call{Call::SetChannelMasks{{{0, ChannelMask{1}}}, false}});
  ASSERT_FALSE(masks.ok());
  EXPECT_EQ(masks.error(), abandoned);
  // Commands that write nothing still pass.
  EXPECT_TRUE(filter.filter_outgoing(Call{Call::Ping{1}}).ok());
  EXPECT_TRUE(filter.filter_outgoing(change_self(std::nullopt, std::vector<std::string>{"t"})).ok());
  EXPECT_TRUE(filter.filter_outgoing(Call{Call::SendMessage{{}, json("x")}}).ok());
}

// --- Outgoing commands -------------------------------------------------------

TEST_F(FilterTest, SendMessageGoesOutPackedAndComesBackAsItsValue) {
  // Without hooks the JSON message is only packed.
  RoomFilter sender(std::make_shared<NoFilter>(), room_);
  auto out = sender.filter_outgoing(Call{Call::SendMessage{{}, json{{"text", "hi"}}}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(out->has_value());
  // The expected record: a one-entry map named SendMessage with an empty peer_ids array and the
  // message as binary holding the packed object.
  EXPECT_EQ(test::must(encode_record(**out), "encode"),
            test::cat({hex("81 ab"), test::ascii("SendMessage"), hex("82 a8"), test::ascii("peer_ids"), hex("90 a7"),
                       test::ascii("message"), hex("c4 09 81 a4"), test::ascii("text"), hex("a2"), test::ascii("hi")}));

  auto peer_room = std::make_shared<RoomState>();
  RoomFilter receiver(nullptr, peer_room);  // no hooks: passes everything
  // The packed bytes from the filtered command are delivered as if another peer had sent them, and
  // come back as the original object.
  const Bytes& message = std::get<Bytes>(std::get<Call::SendMessage>((*out)->v).message);
  EXPECT_EQ(text_of(receiver.filter_incoming(event("MessageReceived", {{"sender_peer_id", 2}, {"message", bin(message)}}))),
            R"({"MessageReceived":{"sender_peer_id":2,"message":{"text":"hi"}}})");
}

TEST_F(FilterTest, OutgoingHooksTransformOrRefuse) {
  // Every hook call returns this single byte instead of its input.
  hooks_->replacement = Bytes{0xee};
  auto change = filter_.filter_outgoing(change_self(json{{"a", 1}}, std::vector<std::string>{"t"}));
  ASSERT_TRUE(change.ok());
  // Only the user data is replaced; the tags are kept.
  EXPECT_EQ(**change, change_self(Bytes{0xee}, std::vector<std::string>{"t"}));
  // The room keeps the plaintext for the next hello.
  EXPECT_EQ(room_->hello.user_data, UserData(packed(json{{"a", 1}})));
  auto send = filter_.filter_outgoing(Call{Call::SendMessage{{4, 5}, json("x")}});
  ASSERT_TRUE(send.ok());
  EXPECT_EQ(**send, (Call{Call::SendMessage{{4, 5}, Bytes{0xee}}}));
  // The hooks saw the packed plaintext, with peer 0 for outgoing calls.
  EXPECT_EQ(hooks_->seen, (std::vector<std::pair<PeerId, Bytes>>{{0, packed(json{{"a", 1}})}, {0, packed(json("x"))}}));

  hooks_->drop = true;
  // When the hook drops, the command fails, yet the room has already stored the new plaintext, as
  // the next check shows.
  auto rejected = filter_.filter_outgoing(change_self(json("b")));
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message(), "filter rejected user data");
  EXPECT_EQ(room_->hello.user_data, UserData(packed(json("b"))));
  // A message already given as bytes goes to the hook; dropping it fails the send.
  auto dropped = filter_.filter_outgoing(Call{Call::SendMessage{{}, Bytes{1}}});
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().message(), "filter dropped message");
  EXPECT_TRUE(hooks_->lock_was_free);

  // Commands without payloads pass untouched, hooks or not.
  const Call ping{Call::Ping{9}};
  const Call tags = change_self(std::nullopt, std::vector<std::string>{"t"});
  EXPECT_EQ(**filter_.filter_outgoing(ping), ping);
  EXPECT_EQ(**filter_.filter_outgoing(tags), tags);
  // Neither command changes the stored user data.
  EXPECT_EQ(room_->hello.user_data, UserData(packed(json("b"))));
}

TEST_F(FilterTest, PackingFailureFailsTheCommand) {
  json deep = nullptr;
  // kFilterMaxDepth + 1 nested arrays around a null, one level past the packing limit.
  for (std::size_t i = 0; i < kFilterMaxDepth + 1; ++i) deep = json::array({std::move(deep)});
  for (Call call : {change_self(deep), Call{Call::SendMessage{{}, deep}}}) {
    auto r = filter_.filter_outgoing(call);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "packing user value");
    EXPECT_EQ(r.error().message(), "packing user value: recursion limit exceeded");
  }
  // Packing fails before any hook is called.
  EXPECT_TRUE(hooks_->seen.empty());
}

TEST_F(FilterTest, SetChannelMasksRemembersOnlyTheDefault) {
  const ChannelMask all = ChannelMask::all();
  struct Case {
    const char* what;
    ChannelMasks before;
    ChannelMasks masks;
    bool reset;
    ChannelMasks after;
  };
  // Only the entry for peer 0 is kept: a mask of all channels removes it, reset clears it before
  // the masks apply, other peers are not stored, a later pair overrides an earlier one, and an
  // empty mask is kept as a mask. In each case the command goes out unchanged.
  const Case cases[] = {
      {"reset to all channels", {{0, ChannelMask{1}}}, {{0, all}}, true, {}},
      {"all channels on nothing", {}, {{0, all}}, false, {}},
      {"other peers not kept", {}, {{0, ChannelMask{5}}, {9, ChannelMask{3}}}, false, {{0, ChannelMask{5}}}},
      {"replaced", {{0, ChannelMask{5}}}, {{0, ChannelMask{6}}}, false, {{0, ChannelMask{6}}}},
      {"all channels removes", {{0, ChannelMask{5}}}, {{9, all}, {0, all}}, false, {}},
      {"kept without reset", {{0, ChannelMask{5}}}, {{9, ChannelMask{1}}}, false, {{0, ChannelMask{5}}}},
      {"reset alone clears", {{0, ChannelMask{5}}}, {}, true, {}},
      {"last pair wins", {}, {{0, ChannelMask{1}}, {0, ChannelMask{2}}}, false, {{0, ChannelMask{2}}}},
      {"set then removed", {}, {{0, ChannelMask{1}}, {0, all}}, false, {}},
      {"no mask is a mask", {}, {{0, ChannelMask{0}}}, false, {{0, ChannelMask{0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from its own stored masks.
    room_->hello.channel_masks = c.before;
    const Call call{Call::SetChannelMasks{c.masks, c.reset}};
    auto r = filter_.filter_outgoing(call);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, call);
    EXPECT_EQ(room_->hello.channel_masks, c.after);
  }
}

TEST_F(FilterTest, OwnUserDataMustBePackedBytes) {
  // Bytes pass through the hook; a JSON value is refused as unpacked, and a dropped hook result is
  // a rejection.
  EXPECT_EQ(filter_.filter_user_data(Bytes{1, 2}).value(), UserData(Bytes{1, 2}));
  hooks_->replacement = Bytes{3};
  EXPECT_EQ(filter_.filter_user_data(Bytes{1, 2}).value(), UserData(Bytes{3}));
  EXPECT_EQ(filter_.filter_user_data(json{{"a", 1}}).error(), RoomError{RoomError::UnpackedUserData{}});
  hooks_->drop = true;
  EXPECT_EQ(filter_.filter_user_data(Bytes{}).error(), RoomError{RoomError::FilterRejectedUserData{}});
}

// --- Conversions -------------------------------------------------------------

TEST(FilterValues, PackAndUnpack) {
  // Bytes count as already packed and come back unchanged without being checked.
  EXPECT_EQ(pack_value(Bytes{0xc1, 2}).value(), (Bytes{0xc1, 2}));
  EXPECT_EQ(pack_value(json{{"text", "hi"}}).value(), test::cat({hex("81 a4"), test::ascii("text"), hex("a2 6869")}));
  EXPECT_EQ(pack_value(json(nullptr)).value(), hex("c0"));

  // A payload holds one value spanning all its bytes, else stays bytes.
  EXPECT_EQ(packed_text({}), "[]");
  EXPECT_EQ(packed_text(hex("92 01 a1 61")), R"([1,"a"])");
  // Two values side by side are not one value, so the payload stays bytes.
  EXPECT_EQ(packed_text(hex("01 02")), "[1,2]");
  EXPECT_EQ(packed_text(hex("c1")), "[193]");
  // An incomplete value stays bytes.
  EXPECT_EQ(packed_text(hex("91")), "[145]");
  // A key that is not a string inside another: the bytes.
  EXPECT_EQ(packed_text(hex("81 81 81 c0 00 00 00")), "[129,129,129,192,0,0,0]");
  // The nesting limit: 1024 levels read, one more stays bytes.
  for (std::size_t depth : {kFilterMaxDepth, kFilterMaxDepth + 1}) {
    Bytes nested(depth, 0x91);
    nested.push_back(0xc0);
    // At the limit the payload unpacks into nested arrays; one level more and it shows as its byte
    // list.
    EXPECT_EQ(packed_text(nested).starts_with("[[[["), depth == kFilterMaxDepth) << depth;
  }
}

TEST(FilterValues, JsonTextOfEveryKind) {
  // The float must print as 0.1, not the longer digits it has when widened to double.
  const float f32_tenth = 0.1f;
  const struct {
    mp::Value value;
    const char* json;
  } cases[] = {
      {mp::Nil{}, "null"},
      {true, "true"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1.0, "1.0"},
      {-2.5e300, "-2.5e+300"},
      {f32_tenth, "0.1"},
      {std::nan(""), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {"q\"\\\n\x01", R"("q\"\\\n\u0001")"},
      {std::string("a\xff" "b"), "\"a\xef\xbf\xbd" "b\""},
      {mp::Bin{{0, 255}}, "[0,255]"},
      {mp::Bin{}, "[]"},
      {mp::Ext{-3, {1, 2}}, "[-3,[1,2]]"},
      {mp::Array{}, "[]"},
      {mp::Map{}, "{}"},
      {mp::Map{{"b", 1}, {"a", 2}, {"b", 3}}, R"({"b":1,"a":2,"b":3})"},
      {mp::Map{{1, "x"}, {-2, mp::Nil{}}, {true, 0}, {mp::Nil{}, 0}}, R"({"1":"x","-2":null,"true":0,"null":0})"},
      {mp::Map{{mp::Array{1, "k"}, mp::Map{{mp::Bin{{7}}, 1.5}}}}, R"({"[1,\"k\"]":{"[7]":1.5}})"},
      {mp::Map{{mp::Map{{"k", mp::Array{"\"", 2}}}, 5}}, R"({"{\"k\":[\"\\\"\",2]}":5})"},
  };
  // Map keys that are not strings become the quoted JSON text of the key, duplicate keys keep
  // their order, non-finite floats become null, and bytes that are not UTF-8 become U+FFFD.
  for (const auto& c : cases) {
    EXPECT_EQ(value_to_json_text(c.value), c.json) << c.json;
    // Counting alone gives the size of the text.
    JsonTextWriter counter(nullptr);
    ASSERT_TRUE(visit_value(c.value, counter));
    EXPECT_EQ(counter.size(), std::string_view(c.json).size()) << c.json;
  }
  // A key that is not a string inside another such key: each level would quote
  // the text again, doubling its escapes.
  EXPECT_EQ(value_to_json_text(mp::Map{{mp::Map{{mp::Map{{2, 3}}, 4}}, 5}}), std::nullopt);
  // An array key holding a map is refused the same way.
  EXPECT_EQ(value_to_json_text(mp::Map{{mp::Array{mp::Map{{2, 3}}}, 5}}), std::nullopt);
}

TEST(FilterValues, JsonTextOfDeepValuesNeedsNoStack) {
  mp::Value v = mp::Nil{};
  constexpr int kDepth = 5000;
  // Builds 5000 nested one-element arrays by wrapping, without recursion.
  for (int i = 0; i < kDepth; ++i) {
    mp::Array a;
    a.push_back(std::move(v));
    v = mp::Value(std::move(a));
  }
  // Rendering must not recurse once per level.
  const auto text = value_to_json_text(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(kDepth, '[') + "null" + std::string(kDepth, ']'));
  // Let it go one level at a time.
  while (auto* a = v.get_if<mp::Array>()) {
    // Moved into a local first, since assigning from a->front() directly would overwrite v while
    // reading an element it owns. Assigning the local then frees the outer array, whose only
    // element is now moved-from, so no level is destroyed recursively.
    mp::Value inner = std::move(a->front());
    v = std::move(inner);
  }
}

TEST(FilterValues, AuthorizationIsATokenOrJoinParameters) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln";
  struct Case {
    std::string text;
    std::string token;  // the others at their defaults
  };
  // A text becomes join parameters only when it is an object with a string token and well-formed
  // known fields; a JSON string is unquoted and unescaped; anything else, the empty text included,
  // is kept verbatim as the token.
  const Case tokens[] = {
      {jwt, jwt},
      {"\"" + jwt + "\"", jwt},
      {R"(  "a\u00e9"  )", "a\xc3\xa9"},
      {"", ""},
      {"42", "42"},
      {"[\"t\"]", "[\"t\"]"},
      {"null", "null"},
      {R"("t" x)", R"("t" x)"},
      // Objects that are no join parameters are tokens too.
      {R"({"room_id": "r"})", R"({"room_id": "r"})"},
      {R"({"token": 5})", R"({"token": 5})"},
      {R"({"token": "a", "token": "b"})", R"({"token": "a", "token": "b"})"},
      {R"({"token": "a", "channel_masks": [[-1, 1]]})", R"({"token": "a", "channel_masks": [[-1, 1]]})"},
  };
  for (const auto& c : tokens) {
    HelloRoom expected;
    expected.token = c.token;
    auto r = parse_authorization(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, expected) << c.text;
  }

  // Unknown fields are ignored, user_data is packed, and channel masks are read as pairs.
  auto hello = parse_authorization(
      R"({"token": "t", "room_id": "r", "user_data": {"n": 1}, "channel_masks": [[0, 5]], "unknown": 1})");
  ASSERT_TRUE(hello.ok());
  HelloRoom expected;
  expected.token = "t";
  expected.room_id = "r";
  expected.user_data = hex("81 a1 6e 01");
  expected.channel_masks = {{0, ChannelMask{5}}};
  EXPECT_EQ(*hello, expected);
  // Without user_data the packed data is empty bytes; an explicit null packs to a nil value.
  EXPECT_EQ(parse_authorization(R"({"token": "t"})").value().user_data, UserData(Bytes{}));
  EXPECT_EQ(parse_authorization(R"({"token": "t", "user_data": null})").value().user_data, UserData(hex("c0")));
}

// The caller's maps keep the order of their keys at every depth, from the
// command or join text to the packed bytes and the record on the wire, and
// back to event text: a message, user data and parameters of a change, user
// data and parameters of a join. A key given twice stays where it came first,
// with its last value.
TEST(FilterValues, MapsKeepTheirKeyOrderOntoTheWireAndBack) {
  const struct {
    std::string text;
    mp::Value value;
    const char* back;
  } cases[] = {
      {R"({"name": "x", "n": 1})", mp::Map{{"name", "x"}, {"n", 1}}, R"({"name":"x","n":1})"},
      {R"({"z": {"b": [{"y": 1, "x": 2}], "a": null}, "m": true, "a": {}})",
       mp::Map{{"z", mp::Map{{"b", mp::Array{mp::Map{{"y", 1}, {"x", 2}}}}, {"a", mp::Nil{}}}},
               {"m", true},
               {"a", mp::Map{}}},
       R"({"z":{"b":[{"y":1,"x":2}],"a":null},"m":true,"a":{}})"},
      {R"({"ü": 1, "é": {"ß": 2, "Z": 3}, "a": "Ω", "à": 4})",
       mp::Map{{"ü", 1}, {"é", mp::Map{{"ß", 2}, {"Z", 3}}}, {"a", "Ω"}, {"à", 4}},
       R"({"ü":1,"é":{"ß":2,"Z":3},"a":"Ω","à":4})"},
      {R"({"b": 1, "a": {"d": 1, "c": 2}, "b": 3})", mp::Map{{"b", 3}, {"a", mp::Map{{"d", 1}, {"c", 2}}}},
       R"({"b":3,"a":{"d":1,"c":2}})"},
  };
  auto room = std::make_shared<RoomState>();
  RoomFilter filter(nullptr, room);
  for (const auto& c : cases) {
    // The expected bytes come from encoding the ordered map, so a match means the key order
    // survived.
    const Bytes want = mp::encode_value(c.value);
    // The field of a record: the record as written, decoded.
    auto field_of = [](const auto& record, std::initializer_list<std::string_view> path) {
      mp::Value v = test::must(mp::decode_value(test::must(encode_record(record), "encode")), "decode");
      const mp::Value* at = &v;
      for (auto name : path) {
        // find returns null for a missing name, and the lambda then returns a default Value.
        at = at->find(name);
        if (!at) return mp::Value();
      }
      return *at;
    };

    auto message = Call::parse_json(R"({"SendMessage": {"message": )" + c.text + "}}");
    ASSERT_TRUE(message.ok()) << c.text << ": " << message.error().message();
    auto sent = filter.filter_outgoing(std::move(message).value());
    ASSERT_TRUE(sent.ok() && sent->has_value()) << c.text;
    // The message goes out as binary holding exactly those bytes.
    EXPECT_EQ(field_of(**sent, {"SendMessage", "message"}), mp::Value(mp::Bin{want})) << c.text;

    auto change = Call::parse_json(R"({"ChangeSelf": {"user_data": )" + c.text + R"(, "parameters": )" + c.text + "}}");
    ASSERT_TRUE(change.ok()) << c.text << ": " << change.error().message();
    auto changed = filter.filter_outgoing(std::move(change).value());
    ASSERT_TRUE(changed.ok() && changed->has_value()) << c.text;
    EXPECT_EQ(field_of(**changed, {"ChangeSelf", "user_data"}), mp::Value(mp::Bin{want})) << c.text;
    // Parameters are not packed: they go on the wire as a map in the same key order.
    EXPECT_EQ(field_of(**changed, {"ChangeSelf", "parameters"}), c.value) << c.text;

    auto hello = parse_authorization(R"({"token": "t", "user_data": )" + c.text + R"(, "parameters": )" + c.text + "}");
    ASSERT_TRUE(hello.ok()) << c.text;
    // The join's user data is packed to the same bytes as a command's.
    EXPECT_EQ(hello->user_data, UserData(want)) << c.text;
    EXPECT_EQ(field_of(*hello, {"parameters"}), c.value) << c.text;

    // Rendering the packed bytes back gives the keys in their original order.
    EXPECT_EQ(packed_text(want), c.back);
  }
}

TEST(FilterValues, ErrorText) {
  // Without detail the message is the text alone; with it, text and detail are joined by a colon
  // and a space.
  EXPECT_EQ((FilterError{"invalid peer id", std::nullopt}).message(), "invalid peer id");
  EXPECT_EQ((FilterError{"packing user value", "too deep"}).message(), "packing user value: too deep");
}

}  // namespace
}  // namespace vorn::client
