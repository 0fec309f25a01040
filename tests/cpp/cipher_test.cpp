#include "client/cipher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <vector>

#include "client/room_delivery.hpp"
#include "test_util.hpp"

namespace vorn::client {
namespace {

using test::Bytes;
using test::hex;

struct RecordingCallbacks : RoomCallbacks {
  std::vector<std::pair<std::uint32_t, Bytes>> injected;
  int resends = 0;
  void set_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) override {
    injected.emplace_back(peer_id, Bytes(user_data.begin(), user_data.end()));
  }
  void resend_user_data() override { ++resends; }
};

crypto::MasterKeyPtr key(std::string_view password) {
  return crypto::MasterKey::generate(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}

// A clock that moves only when a test moves it.
struct ManualClock {
  crypto::Clock::time_point now{};
  CipherImpl::Now reader() {
    return [this] { return now; };
  }
};

struct Side {
  std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>();
  CipherImpl cipher;
  explicit Side(crypto::MasterKeyPtr master, CipherImpl::Now now = {}, RotationLimits rotation = {})
      : cipher(test::must(CipherImpl::create(std::move(master), callbacks, std::move(now), {}, rotation), "cipher")) {}
};

// A server event with the given fields, read.
RoomEvent event(std::string name, msgpack::Map fields) {
  return test::must(read_room_event(msgpack::Map{{std::move(name), std::move(fields)}}), "event");
}

// A voice datagram with a one-byte session prefix and `n` bytes after its media
// header: n + 16 sealed bytes.
Bytes voice_datagram(std::size_t n) { return test::cat({hex("00 01 05 91 90"), test::pattern(n)}); }

// The counter of a sealed voice datagram from voice_datagram (a positive fixint below 128).
std::uint8_t datagram_counter(const Bytes& sealed) { return sealed.at(13); }

TEST(CipherImpl, PeersWithOnePasswordReadEachOther) {
  auto master = key("pw");
  Side a(master), b(master);
  const Bytes user_data = hex("81 a1 6b 01");  // {"k": 1}
  auto sealed = a.cipher.outgoing_user_data(user_data);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(b.cipher.peer_status(1), crypto::PeerStatus::Unknown);
  EXPECT_EQ(b.cipher.incoming_user_data(1, *sealed), user_data);
  EXPECT_EQ(b.cipher.peer_status(1), crypto::PeerStatus::Encrypted);

  auto message = a.cipher.outgoing_message(hex("a2 68 69"));
  ASSERT_TRUE(message);
  EXPECT_EQ(b.cipher.incoming_message(1, *message), hex("a2 68 69"));
  EXPECT_FALSE(b.cipher.incoming_message(1, *message)) << "replayed";

  // A voice datagram with a one-byte session prefix: the prefix and the media
  // header stay readable, the audio does not.
  const Bytes datagram = hex("00 01 05 91 90 83 01 01 02 02 04 c4 03 aa bb cc");
  auto out = a.cipher.encrypt_datagram(datagram);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Bytes(out->begin(), out->begin() + 5), hex("00 01 05 91 90"));
  EXPECT_EQ(b.cipher.decrypt_datagram(1, *out), datagram);
  EXPECT_FALSE(b.cipher.decrypt_datagram(2, *out)) << "another sender's key";
}

// The session prefix of any length is kept in the clear and not
// authenticated; a datagram cut inside it is refused, sealing or not.
TEST(CipherImpl, DatagramsKeepTheirSessionPrefix) {
  auto master = key("pw");
  Side a(master), b(master), off(nullptr);
  ASSERT_TRUE(b.cipher.incoming_user_data(1, *a.cipher.outgoing_user_data(hex("81 a1 6b 01"))));
  const Bytes body = hex("01 05 91 90 83 01 01 02 02 04 c4 03 aa bb cc");
  for (const char* prefix : {"00", "40 00", "80 00 00 01", "c0 00 00 00 00 00 00 00"}) {
    SCOPED_TRACE(prefix);
    const Bytes datagram = test::cat({hex(prefix), body});
    const Bytes sealed = a.cipher.encrypt_datagram(datagram).value();
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(hex(prefix).size())), hex(prefix));
    EXPECT_EQ(b.cipher.decrypt_datagram(1, sealed), datagram);
    EXPECT_EQ(off.cipher.encrypt_datagram(datagram).value(), datagram);
  }
  // The same sealed body behind another prefix still opens.
  Bytes moved = a.cipher.encrypt_datagram(test::cat({hex("00"), body})).value();
  moved.erase(moved.begin());
  EXPECT_EQ(b.cipher.decrypt_datagram(1, test::cat({hex("40 00"), moved})), test::cat({hex("40 00"), body}));

  using Kind = crypto::CryptoError::Kind;
  for (const char* cut : {"", "40", "80 01 01", "c0 00 00"}) {
    SCOPED_TRACE(cut);
    for (CipherImpl* c : {&a.cipher, &off.cipher}) {
      auto sealed = c->encrypt_datagram(hex(cut));
      ASSERT_FALSE(sealed.ok());
      EXPECT_EQ(sealed.error().kind, Kind::InvalidFormat);
    }
    EXPECT_FALSE(b.cipher.decrypt_datagram(1, hex(cut)));
  }
  EXPECT_EQ(b.cipher.dropped(CipherImpl::Payload::Datagram, Kind::InvalidFormat), 4u);
}

TEST(CipherImpl, EventsForgetPeers) {
  auto master = key("pw");
  Side a(master), b(master);
  auto sealed = *a.cipher.outgoing_user_data({});
  for (std::uint32_t peer : {1u, 2u}) ASSERT_TRUE(b.cipher.incoming_user_data(peer, sealed));
  b.cipher.notify(event("PeerLeft", {{"peer_id", 1}}));
  EXPECT_EQ(b.cipher.peer_status(1), crypto::PeerStatus::Unknown);
  EXPECT_EQ(b.cipher.peer_status(2), crypto::PeerStatus::Encrypted);
  b.cipher.notify(event("PeerChanged", {{"peer_id", 2}, {"user_data", msgpack::Nil{}}}));
  b.cipher.notify(event("PeerLeft", {{"peer_id", -2}}));
  EXPECT_EQ(b.cipher.peer_status(2), crypto::PeerStatus::Encrypted);
  b.cipher.notify_status_change();
  EXPECT_EQ(b.cipher.peer_status(2), crypto::PeerStatus::Unknown);
}

TEST(CipherImpl, RotationAsksForOneResendAndTheNextUserDataCarriesANewSalt) {
  auto master = key("pw");
  Side a(master, {}, {3, RotationLimits{}.bytes}), b(master);
  const auto first = *a.cipher.outgoing_user_data({});
  ASSERT_TRUE(b.cipher.incoming_user_data(1, first));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.cipher.outgoing_message(hex("c0")));
  EXPECT_EQ(a.callbacks->resends, 1);

  const auto second = *a.cipher.outgoing_user_data({});
  // Marker, array header, then the salt: a new one.
  EXPECT_NE(Bytes(first.begin() + 9, first.begin() + 43), Bytes(second.begin() + 9, second.begin() + 43));
  ASSERT_TRUE(b.cipher.incoming_user_data(1, second));
  auto message = *a.cipher.outgoing_message(hex("c0"));
  EXPECT_EQ(message[9], 0x01) << "counters restart with the new key";
  EXPECT_TRUE(b.cipher.incoming_message(1, message));
}

// After a rotation the sender's datagrams stay under the replaced key for the
// switch delay: one sealed after the announcement can arrive before it (it
// does not travel on the room stream) and still opens. Messages follow the
// announcement on the stream and switch at once. A rotation due meanwhile waits.
TEST(CipherImpl, DatagramsSwitchToTheNewKeyAfterTheDelay) {
  ManualClock clock;
  auto master = key("pw");
  Side a(master, clock.reader(), {3, RotationLimits{}.bytes}), b(master, clock.reader());
  ASSERT_TRUE(b.cipher.incoming_user_data(1, *a.cipher.outgoing_user_data({})));
  const Bytes datagram = voice_datagram(8);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.cipher.decrypt_datagram(1, a.cipher.encrypt_datagram(datagram).value()));
  ASSERT_EQ(a.callbacks->resends, 1);

  const Bytes announced = *a.cipher.outgoing_user_data({});
  const Bytes overtaking = a.cipher.encrypt_datagram(datagram).value();
  EXPECT_EQ(datagram_counter(overtaking), 4) << "still the replaced key";
  EXPECT_EQ(b.cipher.decrypt_datagram(1, overtaking), datagram);
  const Bytes message = *a.cipher.outgoing_message(hex("c0"));
  EXPECT_EQ(message[9], 0x01) << "messages use the new key at once";
  ASSERT_TRUE(b.cipher.incoming_user_data(1, announced));
  EXPECT_EQ(b.cipher.incoming_message(1, message), hex("c0"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.cipher.outgoing_message(hex("c0")));
  EXPECT_EQ(a.callbacks->resends, 1) << "no rotation while datagrams are under the replaced key";

  clock.now += kDatagramKeySwitchDelay - std::chrono::nanoseconds(1);
  const Bytes last_old = a.cipher.encrypt_datagram(datagram).value();
  EXPECT_EQ(datagram_counter(last_old), 5);
  EXPECT_EQ(b.cipher.decrypt_datagram(1, last_old), datagram);
  clock.now += std::chrono::nanoseconds(1);
  const Bytes first_new = a.cipher.encrypt_datagram(datagram).value();
  EXPECT_EQ(datagram_counter(first_new), 1) << "the new key";
  EXPECT_EQ(b.cipher.decrypt_datagram(1, first_new), datagram);
  EXPECT_EQ(a.callbacks->resends, 2) << "the rotation that waited";

  // A password change during the delay switches datagrams at once.
  ASSERT_TRUE(a.cipher.outgoing_user_data({}));
  EXPECT_EQ(datagram_counter(a.cipher.encrypt_datagram(datagram).value()), 2) << "the replaced key";
  a.cipher.change_master_key(master);
  EXPECT_EQ(datagram_counter(a.cipher.encrypt_datagram(datagram).value()), 1);
  // So does a reconnection: peers learn the key in use from the join.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.cipher.outgoing_message(hex("c0")));
  ASSERT_TRUE(a.cipher.outgoing_user_data({}));
  EXPECT_EQ(datagram_counter(a.cipher.encrypt_datagram(datagram).value()), 2) << "the replaced key";
  a.cipher.notify_status_change();
  EXPECT_EQ(datagram_counter(a.cipher.encrypt_datagram(datagram).value()), 1);
}

// The own key is also replaced once its sealed bytes (payload + 16 per seal)
// pass the byte limit, and not before; the peer opens everything across it.
TEST(CipherImpl, RotationByByteCount) {
  constexpr std::uint64_t kSeal = 100;  // sealed bytes of one datagram below
  constexpr std::uint64_t kUserDataSeal = 16;
  ManualClock clock;
  auto master = key("pw");
  Side a(master, clock.reader(), {std::numeric_limits<std::uint64_t>::max(), kUserDataSeal + 10 * kSeal}),
      b(master, clock.reader());
  const Bytes datagram = voice_datagram(kSeal - 16);
  std::vector<Bytes> salts;
  auto announce = [&] {
    const Bytes user_data = *a.cipher.outgoing_user_data({});
    salts.emplace_back(user_data.begin() + 11, user_data.begin() + 43);
    ASSERT_TRUE(b.cipher.incoming_user_data(1, user_data));
  };
  auto send = [&] {
    auto sealed = a.cipher.encrypt_datagram(datagram);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(b.cipher.decrypt_datagram(1, *sealed), datagram);
  };

  announce();
  for (int i = 0; i < 10; ++i) send();
  EXPECT_EQ(a.callbacks->resends, 0) << "exactly at the limit";
  send();
  EXPECT_EQ(a.callbacks->resends, 1) << "past the limit";
  announce();
  for (int i = 0; i < 10; ++i) send();  // still under the replaced key: no rotation
  clock.now += kDatagramKeySwitchDelay;
  // The new key counts from its own user data: 10 datagrams reach the limit, the 11th passes it.
  for (int i = 0; i < 10; ++i) send();
  EXPECT_EQ(a.callbacks->resends, 1);
  send();
  EXPECT_EQ(a.callbacks->resends, 2);
  announce();
  EXPECT_NE(salts[0], salts[1]);
  EXPECT_NE(salts[1], salts[2]);
}

TEST(CipherImpl, PasswordChangeRekeysAndInjectsWhatBecameReadable) {
  Side a(key("right")), b(key("wrong"));
  const Bytes user_data = hex("92 01 02");
  auto sealed = *a.cipher.outgoing_user_data(user_data);
  EXPECT_FALSE(b.cipher.incoming_user_data(7, sealed));
  EXPECT_EQ(b.cipher.peer_status(7), crypto::PeerStatus::PasswordMismatch);

  b.cipher.change_master_key(key("right"));
  EXPECT_EQ(b.cipher.peer_status(7), crypto::PeerStatus::Encrypted);
  ASSERT_EQ(b.callbacks->injected.size(), 1u);
  EXPECT_EQ(b.callbacks->injected[0], (std::pair<std::uint32_t, Bytes>{7, user_data}));
  EXPECT_EQ(b.callbacks->resends, 1);

  b.cipher.change_master_key(nullptr);
  EXPECT_FALSE(b.cipher.enabled());
  EXPECT_EQ(b.cipher.peer_status(7), crypto::PeerStatus::PasswordMismatch);
  EXPECT_EQ(b.callbacks->resends, 2);
}

// With a password nothing unsealed is delivered as a peer's message: not from
// a peer that announced plain user data, nor one whose user data the server
// blanked, nor one not seen yet. Each drop is counted, the first one logged.
TEST(CipherImpl, UnsealedMessagesAreDroppedWithAPassword) {
  using K = crypto::CryptoError::Kind;
  using P = CipherImpl::Payload;
  auto sink = std::make_shared<test::LogCapture>();
  const auto old = log::threshold();
  log::set_sink(sink, log::Level::Debug);
  auto master = key("pw");
  Side a(master), b(master);
  ASSERT_TRUE(b.cipher.incoming_user_data(1, *a.cipher.outgoing_user_data({})));
  EXPECT_FALSE(b.cipher.incoming_user_data(2, hex("a1 70")));
  const Bytes forged = hex("81 a4 74657874 a6 666f72676564");  // {"text": "forged"}
  for (std::uint32_t peer : {1u, 2u, 9u}) EXPECT_FALSE(b.cipher.incoming_message(peer, forged)) << peer;
  EXPECT_FALSE(b.cipher.incoming_user_data(1, {})) << "blanked";
  EXPECT_FALSE(b.cipher.incoming_message(1, forged));
  EXPECT_EQ(b.cipher.incoming_message(0, forged), forged) << "the server's";
  log::set_sink(nullptr, old);
  EXPECT_EQ(b.cipher.dropped(P::Message, K::UnencryptedData), 4u);
  EXPECT_EQ(b.cipher.dropped(P::UserData, K::UnencryptedData), 2u);
  std::vector<std::string> logged;
  for (const auto& [level, text] : sink->take())
    if (level == log::Level::Warn) logged.push_back(text);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "dropped user data from peer 2: received unecrypted data in an encrypted room "
                        "(only the first is logged)",
                        "dropped message from peer 1: received unecrypted data in an encrypted room "
                        "(only the first is logged)"}));

  // Without a password nothing changes: a Plain peer's messages pass.
  Side plain(nullptr);
  ASSERT_TRUE(plain.cipher.incoming_user_data(2, hex("a1 70")));
  EXPECT_EQ(plain.cipher.incoming_message(2, forged), forged);
}

// After a reconnection (every peer forgotten) or a peer's rejoin the same
// user data keys the peer again, and what opened before stays a replay.
TEST(CipherImpl, RecordResetsKeepReplayWindows) {
  using K = crypto::CryptoError::Kind;
  using P = CipherImpl::Payload;
  auto master = key("pw");
  Side a(master), b(master);
  const Bytes announced = *a.cipher.outgoing_user_data(hex("c3"));
  ASSERT_TRUE(b.cipher.incoming_user_data(1, announced));
  const Bytes message = *a.cipher.outgoing_message(hex("c2"));
  const Bytes datagram = a.cipher.encrypt_datagram(voice_datagram(4)).value();
  ASSERT_TRUE(b.cipher.incoming_message(1, message));
  ASSERT_TRUE(b.cipher.decrypt_datagram(1, datagram));
  const std::function<void()> resets[] = {[&] { b.cipher.notify_status_change(); },
                                          [&] { b.cipher.notify(event("PeerLeft", {{"peer_id", 1}})); }};
  for (std::size_t i = 0; i < std::size(resets); ++i) {
    SCOPED_TRACE(i == 0 ? "status change" : "peer left");
    resets[i]();
    EXPECT_EQ(b.cipher.peer_status(1), crypto::PeerStatus::Unknown);
    EXPECT_EQ(b.cipher.incoming_user_data(1, announced), hex("c3"));
    EXPECT_EQ(b.cipher.peer_status(1), crypto::PeerStatus::Encrypted);
    EXPECT_FALSE(b.cipher.incoming_message(1, message));
    EXPECT_FALSE(b.cipher.decrypt_datagram(1, datagram));
  }
  EXPECT_EQ(b.cipher.dropped(P::Message, K::Replayed), 2u);
  EXPECT_EQ(b.cipher.dropped(P::Datagram, K::Replayed), 2u);
  EXPECT_EQ(b.cipher.incoming_message(1, *a.cipher.outgoing_message(hex("c2"))), hex("c2"));
}

// A member that re-announces a peer's own user data must not get the peer's
// own sealed messages and datagrams delivered to it as the member's: the peer
// never opened them, so no window of its own key would refuse them.
TEST(CipherImpl, OwnKeysAnnouncedByAnotherPeerAreRefused) {
  using K = crypto::CryptoError::Kind;
  using P = CipherImpl::Payload;
  auto master = key("pw");
  Side a(master, {}, {2, RotationLimits{}.bytes}), b(master);
  struct Own {
    Bytes user_data, message, datagram;
  };
  std::vector<Own> own;
  auto seal = [&] {
    Own o{*a.cipher.outgoing_user_data(hex("c3")), *a.cipher.outgoing_message(hex("c2")), {}};
    o.datagram = a.cipher.encrypt_datagram(voice_datagram(4)).value();
    own.push_back(std::move(o));
  };
  seal();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.cipher.outgoing_message(hex("c0")));  // a rotation is due
  seal();                                                                         // under the new key
  a.cipher.change_master_key(key("other"));
  a.cipher.change_master_key(master);  // the first two keys belong to this password again
  seal();
  for (std::size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(a.cipher.incoming_user_data(7, own[i].user_data));
    EXPECT_FALSE(a.cipher.incoming_message(7, own[i].message));
    EXPECT_FALSE(a.cipher.decrypt_datagram(7, own[i].datagram));
    // Any other peer opens them as before.
    EXPECT_EQ(b.cipher.incoming_user_data(1, own[i].user_data), hex("c3"));
    EXPECT_EQ(b.cipher.incoming_message(1, own[i].message), hex("c2"));
  }
  EXPECT_EQ(a.cipher.dropped(P::UserData, K::Replayed), own.size());
  EXPECT_NE(a.cipher.peer_status(7), crypto::PeerStatus::Encrypted);
}

TEST(CipherImpl, InjectedEventCarriesTheUserDataValue) {
  const struct {
    Bytes user_data;
    const char* json;
  } cases[] = {
      {hex("81 a1 6b 01"), R"({"PeerChanged":{"peer_id":5,"user_data":{"k":1}}})"},
      {hex("01 02"), R"({"PeerChanged":{"peer_id":5,"user_data":[1,2]}})"},
      {{}, R"({"PeerChanged":{"peer_id":5,"user_data":[]}})"},
  };
  for (const auto& c : cases) {
    const RoomEvent injected = peer_changed_event(5, c.user_data);
    EXPECT_EQ(injected.kind, RoomEvent::Kind(RoomEvent::PeerChanged{5}));
    EXPECT_EQ(room_event_json_text(injected), c.json);
    EXPECT_GT(injected.size, c.user_data.size());
  }
}

// A room with a cipher hands on its events and status changes after the
// cipher saw them, and its voice datagrams opened; what does not open stays
// behind.
TEST(CipherImpl, RoomDeliveryPassesTheCipherFirst) {
  auto master = key("pw");
  Side a(master);
  auto b = std::make_shared<CipherState>(Side(master).cipher);
  ASSERT_TRUE(b->with([&](CipherImpl& c) { return c.incoming_user_data(1, *a.cipher.outgoing_user_data({})); }));
  auto status = [&] { return b->with([](CipherImpl& c) { return c.peer_status(1); }); };

  std::vector<DownstreamMessage> passed;
  std::vector<crypto::PeerStatus> seen;  // the peer's status as each message arrived
  auto downstream = [&](DownstreamMessage m) {
    if (!pass_cipher(*b, m)) return;
    seen.push_back(status());
    passed.push_back(std::move(m));
  };
  const Bytes datagram = voice_datagram(4);
  auto media = [](Bytes d) { return DownstreamMessage{DownstreamMessage::Media{1, 1, 2, 3, std::move(d)}}; };
  downstream(media(a.cipher.encrypt_datagram(datagram).value()));
  downstream(media(datagram));  // not sealed
  downstream(DownstreamMessage{DownstreamMessage::Rpc{1, event("PeerLeft", {{"peer_id", 1}})}});
  ASSERT_TRUE(b->with([&](CipherImpl& c) { return c.incoming_user_data(1, *a.cipher.outgoing_user_data({})); }));
  downstream(DownstreamMessage{DownstreamMessage::Status{1, RoomStatus::Joining, "lost"}});
  downstream(DownstreamMessage{DownstreamMessage::Socket{1, nullptr, {7}}});

  ASSERT_EQ(passed.size(), 4u);
  EXPECT_EQ(std::get<DownstreamMessage::Media>(passed[0].v).datagram, datagram);
  EXPECT_TRUE(std::holds_alternative<DownstreamMessage::Rpc>(passed[1].v));
  EXPECT_TRUE(std::holds_alternative<DownstreamMessage::Status>(passed[2].v));
  EXPECT_EQ(std::get<DownstreamMessage::Socket>(passed[3].v).message, Bytes{7});
  using PS = crypto::PeerStatus;
  EXPECT_EQ(seen, (std::vector<PS>{PS::Encrypted, PS::Unknown, PS::Unknown, PS::Unknown}));
}

}  // namespace
}  // namespace vorn::client
