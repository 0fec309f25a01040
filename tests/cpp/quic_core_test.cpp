// The connection core without sockets: an in-process ngtcp2 server that echoes
// streams and datagrams, reached over an in-memory link with a virtual clock
// (delay, loss, seed).
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>

#include "common/random.hpp"
#include "test_util.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_core.hpp"
#include "transport/tls_config.hpp"

namespace {

using namespace vorn::quic;
using detail::StreamState;
using vorn::test::Bytes;
using vorn::test::pattern;

// Timestamps count nanoseconds, as ngtcp2's do, so kMs is one millisecond and 10 * kMs is 10 ms.
constexpr Timestamp kMs = 1'000'000;

// A self-signed certificate for "localhost", made once.
gnutls_certificate_credentials_t server_credentials() {
  // The certificate is valid from an hour before creation to a day after. It is self-signed with
  // an ECDSA P-256 key over SHA-256, and every EchoServer shares it through this static.
  static gnutls_certificate_credentials_t creds = [] {
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    const unsigned char serial[] = {1};
    gnutls_x509_crt_set_serial(crt, serial, sizeof(serial));
    const time_t now = time(nullptr);
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 86400);
    gnutls_x509_crt_set_dn(crt, "CN=localhost", nullptr);
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    gnutls_certificate_credentials_t c;
    gnutls_certificate_allocate_credentials(&c);
    gnutls_certificate_set_x509_key(c, &crt, 1, key);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return c;
  }();
  return creds;
}

// Takes ip and port in host order and stores both in network order.
sockaddr_in address(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}

// One direction of the link: packets arrive `delay` after they were sent unless lost.
struct Link {
  Timestamp delay = 10 * kMs;
  double loss = 0.0;
  std::mt19937 rng{1};
  std::deque<std::pair<Timestamp, Bytes>> in_flight;

  void send(std::span<const std::uint8_t> pkt, Timestamp now) {
    // Each packet draws one number in [0, 1). Loss 0.0 drops none and 1.0 drops all, and a given
    // seed drops the same packets on every run.
    if (std::uniform_real_distribution<double>(0, 1)(rng) < loss) return;
    // With a fixed delay and a clock that never goes back, arrival times rise in send order, so
    // the front of the deque is the next arrival.
    in_flight.emplace_back(now + delay, Bytes(pkt.begin(), pkt.end()));
  }
  // UINT64_MAX means nothing is in flight, and Sim::run treats it as no event.
  Timestamp next() const { return in_flight.empty() ? UINT64_MAX : in_flight.front().first; }
};

// A QUIC server that echoes each stream on itself and each datagram.
class EchoServer {
 public:
  // The client's path mirrors this one: Sim passes remote() as the client's local address and
  // local() as its remote.
  EchoServer() : local_(address(0x0a000002, 443)), remote_(address(0x0a000001, 50000)) {}
  ~EchoServer() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (session_ != nullptr) gnutls_deinit(session_);
  }

  // Bytes received per stream, and how many had arrived on all streams before a stream's first byte.
  std::map<std::int64_t, std::size_t> received;
  std::map<std::int64_t, std::size_t> first_byte_after;
  std::size_t total_received = 0;

  // The first packet that ngtcp2_accept takes creates the connection, and anything before it is
  // dropped. A read error marks the server failed, after which expiry, handle_expiry and write do
  // nothing.
  void receive(std::span<const std::uint8_t> pkt, Timestamp now) {
    if (conn_ == nullptr && !accept(pkt, now)) return;
    ngtcp2_pkt_info pi{};
    ngtcp2_path path = this->path();
    if (ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now) != 0) failed_ = true;
  }

  // UINT64_MAX keeps a missing or failed connection out of Sim's choice of the next event.
  Timestamp expiry() const { return conn_ == nullptr || failed_ ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_); }
  void handle_expiry(Timestamp now) {
    if (conn_ != nullptr && !failed_ && ngtcp2_conn_handle_expiry(conn_, now) != 0) failed_ = true;
  }

  // Writes up to 64 packets of at most 1500 bytes per call, with queued datagrams going before
  // stream data.
  void write(Timestamp now, Link& out) {
    if (conn_ == nullptr || failed_) return;
    ngtcp2_path path = this->path();
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[1500];
    for (int i = 0; i < 64; ++i) {
      ngtcp2_ssize n = 0;
      if (!datagrams_.empty()) {
        ngtcp2_vec v{datagrams_.front().data(), datagrams_.front().size()};
        int accepted = 0;
        n = ngtcp2_conn_writev_datagram(conn_, &path, &pi, buf, sizeof(buf), &accepted, 0, 0, &v, 1, now);
        // A datagram leaves the queue once it is in a packet or when the write fails. A packet
        // written without it (accepted 0, n > 0) keeps it for the next round.
        if (accepted != 0 || n < 0) datagrams_.pop_front();
        if (n < 0) continue;
      } else {
        Echo* e = nullptr;
        std::int64_t id = -1;
        // echoes_ is ordered by stream id, so the lowest-numbered stream with unsent data and no
        // block goes first.
        for (auto& [sid, echo] : echoes_) {
          if (echo.pending() && !echo.blocked) {
            e = &echo;
            id = sid;
            break;
          }
        }
        ngtcp2_vec v{};
        std::size_t nvec = 0;
        std::uint32_t flags = 0;
        // When no stream qualifies, id stays -1 and no data is passed, so the call writes only
        // control frames, or nothing.
        if (e != nullptr) {
          if (e->piece < e->pieces.size()) {
            v = {e->pieces[e->piece].data() + e->offset, e->pieces[e->piece].size() - e->offset};
            nvec = 1;
          }
          // FIN is requested with the last piece, or on its own once every piece is sent but FIN
          // is not.
          if (e->fin && e->piece + 1 >= e->pieces.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        n = ngtcp2_conn_writev_stream(conn_, &path, &pi, buf, sizeof(buf), &ndatalen, flags, id, &v, nvec, now);
        // Flow control stopped this stream, so it is skipped until extend_max_stream_data clears
        // blocked.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          e->blocked = true;
          continue;
        }
        if (n < 0) {
          failed_ = true;
          return;
        }
        // ndatalen is the number of stream bytes taken into the packet. advance marks FIN sent
        // only if it was requested and every piece has been consumed.
        if (e != nullptr && ndatalen >= 0) e->advance(static_cast<std::size_t>(ndatalen), flags != 0);
      }
      // n == 0 means nothing is left to send.
      if (n == 0) break;
      out.send({buf, static_cast<std::size_t>(n)}, now);
    }
    // Records the send time for ngtcp2's pacing.
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
  }

  ngtcp2_addr local() { return {reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof(local_)}; }
  ngtcp2_addr remote() { return {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof(remote_)}; }

 private:
  struct Echo {
    std::deque<Bytes> pieces;  // stable storage until the connection ends
    std::size_t piece = 0;     // next piece to send, from `offset`
    std::size_t offset = 0;
    bool fin = false;
    bool fin_sent = false;
    bool blocked = false;
    bool pending() const { return piece < pieces.size() || (fin && !fin_sent); }
    // For example, with pieces of 3 and 5 bytes at piece 0, offset 0, advancing by 4 ends at piece
    // 1, offset 1.
    void advance(std::size_t n, bool with_fin) {
      while (n > 0 && piece < pieces.size()) {
        const std::size_t take = std::min(n, pieces[piece].size() - offset);
        offset += take;
        n -= take;
        if (offset == pieces[piece].size()) {
          ++piece;
          offset = 0;
        }
      }
      if (with_fin && piece == pieces.size()) fin_sent = true;
    }
  };

  ngtcp2_path path() {
    return {{reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof(local_)},
            {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof(remote_)},
            nullptr};
  }

  bool accept(std::span<const std::uint8_t> pkt, Timestamp now) {
    ngtcp2_pkt_hd hd;
    // Builds the server connection from the client's first packet and returns false when the
    // packet cannot start one.
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return false;

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      vorn::fill_secure_random(std::span<std::uint8_t>(dest, len));
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
      vorn::fill_secure_random(std::span<std::uint8_t>(cid->data, cidlen));
      cid->datalen = cidlen;
      vorn::fill_secure_random(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
      return 0;
    };
    // Stores a copy of each chunk for echoing and returns its length to the stream and connection
    // flow-control windows at once. The client's sending therefore never waits on how fast the
    // echo drains.
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* user, void*) {
      auto& s = *static_cast<EchoServer*>(user);
      // first_byte_after stores total_received at a stream's first non-empty chunk, so 0 means no
      // bytes had arrived on any stream before it.
      if (len > 0 && s.first_byte_after.count(id) == 0) s.first_byte_after[id] = s.total_received;
      s.received[id] += len;
      s.total_received += len;
      Echo& e = s.echoes_[id];
      if (len > 0) e.pieces.emplace_back(data, data + len);
      if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) e.fin = true;
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };
    // New send credit ends a stream's blocked state, so write tries that stream again.
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      static_cast<EchoServer*>(user)->echoes_[id].blocked = false;
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
      static_cast<EchoServer*>(user)->datagrams_.emplace_back(data, data + len);
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Allows 100 streams of each kind, 1 MiB per stream, 16 MiB per connection, a 30 s idle
    // timeout and datagram frames of up to 65,535 bytes.
    params.initial_max_streams_bidi = 100;
    params.initial_max_streams_uni = 100;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 16 << 20;
    params.max_idle_timeout = 30'000 * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = 65535;
    // A server echoes the client's original destination connection ID in its transport parameters.
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;

    ngtcp2_cid scid;
    scid.datalen = 18;
    vorn::fill_secure_random(std::span<std::uint8_t>(scid.data, scid.datalen));
    ngtcp2_path p = path();
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr, this) != 0)
      return false;

    // Allows TLS 1.3 only, with ALPN h3 mandatory, matching the h3 that the client session in Sim
    // asks for.
    gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    ngtcp2_crypto_gnutls_configure_server_session(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, server_credentials());
    gnutls_datum_t h3{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    gnutls_alpn_set_protocols(session_, &h3, 1, GNUTLS_ALPN_MANDATORY);
    // conn_ref_ lets ngtcp2's crypto callbacks get from the gnutls session back to conn_.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<EchoServer*>(ref->user_data)->conn_; };
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
  }

  sockaddr_in local_;
  sockaddr_in remote_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  bool failed_ = false;
  std::map<std::int64_t, Echo> echoes_;
  std::deque<Bytes> datagrams_;
};

// The client core and the echo server joined by two links, on a virtual clock.
class Sim : public CoreEvents, public PacketSink {
 public:
  // Packets the core sends travel on the up link, and the server's replies on the down link. The
  // two links use seed and seed + 1, so their losses differ. The client's TLS session accepts any
  // certificate, so the self-signed one passes. The event callbacks below do nothing because tests
  // poll the core directly.
  Sim(Timestamp delay, double loss, unsigned seed) {
    up.delay = down.delay = delay;
    up.loss = down.loss = loss;
    up.rng.seed(seed);
    down.rng.seed(seed + 1);
    auto tls = vorn::tls::QuicTlsSession::create("localhost", vorn::tls::VerifyMode::AcceptAll, "h3");
    if (!tls.ok()) throw std::runtime_error(tls.error());
    auto r = core.init(server.remote(), server.local(), std::move(*tls), now);
    if (!r.ok()) throw std::runtime_error(r.error().message());
  }

  std::shared_ptr<StreamState> make_stream(std::int64_t id, bool local) override {
    return std::make_shared<StreamState>(id, local);
  }
  void stream_changed(StreamState&) override {}
  void connection_changed() override {}
  void datagram_received() override {}
  void write_needed() override {}
  void ended() override {}
  // Returning true reports the packet as handed over, even when the link then drops it.
  bool send(std::span<const std::uint8_t> packet) override {
    up.send(packet, now);
    return true;
  }

  // Moves time on until `done()` holds; false if it does not within `limit` of virtual time.
  template <class Done>
  bool run(Done done, Timestamp limit = 120'000 * kMs) {
    // Each round lets the core update and both sides write, then tests done. It then jumps the
    // clock to the earliest timer or arrival, delivers every packet due by then and runs expired
    // timers. done is tested after the writes, so a condition met by writing counts. It gives up
    // when nothing is scheduled or the next event lies past now + limit, which defaults to 120,000
    // ms of virtual time.
    const Timestamp end = now + limit;
    for (;;) {
      core.update();
      core.write(now, *this);
      server.write(now, down);
      if (done()) return true;
      const Timestamp next = std::min({core.expiry(), server.expiry(), up.next(), down.next()});
      if (next == UINT64_MAX || next > end) return false;
      // max keeps the clock from going back when an expiry already lies in the past.
      now = std::max(now, next);
      while (up.next() <= now) {
        server.receive(up.in_flight.front().second, now);
        up.in_flight.pop_front();
      }
      while (down.next() <= now) {
        core.receive(down.in_flight.front().second, now);
        down.in_flight.pop_front();
      }
      if (core.expiry() <= now) core.handle_expiry(now);
      if (server.expiry() <= now) server.handle_expiry(now);
    }
  }

  // Writes all of `data` as the send window allows, then FIN, while the clock runs.
  bool send_all(StreamState& st, std::span<const std::uint8_t> data) {
    // Each round appends as much of the rest as send_window_left allows. The stream is finished
    // only once run has seen every byte appended.
    std::size_t off = 0;
    bool ok = run([&] {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(data.size() - off, core.send_window_left()));
      if (n > 0) core.append_tx(st, data.subspan(off, n));
      off += n;
      return off == data.size();
    });
    return ok && core.finish_stream(st).ok();
  }

  // Reads what arrived on `st` into `out`; true at the end of the stream.
  bool drain(StreamState& st, Bytes& out) {
    // Copies the unread bytes out, removes them from the stream and tells the core that n bytes
    // were consumed.
    const std::size_t n = st.unread();
    if (n > 0) {
      out.insert(out.end(), st.unread_data(), st.unread_data() + n);
      st.take_rx(n);
      core.consume(st, n);
    }
    return st.rx_fin && st.unread() == 0;
  }

  Timestamp now = 1'000 * kMs;
  Link up, down;
  EchoServer server;
  QuicCore core{*this};
};

// Returns nullptr when opening fails or yields no stream, after EXPECT_TRUE has recorded a
// failure.
std::shared_ptr<StreamState> open_bidi(Sim& sim) {
  auto st = sim.core.open_stream(true);
  EXPECT_TRUE(st.ok());
  if (!st.ok() || !*st) return nullptr;
  (*st)->send_handle = (*st)->recv_handle = true;
  return *st;
}

TEST(QuicCoreSimTest, EchoesOverDelayAndLoss) {
  struct Case {
    const char* name;
    Timestamp delay;
    double loss;
    unsigned seed;
  };
  const Case cases[] = {
      {"clean 10 ms", 10 * kMs, 0.0, 1},
      {"60 ms, 3% loss", 60 * kMs, 0.03, 7},
      {"20 ms, 10% loss", 20 * kMs, 0.10, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(c.delay, c.loss, c.seed);
    // The handshake and the echo each run on virtual time, for 120 s at most.
    ASSERT_TRUE(sim.run([&] { return sim.core.handshake_done(); }));
    ASSERT_TRUE(sim.core.max_datagram_size().has_value());

    auto st = open_bidi(sim);
    ASSERT_TRUE(st);
    const Bytes data = pattern(3'000'000);
    ASSERT_TRUE(sim.send_all(*st, data));
    Bytes echoed;
    ASSERT_TRUE(sim.run([&] { return sim.drain(*st, echoed); }));
    EXPECT_TRUE(echoed == data);

    // Datagrams come back unless lost.
    detail::DatagramQueue inbox(QuicCore::kDatagramSendBuffer);
    detail::BufferPool pool;
    // Sends fifty 1000-byte datagrams to the core in one call. The wait for their echoes is capped
    // at 5,000 ms and its result is ignored, because losses can keep some from returning.
    for (std::uint8_t i = 0; i < 50; ++i) inbox.push(pattern(1000, i), pool);
    sim.core.take_datagrams(inbox, pool);
    std::size_t back = 0;
    sim.run([&] {
      while (auto d = sim.core.pop_datagram()) back += d->size() == 1000 ? 1 : 0;
      return back == 50;
    }, 5'000 * kMs);
    // More than 49 means all 50 on a clean link. With loss, more than half must return.
    EXPECT_GT(back, c.loss > 0 ? 25u : 49u);

    ConnectionStats stats;
    sim.core.fill_stats(stats);
    if (c.loss > 0) {
      EXPECT_GT(stats.lost_packets, 0u);
      EXPECT_GT(stats.congestion_events, 0u);
    } else {
      EXPECT_EQ(stats.lost_packets, 0u);
    }
    // Each round trip crosses both links, each adding delay, so min_rtt is at least 2 × delay, for
    // example 120 ms in the 60 ms case.
    EXPECT_GE(stats.min_rtt.count(), static_cast<std::int64_t>(2 * c.delay));
  }
}

TEST(QuicCoreSimTest, HigherPriorityStreamGoesFirst) {
  Sim sim(20 * kMs, 0.0, 5);
  ASSERT_TRUE(sim.run([&] { return sim.core.handshake_done(); }));
  auto low = open_bidi(sim);
  auto high = open_bidi(sim);
  ASSERT_TRUE(low && high);
  sim.core.set_priority(*high, 1);
  // Both are queued before anything is written; the high one's bytes all go first.
  const Bytes data = pattern(400'000);
  // Both 400,000-byte writes are queued before any run, so only priority decides order. high's
  // first byte arrives with 0 bytes before it, and low's arrives after all 400,000 of high's.
  sim.core.append_tx(*low, data);
  sim.core.append_tx(*high, data);
  ASSERT_TRUE(sim.run([&] { return sim.server.received[low->id] == data.size(); }));
  EXPECT_EQ(sim.server.first_byte_after[high->id], 0u);
  EXPECT_EQ(sim.server.first_byte_after[low->id], data.size());
}

TEST(QuicCoreSimTest, SilentPeerTimesOut) {
  Sim sim(10 * kMs, 1.0, 1);  // nothing gets through
  // With loss 1.0 no packet reaches the server, so within 60 s of virtual time the core must
  // report timed_out and never finish the handshake.
  EXPECT_TRUE(sim.run([&] { return sim.core.error().has_value(); }, 60'000 * kMs));
  EXPECT_EQ(sim.core.error(), ConnectionError::timed_out());
  EXPECT_FALSE(sim.core.handshake_done());
}

}  // namespace
