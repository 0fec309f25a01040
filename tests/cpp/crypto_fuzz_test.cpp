// Mutated sealed payloads and random bytes through every opener: no crash, no
// read outside the input (run under the sanitizer build), and nothing opens
// without a valid tag: an accepted sealed input is byte-identical to one the
// sender produced.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "crypto/sealed.hpp"
#include "fuzz_util.hpp"
#include "test_util.hpp"
#include "transport/webtransport.hpp"

namespace vorn::crypto {
namespace {

using test::cat;
using test::hex;

constexpr std::uint32_t kPeer = 9;
// One instant for every call: a replaced key stays usable throughout.
const Clock::time_point kT0{};
// No budget for new salts, so that every mutated salt reaches the derivation.
constexpr SaltLimits kEverySalt{.burst = std::numeric_limits<std::uint32_t>::max()};

struct Corpus {
  MasterKeyPtr master = MasterKey::generate(test::ascii("fuzz"));
  Encryption tx = test::must(Encryption::create(master), "create");
  std::vector<Bytes> user_data, messages, datagrams;
  std::vector<Bytes> valid;
  // User data of an earlier key of the same sender.
  Bytes earlier_user_data = test::must(Encryption::create(master), "create").encrypt_user_data({}).value();

  bool is_valid(const Bytes& b) const { return std::ranges::find(valid, b) != valid.end(); }

  Corpus() {
    for (std::size_t n : {0, 1, 40, 300}) {
      user_data.push_back(tx.encrypt_user_data(test::pattern(n)).value());
      messages.push_back(tx.encrypt_message(test::pattern(n, 1)).value());
      datagrams.push_back(tx.encrypt_datagram(cat({hex("01 07 91 91 00"), test::pattern(n, 2)})).value());
      datagrams.push_back(tx.encrypt_datagram(cat({hex("09 2a 92 94 01 02 03 04 90"), test::pattern(n, 3)})).value());
    }
    for (const auto* set : {&user_data, &messages, &datagrams}) valid.insert(valid.end(), set->begin(), set->end());
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// A receiver keyed with the corpus sender, whose key replaced an earlier one:
// what does not open under the key in use is tried under the replaced one.
// User data is fuzzed on its own receiver because failures there change the
// peer's record.
Decryption keyed_receiver() {
  Decryption rx(corpus().master);
  EXPECT_TRUE(rx.decrypt_user_data(kPeer, corpus().earlier_user_data, kT0).ok());
  EXPECT_TRUE(rx.decrypt_user_data(kPeer, corpus().user_data[0], kT0).ok());
  return rx;
}

TEST(CryptoFuzz, MutatedSealedInputsOpenOnlyWhenUnchanged) {
  Corpus& c = corpus();
  Decryption rx = keyed_receiver();
  Decryption ud_rx(c.master, kPreviousKeyGrace, kEverySalt);
  // Regression: an empty sealed content with a wrong tag was wiped through a
  // null pointer.
  Bytes empty_bad_tag = c.messages[0];
  empty_bad_tag.back() ^= 1;
  EXPECT_FALSE(rx.decrypt_message(kPeer, empty_bad_tag, kT0).ok());
  test::fuzz_rounds(20261213, [&](std::mt19937& rng) {
    auto check = [&](const Bytes& input, const Result<Bytes, CryptoError>& r) {
      if (r.ok()) {
        EXPECT_TRUE(c.is_valid(input)) << testing::PrintToString(input);
      }
    };
    for (int i = 0; i < 20000; ++i) {
      const Bytes m = test::mutate_msgpack(c.messages[rng() % c.messages.size()], rng);
      check(m, rx.decrypt_message(kPeer, m, kT0));
      const Bytes d = test::mutate_msgpack(c.datagrams[rng() % c.datagrams.size()], rng);
      // Kinds 0 and 2 are never sealed and pass as they are.
      const auto r = rx.decrypt_datagram(kPeer, d, kT0);
      if (!d.empty() && (d[0] == 0 || d[0] == 2)) continue;
      check(d, r);
      check(d, rx.decrypt_prefixed_datagram(kPeer, Bytes{0x00}, d, kT0));
    }
    // Every new salt costs a peer key derivation: fewer rounds.
    for (int i = 0; i < 3000; ++i) {
      const Bytes u = test::mutate_msgpack(c.user_data[rng() % c.user_data.size()], rng);
      check(u, ud_rx.decrypt_user_data(kPeer, u, kT0));
    }
  });
}

TEST(CryptoFuzz, RandomBytes) {
  Corpus& c = corpus();
  Decryption rx = keyed_receiver();
  Decryption plain_rx(nullptr);
  EXPECT_TRUE(plain_rx.decrypt_user_data(kPeer, test::ascii("plain"), kT0).ok());
  test::fuzz_rounds(77, [&](std::mt19937& rng) {
    for (int i = 0; i < 20000; ++i) {
      Bytes input = test::random_bytes(rng, rng() % 64);
      // Often a valid start, so that the deeper paths are reached.
      switch (rng() % 4) {
        case 0: input.insert(input.begin(), kPayloadMarker.begin(), kPayloadMarker.end()); break;
        case 1: input = cat({hex("01 07 91 91 00 81 06 93 ce564f524e"), input}); break;
        default: break;
      }
      const bool passes = !input.empty() && (input[0] == 0 || input[0] == 2);
      for (const auto& r : {rx.decrypt_message(kPeer, input, kT0), rx.decrypt_datagram(kPeer, input, kT0)}) {
        if (r.ok() && !passes) {
          EXPECT_TRUE(c.is_valid(input));
        }
      }
      (void)plain_rx.decrypt_message(kPeer, input, kT0);
      (void)plain_rx.decrypt_datagram(kPeer, input, kT0);
      (void)c.tx.encrypt_datagram(input);
      // Behind a session prefix, as the transport cuts it.
      if (auto parts = h3::split_datagram(input)) {
        (void)rx.decrypt_prefixed_datagram(kPeer, parts->prefix, parts->payload, kT0);
        (void)plain_rx.decrypt_prefixed_datagram(kPeer, parts->prefix, parts->payload, kT0);
        (void)c.tx.encrypt_prefixed_datagram(parts->prefix, parts->payload);
      }
    }
    Decryption ud_rx(c.master, kPreviousKeyGrace, kEverySalt);
    for (int i = 0; i < 2000; ++i) {
      Bytes input = cat({Bytes(kPayloadMarker.begin(), kPayloadMarker.end()), hex("93 c420")});
      for (int n = static_cast<int>(rng() % 80); n > 0; --n) input.push_back(static_cast<std::uint8_t>(rng()));
      EXPECT_FALSE(ud_rx.decrypt_user_data(kPeer, input, kT0).ok());
      (void)plain_rx.decrypt_user_data(kPeer + 1, input, kT0);
    }
  });
}

// Random sequences of what peers, the server and the room can do to the
// records: announcing any sender's user data (old or new) as any peer, peers
// leaving, reconnections, password changes and time passing. Whatever the
// order, no sealed message or datagram opens twice.
TEST(CryptoFuzz, NothingOpensTwiceWhateverHappensToTheRecords) {
  using namespace std::chrono_literals;
  const MasterKeyPtr master = corpus().master;
  const MasterKeyPtr other = MasterKey::generate(test::ascii("other"));
  struct Sender {
    Encryption tx;
    std::vector<Bytes> user_data, sealed;
  };
  std::vector<Sender> senders;
  for (int i = 0; i < 3; ++i) {
    Sender s{test::must(Encryption::create(master), "create"), {}, {}};
    for (int j = 0; j < 3; ++j) {
      s.user_data.push_back(s.tx.encrypt_user_data(test::pattern(j)).value());
      for (int k = 0; k < 4; ++k) {
        s.sealed.push_back(s.tx.encrypt_message(test::pattern(k, 1)).value());
        s.sealed.push_back(s.tx.encrypt_datagram(cat({hex("01 07 91 91 00"), test::pattern(k, 2)})).value());
      }
    }
    senders.push_back(std::move(s));
  }
  test::fuzz_rounds(4242, [&](std::mt19937& rng) {
    Decryption rx(master);
    Clock::time_point now = kT0;
    std::set<Bytes> opened;
    for (int step = 0; step < 3000; ++step) {
      const std::uint32_t peer = 1 + rng() % 4;
      const Sender& s = senders[rng() % senders.size()];
      switch (rng() % 10) {
        case 0: rx.peer_left(peer); break;
        case 1: rx.room_left(); break;
        case 2:
          rx.change_master_key(other);
          rx.change_master_key(master);
          break;
        case 3: now += std::chrono::milliseconds(rng() % 3000); break;
        case 4:
        case 5: (void)rx.decrypt_user_data(peer, s.user_data[rng() % s.user_data.size()], now); break;
        default: {
          const Bytes& sealed = s.sealed[rng() % s.sealed.size()];
          const bool ok = sealed[0] == 0x01 ? rx.decrypt_datagram(peer, sealed, now).ok()
                                            : rx.decrypt_message(peer, sealed, now).ok();
          if (ok) {
            EXPECT_TRUE(opened.insert(sealed).second) << "opened twice at step " << step;
          }
        }
      }
    }
    EXPECT_GT(opened.size(), 0u);
  });
}

}  // namespace
}  // namespace vorn::crypto
