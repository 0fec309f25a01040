#include "client/cipher.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

struct Side {
  std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>();
  CipherImpl cipher;
  explicit Side(crypto::MasterKeyPtr master)
      : cipher(test::must(CipherImpl::create(std::move(master), callbacks), "cipher")) {}
};

// Restores the rotation limits a test lowered.
struct LimitsGuard {
  RotationLimits saved = rotation_limits();
  ~LimitsGuard() { set_rotation_limits(saved); }
};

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

TEST(CipherImpl, EventsForgetPeers) {
  auto master = key("pw");
  Side a(master), b(master);
  auto sealed = *a.cipher.outgoing_user_data({});
  for (std::uint32_t peer : {1u, 2u}) ASSERT_TRUE(b.cipher.incoming_user_data(peer, sealed));
  b.cipher.notify(nlohmann::json::parse(R"({"PeerLeft":{"peer_id":1}})"));
  EXPECT_EQ(b.cipher.peer_status(1), crypto::PeerStatus::Unknown);
  EXPECT_EQ(b.cipher.peer_status(2), crypto::PeerStatus::Encrypted);
  b.cipher.notify(nlohmann::json::parse(R"({"PeerChanged":{"peer_id":2,"user_data":null}})"));
  b.cipher.notify(nlohmann::json::parse(R"({"PeerLeft":{"peer_id":-2}})"));
  EXPECT_EQ(b.cipher.peer_status(2), crypto::PeerStatus::Encrypted);
  b.cipher.notify(nlohmann::json::parse(R"({"RoomStatusChanged":{"message":"","status":"joining"}})"));
  EXPECT_EQ(b.cipher.peer_status(2), crypto::PeerStatus::Unknown);
}

TEST(CipherImpl, RotationAsksForOneResendAndTheNextUserDataCarriesANewSalt) {
  LimitsGuard guard;
  set_rotation_limits({3, RotationLimits{}.bytes});
  auto master = key("pw");
  Side a(master), b(master);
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

TEST(CipherImpl, InjectedEventRendersUserDataAsJson) {
  EXPECT_EQ(peer_changed_event(5, hex("81 a1 6b 01")), R"({"PeerChanged":{"peer_id":5,"user_data":{"k":1}}})");
  EXPECT_EQ(peer_changed_event(5, hex("01 02")), R"({"PeerChanged":{"peer_id":5,"user_data":[1,2]}})");
  EXPECT_EQ(peer_changed_event(5, {}), R"({"PeerChanged":{"peer_id":5,"user_data":[]}})");
}

}  // namespace
}  // namespace vorn::client
