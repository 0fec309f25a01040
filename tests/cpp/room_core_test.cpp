// The room core on a virtual clock: each case is a short script of inputs and
// the trace of what the core asks its shell to do. No threads, no sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "auth/token.hpp"
#include "client/cipher.hpp"
#include "client/pool.hpp"
#include "client/room_core.hpp"
#include "common/byte_writer.hpp"
#include "common/msgpack_value.hpp"
#include "test_util.hpp"
#include "wire/datagram.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using Clock = RoomCore::Clock;

// A session nobody writes to: the core only hands it to sockets.
class IdleWriter final : public SessionWriter {
 public:
  const Url& server_uri() const override { return uri_; }
  std::uint64_t session_id() const override { return 0; }
  const h3::SessionDatagrams& datagrams() const override { return datagrams_; }
  const std::shared_ptr<quic::QuicConnection>& connection() const override { return conn_; }
  UniStreamPool& uni_streams() override { std::abort(); }
  asio::awaitable<Status<IoError>> send_rpc(const Call&) override { co_return Status<IoError>{}; }
  Status<quic::DatagramError> send_datagram(std::span<const std::uint8_t>) override { return {}; }
  Status<quic::DatagramError> send_prefixed_datagram(std::span<const std::uint8_t>) override { return {}; }
  quic::ConnectionStats connection_stats() const override { return {}; }

 private:
  Url uri_ = parse_url("https://127.0.0.1:1").value();
  h3::SessionDatagrams datagrams_{0};
  std::shared_ptr<quic::QuicConnection> conn_;
};

// Hooks that tag what the room sends with the current key generation, as a
// cipher seals under its current key.
class KeyedHooks final : public RpcFilter {
 public:
  std::uint8_t generation = 1;
  std::optional<Bytes> outgoing_user_data(Bytes b) override {
    b.insert(b.begin(), generation);
    return b;
  }
  std::optional<Bytes> incoming_user_data(PeerId, Bytes b) override { return b; }
  std::optional<Bytes> outgoing_message(Bytes b) override { return b; }
  std::optional<Bytes> incoming_message(PeerId, Bytes b) override { return b; }
};

Bytes event_bytes(std::string name, msgpack::Map fields) {
  return msgpack::encode_value(
      msgpack::Value(msgpack::Map{{msgpack::Value(std::move(name)), msgpack::Value(std::move(fields))}}));
}

// Drives a core and keeps a readable trace of its outputs.
struct Driver {
  Clock::time_point now = Clock::time_point{} + 1h;
  std::shared_ptr<KeyedHooks> hooks = std::make_shared<KeyedHooks>();
  RoomCore core;
  std::vector<std::string> trace;
  std::vector<HelloRoom> connects;      // the join data of each attempt
  std::vector<Call> sent;               // commands written
  std::vector<std::shared_ptr<Socket>> released;
  std::vector<DownstreamMessage::Media> media;
  std::vector<Clock::duration> waits;   // from each failure to the next attempt

  explicit Driver(HelloRoom hello = HelloRoom{})
      : core(5, std::move(hello), hooks, now, [] { return 0.5; }) {  // no jitter
    core.start(now);
    drain();
  }

  // Moves the clock to the core's deadline and lets it act.
  void advance() {
    if (auto d = core.deadline()) {
      waits.push_back(*d - now);
      now = std::max(now, *d);
    }
    core.handle_timeout(now);
    drain();
  }
  void connect() {
    advance();
    core.handle_connected(SessionLink{std::make_shared<IdleWriter>(), h3::SessionDatagrams(0), {}}, now);
    drain();
  }
  void fail(std::string message, std::uint64_t runs, std::uint64_t failures) {
    core.handle_connect_failed(ConnectFailure{std::move(message), runs, failures}, now);
    drain();
  }
  void lose(RoomError error = RoomError{RoomError::ConnectionLost{}}) {
    core.handle_session_lost(std::move(error), now);
    drain();
  }
  void command(RoomMessage m) {
    core.handle_command(std::move(m), now);
    drain();
  }
  void call(const std::string& json) { command(RoomMessage{RoomMessage::Command{Call::parse_json(json).value()}}); }
  void event(std::string name, msgpack::Map fields) {
    core.handle_message(event_bytes(std::move(name), std::move(fields)), now);
    drain();
  }

  void drain() {
    while (auto out = core.poll()) {
      std::visit(
          [&](auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, RoomOutput::Connect>) {
              trace.push_back(o.new_cycle ? "connect new cycle" : "connect");
              connects.push_back(o.hello);
            } else if constexpr (std::is_same_v<T, RoomOutput::CancelConnect>) {
              trace.push_back("cancel connect");
            } else if constexpr (std::is_same_v<T, RoomOutput::Send>) {
              trace.push_back("send " + o.call.to_json().begin().key());
              sent.push_back(o.call);
            } else if constexpr (std::is_same_v<T, RoomOutput::EndSession>) {
              trace.push_back("end session");
            } else if constexpr (std::is_same_v<T, RoomOutput::Release>) {
              if (!o.sockets.empty()) trace.push_back("release " + std::to_string(o.sockets.size()));
              released.insert(released.end(), o.sockets.begin(), o.sockets.end());
            } else if constexpr (std::is_same_v<T, RoomOutput::Finished>) {
              trace.push_back("finished");
            } else {
              static_assert(std::is_same_v<T, RoomOutput::Deliver>);
              if (auto* s = std::get_if<DownstreamMessage::Status>(&o.message.v)) {
                trace.push_back(std::string(room_status_text(s->status)) + ": " + s->message);
              } else if (auto* r = std::get_if<DownstreamMessage::Rpc>(&o.message.v)) {
                trace.push_back("event");
              } else if (auto* m = std::get_if<DownstreamMessage::Media>(&o.message.v)) {
                trace.push_back("media");
                media.push_back(*m);
              } else {
                trace.push_back("socket message");
              }
            }
          },
          out->v);
    }
  }
  std::vector<std::string> take() { return std::exchange(trace, {}); }
};

using Trace = std::vector<std::string>;

TEST(RoomCore, JoinsAndClosesWithTheStatusPattern) {
  Driver d;
  EXPECT_EQ(d.take(), (Trace{"joining: initial connect"}));
  EXPECT_EQ(d.core.deadline(), d.now);  // the first attempt is not delayed
  d.connect();
  EXPECT_EQ(d.take(), (Trace{"connect new cycle", "joined: "}));
  EXPECT_EQ(d.core.status(), RoomStatus::Joined);
  EXPECT_EQ(d.core.deadline(), std::nullopt);
  d.command(RoomMessage{RoomMessage::Close{}});
  EXPECT_EQ(d.take(), (Trace{"end session", "finished", "closed: room closed by user request"}));
  EXPECT_TRUE(d.core.finished());
  // Nothing moves a closed room.
  d.command(RoomMessage{RoomMessage::Close{}});
  d.lose();
  d.event("Ping", {});
  EXPECT_EQ(d.take(), Trace{});
}

TEST(RoomCore, GivesUpAsTheFailureKindAndThePhaseSay) {
  struct Case {
    const char* name;
    bool reconnecting;
    std::vector<ConnectFailure> failures;
    Trace expected;  // after the attempts
  };
  const std::vector<Case> cases = {
      {"initial, hard", false, {{"rejected", 1, 1}}, {"finished", "closed: rejected"}},
      {"initial, transient", false, {{"t", 1, 0}, {"t", 2, 0}, {"t", 3, 0}}, {"joining: t", "joining: t", "finished", "closed: t"}},
      {"reconnect, hard thrice", true, {{"no", 1, 1}, {"no", 2, 2}, {"no", 3, 3}}, {"joining: no", "joining: no", "finished", "closed: no"}},
      {"reconnect, transient forever", true, {{"t", 1, 0}, {"t", 2, 0}, {"t", 3, 0}, {"t", 4, 0}, {"t", 5, 0}},
       {"joining: t", "joining: t", "joining: t", "joining: t", "joining: t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    if (c.reconnecting) {
      d.connect();
      d.lose();
    }
    d.take();
    Trace got;
    for (const auto& f : c.failures) {
      d.advance();
      d.take();  // the attempt
      d.fail(f.message, f.runs, f.failures);
      for (auto& t : d.take()) got.push_back(t);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(RoomCore, BackoffClimbsOnQuickFailuresAndFallsBackWhenCalm) {
  // A reconnect gives up on hard failures only, so every tier shows.
  Driver d;
  d.connect();
  d.lose();
  for (std::uint64_t i = 1; i <= 8; ++i) {
    d.advance();
    d.fail("t", i, 0);
  }
  // The first join is not delayed; then 0.1 s, 0.2 s, 0.2 s, 0.5 s, 1 s and 2 s from there on.
  EXPECT_EQ(d.waits, (std::vector<Clock::duration>{0ms, 100ms, 200ms, 200ms, 500ms, 1000ms, 2000ms, 2000ms, 2000ms}));

  // Twelve calm seconds after the last delay lower the tier by two: 2 s -> 0.5 s.
  d.connect();
  d.now += 12s;
  d.lose();
  EXPECT_EQ(*d.core.deadline() - d.now, 500ms);
}

TEST(RoomCore, SessionLossMattersOnlyWhileJoined) {
  // Each row ends the session (or tries to) at one step of the cycle.
  struct Case {
    const char* name;
    std::function<void(Driver&)> before;
    Trace expected;
  };
  const std::vector<Case> cases = {
      {"waiting for the first attempt", [](Driver&) {}, {}},
      {"attempt running", [](Driver& d) { d.advance(); }, {}},
      {"joined", [](Driver& d) { d.connect(); }, {"end session", "joining: connection lost"}},
      {"after a failure", [](Driver& d) { d.advance(); d.fail("t", 1, 0); }, {}},
      {"closed", [](Driver& d) { d.command(RoomMessage{RoomMessage::Close{}}); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    c.before(d);
    d.take();
    d.lose();
    EXPECT_EQ(d.take(), c.expected);
  }
  // An attempt's result that comes after a Close is not taken.
  Driver d;
  d.advance();
  d.command(RoomMessage{RoomMessage::Close{}});
  EXPECT_EQ(d.take(), (Trace{"joining: initial connect", "connect new cycle", "cancel connect", "finished",
                             "closed: room closed by user request"}));
  d.core.handle_connected(SessionLink{std::make_shared<IdleWriter>(), h3::SessionDatagrams(0), {}}, d.now);
  d.drain();
  EXPECT_EQ(d.take(), Trace{});
  EXPECT_EQ(d.core.writer(), nullptr);
}

TEST(RoomCore, SessionErrorsOfItsOwnEndTheSessionAndReconnect) {
  struct Case {
    const char* name;
    std::function<void(Driver&)> act;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"command text that is no call", [](Driver& d) { d.command(RoomMessage{RoomMessage::Rpc{"{\"NoSuchCall\":{}}"}}); },
       "joining: "},
      {"server message that does not decode",
       [](Driver& d) {
         d.core.handle_message(test::hex("c1"), d.now);
         d.drain();
       },
       "joining: "},
      {"write failure", [](Driver& d) { d.lose(RoomError{RoomError::Encode{IoError{"broken pipe"}}}); },
       "joining: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.connect();
    d.take();
    c.act(d);
    Trace t = d.take();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], "end session");
    EXPECT_TRUE(t[1].starts_with(c.status)) << t[1];
    d.connect();
    EXPECT_EQ(d.take(), (Trace{"connect new cycle", "joined: "}));
  }
}

TEST(RoomCore, AReconnectReplaysTheRememberedJoinData) {
  HelloRoom hello;
  hello.token = "t1";
  hello.parameters["__internal"] = nlohmann::ordered_json{{"allow_invalid_certificates", true}};
  Driver d(hello);
  d.connect();
  // Commands while joined; the server's join event and a new token.
  d.call(R"({"ChangeSelf":{"user_data":{"name":"bot"}}})");
  d.call(R"({"SetChannelMasks":{"masks":[[0,5],[9,3]],"reset":true}})");
  d.event("Joined", {{"room_id", "r1"}, {"own_peer_id", 7}, {"customer", "c"}});
  d.event("NewReconnectToken", {{"token", "t2"}});
  // prefix, kind 0 (media), peer 0, channels [[3, 16], [5, 32]] (x = 1.0 and 2.0)
  EXPECT_NE(d.core.outgoing_datagram(test::hex("00 00 00 92 92 03 10 92 05 20")).value().writer, nullptr);
  (void)d.core.outgoing_datagram(test::hex("00 00 00 91 91 03"));  // channel 3 back at the origin: forgotten
  EXPECT_EQ(d.take(), (Trace{"joining: initial connect", "connect new cycle", "joined: ", "send ChangeSelf",
                             "send SetChannelMasks", "event", "event"}));
  EXPECT_EQ(d.core.own_peer_id(), 7u);
  const Bytes packed = msgpack::encode_value(msgpack::Value(msgpack::Map{{"name", "bot"}}));
  // The hook saw the user data once, on its way out.
  EXPECT_EQ(std::get<Call::ChangeSelf>(d.sent[0].v).change.user_data, UserData(test::cat({{1}, packed})));

  d.lose();
  d.advance();
  ASSERT_EQ(d.connects.size(), 2u);
  const HelloRoom& again = d.connects[1];
  EXPECT_EQ(again.token, "t2");
  EXPECT_EQ(again.room_id, "r1");
  EXPECT_EQ(again.channel_masks, (ChannelMasks{{0, ChannelMask{5}}}));  // peer masks are not replayed
  EXPECT_EQ(again.user_data, UserData(test::cat({{1}, packed})));       // through the hook once per cycle
  EXPECT_EQ(d.core.hello().user_data, UserData(packed));                // remembered as given
  ASSERT_EQ(again.positions.size(), 1u);
  EXPECT_EQ(again.positions[0].x.bits, 32);
  EXPECT_TRUE(again.parameters.contains("__internal"));  // for the attempt's options; never sent
  // The own peer ID stays until the next join says otherwise (a kick gives a new one).
  d.core.handle_connected(SessionLink{std::make_shared<IdleWriter>(), h3::SessionDatagrams(0), {}}, d.now);
  EXPECT_EQ(d.core.own_peer_id(), 7u);
  d.event("Joined", {{"room_id", "r1"}, {"own_peer_id", 8}, {"customer", "c"}});
  EXPECT_EQ(d.core.own_peer_id(), 8u);
  // A gateway's token, reported by the attempt, is what the next cycle starts from.
  d.lose();
  d.core.handle_token("t3");
  d.advance();
  EXPECT_EQ(d.connects.back().token, "t3");
}

TEST(RoomCore, CommandsWaitForNothingWhileConnectingAndResendsFollowTheKey) {
  HelloRoom hello;
  hello.user_data = Bytes{0xa1, 0x78};
  Driver d(hello);
  d.command(RoomMessage{RoomMessage::ResendUserData{}});
  d.call(R"({"Ping":{"id":1}})");
  d.advance();
  d.call(R"({"Ping":{"id":2}})");
  EXPECT_EQ(d.take(), (Trace{"joining: initial connect", "connect new cycle"}));  // dropped, not kept
  EXPECT_EQ(d.connects[0].user_data, UserData(Bytes{1, 0xa1, 0x78}));
  d.core.handle_connected(SessionLink{std::make_shared<IdleWriter>(), h3::SessionDatagrams(0), {}}, d.now);
  // The key changes (a cipher re-keys): a resend goes out under the new one,
  // and so does the next cycle's hello.
  d.hooks->generation = 2;
  d.command(RoomMessage{RoomMessage::ResendUserData{}});
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(std::get<Call::ChangeSelf>(d.sent[0].v).change.user_data, UserData(Bytes{2, 0xa1, 0x78}));
  d.lose();
  d.advance();
  EXPECT_EQ(d.connects.back().user_data, UserData(Bytes{2, 0xa1, 0x78}));

  // Own user data that is not packed cannot go through the hooks: the room ends.
  HelloRoom unpacked;
  unpacked.user_data = Json{{"name", "x"}};
  Driver u(unpacked);
  EXPECT_EQ(u.take(), (Trace{"joining: initial connect", "finished", "closed: user data not packed"}));
}

TEST(RoomCore, DatagramsAreHeardByPositionAndSocketsEndWithTheirSession) {
  Driver d;
  EXPECT_EQ(d.core.create_socket(SocketKind::Unreliable, 9, 1, 0, 0).error().kind,
            SocketCreateError::Kind::NotConnected);
  d.connect();
  (void)d.core.outgoing_datagram(test::hex("00 00 00 91 92 05 20"));  // own position: channel 5 at x = 2.0
  d.take();
  struct Case {
    const char* name;
    Bytes datagram;
    Trace trace;
  };
  const std::vector<Case> cases = {
      {"peer near on 5, far on 3", test::hex("00 00 09 92 92 03 7f 92 05 20"), {"media"}},
      {"unknown kind, no media header", test::hex("00 07"), {}},
      {"unreadable", test::hex("00 01"), {}},
      {"cut inside the prefix", test::hex("40"), {}},
      {"another session", test::hex("01 00 09 92 92 03 7f 92 05 20"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.core.handle_datagram(c.datagram);
    d.drain();
    EXPECT_EQ(d.take(), c.trace);
  }
  ASSERT_EQ(d.media.size(), 1u);
  EXPECT_EQ(d.media[0].sender, 9u);
  EXPECT_EQ(d.media[0].channel_mask, 1u << 5);
  EXPECT_EQ(d.core.unreadable_datagrams(), 3u);
  EXPECT_EQ(d.core.status(), RoomStatus::Joined);

  auto own = d.core.create_socket(SocketKind::Unreliable, 9, 4, 0, 0);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(d.core.create_socket(SocketKind::Unreliable, 9, 5, -1, 0).error().kind,
            SocketCreateError::Kind::NegativeHeader);
  EXPECT_EQ(d.core.create_socket(SocketKind::Reliable, 9, SocketAddress::kMaxPort + 1, 0, 0).error().kind,
            SocketCreateError::Kind::NumberOutOfRange);
  auto theirs = d.core.incoming_socket(SocketKind::Reliable, SocketAddress::make(9, 3).bits(), 0, 0);
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(d.core.socket_count(), 2u);
  d.lose();
  EXPECT_EQ(d.take(), (Trace{"release 2", "end session", "joining: connection lost"}));
  EXPECT_EQ(d.core.socket_count(), 0u);
  EXPECT_EQ(d.core.incoming_socket(SocketKind::Reliable, SocketAddress::make(9, 3).bits(), 0, 0), nullptr);
}

struct NoCallbacks final : RoomCallbacks {
  void set_user_data(std::uint32_t, std::span<const std::uint8_t>) override {}
  void resend_user_data() override {}
};

TEST(RoomCore, OutgoingDatagramsCarryTheOwnSenderAndAreSealedOnceItIsKnown) {
  // prefix, kind 1 (audio), peer, channels [[3, 16]], then the audio content
  const std::string content = "84 01 ce 00 00 00 01 02 ce 00 00 07 08 03 c3 04 c4 02 aa bb";
  const Bytes anonymous = test::hex("00 01 00 91 92 03 10 " + content);
  const Bytes stamped = test::hex("00 01 07 91 92 03 10 " + content);
  const Bytes foreign = test::hex("00 01 09 91 92 03 10 " + content);
  const std::string password = "pw";
  auto master = crypto::MasterKey::generate(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  auto cipher = std::make_shared<CipherState>(
      test::must(CipherImpl::create(std::move(master), std::make_shared<NoCallbacks>()), "cipher"));

  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "with a cipher" : "in the clear");
    const auto t0 = Clock::time_point{} + 1h;
    RoomCore core(1, HelloRoom{}, nullptr, t0, [] { return 0.5; }, sealed ? cipher : nullptr);
    core.start(t0);
    core.handle_timeout(t0);
    // No session: dropped.
    EXPECT_EQ(core.outgoing_datagram(anonymous).value().writer, nullptr);
    core.handle_connected(SessionLink{std::make_shared<IdleWriter>(), h3::SessionDatagrams(0), {}}, t0);
    // Before the own peer ID is known: in the clear it goes as given (the
    // server names the sender); sealed it would not open anywhere, so it waits.
    auto early = core.outgoing_datagram(anonymous).value();
    EXPECT_EQ(early.writer != nullptr, !sealed);
    EXPECT_TRUE(early.rewritten.empty());
    EXPECT_EQ(core.hello().positions.size(), 1u);  // remembered all the same

    core.handle_message(event_bytes("Joined", {{"room_id", "r"}, {"own_peer_id", 7}, {"customer", "c"}}), t0);
    auto out = core.outgoing_datagram(anonymous).value();
    ASSERT_NE(out.writer, nullptr);
    if (sealed) {
      // The prefix kept, the rest sealed (peers open it once they know the own key).
      ASSERT_GT(out.rewritten.size(), stamped.size());
      EXPECT_EQ(out.rewritten[0], 0x00);
      EXPECT_NE(Bytes(out.rewritten.begin(), out.rewritten.begin() + stamped.size()), stamped);
    } else {
      EXPECT_EQ(out.rewritten, stamped);
      EXPECT_TRUE(core.outgoing_datagram(stamped).value().rewritten.empty());  // already the own ID
    }
    auto refused = core.outgoing_datagram(foreign);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "datagram claims sender 9, but own peer id is 7");
  }
}

TEST(RoomCore, AbandonedOrStoppedRoomsEnd) {
  Driver a;
  a.connect();
  a.take();
  a.core.handle_abandoned();
  a.drain();
  EXPECT_EQ(a.take(), (Trace{"end session", "finished", "closed: room has been abandoned"}));

  Driver s;
  s.advance();
  s.take();
  s.core.handle_stopped();
  s.drain();
  EXPECT_EQ(s.take(), (Trace{"cancel connect"}));  // no report: the pool is going away
  EXPECT_TRUE(s.core.finished());
}

}  // namespace
}  // namespace vorn::client
