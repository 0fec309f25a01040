#include "crypto/sealed.hpp"

#include <nettle/sha2.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>
#include <unordered_map>

#include "common/byte_writer.hpp"
#include "common/msgpack.hpp"
#include "wire/datagram.hpp"

namespace vorn::crypto {

namespace {

using Kind = CryptoError::Kind;
namespace mp = msgpack;

constexpr std::uint8_t kMessageArray = 0x92;
constexpr std::uint8_t kUserDataArray = 0x93;
constexpr std::uint8_t kSealedDatagramMap = 0x81;
// Kinds at or above this byte are not datagram kinds.
constexpr std::uint8_t kFirstInvalidKind = 0x80;

CryptoError error(Kind k) { return CryptoError{k}; }

// Missing bytes are an unexpected end; a wrong marker or value is an invalid format.
CryptoError from_read(const mp::ReadError& e) {
  switch (e.kind) {
    case mp::ReadError::Kind::TypeMismatch:
    case mp::ReadError::Kind::OutOfRange: return error(Kind::InvalidFormat);
    case mp::ReadError::Kind::InvalidMarkerRead:
    case mp::ReadError::Kind::InvalidDataRead:
    case mp::ReadError::Kind::UnexpectedEof: return error(Kind::UnexpectedEnd);
  }
  return error(Kind::InvalidFormat);
}

template <class T>
Result<T, CryptoError> read(Result<T, mp::ReadError> r) {
  if (!r.ok()) return err(from_read(r.error()));
  return std::move(r).value();
}

bool has_payload_marker(std::span<const std::uint8_t> data) {
  return data.size() >= kPayloadMarker.size() && std::equal(kPayloadMarker.begin(), kPayloadMarker.end(), data.begin());
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Writes into a growable buffer, which cannot fail.
void put(Status<IoError> written) { (void)written; }

bool is_int_marker(std::uint8_t m) {
  return mp::marker::is_pos_fixint(m) || mp::marker::is_neg_fixint(m) || (m >= mp::marker::kU8 && m <= mp::marker::kI64);
}

bool skip_int(mp::Reader& r) {
  auto m = r.peek_marker();
  return m.ok() && is_int_marker(*m) && r.skip().ok();
}

// The media header of datagram kinds 3 to 127: an integer and an array of
// arrays of at most four integers.
bool skip_media_header(mp::Reader& r) {
  if (!skip_int(r)) return false;
  auto n = r.read_array_len();
  if (!n.ok()) return false;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto m = r.read_array_len();
    if (!m.ok() || *m > 4) return false;
    for (std::uint32_t j = 0; j < *m; ++j)
      if (!skip_int(r)) return false;
  }
  return true;
}

// Reads the kind byte and skips the two values of the media header; the
// reader is left after them.
Status<CryptoError> skip_datagram_header(mp::Reader& r) {
  VORN_TRY(read(r.read_bytes(1)));
  for (int i = 0; i < 2; ++i) {
    auto s = r.skip();
    if (!s.ok()) return err(from_read(s.error()));
  }
  return {};
}

// Whether the reader stands at a sealed datagram part: a one-entry map of key
// 6 holding a three-element array that starts with the datagram marker. On
// success the reader is left at the sealed record.
bool at_sealed_datagram(mp::Reader& r) {
  auto map = r.read_map_len();
  if (!map.ok() || *map != 1) return false;
  auto key = r.read_pfix();
  if (!key.ok() || *key != kSealedDatagramKey) return false;
  auto arr = r.read_array_len();
  if (!arr.ok() || *arr != 3) return false;
  auto marker = r.read_int<std::uint64_t>();
  return marker.ok() && *marker == kDatagramMarker;
}

}  // namespace

Nonce make_nonce(std::uint32_t counter, PayloadKind kind) {
  Nonce n{};
  for (int i = 0; i < 4; ++i) n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  n[5] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  return n;
}

// --- AntiReplay ---

AntiReplay::AntiReplay(std::size_t window) : seen_(window, 0) {}

void AntiReplay::advance() {
  seen_[position_] = 0;
  ++base_;
  position_ = (position_ + 1) % seen_.size();
}

bool AntiReplay::is_replay(std::uint32_t counter) {
  if (counter < base_) return true;
  const std::uint64_t w = seen_.size();
  std::uint64_t d = counter - base_;
  if (w == 0 || d >= 2 * w) {
    std::fill(seen_.begin(), seen_.end(), 0);
    position_ = 0;
    base_ = std::uint64_t(counter) + 1;
    return false;
  }
  while (d >= w) {
    advance();
    --d;
  }
  const std::size_t slot = (position_ + d) % w;
  const bool replay = seen_[slot] != 0;
  seen_[slot] = 1;
  while (seen_[position_] != 0) advance();
  return replay;
}

// --- Encryption ---

struct Encryption::OwnKey {
  std::array<std::uint8_t, kSaltSize> salt{};
  std::unique_ptr<PeerKey> key;
  std::array<std::uint32_t, kPayloadKinds> counters{};
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;

  // Appends the sealed record of `payload`: counter, binary header, ciphertext
  // and tag. The associated data is `out` from `ad_start` through the binary header.
  Status<CryptoError> seal(PayloadKind kind, Bytes& out, std::size_t ad_start, std::span<const std::uint8_t> payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max() - kTagSize) return err(error(Kind::InvalidFormat));
    const std::uint32_t counter = ++counters[static_cast<std::size_t>(kind)];
    ByteWriter w(out);
    put(mp::write_uint(w, counter));
    put(mp::write_bin_len(w, static_cast<std::uint32_t>(payload.size() + kTagSize)));
    const std::size_t at = out.size();
    out.resize(at + payload.size() + kTagSize);
    const std::span<std::uint8_t> all(out);
    Tag tag;
    key->seal(make_nonce(counter, kind), all.subspan(ad_start, at - ad_start), payload,
              all.subspan(at, payload.size()), tag);
    std::copy(tag.begin(), tag.end(), all.begin() + static_cast<std::ptrdiff_t>(at + payload.size()));
    ++packets;
    bytes += payload.size() + kTagSize;
    return {};
  }
};

Encryption::Encryption(Encryption&&) noexcept = default;
Encryption& Encryption::operator=(Encryption&&) noexcept = default;
Encryption::~Encryption() = default;

Result<Encryption, CryptoError> Encryption::create(MasterKeyPtr master) {
  Encryption e;
  if (!master) return e;
  auto own = std::make_unique<OwnKey>();
  VORN_TRY(fill_random(own->salt));
  own->key = PeerKey::derive(*master, own->salt);
  e.own_ = std::move(own);
  return e;
}

Result<Bytes, CryptoError> Encryption::encrypt_message(std::span<const std::uint8_t> payload) {
  if (!own_) return Bytes(payload.begin(), payload.end());
  Bytes out(kPayloadMarker.begin(), kPayloadMarker.end());
  out.reserve(payload.size() + 35);
  out.push_back(kMessageArray);
  VORN_TRY(own_->seal(PayloadKind::Message, out, 0, payload));
  return out;
}

Result<Bytes, CryptoError> Encryption::encrypt_user_data(std::span<const std::uint8_t> payload) {
  if (!own_) return Bytes(payload.begin(), payload.end());
  Bytes out(kPayloadMarker.begin(), kPayloadMarker.end());
  out.reserve(payload.size() + 72);
  out.push_back(kUserDataArray);
  ByteWriter w(out);
  put(mp::write_bin(w, own_->salt));
  VORN_TRY(own_->seal(PayloadKind::UserData, out, 0, payload));
  return out;
}

Status<CryptoError> Encryption::encrypt_datagram_into(Bytes& out, std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram[0] >= kFirstInvalidKind) return err(error(Kind::InvalidFormat));
  const std::uint8_t kind = datagram[0];
  if (kind == static_cast<std::uint8_t>(DatagramKind::Media) || kind == static_cast<std::uint8_t>(DatagramKind::Socket)) {
    append(out, datagram);
    return {};
  }
  mp::Reader r(datagram);
  if (kind == static_cast<std::uint8_t>(DatagramKind::Audio)) {
    VORN_TRY(skip_datagram_header(r));
  } else {
    (void)r.read_bytes(1);
    if (!skip_media_header(r)) return err(error(Kind::InvalidFormat));
  }
  const std::size_t ad_start = out.size();
  append(out, r.consumed());
  out.push_back(kSealedDatagramMap);
  out.push_back(kSealedDatagramKey);
  out.push_back(0x93);
  ByteWriter w(out);
  put(mp::write_u32(w, kDatagramMarker));
  return own_->seal(PayloadKind::Datagram, out, ad_start, r.rest());
}

Result<Bytes, CryptoError> Encryption::encrypt_datagram(std::span<const std::uint8_t> datagram) {
  if (!own_) return Bytes(datagram.begin(), datagram.end());
  Bytes out;
  out.reserve(datagram.size() + 34);
  VORN_TRY(encrypt_datagram_into(out, datagram));
  return out;
}

Result<Bytes, CryptoError> Encryption::encrypt_prefixed_datagram(std::span<const std::uint8_t> prefix,
                                                                 std::span<const std::uint8_t> datagram) {
  Bytes out;
  out.reserve(prefix.size() + datagram.size() + (own_ ? 34 : 0));
  append(out, prefix);
  if (!own_) {
    append(out, datagram);
    return out;
  }
  VORN_TRY(encrypt_datagram_into(out, datagram));
  return out;
}

std::uint64_t Encryption::sealed_packets() const { return own_ ? own_->packets : 0; }
std::uint64_t Encryption::sealed_bytes() const { return own_ ? own_->bytes : 0; }

std::span<const std::uint8_t> Encryption::salt() const {
  if (!own_) return {};
  return own_->salt;
}

void EncryptionTestAccess::start_counter(Encryption& e, PayloadKind kind, std::uint32_t next) {
  e.own_->counters[static_cast<std::size_t>(kind)] = next - 1;
}

// --- Decryption ---

// A key and its replay state, shared by every record that uses it and kept
// by the cache after they are gone. The raw key bytes are kept rather than
// the prepared key (which is 4 KiB): records prepare their own.
struct Decryption::KeyState {
  KeyId id;
  KeyBytes bytes;
  std::array<AntiReplay, kPayloadKinds> replay{AntiReplay(kReplayWindows[0]), AntiReplay(kReplayWindows[1]),
                                               AntiReplay(kReplayWindows[2])};
  std::uint32_t user_data_counter = 0;  // the latest user data accepted; 0: none

  KeyState(const KeyId& i, const KeyBytes& b) : id(i), bytes(b) {}
  ~KeyState() { explicit_bzero(bytes.data(), bytes.size()); }
  KeyState(const KeyState&) = delete;
  KeyState& operator=(const KeyState&) = delete;
};

struct Decryption::DecryptionKey {
  std::shared_ptr<KeyState> state;
  std::unique_ptr<PeerKey> key;

  explicit DecryptionKey(std::shared_ptr<KeyState> s) : state(std::move(s)), key(PeerKey::from_bytes(state->bytes)) {}

  // Opens the sealed record at the reader's position, which must run to the
  // end of its input, and appends the plaintext to `out`. The associated data
  // is the input from its start through the binary header. The replay check
  // runs only once the tag has been verified; with `again`, the latest user
  // data accepted under this key passes it once more.
  Status<CryptoError> open(PayloadKind kind, mp::Reader& r, Bytes& out, bool again = false) {
    const std::uint32_t counter = VORN_TRY(read(r.read_int<std::uint32_t>()));
    const std::uint32_t len = VORN_TRY(read(r.read_bin_len()));
    if (len < kTagSize || r.remaining() != len) return err(error(Kind::InvalidFormat));
    const auto ad = r.consumed();
    const auto sealed = r.rest();
    const std::size_t n = len - kTagSize;
    const std::size_t at = out.size();
    out.resize(at + n);
    if (!key->open(make_nonce(counter, kind), ad, sealed.first(n), sealed.subspan(n),
                   std::span<std::uint8_t>(out).subspan(at))) {
      out.resize(at);
      return err(error(Kind::AuthenticationFailed));
    }
    const bool user_data = kind == PayloadKind::UserData;
    if (user_data && again && counter != 0 && counter == state->user_data_counter) return {};
    if (state->replay[static_cast<std::size_t>(kind)].is_replay(counter)) {
      out.resize(at);
      return err(error(Kind::Replayed));
    }
    if (user_data) state->user_data_counter = counter;
    return {};
  }
};

// Known keys by ID, most recently announced first. Keys still used by a
// record are kept past the bound (there are at most two per record).
class Decryption::KeyCache {
 public:
  explicit KeyCache(std::size_t bound) : bound_(bound) {}

  std::shared_ptr<KeyState> find(const KeyId& id) {
    const auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return order_.front();
  }

  void remember(const std::shared_ptr<KeyState>& state) {
    if (find(state->id)) return;
    order_.push_front(state);
    index_.emplace(state->id, order_.begin());
    // Oldest first; one in use moves to the front instead.
    for (std::size_t tries = order_.size(); order_.size() > bound_ && tries > 0; --tries) {
      if (order_.back().use_count() > 1) {
        order_.splice(order_.begin(), order_, std::prev(order_.end()));
        continue;
      }
      index_.erase(order_.back()->id);
      order_.pop_back();
    }
  }

  std::size_t size() const { return order_.size(); }

 private:
  struct IdHash {
    std::size_t operator()(const KeyId& id) const {
      std::size_t h = 0;
      std::memcpy(&h, id.data(), sizeof(h));  // a digest: any bytes do
      return h;
    }
  };

  std::size_t bound_;
  std::list<std::shared_ptr<KeyState>> order_;
  std::unordered_map<KeyId, std::list<std::shared_ptr<KeyState>>::iterator, IdHash> index_;
};

bool Decryption::SaltBudget::take(Clock::time_point now, const SaltLimits& limits) {
  if (!started) {
    started = true;
    left = limits.burst;
    counted_to = now;
  } else if (now > counted_to && limits.interval > Clock::duration::zero()) {
    const std::uint64_t earned = static_cast<std::uint64_t>((now - counted_to) / limits.interval);
    if (left + earned >= limits.burst) {
      left = limits.burst;
      counted_to = now;
    } else {
      left += static_cast<std::uint32_t>(earned);
      counted_to += limits.interval * static_cast<Clock::rep>(earned);
    }
  }
  if (left == 0) return false;
  --left;
  return true;
}

Decryption::Decryption(MasterKeyPtr master, Clock::duration grace, SaltLimits limits)
    : master_(std::move(master)), grace_(grace), limits_(limits), keys_(std::make_unique<KeyCache>(limits.kept_keys)) {}

Decryption::Decryption(Decryption&&) noexcept = default;
Decryption& Decryption::operator=(Decryption&&) noexcept = default;
Decryption::~Decryption() = default;

std::size_t Decryption::known_keys() const { return keys_->size(); }

void Decryption::add_own_salt(std::span<const std::uint8_t> salt) {
  if (!master_ || salt.empty()) return;
  own_keys_.push_back(key_id(salt));
  if (own_keys_.size() > kOwnSaltsKept) own_keys_.pop_front();
}

Decryption::KeyId Decryption::key_id(std::span<const std::uint8_t> salt) const {
  // The master key is part of the ID: windows of one password stay apart
  // from another's, and come back with it.
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, master_->bytes().size(), master_->bytes().data());
  sha256_update(&ctx, salt.size(), salt.data());
  KeyId id;
  sha256_digest(&ctx, id.size(), id.data());
  explicit_bzero(&ctx, sizeof(ctx));
  return id;
}

std::shared_ptr<Decryption::KeyState> Decryption::key_state(const KeyId& id, std::span<const std::uint8_t> salt,
                                                            bool& derived) {
  if (auto known = keys_->find(id)) {
    derived = false;
    return known;
  }
  derived = true;
  KeyBytes bytes = PeerKey::derive_bytes(*master_, salt);
  auto state = std::make_shared<KeyState>(id, bytes);
  explicit_bzero(bytes.data(), bytes.size());
  return state;
}

void Decryption::make_keyed(Record& record, std::shared_ptr<DecryptionKey> key, std::span<const std::uint8_t> user_data,
                            Clock::time_point now) {
  std::shared_ptr<DecryptionKey> replaced = record.state == Record::State::Keyed ? std::move(record.key) : nullptr;
  record.state = Record::State::Keyed;
  record.key = std::move(key);
  record.user_data.assign(user_data.begin(), user_data.end());
  record.previous = std::move(replaced);
  if (record.previous) record.previous_until = now + grace_;
}

Decryption::DecryptionKey* Decryption::previous_key(Record& record, Clock::time_point now) {
  if (record.previous && now >= record.previous_until) record.previous.reset();
  return record.previous.get();
}

Status<CryptoError> Decryption::open_keyed(Record& record, PayloadKind kind, mp::Reader& r, Bytes& out,
                                           Clock::time_point now) {
  mp::Reader again = r;
  auto opened = record.key->open(kind, r, out);
  if (opened.ok() || opened.error().kind != Kind::AuthenticationFailed) return opened;
  // Sealed before the peer switched keys and arriving after its new user data.
  if (DecryptionKey* previous = previous_key(record, now)) return previous->open(kind, again, out);
  return opened;
}

Result<Bytes, CryptoError> Decryption::decrypt_message(std::uint32_t peer_id, std::span<const std::uint8_t> data,
                                                       Clock::time_point now) {
  if (peer_id == 0) return Bytes(data.begin(), data.end());
  const auto it = records_.find(peer_id);
  if (!has_payload_marker(data)) {
    // With a password nothing unsealed is delivered, whatever the peer announced.
    if (master_) return err(error(Kind::UnencryptedData));
    if (it != records_.end() && it->second.state == Record::State::Plain) return Bytes(data.begin(), data.end());
    return err(error(Kind::MissingPeerKey));
  }
  mp::Reader r(data);
  (void)r.read_bytes(kPayloadMarker.size());
  if (VORN_TRY(read(r.read_array_len())) != 2) return err(error(Kind::InvalidFormat));
  if (it == records_.end() || it->second.state != Record::State::Keyed) return err(error(Kind::MissingPeerKey));
  Bytes out;
  VORN_TRY(open_keyed(it->second, PayloadKind::Message, r, out, now));
  return out;
}

namespace {

// Reads the marker, the array header and the salt of sealed user data; the
// reader is left at the sealed record.
Result<std::span<const std::uint8_t>, CryptoError> read_keying_salt(mp::Reader& r) {
  (void)r.read_bytes(kPayloadMarker.size());
  if (VORN_TRY(read(r.read_array_len())) != 3) return err(error(Kind::InvalidFormat));
  return read(r.read_bin());
}

}  // namespace

Result<Bytes, CryptoError> Decryption::decrypt_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> data,
                                                         Clock::time_point now) {
  if (!has_payload_marker(data)) {
    Record& record = records_[peer_id];
    record.state = Record::State::Plain;
    record.key = nullptr;
    record.previous = nullptr;
    record.user_data.clear();
    if (master_) return err(error(Kind::UnencryptedData));
    return Bytes(data.begin(), data.end());
  }
  mp::Reader r(data);
  const auto salt = VORN_TRY(read_keying_salt(r));
  if (!master_) {
    Record& record = records_[peer_id];
    record.state = Record::State::Unusable;
    record.key = nullptr;
    record.previous = nullptr;
    record.user_data.assign(data.begin(), data.end());
    return err(error(Kind::EncryptedData));
  }
  const KeyId id = key_id(salt);
  if (std::find(own_keys_.begin(), own_keys_.end(), id) != own_keys_.end()) return err(error(Kind::Replayed));
  const auto it = records_.find(peer_id);
  Record* const known = it == records_.end() ? nullptr : &it->second;
  const bool keyed = known && known->state == Record::State::Keyed;
  if (keyed) {
    if (known->key->state->id == id) {
      // The key in use. A copy that does not open leaves the record as it was.
      keys_->remember(known->key->state);
      Bytes out;
      VORN_TRY(known->key->open(PayloadKind::UserData, r, out));
      known->user_data.assign(data.begin(), data.end());
      return out;
    }
    // The peer never goes back to a key it replaced: this is an old copy.
    if (DecryptionKey* previous = previous_key(*known, now); previous && previous->state->id == id)
      return err(error(Kind::Replayed));
  }
  Record* record = known;
  if (!keys_->find(id)) {
    // A derivation, paid from the peer's budget; it always leaves a record.
    if (!record) record = &records_[peer_id];
    if (!record->budget.take(now, limits_)) {
      if (!known) records_.erase(peer_id);
      return err(error(Kind::TooManyKeys));
    }
  }
  bool derived = false;
  auto key = std::make_shared<DecryptionKey>(key_state(id, salt, derived));
  Bytes out;
  if (auto opened = key->open(PayloadKind::UserData, r, out, !keyed); !opened.ok()) {
    // Under a known key: a stale or forged copy, which changes nothing. Under
    // a new salt: sealed with another password (or forged).
    if (derived) {
      record->state = Record::State::Unusable;
      record->key = nullptr;
      record->previous = nullptr;
      record->user_data.assign(data.begin(), data.end());
    }
    return err(opened.error());
  }
  if (!record) record = &records_[peer_id];
  keys_->remember(key->state);
  make_keyed(*record, std::move(key), data, now);
  return out;
}

Result<Bytes, CryptoError> Decryption::decrypt_datagram(std::uint32_t peer_id, std::span<const std::uint8_t> datagram,
                                                        Clock::time_point now) {
  if (datagram.empty() || datagram[0] >= kFirstInvalidKind) return err(error(Kind::InvalidFormat));
  const std::uint8_t kind = datagram[0];
  if (kind == static_cast<std::uint8_t>(DatagramKind::Media) || kind == static_cast<std::uint8_t>(DatagramKind::Socket))
    return Bytes(datagram.begin(), datagram.end());
  mp::Reader r(datagram);
  VORN_TRY(skip_datagram_header(r));
  const std::size_t header_end = r.position();
  if (!at_sealed_datagram(r)) {
    if (master_) return err(error(Kind::UnencryptedData));
    return Bytes(datagram.begin(), datagram.end());
  }
  const auto it = records_.find(peer_id);
  if (it == records_.end() || it->second.state != Record::State::Keyed) return err(error(Kind::MissingPeerKey));
  Bytes out(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(header_end));
  VORN_TRY(open_keyed(it->second, PayloadKind::Datagram, r, out, now));
  return out;
}

Result<Bytes, CryptoError> Decryption::decrypt_prefixed_datagram(std::uint32_t peer_id,
                                                                 std::span<const std::uint8_t> prefix,
                                                                 std::span<const std::uint8_t> datagram,
                                                                 Clock::time_point now) {
  Bytes body = VORN_TRY(decrypt_datagram(peer_id, datagram, now));
  Bytes out;
  out.reserve(prefix.size() + body.size());
  append(out, prefix);
  append(out, body);
  return out;
}

void Decryption::peer_left(std::uint32_t peer_id) { records_.erase(peer_id); }

void Decryption::room_left() { records_.clear(); }

PeerStatus Decryption::get_peer_status(std::uint32_t peer_id) const {
  const auto it = records_.find(peer_id);
  if (it == records_.end()) return PeerStatus::Unknown;
  switch (it->second.state) {
    case Record::State::Plain: return master_ ? PeerStatus::PasswordMismatch : PeerStatus::Unencrypted;
    case Record::State::Keyed: return PeerStatus::Encrypted;
    case Record::State::Unusable: return PeerStatus::PasswordMismatch;
  }
  return PeerStatus::Unknown;
}

std::vector<std::pair<std::uint32_t, Bytes>> Decryption::change_master_key(MasterKeyPtr master) {
  const bool same = master_ == master || (master_ && master && master_->same_as(*master));
  if (same) return {};
  master_ = std::move(master);
  std::vector<std::pair<std::uint32_t, Bytes>> opened;
  for (auto& [peer_id, record] : records_) {
    if (record.state == Record::State::Plain) continue;
    record.state = Record::State::Unusable;
    record.key.reset();
    record.previous.reset();
    if (!master_) continue;
    mp::Reader r(record.user_data);
    auto salt = read_keying_salt(r);
    if (!salt.ok()) continue;
    bool derived = false;
    auto key = std::make_shared<DecryptionKey>(key_state(key_id(*salt), *salt, derived));
    Bytes out;
    // The user data kept may have opened under this key before.
    if (!key->open(PayloadKind::UserData, r, out, true).ok()) continue;
    keys_->remember(key->state);
    record.state = Record::State::Keyed;
    record.key = std::move(key);
    opened.emplace_back(peer_id, std::move(out));
  }
  return opened;
}

}  // namespace vorn::crypto
