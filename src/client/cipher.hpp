// A cipher bound to one room: the sealing side and the opening side of the
// room's traffic under one mutex, the hooks that the room filter calls, and
// what the room delivers (room_delivery.hpp). Callbacks into the room only
// enqueue.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "client/filter.hpp"
#include "client/room_events.hpp"
#include "common/result.hpp"
#include "crypto/keys.hpp"
#include "crypto/sealed.hpp"

namespace vorn::client {

// What the crypto core asks of its room. Both only enqueue work and do
// nothing once the room is gone.
class RoomCallbacks {
 public:
  virtual ~RoomCallbacks() = default;
  // Injects {"PeerChanged": {"peer_id": n, "user_data": v}} into the room's events.
  virtual void set_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) = 0;
  // Asks the room to send its own user data again.
  virtual void resend_user_data() = 0;
};

// The own key is replaced after more seals or sealed bytes than these.
struct RotationLimits {
  std::uint64_t packets = 999999;
  std::uint64_t bytes = 2147483647;
};
// After a rotation, own datagrams stay under the replaced key this long: the
// new key's announcement goes on the room stream, which a datagram sealed
// right after it can overtake (at the sender, the server or the receiver), and
// receivers keep the replaced key longer than this. Messages travel behind the
// announcement on the same stream and switch at once.
inline constexpr crypto::Clock::duration kDatagramKeySwitchDelay = std::chrono::seconds(1);
static_assert(kDatagramKeySwitchDelay < crypto::kPreviousKeyGrace);
class CipherImpl {
 public:
  using Now = std::function<crypto::Clock::time_point()>;

  // `now` is the steady clock unless a test gives its own; lower rotation
  // limits make a rotation happen in a short run (tests).
  static Result<CipherImpl, crypto::CryptoError> create(crypto::MasterKeyPtr master,
                                                       std::shared_ptr<RoomCallbacks> callbacks, Now now = {},
                                                       crypto::SaltLimits limits = {}, RotationLimits rotation = {});

  // A new password (or none): a fresh own key for everything at once, peers
  // re-evaluated, own user data re-sent.
  void change_master_key(crypto::MasterKeyPtr master);

  std::optional<Bytes> outgoing_user_data(std::span<const std::uint8_t> user_data);
  std::optional<Bytes> incoming_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> user_data);
  std::optional<Bytes> outgoing_message(std::span<const std::uint8_t> message);
  std::optional<Bytes> incoming_message(std::uint32_t peer_id, std::span<const std::uint8_t> message);

  // A datagram with its session prefix: the prefix kept, the rest sealed;
  // InvalidFormat when the prefix does not read.
  Result<Bytes, crypto::CryptoError> encrypt_datagram(std::span<const std::uint8_t> datagram);
  // The same opened. nullopt: the datagram does not open and is dropped.
  std::optional<Bytes> decrypt_datagram(std::uint32_t peer_id, std::span<const std::uint8_t> datagram);

  // Every event and room status change that reaches the application: a peer
  // that left is forgotten, any room status change forgets every peer and ends
  // the switch delay. The keys stay known with their replay windows.
  void notify(const RoomEvent& event);
  void notify_status_change();

  crypto::PeerStatus peer_status(std::uint32_t peer_id) const { return decryption_.get_peer_status(peer_id); }
  bool enabled() const { return encryption_.enabled(); }

  // Incoming payloads dropped, by what they were and why; the first of each
  // pair is logged.
  enum class Payload : std::uint8_t { UserData, Message, Datagram };
  std::uint64_t dropped(Payload what, crypto::CryptoError::Kind why) const;

 private:
  CipherImpl(crypto::Encryption encryption, crypto::Decryption decryption, crypto::MasterKeyPtr master,
             std::shared_ptr<RoomCallbacks> callbacks, Now now, RotationLimits rotation);
  // The own key that seals datagrams: the replaced one until the switch delay is over.
  crypto::Encryption& datagram_encryption(crypto::Clock::time_point now);
  void rotation_check(crypto::Clock::time_point now);
  std::optional<Bytes> opened_or_dropped(Payload what, std::uint32_t peer_id,
                                         Result<Bytes, crypto::CryptoError>&& opened);

  crypto::Encryption encryption_;
  std::optional<crypto::Encryption> replaced_;  // seals datagrams until `switch_at`
  crypto::Clock::time_point switch_at_{};
  crypto::Decryption decryption_;
  crypto::MasterKeyPtr master_;
  std::shared_ptr<RoomCallbacks> callbacks_;
  Now now_;
  RotationLimits rotation_;
  bool rotation_pending_ = false;
  std::array<std::array<std::uint64_t, crypto::CryptoError::kKinds>, 3> dropped_{};
};

// The cipher core under its mutex, shared by the room's filter, its datagram
// paths and the application's cipher object.
class CipherState {
 public:
  explicit CipherState(CipherImpl impl) : impl_(std::move(impl)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(impl_);
  }

 private:
  std::mutex mutex_;
  CipherImpl impl_;
};

// The room filter's hooks for a room with a cipher.
class CryptoRpcFilter final : public RpcFilter {
 public:
  explicit CryptoRpcFilter(std::shared_ptr<CipherState> state) : state_(std::move(state)) {}
  std::optional<Bytes> outgoing_user_data(Bytes user_data) override;
  std::optional<Bytes> incoming_user_data(PeerId sender, Bytes user_data) override;
  std::optional<Bytes> outgoing_message(Bytes message) override;
  std::optional<Bytes> incoming_message(PeerId sender, Bytes message) override;

 private:
  std::shared_ptr<CipherState> state_;
};

}  // namespace vorn::client
