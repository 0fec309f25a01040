/*
 * Implements the room cipher. CipherImpl seals outgoing user data, messages and datagrams with the
 * own Encryption, and opens incoming ones with a Decryption that holds the peers' keys.
 * CryptoRpcFilter forwards the room filter's hooks to it under CipherState's mutex. After seals
 * and datagram opens, rotation_check compares the current key's sealed counts with RotationLimits;
 * past them it marks a rotation pending and asks the room to resend its user data. The next
 * outgoing_user_data then creates the fresh key and keeps the old one in replaced_ for datagrams
 * until switch_at_. Failed opens are counted per payload and error kind.
 */
#include "client/cipher.hpp"

#include <string_view>

#include "common/log.hpp"
#include "transport/webtransport.hpp"

namespace vorn::client {
namespace {

// Log target used for the drop messages in opened_or_dropped.
constexpr std::string_view kLog = "vorn::client::cipher";

// A datagram whose session prefix does not read.
Err<crypto::CryptoError> unreadable_prefix() {
  // Used as the starting value of both datagram paths, so a datagram that split_datagram cannot
  // read ends as InvalidFormat.
  return err(crypto::CryptoError{crypto::CryptoError::Kind::InvalidFormat});
}

// Turns a failed seal into nullopt and discards the error kind: the filter hooks report only that
// nothing was produced.
std::optional<Bytes> ok_or_drop(Result<Bytes, crypto::CryptoError>&& r) {
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// The trailing return covers a value outside the three enumerators, which the switch does not
// handle.
const char* payload_name(CipherImpl::Payload what) {
  switch (what) {
    case CipherImpl::Payload::UserData: return "user data";
    case CipherImpl::Payload::Message: return "message";
    case CipherImpl::Payload::Datagram: return "datagram";
  }
  return "payload";
}

}  // namespace

Result<CipherImpl, crypto::CryptoError> CipherImpl::create(crypto::MasterKeyPtr master,
                                                          std::shared_ptr<RoomCallbacks> callbacks, Now now,
                                                          crypto::SaltLimits limits, RotationLimits rotation) {
  // The own key is created first, so a failure returns its error and no cipher is built; the
  // Decryption gets the same master key, kPreviousKeyGrace and the salt limits.
  auto encryption = crypto::Encryption::create(master);
  if (!encryption.ok()) return err(std::move(encryption).error());
  // An empty clock falls back to crypto::Clock, so every later now_() call is valid.
  if (!now) now = [] { return crypto::Clock::now(); };
  return CipherImpl(std::move(encryption).value(), crypto::Decryption(master, crypto::kPreviousKeyGrace, limits),
                    master, std::move(callbacks), std::move(now), rotation);
}

CipherImpl::CipherImpl(crypto::Encryption encryption, crypto::Decryption decryption, crypto::MasterKeyPtr master,
                       std::shared_ptr<RoomCallbacks> callbacks, Now now, RotationLimits rotation)
    : encryption_(std::move(encryption)),
      decryption_(std::move(decryption)),
      master_(std::move(master)),
      callbacks_(std::move(callbacks)),
      now_(std::move(now)),
      rotation_(rotation) {
  // The opening side learns each own key's salt: here, after change_master_key, and after each
  // rotation in outgoing_user_data.
  decryption_.add_own_salt(encryption_.salt());
}

void CipherImpl::change_master_key(crypto::MasterKeyPtr master) {
  // A random-source failure keeps the old own key; the peers are still re-evaluated.
  if (auto fresh = crypto::Encryption::create(master); fresh.ok()) {
    encryption_ = std::move(fresh).value();
    // A fresh key clears a pending rotation, because its sealed counts start over; replaced_ is
    // reset below, so datagrams switch to the new key at once.
    rotation_pending_ = false;
  }
  replaced_.reset();
  // Each peer and user data pair that the opening side returns for the new master key goes to the
  // room as that peer's user data. Without callbacks, the pairs are dropped.
  for (auto& [peer_id, user_data] : decryption_.change_master_key(master))
    if (callbacks_) callbacks_->set_user_data(peer_id, user_data);
  // This runs even when creating the new key failed; in that case it registers the old key's salt
  // again.
  decryption_.add_own_salt(encryption_.salt());
  master_ = std::move(master);
  if (callbacks_) callbacks_->resend_user_data();
}

crypto::Encryption& CipherImpl::datagram_encryption(crypto::Clock::time_point now) {
  // Once now reaches switch_at_, the replaced key is dropped for good. Example: a rotation at 10s
  // sets switch_at_ to 11s. A datagram at 10.5s seals under the old key, and the first call at 11s
  // or later resets replaced_.
  if (replaced_ && now >= switch_at_) replaced_.reset();
  return replaced_ ? *replaced_ : encryption_;
}

void CipherImpl::rotation_check(crypto::Clock::time_point now) {
  // A rotation due while datagrams are still under the replaced key waits
  // for the switch: receivers keep one replaced key per peer.
  if (!encryption_.enabled() || rotation_pending_ || (replaced_ && now < switch_at_)) return;
  // The comparison is strict: with the default 999999 packets, the rotation becomes pending on the
  // check after the 1000000th seal.
  if (encryption_.sealed_packets() > rotation_.packets || encryption_.sealed_bytes() > rotation_.bytes) {
    rotation_pending_ = true;
    // The resend is what carries out the rotation, through the pending flag seen by the next
    // outgoing_user_data.
    if (callbacks_) callbacks_->resend_user_data();
  }
}

std::optional<Bytes> CipherImpl::outgoing_user_data(std::span<const std::uint8_t> user_data) {
  const auto now = now_();
  // The fresh key seals this user data itself. If creating it fails, nothing is sent and the
  // rotation stays pending for the next call.
  if (rotation_pending_) {
    auto fresh = crypto::Encryption::create(master_);
    if (!fresh.ok()) return std::nullopt;
    // The current key moves into replaced_ and overwrites any earlier replaced key. Datagrams keep
    // it until switch_at_; messages use the new key at once.
    replaced_ = std::move(encryption_);
    switch_at_ = now + kDatagramKeySwitchDelay;
    encryption_ = std::move(fresh).value();
    decryption_.add_own_salt(encryption_.salt());
    rotation_pending_ = false;
  }
  auto sealed = ok_or_drop(encryption_.encrypt_user_data(user_data));
  // The check runs after the seal, so this seal is counted.
  rotation_check(now);
  return sealed;
}

std::uint64_t CipherImpl::dropped(Payload what, crypto::CryptoError::Kind why) const {
  // `why` must be below crypto::CryptoError::kKinds, the width of each row.
  return dropped_[static_cast<std::size_t>(what)][static_cast<std::size_t>(why)];
}

std::optional<Bytes> CipherImpl::opened_or_dropped(Payload what, std::uint32_t peer_id,
                                                   Result<Bytes, crypto::CryptoError>&& opened) {
  if (opened.ok()) return std::move(opened).value();
  const crypto::CryptoError& e = opened.error();
  std::uint64_t& count = dropped_[static_cast<std::size_t>(what)][static_cast<std::size_t>(e.kind)];
  // Each (payload, kind) pair has its own counter. Only the transition from zero logs, so a flood
  // of bad packets writes one line per pair.
  if (count++ == 0) {
    // A peer without a key yet, or sealed traffic in a room without a
    // password: a normal state, not an attack.
    using K = crypto::CryptoError::Kind;
    const bool expected = e.kind == K::MissingPeerKey || e.kind == K::EncryptedData;
    VORN_LOG_AT(expected ? ::vorn::log::Level::Debug : ::vorn::log::Level::Warn, kLog,
                "dropped {} from peer {}: {} (only the first is logged)",
                payload_name(what), peer_id, e.message());
  }
  return std::nullopt;
}

std::optional<Bytes> CipherImpl::incoming_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) {
  // The current time is passed in, for the opening side's time-based key handling.
  return opened_or_dropped(Payload::UserData, peer_id, decryption_.decrypt_user_data(peer_id, user_data, now_()));
}

std::optional<Bytes> CipherImpl::outgoing_message(std::span<const std::uint8_t> message) {
  // Messages always seal under encryption_, never under the replaced key.
  auto sealed = ok_or_drop(encryption_.encrypt_message(message));
  rotation_check(now_());
  return sealed;
}

std::optional<Bytes> CipherImpl::incoming_message(std::uint32_t peer_id, std::span<const std::uint8_t> message) {
  return opened_or_dropped(Payload::Message, peer_id, decryption_.decrypt_message(peer_id, message, now_()));
}

// Unlike the other outgoing paths, this one returns the error instead of nullopt, and the failure
// is not counted in dropped_.
Result<Bytes, crypto::CryptoError> CipherImpl::encrypt_datagram(std::span<const std::uint8_t> datagram) {
  const auto now = now_();
  crypto::Encryption& encryption = datagram_encryption(now);
  Result<Bytes, crypto::CryptoError> sealed = unreadable_prefix();
  if (auto parts = h3::split_datagram(datagram))
    sealed = encryption.encrypt_prefixed_datagram(parts->prefix, parts->payload);
  rotation_check(now);
  return sealed;
}

std::optional<Bytes> CipherImpl::decrypt_datagram(std::uint32_t peer_id, std::span<const std::uint8_t> datagram) {
  const auto now = now_();
  Result<Bytes, crypto::CryptoError> plain = unreadable_prefix();
  if (auto parts = h3::split_datagram(datagram))
    plain = decryption_.decrypt_prefixed_datagram(peer_id, parts->prefix, parts->payload, now);
  auto opened = opened_or_dropped(Payload::Datagram, peer_id, std::move(plain));
  // The check also runs on receipt. A rotation held back by the switch delay can then be raised
  // after the delay ends, even while nothing is sent.
  rotation_check(now);
  return opened;
}

void CipherImpl::notify(const RoomEvent& event) {
  // Only a PeerLeft event that carries a peer id changes anything; every other event is ignored.
  if (const auto* left = std::get_if<RoomEvent::PeerLeft>(&event.kind); left && left->peer_id)
    decryption_.peer_left(*left->peer_id);
}

void CipherImpl::notify_status_change() {
  // The opening side forgets its peers on any status change.
  decryption_.room_left();
  // After a reconnection peers learn the own key from the join: a replaced
  // key would only seal what they cannot open.
  replaced_.reset();
}

std::optional<Bytes> CryptoRpcFilter::outgoing_user_data(Bytes user_data) {
  // Each hook runs its CipherImpl call under the state's mutex; the Bytes argument is viewed as a
  // span only for the length of that call.
  return state_->with([&](CipherImpl& c) { return c.outgoing_user_data(user_data); });
}

std::optional<Bytes> CryptoRpcFilter::incoming_user_data(PeerId sender, Bytes user_data) {
  return state_->with([&](CipherImpl& c) { return c.incoming_user_data(sender, user_data); });
}

std::optional<Bytes> CryptoRpcFilter::outgoing_message(Bytes message) {
  return state_->with([&](CipherImpl& c) { return c.outgoing_message(message); });
}

std::optional<Bytes> CryptoRpcFilter::incoming_message(PeerId sender, Bytes message) {
  return state_->with([&](CipherImpl& c) { return c.incoming_message(sender, message); });
}

}  // namespace vorn::client
