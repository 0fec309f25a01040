// Sealed payloads: voice datagrams, peer messages and peer user data sealed
// with AES-256-GCM under the sender's own key, opened with the key derived
// from the salt the sender announces in its user data, with replay protection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "crypto/error.hpp"
#include "crypto/keys.hpp"

namespace vorn::msgpack {
class Reader;
}

namespace vorn::crypto {

// Selects the nonce, the counter and the replay window.
enum class PayloadKind : std::uint8_t { Datagram = 0, UserData = 1, Message = 2 };
inline constexpr std::size_t kPayloadKinds = 3;

// Replay windows per kind: out-of-order datagrams within 32 counters; user
// data and messages strictly increasing.
inline constexpr std::array<std::size_t, kPayloadKinds> kReplayWindows = {32, 0, 0};

// Starts sealed messages and sealed user data.
inline constexpr std::array<std::uint8_t, 8> kPayloadMarker = {0x56, 0x4F, 0x52, 0x4E, 0x01, 0x51, 0x65, 0x6C};
// The first value of the sealed part of a datagram (written as uint32).
inline constexpr std::uint32_t kDatagramMarker = 0x564F524E;
// Map key of the sealed part of a datagram.
inline constexpr std::uint8_t kSealedDatagramKey = 6;

// Counter (least significant byte first), 0x00, kind index + 1, zeros.
Nonce make_nonce(std::uint32_t counter, PayloadKind kind);

// Seen flags for the counters base .. base + window - 1. With window 0 only
// counters above every accepted one pass.
class AntiReplay {
 public:
  explicit AntiReplay(std::size_t window);
  // Records `counter`; true when it was seen before or is older than the window.
  bool is_replay(std::uint32_t counter);

 private:
  void advance();

  std::vector<std::uint8_t> seen_;
  std::size_t position_ = 0;
  std::uint64_t base_ = 1;  // lowest counter not yet seen; 64-bit so that it cannot wrap
};

using Clock = std::chrono::steady_clock;

// How long a peer's replaced key still opens what was sealed before the peer
// switched and arrives after its new user data.
inline constexpr Clock::duration kPreviousKeyGrace = std::chrono::seconds(5);

enum class PeerStatus : std::int8_t { Unknown = 0, Unencrypted = 1, Encrypted = 2, PasswordMismatch = -1 };

// The sending side: disabled without a master key, else one own key with a
// fresh random salt and counters starting at 0.
class Encryption {
 public:
  static Result<Encryption, CryptoError> create(MasterKeyPtr master);

  bool enabled() const { return own_ != nullptr; }

  // Disabled: the payload unchanged.
  Result<Bytes, CryptoError> encrypt_message(std::span<const std::uint8_t> payload);
  Result<Bytes, CryptoError> encrypt_user_data(std::span<const std::uint8_t> payload);
  // Without the session prefix (starts with the kind byte). Kinds 0 and 2 pass unchanged.
  Result<Bytes, CryptoError> encrypt_datagram(std::span<const std::uint8_t> datagram);
  // The same behind `prefix` (the transport's), copied unchanged and not authenticated.
  Result<Bytes, CryptoError> encrypt_prefixed_datagram(std::span<const std::uint8_t> prefix,
                                                       std::span<const std::uint8_t> datagram);

  // Seals made with the current own key, and the sum of their payload lengths + 16.
  std::uint64_t sealed_packets() const;
  std::uint64_t sealed_bytes() const;
  // The salt the own key announces; empty when disabled.
  std::span<const std::uint8_t> salt() const;

  Encryption(Encryption&&) noexcept;
  Encryption& operator=(Encryption&&) noexcept;
  ~Encryption();

 private:
  struct OwnKey;
  friend struct EncryptionTestAccess;

  Encryption() = default;
  Status<CryptoError> encrypt_datagram_into(Bytes& out, std::span<const std::uint8_t> datagram);

  std::unique_ptr<OwnKey> own_;
};

// For tests: sets the counter of `kind` so that the next seal uses `next`.
struct EncryptionTestAccess {
  static void start_counter(Encryption& e, PayloadKind kind, std::uint32_t next);
};

// What peers' key announcements may cost a receiver. A key is a master key
// and a salt; each new one costs a derivation (600 PBKDF2 iterations).
struct SaltLimits {
  // Keys whose replay windows are kept once no peer uses them; the least
  // recently announced are forgotten first. A few hundred bytes each.
  std::size_t kept_keys = 4096;
  // New salts a peer may announce at once, and the time that earns one more:
  // far above what an honest peer needs (a salt per join, password change or
  // rotation after a million seals), and at most two derivations a second.
  std::uint32_t burst = 5;
  Clock::duration interval = std::chrono::milliseconds(500);
};

// The receiving side: one record per remote peer, kept up to date by that
// peer's user data. Replay windows belong to the key, not to the record: a key
// announced again (by its peer after a reset or a reconnection, by the server,
// or by another member as its own) goes on with the windows it had, so nothing
// it opened opens twice. When a peer's user data announces a new key, the key
// it replaces still opens datagrams and messages for `grace` after `now`, so
// that what was in flight is not lost; at most one such key per peer.
class Decryption {
 public:
  explicit Decryption(MasterKeyPtr master, Clock::duration grace = kPreviousKeyGrace, SaltLimits limits = {});
  // Peer keys carry replay state: one owner only.
  Decryption(const Decryption&) = delete;
  Decryption& operator=(const Decryption&) = delete;
  Decryption(Decryption&&) noexcept;
  Decryption& operator=(Decryption&&) noexcept;
  ~Decryption();

  // Peer ID 0 (the server) passes unchanged. With a master key, anything else
  // that is not sealed is UnencryptedData.
  Result<Bytes, CryptoError> decrypt_message(std::uint32_t peer_id, std::span<const std::uint8_t> data,
                                             Clock::time_point now);
  // Updates the peer's record. A copy under a known key that does not open
  // (replayed or forged) changes nothing. The latest user data of a known key
  // opens again for a peer not keyed at the time (the server announces it
  // again after a reconnection). A new salt beyond the peer's budget is
  // TooManyKeys and changes nothing.
  Result<Bytes, CryptoError> decrypt_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> data,
                                               Clock::time_point now);
  // Without the session prefix; the output is the kind byte and media header
  // followed by the opened payload.
  Result<Bytes, CryptoError> decrypt_datagram(std::uint32_t peer_id, std::span<const std::uint8_t> datagram,
                                              Clock::time_point now);
  // The same behind `prefix` (the transport's), copied unchanged.
  Result<Bytes, CryptoError> decrypt_prefixed_datagram(std::uint32_t peer_id, std::span<const std::uint8_t> prefix,
                                                       std::span<const std::uint8_t> datagram, Clock::time_point now);

  // The peer's record goes, its replaced key with it; the keys stay known.
  void peer_left(std::uint32_t peer_id);
  void room_left();

  // Unknown when no record; Unencrypted: Plain and no master key here; Encrypted: Keyed;
  // PasswordMismatch: Unusable, or Plain while this side has a master key.
  PeerStatus get_peer_status(std::uint32_t peer_id) const;

  // Same bytes as now: nothing changes, returns {}. Otherwise stores it; Plain
  // stays, Keyed becomes Unusable (key dropped, keying material kept), Unusable
  // is retried with the new key: each one that now opens becomes Keyed and is
  // returned as (peer ID, plaintext user data), in peer ID order. Replaced
  // keys belong to the old master key and are dropped.
  std::vector<std::pair<std::uint32_t, Bytes>> change_master_key(MasterKeyPtr master);

  // Keys whose replay windows are kept.
  std::size_t known_keys() const;

  // A salt of this side's own key. Its windows are the sender's, never seen
  // here: user data announcing it is refused as replayed, so that no member
  // can hand a peer's own sealed messages back to it. The newest
  // `kOwnSaltsKept` are remembered, under the master key of the time.
  void add_own_salt(std::span<const std::uint8_t> salt);
  static constexpr std::size_t kOwnSaltsKept = 64;

 private:
  struct KeyState;
  struct DecryptionKey;
  class KeyCache;
  using KeyId = std::array<std::uint8_t, 32>;

  // The new salts a peer may still announce: `burst` at first, one more per `interval`.
  struct SaltBudget {
    bool started = false;
    std::uint32_t left = 0;
    Clock::time_point counted_to{};
    bool take(Clock::time_point now, const SaltLimits& limits);
  };

  // A peer's state and what its last user data carried: its key when the
  // sealed user data opened here, and the sealed user data itself (salt and
  // sealed part) so that it can be opened again under another master key.
  struct Record {
    enum class State { Plain, Keyed, Unusable };
    State state = State::Plain;
    std::shared_ptr<DecryptionKey> key;  // Keyed only
    Bytes user_data;                     // Keyed and Unusable
    // Keyed only: the key that `key` replaced, usable before `previous_until`.
    std::shared_ptr<DecryptionKey> previous;
    Clock::time_point previous_until{};
    SaltBudget budget;  // kept across every change of state
  };

  // The replaced key of a Keyed record while its grace lasts; dropped once over.
  static DecryptionKey* previous_key(Record& record, Clock::time_point now);
  // Opens the sealed record at `r` with the peer's key, and one that does not
  // authenticate under it with the replaced key while that lasts.
  static Status<CryptoError> open_keyed(Record& record, PayloadKind kind, msgpack::Reader& r, Bytes& out,
                                        Clock::time_point now);
  KeyId key_id(std::span<const std::uint8_t> salt) const;
  // The known key of `id`, or one derived now (not yet known: remembered once it opens).
  std::shared_ptr<KeyState> key_state(const KeyId& id, std::span<const std::uint8_t> salt, bool& derived);
  void make_keyed(Record& record, std::shared_ptr<DecryptionKey> key, std::span<const std::uint8_t> user_data,
                  Clock::time_point now);

  MasterKeyPtr master_;
  Clock::duration grace_;
  SaltLimits limits_;
  std::map<std::uint32_t, Record> records_;
  std::unique_ptr<KeyCache> keys_;
  std::deque<KeyId> own_keys_;  // newest last
};

}  // namespace vorn::crypto
