// End-to-end encryption: key derivation, the three sealed formats byte for
// byte, replay protection, peer records and master key changes, and interop
// with the independent Python reference (tests/crypto_reference.py).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "crypto/keys.hpp"
#include "crypto/sealed.hpp"
#include "require_deps.hpp"
#include "source_dir.hpp"
#include "test_util.hpp"

extern char** environ;

namespace vorn::crypto {
namespace {

using test::cat;
using test::hex;
using test::pattern;
using Kind = CryptoError::Kind;

// One instant for the tests that do not let time pass.
const Clock::time_point kT0{};

// Master keys by password, derived once per test process (600000 iterations each).
const MasterKeyPtr& key(const std::string& password) {
  static std::map<std::string, MasterKeyPtr> keys;
  auto& k = keys[password];
  if (!k) k = MasterKey::generate(test::ascii(password));
  return k;
}

Encryption sender(const MasterKeyPtr& master) { return test::must(Encryption::create(master), "create"); }

Bytes marker() { return Bytes(kPayloadMarker.begin(), kPayloadMarker.end()); }

template <class T>
CryptoError error_of(const Result<T, CryptoError>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? CryptoError{Kind::ApiFailed, -1} : r.error();
}

// A sender and a receiver that has opened the sender's first user data.
struct Keyed {
  static constexpr std::uint32_t kPeer = 7;
  Encryption tx;
  Decryption rx;
  Bytes user_data = test::ascii("first user data");
  Bytes sealed_user_data;

  explicit Keyed(const std::string& password = "right")
      : tx(sender(key(password))), rx(key(password)), sealed_user_data(tx.encrypt_user_data(user_data).value()) {
    EXPECT_EQ(rx.decrypt_user_data(kPeer, sealed_user_data, kT0).value(), user_data);
  }
};

// A kind 1 datagram header: kind byte, peer ID 0x1234, one channel [3].
const Bytes kAudioHeader = hex("01 cd1234 91 91 03");

TEST(CryptoError, Texts) {
  const std::pair<CryptoError, const char*> cases[] = {
      {{Kind::InvalidFormat}, "invalid format"},
      {{Kind::UnexpectedEnd}, "unexpected end of data"},
      {{Kind::ApiFailed, -5}, "vorn api failed with -5"},
      {{Kind::RandomFailed}, "failed to get randomized value"},
      {{Kind::AuthenticationFailed}, "data authentication failed"},
      {{Kind::Replayed}, "data has been replayed, or is outside of the replay window"},
      {{Kind::UnencryptedData}, "received unecrypted data in an encrypted room"},
      {{Kind::EncryptedData}, "received encrypted data in an unencrypted room"},
      {{Kind::MissingMasterKey}, "missing master key to decrypt data"},
      {{Kind::MissingPeerKey}, "missing peer key to decrypt data"},
      {{Kind::TooManyKeys}, "peer announced new keys too often"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(CryptoKeys, MasterKeyMatchesPbkdf2Reference) {
  // hashlib.pbkdf2_hmac("sha256", password, b"qwex_plumb_tarn_visage", 600000, 32)
  const std::string text = "pässwörd";
  const auto from_text = MasterKey::generate(test::ascii(text));
  const auto from_bytes = MasterKey::generate(hex("70c3a4737377c3b67264"));
  const Bytes expected = hex("1036e750f9131ad6f2713fdc4dbd7de38b5680e217c4905971769b12c1404c4d");
  EXPECT_EQ(Bytes(from_text->bytes().begin(), from_text->bytes().end()), expected);
  EXPECT_TRUE(from_text->same_as(*from_bytes));
  // The empty password is a password.
  const auto empty = MasterKey::generate({});
  EXPECT_EQ(Bytes(empty->bytes().begin(), empty->bytes().end()),
            hex("05ee0243961298ab02887e8daa4013a8eb8cb9d4c9432c5d19e2ecd5740fc6f4"));
  EXPECT_TRUE(sender(empty).enabled());
  EXPECT_FALSE(sender(nullptr).enabled());
}

TEST(CryptoFormat, NonceAndMarkers) {
  const std::tuple<std::uint32_t, PayloadKind, const char*> nonces[] = {
      {1, PayloadKind::Datagram, "01000000 00 01 000000000000"},
      {0x01020304, PayloadKind::UserData, "04030201 00 02 000000000000"},
      {0xffffffff, PayloadKind::Message, "ffffffff 00 03 000000000000"},
  };
  for (const auto& [counter, kind, expected] : nonces) {
    const Nonce n = make_nonce(counter, kind);
    EXPECT_EQ(Bytes(n.begin(), n.end()), hex(expected)) << counter;
  }
  EXPECT_EQ(marker(), cat({test::ascii("VORN"), {0x01}, test::ascii("Qel")}));
}

TEST(CryptoMessage, EmptyMessageLayoutAndOpenErrors) {
  Keyed k;
  const Bytes sealed = k.tx.encrypt_message({}).value();
  ASSERT_EQ(sealed.size(), 28u);
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 12), cat({marker(), hex("92 01 c410")}));
  EXPECT_EQ(k.rx.decrypt_message(Keyed::kPeer, sealed, kT0).value(), Bytes{});
  EXPECT_EQ(error_of(k.rx.decrypt_message(Keyed::kPeer, sealed, kT0)), CryptoError{Kind::Replayed});

  const Bytes next = k.tx.encrypt_message(test::ascii("hi")).value();
  Bytes altered = next;
  altered.back() ^= 1;
  const std::pair<Bytes, Kind> cases[] = {
      {altered, Kind::AuthenticationFailed},
      {cat({marker(), hex("92 03 c40f"), Bytes(15, 0)}), Kind::InvalidFormat},       // shorter than a tag
      {cat({Bytes(next.begin(), next.end() - 1)}), Kind::InvalidFormat},             // binary runs past the end
      {cat({next, {0}}), Kind::InvalidFormat},                                       // trailing byte
      {cat({marker(), hex("93 03 c410"), Bytes(16, 0)}), Kind::InvalidFormat},       // three elements
      {cat({marker(), hex("92 a1 61 c410"), Bytes(16, 0)}), Kind::InvalidFormat},    // counter not an integer
      {cat({marker(), hex("92 cf 0000000100000000 c410"), Bytes(16, 0)}), Kind::InvalidFormat},  // above 32 bits
      {marker(), Kind::UnexpectedEnd},
      {cat({marker(), hex("92 cd 01")}), Kind::UnexpectedEnd},
  };
  for (const auto& [data, kind] : cases)
    EXPECT_EQ(error_of(k.rx.decrypt_message(Keyed::kPeer, data, kT0)), CryptoError{kind}) << testing::PrintToString(data);
  // The failures changed nothing: the message opens.
  EXPECT_EQ(k.rx.decrypt_message(Keyed::kPeer, next, kT0).value(), test::ascii("hi"));
}

TEST(CryptoMessage, LargeMessageAndCounters) {
  Keyed k;
  const Bytes big = pattern(64 * 1024, 3);
  const Bytes sealed = k.tx.encrypt_message(big).value();
  EXPECT_EQ(sealed.size(), big.size() + 8 + 1 + 1 + 5 + 16);
  EXPECT_EQ(Bytes(sealed.begin() + 8, sealed.begin() + 15), hex("92 01 c6 00010010"));
  EXPECT_EQ(k.rx.decrypt_message(Keyed::kPeer, sealed, kT0).value(), big);

  // Counters in their shortest form at the boundaries; every message opens.
  const std::map<std::uint32_t, Bytes> forms = {
      {127, hex("7f")},          {128, hex("cc80")},       {255, hex("ccff")},
      {256, hex("cd0100")},      {65535, hex("cdffff")},   {65536, hex("ce00010000")},
  };
  for (std::uint32_t counter = 2; counter <= 65536; ++counter) {
    const Bytes m = k.tx.encrypt_message({}).value();
    ASSERT_TRUE(k.rx.decrypt_message(Keyed::kPeer, m, kT0).ok()) << counter;
    if (auto it = forms.find(counter); it != forms.end()) {
      EXPECT_EQ(Bytes(m.begin() + 9, m.begin() + 9 + static_cast<std::ptrdiff_t>(it->second.size())), it->second)
          << counter;
    }
  }
  EXPECT_EQ(k.tx.sealed_packets(), 1u + 65536u);
  EXPECT_EQ(k.tx.sealed_bytes(), (k.user_data.size() + 16) + (big.size() + 16) + 65535u * 16);
}

TEST(CryptoMessage, BinaryHeaderShortestForms) {
  Keyed k;
  const std::pair<std::size_t, const char*> cases[] = {
      {239, "c4ff"}, {240, "c50100"}, {65519, "c5ffff"}, {65520, "c600010000"}};
  for (const auto& [n, header] : cases) {
    const Bytes m = k.tx.encrypt_message(Bytes(n, 0x5a)).value();
    const Bytes h = hex(header);
    EXPECT_EQ(Bytes(m.begin() + 10, m.begin() + 10 + static_cast<std::ptrdiff_t>(h.size())), h) << n;
    EXPECT_EQ(m.size(), 10 + h.size() + n + 16);
    EXPECT_EQ(k.rx.decrypt_message(Keyed::kPeer, m, kT0).value(), Bytes(n, 0x5a));
  }
}

TEST(CryptoUserData, LayoutAndFormatErrors) {
  Encryption tx = sender(key("right"));
  const Bytes payload = pattern(100);
  const Bytes sealed = tx.encrypt_user_data(payload).value();
  ASSERT_EQ(sealed.size(), 8 + 1 + 34 + 1 + 2 + payload.size() + 16);
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 11), cat({marker(), hex("93 c420")}));
  EXPECT_EQ(Bytes(sealed.begin() + 43, sealed.begin() + 46), hex("01 c474"));
  // A fresh salt per own key.
  const Bytes other = sender(key("right")).encrypt_user_data(payload).value();
  EXPECT_NE(Bytes(sealed.begin() + 11, sealed.begin() + 43), Bytes(other.begin() + 11, other.begin() + 43));

  Decryption rx(key("right"));
  const std::pair<Bytes, Kind> cases[] = {
      {cat({marker(), hex("92 c400 01 c410"), Bytes(16, 0)}), Kind::InvalidFormat},  // two elements
      {cat({marker(), hex("93 a0 01 c410"), Bytes(16, 0)}), Kind::InvalidFormat},    // salt not binary
      {cat({marker(), hex("93 c420 0000")}), Kind::UnexpectedEnd},                    // salt cut short
  };
  for (const auto& [data, kind] : cases) {
    EXPECT_EQ(error_of(rx.decrypt_user_data(3, data, kT0)), CryptoError{kind});
    EXPECT_EQ(rx.get_peer_status(3), PeerStatus::Unknown);  // format errors leave no record
  }
  EXPECT_EQ(rx.decrypt_user_data(3, sealed, kT0).value(), payload);
  EXPECT_EQ(rx.get_peer_status(3), PeerStatus::Encrypted);
  // A message under the key in use, opened once.
  const Bytes message = tx.encrypt_message(test::ascii("m")).value();
  EXPECT_TRUE(rx.decrypt_message(3, message, kT0).ok());
  // A replayed (or forged) user data is refused and leaves the peer's key and
  // replay windows as they were: the old message stays a replay.
  EXPECT_EQ(error_of(rx.decrypt_user_data(3, sealed, kT0)), CryptoError{Kind::Replayed});
  auto forged = sealed;
  forged.back() ^= 1;
  EXPECT_EQ(error_of(rx.decrypt_user_data(3, forged, kT0)), CryptoError{Kind::AuthenticationFailed});
  EXPECT_EQ(rx.get_peer_status(3), PeerStatus::Encrypted);
  EXPECT_EQ(rx.decrypt_user_data(3, tx.encrypt_user_data({}).value(), kT0).value(), Bytes{});
  EXPECT_EQ(rx.get_peer_status(3), PeerStatus::Encrypted);
  EXPECT_EQ(error_of(rx.decrypt_message(3, message, kT0)), CryptoError{Kind::Replayed});
}

TEST(CryptoReplay, WindowSequences) {
  struct Step {
    std::uint32_t counter;
    bool replay;
  };
  const std::vector<Step> window32 = {
      {1, false}, {3, false}, {2, false}, {2, true},  // out of order within the window
      {40, false}, {5, true},                          // 40 slides the window past 5
      {60, false}, {35, false}, {28, true},            // 60 slides again: 35 inside, 28 below
      {29 + 64, false}, {60, true}, {93, true},        // 64 above the lowest unseen clears it
      {0, true},
  };
  AntiReplay w32(32);
  for (const auto& s : window32) EXPECT_EQ(w32.is_replay(s.counter), s.replay) << s.counter;

  const std::vector<Step> window0 = {{1, false}, {1, true}, {5, false}, {3, true}, {6, false}, {0, true}};
  AntiReplay w0(0);
  for (const auto& s : window0) EXPECT_EQ(w0.is_replay(s.counter), s.replay) << s.counter;
}

TEST(CryptoDatagram, SealedLayoutAndOutOfOrderDelivery) {
  Keyed k;
  const Bytes payload = hex("84 01 05 02 cd0400 04 c403 aabbcc");
  const Bytes d1 = k.tx.encrypt_datagram(cat({kAudioHeader, payload})).value();
  EXPECT_EQ(d1.size(), kAudioHeader.size() + payload.size() + 8 + 1 + 2 + 16);
  EXPECT_EQ(Bytes(d1.begin(), d1.begin() + 18), cat({kAudioHeader, hex("81 06 93 ce564f524e 01 c41d")}));
  const Bytes d2 = k.tx.encrypt_datagram(cat({kAudioHeader, payload})).value();
  const Bytes d3 = k.tx.encrypt_datagram(kAudioHeader).value();  // nothing after the header
  EXPECT_EQ(k.rx.decrypt_datagram(Keyed::kPeer, d3, kT0).value(), kAudioHeader);
  EXPECT_EQ(k.rx.decrypt_datagram(Keyed::kPeer, d1, kT0).value(), cat({kAudioHeader, payload}));
  EXPECT_EQ(k.rx.decrypt_datagram(Keyed::kPeer, d2, kT0).value(), cat({kAudioHeader, payload}));
  EXPECT_EQ(error_of(k.rx.decrypt_datagram(Keyed::kPeer, d2, kT0)), CryptoError{Kind::Replayed});

  // The media header is authenticated.
  Bytes moved = k.tx.encrypt_datagram(cat({kAudioHeader, payload})).value();
  moved[3] ^= 1;
  EXPECT_EQ(error_of(k.rx.decrypt_datagram(Keyed::kPeer, moved, kT0)), CryptoError{Kind::AuthenticationFailed});

  // Kinds 3 to 127 carry an integer and arrays of at most four integers.
  const Bytes kind5 = hex("05 2a 92 94 01 02 03 04 90");
  const Bytes d5 = k.tx.encrypt_datagram(cat({kind5, payload})).value();
  EXPECT_EQ(Bytes(d5.begin(), d5.begin() + static_cast<std::ptrdiff_t>(kind5.size())), kind5);
  EXPECT_EQ(k.rx.decrypt_datagram(Keyed::kPeer, d5, kT0).value(), cat({kind5, payload}));

  // Behind the transport's prefix, copied unchanged.
  const Bytes prefixed = k.tx.encrypt_prefixed_datagram(hex("4001"), cat({kAudioHeader, payload})).value();
  EXPECT_EQ(Bytes(prefixed.begin(), prefixed.begin() + 2), hex("4001"));
  const Bytes sealed_body(prefixed.begin() + 2, prefixed.end());
  EXPECT_EQ(k.rx.decrypt_prefixed_datagram(Keyed::kPeer, hex("4001"), sealed_body, kT0).value(),
            cat({hex("4001"), kAudioHeader, payload}));
  // The prefix is not authenticated: the same body opens without it.
  Bytes body = k.tx.encrypt_prefixed_datagram(hex("c000000000000001"), cat({kAudioHeader, payload})).value();
  body.erase(body.begin(), body.begin() + 8);
  EXPECT_EQ(k.rx.decrypt_datagram(Keyed::kPeer, body, kT0).value(), cat({kAudioHeader, payload}));
}

TEST(CryptoDatagram, PassThroughAndRefusals) {
  Keyed k;
  Encryption off = sender(nullptr);
  Decryption plain_rx(nullptr);
  const Bytes audio = cat({kAudioHeader, hex("80")});
  for (const Bytes& d : {hex("02 01 02 03 ff"), hex("00 01 90")}) {
    EXPECT_EQ(k.tx.encrypt_datagram(d).value(), d);
    EXPECT_EQ(k.rx.decrypt_datagram(99, d, kT0).value(), d);
  }
  EXPECT_EQ(off.encrypt_datagram(audio).value(), audio);
  EXPECT_EQ(off.encrypt_prefixed_datagram(Bytes{0}, audio).value(), cat({{0}, audio}));
  EXPECT_EQ(off.encrypt_message(test::ascii("m")).value(), test::ascii("m"));
  EXPECT_EQ(off.encrypt_user_data(test::ascii("u")).value(), test::ascii("u"));

  const Bytes sealed = k.tx.encrypt_datagram(audio).value();
  struct Case {
    const char* what;
    Result<Bytes, CryptoError> result;
    Kind kind;
  };
  Case cases[] = {
      {"empty", k.tx.encrypt_datagram({}), Kind::InvalidFormat},
      {"kind 0x80", k.tx.encrypt_datagram(hex("80 01")), Kind::InvalidFormat},
      {"kind 5 with a string", k.tx.encrypt_datagram(hex("05 a1 61 90")), Kind::InvalidFormat},
      {"kind 5 with five integers", k.tx.encrypt_datagram(hex("05 01 91 95 01 02 03 04 05")), Kind::InvalidFormat},
      {"kind 1 cut short", k.tx.encrypt_datagram(hex("01 cd12")), Kind::UnexpectedEnd},
      {"behind a prefix, kind 0x80", k.tx.encrypt_prefixed_datagram(hex("00"), hex("80 01")), Kind::InvalidFormat},
      {"open empty", k.rx.decrypt_datagram(Keyed::kPeer, {}, kT0), Kind::InvalidFormat},
      {"open kind 0xff", k.rx.decrypt_datagram(Keyed::kPeer, hex("ff"), kT0), Kind::InvalidFormat},
      {"open behind a prefix, empty", k.rx.decrypt_prefixed_datagram(Keyed::kPeer, hex("00"), {}, kT0),
       Kind::InvalidFormat},
      {"plain with a password", k.rx.decrypt_datagram(Keyed::kPeer, audio, kT0), Kind::UnencryptedData},
      {"sealed from an unknown peer", k.rx.decrypt_datagram(8, sealed, kT0), Kind::MissingPeerKey},
  };
  for (auto& c : cases) EXPECT_EQ(error_of(c.result), CryptoError{c.kind}) << c.what;
  EXPECT_EQ(error_of(k.rx.decrypt_datagram(1, audio, kT0)).message(), "received unecrypted data in an encrypted room");

  // Without a password: plain datagrams pass, sealed ones from a Plain peer are refused.
  EXPECT_EQ(plain_rx.decrypt_user_data(4, test::ascii("plain"), kT0).value(), test::ascii("plain"));
  EXPECT_EQ(plain_rx.decrypt_datagram(4, audio, kT0).value(), audio);
  EXPECT_EQ(error_of(plain_rx.decrypt_datagram(4, sealed, kT0)), CryptoError{Kind::MissingPeerKey});
}

TEST(CryptoPeers, StatusesAndPasswordMismatch) {
  Encryption right = sender(key("right"));
  Encryption wrong = sender(key("wrong"));
  Decryption rx(key("right"));
  Decryption open_rx(nullptr);

  const Bytes sealed_wrong = wrong.encrypt_user_data(test::ascii("w")).value();
  EXPECT_EQ(error_of(rx.decrypt_user_data(1, sealed_wrong, kT0)), CryptoError{Kind::AuthenticationFailed});
  EXPECT_EQ(rx.get_peer_status(1), PeerStatus::PasswordMismatch);
  EXPECT_EQ(error_of(rx.decrypt_message(1, wrong.encrypt_message({}).value(), kT0)), CryptoError{Kind::MissingPeerKey});
  // The right password with a new salt keys the same peer.
  EXPECT_EQ(rx.decrypt_user_data(1, right.encrypt_user_data(test::ascii("r")).value(), kT0).value(), test::ascii("r"));
  EXPECT_EQ(rx.get_peer_status(1), PeerStatus::Encrypted);
  EXPECT_EQ(rx.decrypt_message(1, right.encrypt_message(test::ascii("m")).value(), kT0).value(), test::ascii("m"));

  // Plain user data: refused with a password (the peer is then Plain), passed without.
  EXPECT_EQ(error_of(rx.decrypt_user_data(2, test::ascii("p"), kT0)), CryptoError{Kind::UnencryptedData});
  EXPECT_EQ(rx.get_peer_status(2), PeerStatus::PasswordMismatch);
  EXPECT_EQ(open_rx.decrypt_user_data(2, test::ascii("p"), kT0).value(), test::ascii("p"));
  EXPECT_EQ(open_rx.get_peer_status(2), PeerStatus::Unencrypted);
  EXPECT_EQ(error_of(open_rx.decrypt_user_data(3, sealed_wrong, kT0)), CryptoError{Kind::EncryptedData});
  EXPECT_EQ(open_rx.get_peer_status(3), PeerStatus::PasswordMismatch);

  // Plain messages: with a password none is delivered, whatever the peer
  // announced; without one only a Plain peer's. The server's always pass.
  const Bytes sealed_msg = right.encrypt_message(test::ascii("s")).value();
  const Bytes hello = test::ascii("hello");
  struct Case {
    const char* what;
    Decryption& receiver;
    std::uint32_t peer;
    std::optional<Kind> refused;
  };
  const Case cases[] = {
      {"a Plain peer, with a password", rx, 2, Kind::UnencryptedData},
      {"a Keyed peer", rx, 1, Kind::UnencryptedData},
      {"a peer not seen yet", rx, 9, Kind::UnencryptedData},
      {"the server", rx, 0, std::nullopt},
      {"a Plain peer, without a password", open_rx, 2, std::nullopt},
      {"an Unusable peer, without a password", open_rx, 3, Kind::MissingPeerKey},
      {"a peer not seen yet, without a password", open_rx, 9, Kind::MissingPeerKey},
  };
  for (const auto& c : cases) {
    const auto opened = c.receiver.decrypt_message(c.peer, hello, kT0);
    if (c.refused) {
      EXPECT_EQ(error_of(opened), CryptoError{*c.refused}) << c.what;
    } else {
      EXPECT_EQ(opened.value(), hello) << c.what;
    }
  }
  EXPECT_EQ(error_of(rx.decrypt_message(1, hello, kT0)).message(), "received unecrypted data in an encrypted room");
  EXPECT_EQ(error_of(open_rx.decrypt_message(2, sealed_msg, kT0)), CryptoError{Kind::MissingPeerKey});
  EXPECT_EQ(rx.decrypt_message(0, sealed_msg, kT0).value(), sealed_msg);

  EXPECT_EQ(rx.get_peer_status(9), PeerStatus::Unknown);
  rx.peer_left(1);
  EXPECT_EQ(rx.get_peer_status(1), PeerStatus::Unknown);
  EXPECT_EQ(rx.get_peer_status(2), PeerStatus::PasswordMismatch);
  rx.room_left();
  EXPECT_EQ(rx.get_peer_status(2), PeerStatus::Unknown);
}

TEST(CryptoPeers, ChangeMasterKeyReevaluatesRecords) {
  Encryption right = sender(key("right"));
  Encryption wrong = sender(key("wrong"));
  Decryption rx(nullptr);
  constexpr std::uint32_t kRight = 1, kWrong = 2, kPlain = 3;
  const Bytes right_ud = right.encrypt_user_data(test::ascii("R")).value();
  EXPECT_EQ(error_of(rx.decrypt_user_data(kRight, right_ud, kT0)), CryptoError{Kind::EncryptedData});
  EXPECT_EQ(error_of(rx.decrypt_user_data(kWrong, wrong.encrypt_user_data(test::ascii("W")).value(), kT0)),
            CryptoError{Kind::EncryptedData});
  EXPECT_TRUE(rx.decrypt_user_data(kPlain, test::ascii("P"), kT0).ok());
  using Opened = std::vector<std::pair<std::uint32_t, Bytes>>;
  auto statuses = [&] {
    return std::vector{rx.get_peer_status(kRight), rx.get_peer_status(kWrong), rx.get_peer_status(kPlain)};
  };

  EXPECT_EQ(rx.change_master_key(key("right")), (Opened{{kRight, test::ascii("R")}}));
  EXPECT_EQ(statuses(), (std::vector{PeerStatus::Encrypted, PeerStatus::PasswordMismatch, PeerStatus::PasswordMismatch}));
  EXPECT_EQ(rx.decrypt_message(kRight, right.encrypt_message(test::ascii("m")).value(), kT0).value(), test::ascii("m"));

  // Equal key bytes in another object: nothing changes, the replay state included.
  EXPECT_EQ(rx.change_master_key(MasterKey::generate(test::ascii("right"))), Opened{});
  EXPECT_EQ(error_of(rx.decrypt_user_data(kRight, right_ud, kT0)), CryptoError{Kind::Replayed});
  EXPECT_EQ(rx.get_peer_status(kRight), PeerStatus::Encrypted);
  EXPECT_EQ(rx.decrypt_user_data(kRight, right.encrypt_user_data(test::ascii("R2")).value(), kT0).value(),
            test::ascii("R2"));

  EXPECT_EQ(rx.change_master_key(key("wrong")), (Opened{{kWrong, test::ascii("W")}}));
  EXPECT_EQ(statuses(), (std::vector{PeerStatus::PasswordMismatch, PeerStatus::Encrypted, PeerStatus::PasswordMismatch}));

  EXPECT_EQ(rx.change_master_key(nullptr), Opened{});
  EXPECT_EQ(statuses(), (std::vector{PeerStatus::PasswordMismatch, PeerStatus::PasswordMismatch, PeerStatus::Unencrypted}));
  EXPECT_EQ(rx.change_master_key(nullptr), Opened{});
  // Back to the right key: the last user data kept for that peer opens again.
  EXPECT_EQ(rx.change_master_key(key("right")), (Opened{{kRight, test::ascii("R2")}}));
}

// A peer that switches keys: what it sealed before its new user data and what
// arrives after it still opens, each payload once, for the grace period.
TEST(CryptoPeers, ReplacedKeyOpensWhatWasInFlightDuringTheGrace) {
  using namespace std::chrono_literals;
  Keyed k;
  const Bytes audio = cat({kAudioHeader, hex("c403 aabbcc")});
  std::vector<Bytes> before;
  for (int i = 0; i < 4; ++i) before.push_back(k.tx.encrypt_datagram(audio).value());
  const Bytes old_message = k.tx.encrypt_message(test::ascii("old")).value();
  EXPECT_EQ(k.rx.decrypt_datagram(Keyed::kPeer, before[0], kT0).value(), audio);

  Encryption next = sender(key("right"));
  const auto switched = kT0 + 1s;
  ASSERT_TRUE(k.rx.decrypt_user_data(Keyed::kPeer, next.encrypt_user_data({}).value(), switched).ok());
  EXPECT_EQ(k.rx.get_peer_status(Keyed::kPeer), PeerStatus::Encrypted);
  EXPECT_EQ(k.rx.decrypt_datagram(Keyed::kPeer, next.encrypt_datagram(audio).value(), switched).value(), audio);

  // The last instant of the grace: out of order, once each, messages too.
  const auto last = switched + kPreviousKeyGrace - 1ns;
  EXPECT_EQ(k.rx.decrypt_datagram(Keyed::kPeer, before[2], last).value(), audio);
  EXPECT_EQ(k.rx.decrypt_datagram(Keyed::kPeer, before[1], last).value(), audio);
  EXPECT_EQ(error_of(k.rx.decrypt_datagram(Keyed::kPeer, before[0], last)), CryptoError{Kind::Replayed});
  EXPECT_EQ(error_of(k.rx.decrypt_datagram(Keyed::kPeer, before[2], last)), CryptoError{Kind::Replayed});
  EXPECT_EQ(k.rx.decrypt_message(Keyed::kPeer, old_message, last).value(), test::ascii("old"));
  EXPECT_EQ(error_of(k.rx.decrypt_message(Keyed::kPeer, old_message, last)), CryptoError{Kind::Replayed});
  // An old copy of the replaced key's user data is refused and changes nothing:
  // keying it again would give the old key fresh replay windows.
  EXPECT_EQ(error_of(k.rx.decrypt_user_data(Keyed::kPeer, k.sealed_user_data, last)), CryptoError{Kind::Replayed});
  EXPECT_EQ(error_of(k.rx.decrypt_datagram(Keyed::kPeer, before[1], last)), CryptoError{Kind::Replayed});
  // A forgery under neither key stays a forgery.
  Bytes forged = before[3];
  forged.back() ^= 1;
  EXPECT_EQ(error_of(k.rx.decrypt_datagram(Keyed::kPeer, forged, last)), CryptoError{Kind::AuthenticationFailed});

  // Once the grace is over the replaced key is gone; the new one goes on.
  EXPECT_EQ(error_of(k.rx.decrypt_datagram(Keyed::kPeer, before[3], switched + kPreviousKeyGrace)),
            CryptoError{Kind::AuthenticationFailed});
  EXPECT_EQ(k.rx.decrypt_datagram(Keyed::kPeer, next.encrypt_datagram(audio).value(), last + 1h).value(), audio);
}

// What ends a peer's key ends the key it replaced; only one replaced key is kept.
TEST(CryptoPeers, ReplacedKeyGoesWithThePeersKey) {
  const Bytes audio = cat({kAudioHeader, hex("c0")});
  struct Case {
    const char* what;
    std::function<void(Decryption&)> act;
    std::optional<Kind> replaced;  // how a datagram of the replaced key fares; nullopt: it opens
    bool current_opens;            // whether one of the key that replaced it opens
  };
  const Case cases[] = {
      {"nothing", [](Decryption&) {}, std::nullopt, true},
      {"peer left", [](Decryption& rx) { rx.peer_left(Keyed::kPeer); }, Kind::MissingPeerKey, false},
      {"another peer left", [](Decryption& rx) { rx.peer_left(Keyed::kPeer + 1); }, std::nullopt, true},
      {"room left", [](Decryption& rx) { rx.room_left(); }, Kind::MissingPeerKey, false},
      {"the same master key again",
       [](Decryption& rx) { rx.change_master_key(MasterKey::generate(test::ascii("right"))); }, std::nullopt, true},
      {"another master key", [](Decryption& rx) { rx.change_master_key(key("other")); }, Kind::MissingPeerKey, false},
      {"no master key", [](Decryption& rx) { rx.change_master_key(nullptr); }, Kind::MissingPeerKey, false},
      // Keyed again from the peer's last user data, without the replaced key.
      {"another master key and back",
       [](Decryption& rx) {
         rx.change_master_key(key("other"));
         rx.change_master_key(key("right"));
       },
       Kind::AuthenticationFailed, true},
      {"plain user data", [](Decryption& rx) { (void)rx.decrypt_user_data(Keyed::kPeer, test::ascii("p"), kT0); },
       Kind::MissingPeerKey, false},
      {"user data under another password",
       [](Decryption& rx) {
         (void)rx.decrypt_user_data(Keyed::kPeer, sender(key("other")).encrypt_user_data({}).value(), kT0);
       },
       Kind::MissingPeerKey, false},
      // The key it replaced becomes the replaced one.
      {"a third key",
       [](Decryption& rx) {
         ASSERT_TRUE(rx.decrypt_user_data(Keyed::kPeer, sender(key("right")).encrypt_user_data({}).value(), kT0).ok());
       },
       Kind::AuthenticationFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Keyed k;
    const Bytes replaced = k.tx.encrypt_datagram(audio).value();
    Encryption next = sender(key("right"));
    ASSERT_TRUE(k.rx.decrypt_user_data(Keyed::kPeer, next.encrypt_user_data({}).value(), kT0).ok());
    const Bytes current = next.encrypt_datagram(audio).value();
    c.act(k.rx);
    const auto opened = k.rx.decrypt_datagram(Keyed::kPeer, replaced, kT0);
    if (c.replaced) {
      EXPECT_EQ(error_of(opened), CryptoError{*c.replaced});
    } else {
      EXPECT_EQ(opened.value(), audio);
    }
    EXPECT_EQ(k.rx.decrypt_datagram(Keyed::kPeer, current, kT0).ok(), c.current_opens);
  }
}

// Replay windows belong to the key: whatever happens to the peer's record in
// between, an old copy of its user data does not give the key fresh windows,
// and a message or datagram that opened once stays a replay, also when
// another member announces the key as its own.
TEST(CryptoReplay, WindowsOutliveRecordsAndReannouncements) {
  using namespace std::chrono_literals;
  const Bytes audio = cat({kAudioHeader, hex("c402 abcd")});
  struct Case {
    const char* what;
    std::function<void(Keyed&)> act;
    std::uint32_t announcer;          // who announces the first user data again
    Clock::time_point at;             // when it does, and replays
    std::optional<Kind> reannounced;  // nullopt: opens (it is the key's latest)
    Kind replayed;                    // what an earlier message and datagram get
  };
  constexpr std::uint32_t kPeer = Keyed::kPeer, kOther = Keyed::kPeer + 1;
  const Case cases[] = {
      {"newer user data first", [](Keyed& k) { ASSERT_TRUE(k.rx.decrypt_user_data(kPeer, k.tx.encrypt_user_data({}).value(), kT0).ok()); },
       kPeer, kT0, Kind::Replayed, Kind::Replayed},
      {"peer left", [](Keyed& k) { k.rx.peer_left(kPeer); }, kPeer, kT0, std::nullopt, Kind::Replayed},
      {"peer left after newer user data",
       [](Keyed& k) {
         ASSERT_TRUE(k.rx.decrypt_user_data(kPeer, k.tx.encrypt_user_data({}).value(), kT0).ok());
         k.rx.peer_left(kPeer);
       },
       kPeer, kT0, Kind::Replayed, Kind::MissingPeerKey},
      {"room left (a reconnection)", [](Keyed& k) { k.rx.room_left(); }, kPeer, kT0, std::nullopt, Kind::Replayed},
      {"user data blanked", [](Keyed& k) { (void)k.rx.decrypt_user_data(kPeer, {}, kT0); }, kPeer, kT0, std::nullopt,
       Kind::Replayed},
      {"another master key and back",
       [](Keyed& k) {
         k.rx.change_master_key(key("other"));
         k.rx.change_master_key(key("right"));
       },
       kPeer, kT0, Kind::Replayed, Kind::Replayed},
      {"the peer replaced its key, grace over",
       [](Keyed& k) { ASSERT_TRUE(k.rx.decrypt_user_data(kPeer, sender(key("right")).encrypt_user_data({}).value(), kT0).ok()); },
       kPeer, kT0 + kPreviousKeyGrace + 1s, Kind::Replayed, Kind::AuthenticationFailed},
      {"another member announces it as its own", [](Keyed&) {}, kOther, kT0, std::nullopt, Kind::Replayed},
      {"another member, after the peer left", [](Keyed& k) { k.rx.peer_left(kPeer); }, kOther, kT0, std::nullopt,
       Kind::Replayed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Keyed k;
    const Bytes message = k.tx.encrypt_message(test::ascii("once")).value();
    const Bytes datagram = k.tx.encrypt_datagram(audio).value();
    ASSERT_TRUE(k.rx.decrypt_message(kPeer, message, kT0).ok());
    ASSERT_TRUE(k.rx.decrypt_datagram(kPeer, datagram, kT0).ok());
    c.act(k);
    const auto again = k.rx.decrypt_user_data(c.announcer, k.sealed_user_data, c.at);
    if (c.reannounced) {
      EXPECT_EQ(error_of(again), CryptoError{*c.reannounced});
    } else {
      EXPECT_EQ(again.value(), k.user_data);
    }
    EXPECT_EQ(error_of(k.rx.decrypt_message(c.announcer, message, c.at)), CryptoError{c.replayed});
    EXPECT_EQ(error_of(k.rx.decrypt_datagram(c.announcer, datagram, c.at)), CryptoError{c.replayed});
  }
}

// A key shared by two records (a member announcing another's user data as
// its own) has one set of windows: a message opens once, from either.
TEST(CryptoReplay, OneKeyOneWindowAcrossPeers) {
  Keyed k;
  constexpr std::uint32_t kCopier = 30;
  EXPECT_EQ(k.rx.decrypt_user_data(kCopier, k.sealed_user_data, kT0).value(), k.user_data);
  EXPECT_EQ(k.rx.get_peer_status(kCopier), PeerStatus::Encrypted);
  const Bytes message = k.tx.encrypt_message(test::ascii("mine")).value();
  EXPECT_EQ(k.rx.decrypt_message(kCopier, message, kT0).value(), test::ascii("mine"));
  EXPECT_EQ(error_of(k.rx.decrypt_message(Keyed::kPeer, message, kT0)), CryptoError{Kind::Replayed});
  // The copier cannot take the key back in its newer user data either.
  const Bytes newer = k.tx.encrypt_user_data({}).value();
  EXPECT_TRUE(k.rx.decrypt_user_data(Keyed::kPeer, newer, kT0).ok());
  EXPECT_EQ(error_of(k.rx.decrypt_user_data(kCopier, newer, kT0)), CryptoError{Kind::Replayed});
}

// Known keys are bounded: the least recently announced are forgotten first,
// keys still in use by a record are kept.
TEST(CryptoReplay, KnownKeysAreBoundedOldestFirst) {
  Decryption rx(key("right"), kPreviousKeyGrace, SaltLimits{.kept_keys = 3});
  struct Sender {
    Encryption tx = sender(key("right"));
    Bytes user_data = tx.encrypt_user_data({}).value();
    Bytes message = tx.encrypt_message(test::ascii("m")).value();
  };
  std::vector<Sender> senders(6);
  constexpr std::uint32_t kHolder = 100;  // keeps the key of senders[0] throughout
  ASSERT_TRUE(rx.decrypt_user_data(kHolder, senders[0].user_data, kT0).ok());
  ASSERT_TRUE(rx.decrypt_message(kHolder, senders[0].message, kT0).ok());
  for (std::uint32_t i = 1; i < senders.size(); ++i) {
    ASSERT_TRUE(rx.decrypt_user_data(i, senders[i].user_data, kT0).ok());
    ASSERT_TRUE(rx.decrypt_message(i, senders[i].message, kT0).ok());
    rx.peer_left(i);
    EXPECT_LE(rx.known_keys(), 3u);
  }
  // Announced again by a new peer: a known key keeps its windows, a forgotten
  // one starts afresh (and becomes known again: the known ones go first).
  const std::pair<std::size_t, bool> known[] = {{0, true}, {4, true}, {5, true}, {1, false}, {2, false}, {3, false}};
  std::uint32_t peer = 200;
  for (const auto& [i, kept] : known) {
    SCOPED_TRACE(i);
    ++peer;
    ASSERT_TRUE(rx.decrypt_user_data(peer, senders[i].user_data, kT0).ok());
    EXPECT_EQ(rx.decrypt_message(peer, senders[i].message, kT0).ok(), !kept);
    rx.peer_left(peer);
  }
}

// A new salt costs a key derivation: a peer gets a burst of 5 and one more
// per 500 ms; beyond that its new salts are refused and change nothing. Known
// keys cost nothing; another peer has its own budget.
TEST(CryptoPeers, NewSaltsBeyondThePeersBudgetAreRefused) {
  using namespace std::chrono_literals;
  Decryption rx(key("right"));
  constexpr std::uint32_t kPeer = 3;
  enum class Send { NewSalt, SameKey, Plain, OtherPeer };
  struct Step {
    Clock::duration after;  // since the previous step
    Send send;
    bool accepted;
  };
  const std::vector<Step> steps = {
      {0ms, Send::NewSalt, true},   {0ms, Send::NewSalt, true},  {0ms, Send::NewSalt, true},
      {0ms, Send::NewSalt, true},   {0ms, Send::NewSalt, true},  {0ms, Send::NewSalt, false},
      {0ms, Send::SameKey, true},   {0ms, Send::OtherPeer, true},
      {499ms, Send::NewSalt, false}, {1ms, Send::NewSalt, true}, {0ms, Send::NewSalt, false},
      // Plain user data does not give the budget back.
      {0ms, Send::Plain, false},    {0ms, Send::NewSalt, false},
      {1500ms, Send::NewSalt, true}, {0ms, Send::NewSalt, true}, {0ms, Send::NewSalt, true},
      {0ms, Send::NewSalt, false},
      // A long pause gives the burst back, not more.
      {1h, Send::NewSalt, true},    {0ms, Send::NewSalt, true},  {0ms, Send::NewSalt, true},
      {0ms, Send::NewSalt, true},   {0ms, Send::NewSalt, true},  {0ms, Send::NewSalt, false},
  };
  Clock::time_point now = kT0;
  std::optional<Encryption> current;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    now += step.after;
    Encryption fresh = sender(key("right"));
    const bool new_key = step.send == Send::NewSalt || step.send == Send::OtherPeer || !current;
    Encryption& tx = new_key ? fresh : *current;
    const Bytes user_data = step.send == Send::Plain ? test::ascii("plain") : tx.encrypt_user_data({}).value();
    const std::uint32_t peer = step.send == Send::OtherPeer ? kPeer + 1 : kPeer;
    const auto opened = rx.decrypt_user_data(peer, user_data, now);
    EXPECT_EQ(opened.ok(), step.accepted);
    if (step.send == Send::NewSalt && !step.accepted) {
      EXPECT_EQ(error_of(opened), CryptoError{Kind::TooManyKeys});
      // Nothing changed: the key in use (if any) still opens.
      if (current && rx.get_peer_status(kPeer) == PeerStatus::Encrypted) {
        EXPECT_TRUE(rx.decrypt_message(kPeer, current->encrypt_message({}).value(), now).ok());
      }
    }
    if (step.send == Send::NewSalt && step.accepted) current = std::move(fresh);
  }
}

// --- Interop with the Python reference ---

// Runs tests/crypto_reference.py with the project venv's Python on `requests`
// (one JSON object per line); returns its ready line and answers.
struct ReferenceRun {
  std::string skip_reason;
  std::vector<nlohmann::json> answers;
};

ReferenceRun run_reference(const std::vector<nlohmann::json>& requests) {
  ReferenceRun run;
  const std::filesystem::path source(::vorn::test::source_dir());
  std::error_code ec;
  const auto venv = source / ".venv" / "bin" / "python3";
  const std::string python = std::filesystem::exists(venv, ec) ? venv.string() : "python3";
  char dir[] = "/tmp/vorn-crypto-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {"cannot create a temporary directory", {}};
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  {
    std::ofstream f(in);
    for (const auto& r : requests) f << r.dump() << '\n';
  }
  std::string script = (source / "tests" / "crypto_reference.py").string();
  std::string py = python;
  char* argv[] = {py.data(), script.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  std::ifstream f(out);
  std::string line;
  bool ready = false;
  while (std::getline(f, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!ready) {
      if (j.is_object() && j.contains("ready")) {
        ready = true;
        continue;
      }
      run.skip_reason = "crypto reference unavailable: " + line;
      break;
    }
    run.answers.push_back(j);
  }
  if (rc != 0) run.skip_reason = "python3 not found";
  else if (!ready && run.skip_reason.empty()) run.skip_reason = "crypto reference did not start";
  std::filesystem::remove_all(dir, ec);
  return run;
}

std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

TEST(CryptoInterop, LibraryAndReferenceOpenEachOther) {
  const std::string password = "right";
  const std::string pw = to_hex(test::ascii(password));
  const std::vector<std::uint32_t> counters = {1, 127, 128, 255, 256, 65535, 65536};
  const Bytes big = pattern(64 * 1024, 9);
  const std::map<const char*, PayloadKind> kinds = {
      {"user_data", PayloadKind::UserData}, {"message", PayloadKind::Message}, {"datagram", PayloadKind::Datagram}};

  // Library side: every kind at every boundary counter, with an empty and a large payload.
  Encryption tx = sender(key(password));
  const Bytes first = tx.encrypt_user_data(test::ascii("hello")).value();
  const Bytes salt(first.begin() + 11, first.begin() + 43);
  struct Sealed {
    std::string kind;
    Bytes payload;
    std::uint32_t counter;
    Bytes data;
  };
  std::vector<Sealed> ours;
  std::vector<nlohmann::json> requests;
  auto add_open = [&](const std::string& kind, const Bytes& data) {
    requests.push_back({{"op", "open"}, {"password", pw}, {"kind", kind}, {"salt", to_hex(salt)}, {"data", to_hex(data)}});
  };
  ours.push_back({"user_data", test::ascii("hello"), 1, first});
  add_open("user_data", first);
  for (const auto& [name, kind] : kinds) {
    for (std::uint32_t c : counters) {
      if (c == 1 && kind == PayloadKind::UserData) continue;
      EncryptionTestAccess::start_counter(tx, kind, c);
      const Bytes payload = c == 1 ? Bytes{} : c == 65536 ? big : pattern(c % 300, static_cast<std::uint8_t>(c));
      Bytes sealed;
      if (kind == PayloadKind::Message) sealed = tx.encrypt_message(payload).value();
      if (kind == PayloadKind::UserData) sealed = tx.encrypt_user_data(payload).value();
      if (kind == PayloadKind::Datagram) sealed = tx.encrypt_datagram(cat({kAudioHeader, payload})).value();
      ours.push_back({name, payload, c, sealed});
      add_open(name, sealed);
    }
  }

  // Reference side: the same cases under its own salt, sealed by the helper.
  const Bytes ref_salt = pattern(32, 77);
  std::vector<Sealed> theirs;
  for (const auto& [name, kind] : kinds) {
    for (std::uint32_t c : counters) {
      const Bytes payload = c == 1 ? Bytes{} : c == 65536 ? big : pattern(c % 300, static_cast<std::uint8_t>(c + 1));
      nlohmann::json r = {{"op", "seal"},        {"password", pw},         {"kind", name},
                          {"salt", to_hex(ref_salt)}, {"counter", c},      {"payload", to_hex(payload)}};
      if (kind == PayloadKind::Datagram) r["header"] = to_hex(kAudioHeader);
      theirs.push_back({name, payload, c, {}});
      requests.push_back(r);
    }
  }

  const ReferenceRun run = run_reference(requests);
  if (!run.skip_reason.empty()) VORN_SKIP_WITHOUT(run.skip_reason);
  ASSERT_EQ(run.answers.size(), requests.size());

  // The reference opened every library seal with the announced salt and the
  // right counter, and sealing the same again gives the same bytes.
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const auto& a = run.answers[i];
    SCOPED_TRACE(ours[i].kind + " " + std::to_string(ours[i].counter));
    ASSERT_FALSE(a.contains("error")) << a.dump();
    EXPECT_EQ(hex(a.at("payload").get<std::string>()), ours[i].payload);
    EXPECT_EQ(a.at("counter").get<std::uint32_t>(), ours[i].counter);
    EXPECT_EQ(hex(a.at("salt").get<std::string>()), salt);
    if (ours[i].kind == "datagram") {
      EXPECT_EQ(hex(a.at("header").get<std::string>()), kAudioHeader);
    }
    EXPECT_EQ(hex(a.at("resealed").get<std::string>()), ours[i].data);
  }

  // The library opens every reference seal: user data first, which keys the peer.
  Decryption rx(key(password));
  constexpr std::uint32_t kPeer = 5;
  for (const char* kind : {"user_data", "message", "datagram"}) {
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      if (theirs[i].kind != kind) continue;
      SCOPED_TRACE(theirs[i].kind + " " + std::to_string(theirs[i].counter));
      const Bytes data = hex(run.answers[ours.size() + i].at("data").get<std::string>());
      Result<Bytes, CryptoError> opened = err(CryptoError{Kind::InvalidFormat});
      Bytes expected = theirs[i].payload;
      if (theirs[i].kind == "user_data") opened = rx.decrypt_user_data(kPeer, data, kT0);
      if (theirs[i].kind == "message") opened = rx.decrypt_message(kPeer, data, kT0);
      if (theirs[i].kind == "datagram") {
        opened = rx.decrypt_datagram(kPeer, data, kT0);
        expected = cat({kAudioHeader, expected});
      }
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      EXPECT_EQ(*opened, expected);
    }
  }
  EXPECT_EQ(rx.get_peer_status(kPeer), PeerStatus::Encrypted);
}

}  // namespace
}  // namespace vorn::crypto
