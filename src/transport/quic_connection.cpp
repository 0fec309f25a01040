#include "transport/quic_connection.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "common/log.hpp"
#include "common/random.hpp"
#include "transport/quic_address.hpp"
#include "transport/quic_failure.hpp"
#include "transport/tls_config.hpp"

namespace vorn::quic {

namespace {

constexpr std::string_view kLog = "vorn::quic";
constexpr std::size_t kReadBatch = 64;
constexpr std::size_t kMaxBurst = 64;
// Short header (flags, largest DCID, longest packet number) plus AEAD tag.
constexpr std::size_t kShortHeaderOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16;

// Path MTU probe sizes, largest first; each failure moves down 20 bytes.
constexpr std::uint16_t kPmtudProbes[] = {1452, 1432, 1412, 1392, 1372, 1352, 1332,
                                          1312, 1292, 1272, 1252, 1232, 1212};

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::size_t varint_len(std::uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Waits for `signal`; false when the awaiting operation was cancelled.
template <class Signal>
asio::awaitable<bool> woken(Signal& signal) {
  co_await signal.wait();
  co_return !co_await cancelled();
}

ConnectionError cancelled_error() { return {ConnectionError::Kind::LocallyClosed, 0, "cancelled"}; }
StreamError stream_error(StreamError::Kind kind) { return {kind, std::nullopt, std::nullopt}; }

// A completion handler that runs `fn` unless the operation failed or the connection is gone.
template <class C>
auto when_alive(std::weak_ptr<C> w, void (C::*fn)()) {
  return [w = std::move(w), fn](asio::error_code ec) {
    if (auto self = w.lock(); self && !ec) (self.get()->*fn)();
  };
}

}  // namespace

// Wakes every coroutine waiting on it; waiters re-check their condition.
class QuicConnection::Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

namespace detail {

// A stream's state with the timer its waiters sleep on.
struct Stream : StreamState {
  Stream(const asio::any_io_executor& ex, std::int64_t stream_id, bool is_local)
      : StreamState(stream_id, is_local), timer(ex, asio::steady_timer::time_point::max()) {}

  void notify() { timer.cancel(); }
  asio::awaitable<void> wait() {
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::steady_timer timer;
};

}  // namespace detail

using detail::Stream;
using detail::StreamState;

// ---------------------------------------------------------------------------
// ngtcp2 callbacks

struct QuicConnection::Callbacks {
  static QuicConnection& self(void* user_data) { return *static_cast<QuicConnection*>(user_data); }

  static Stream* stream(QuicConnection& c, std::int64_t id, void* stream_user_data) {
    if (stream_user_data != nullptr) return static_cast<Stream*>(stream_user_data);
    auto it = c.streams_.find(id);
    return it == c.streams_.end() ? nullptr : it->second.get();
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    fill_secure_random(std::span<std::uint8_t>(dest, len));
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void*) {
    fill_secure_random(std::span<std::uint8_t>(cid->data, cidlen));
    cid->datalen = cidlen;
    fill_secure_random(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& c = self(user_data);
    c.handshake_done_ = true;
    c.conn_signal_->notify();
    return 0;
  }

  static int stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
    auto& c = self(user_data);
    auto st = c.make_stream(id, false);
    ngtcp2_conn_set_stream_user_data(conn, id, st.get());
    st->queued = true;
    (StreamState::is_bidi(id) ? c.incoming_bidi_ : c.incoming_uni_).push_back(st);
    c.conn_signal_->notify();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void* sud) {
    auto& c = self(user_data);
    Stream* st = stream(c, id, sud);
    if (st == nullptr) return 0;
    if (!st->rx_wanted()) {
      // Nobody will read this: give the credit back right away.
      st->rx_consumed += len;
      c.pending_conn_credit_ += len;
    } else {
      st->push_rx({data, len});
    }
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) st->rx_fin = true;
    st->notify();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user_data, void* sud) {
    auto& c = self(user_data);
    Stream* st = stream(c, id, sud);
    if (st == nullptr) return 0;
    if (const std::uint64_t released = st->on_acked(offset + len, c.chunks_); released > 0) {
      c.tx_buffered_ -= released;
      c.wake_writers();
    }
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t app_error_code,
                          void* user_data, void* sud) {
    auto& c = self(user_data);
    Stream* st = stream(c, id, sud);
    if (st == nullptr) return 0;
    st->on_closed(app_error_code, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0);
    c.release_window(*st, st->tx_end);
    st->notify();
    c.credit_dirty_ = true;
    c.try_retire(*st);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t app_error_code,
                          void* user_data, void* sud) {
    auto& c = self(user_data);
    Stream* st = stream(c, id, sud);
    if (st == nullptr) return 0;
    if (!st->rx_reset) st->rx_reset = app_error_code;
    c.discard_rx(*st);
    st->notify();
    return 0;
  }

  static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).conn_signal_->notify();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void* sud) {
    auto& c = self(user_data);
    Stream* st = stream(c, id, sud);
    if (st == nullptr) return 0;
    st->tx_blocked = false;
    c.scheduler_.mark_ready(*st);
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                           void* user_data) {
    auto& c = self(user_data);
    {
      std::lock_guard lock(c.mutex_);  // for the shared buffers
      c.rx_datagrams_.push({data, len}, c.datagram_buffers_);
    }
    c.dgram_signal_->notify();
    return 0;
  }

  static int lost_datagram(ngtcp2_conn*, std::uint64_t, void* user_data) {
    ++self(user_data).counters_.lost_datagrams;
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    self(user_data).stateless_reset_ = true;
    return 0;
  }

  static void qlog(void* user_data, std::uint32_t, const void* data, std::size_t len) {
    auto& c = self(user_data);
    std::string_view record(static_cast<const char*>(data), len);
    c.qlog_.feed(record, [&c](std::uint64_t id, std::uint64_t code) {
      auto it = c.streams_.find(static_cast<std::int64_t>(id));
      if (it != c.streams_.end()) c.on_peer_stopped(*it->second, code);
    });
  }
};

// ---------------------------------------------------------------------------
// Set-up and tear-down

QuicConnection::QuicConnection(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& remote,
                               std::string_view server_name)
    : ex_(ex),
      remote_(remote),
      server_name_(server_name),
      socket_(ex),
      expiry_timer_(ex),
      conn_signal_(std::make_unique<Signal>(ex)),
      dgram_signal_(std::make_unique<Signal>(ex)) {}

Result<std::shared_ptr<QuicConnection>, ConnectError> QuicConnection::start(const asio::any_io_executor& ex,
                                                                           const asio::ip::udp::endpoint& remote,
                                                                           std::string_view server_name,
                                                                           const ConnectOptions& options) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(ex, remote, server_name));
  VORN_TRY(c->init(options));
  c->start_read();
  c->after_io();
  return c;
}

Status<ConnectError> QuicConnection::init(const ConnectOptions& options) {
  using Kind = ConnectError::Kind;
  asio::error_code ec;
  socket_.open(remote_.protocol(), ec);
  if (!ec) socket_.bind(asio::ip::udp::endpoint(remote_.protocol(), 0), ec);
  if (!ec) socket_.connect(remote_, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (!ec) local_ = socket_.local_endpoint(ec);
  if (ec) return err(ConnectError::make(Kind::IO, ec.message()));
  VORN_DEBUG(kLog, "created endpoint with local address {}", format_endpoint(local_));

  auto tls = tls::QuicTlsSession::create(
      server_name_, tls::verify_mode(options.allow_invalid_certificates, options.allow_invalid_hostnames), "h3");
  if (!tls.ok()) return err(ConnectError::make(Kind::QuicCipherSuite, std::move(tls).error()));
  tls_ = std::move(*tls);

  ngtcp2_path_storage_init(&path_, local_.data(), local_.size(), remote_.data(), remote_.size(), nullptr);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &Callbacks::rand;
  cb.get_new_connection_id = &Callbacks::get_new_connection_id;
  cb.handshake_completed = &Callbacks::handshake_completed;
  cb.stream_open = &Callbacks::stream_open;
  cb.recv_stream_data = &Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = &Callbacks::acked_stream_data_offset;
  cb.stream_close = &Callbacks::stream_close;
  cb.stream_reset = &Callbacks::stream_reset;
  cb.extend_max_local_streams_bidi = &Callbacks::extend_max_local_streams;
  cb.extend_max_local_streams_uni = &Callbacks::extend_max_local_streams;
  cb.extend_max_stream_data = &Callbacks::extend_max_stream_data;
  cb.recv_datagram = &Callbacks::recv_datagram;
  cb.lost_datagram = &Callbacks::lost_datagram;
  cb.recv_stateless_reset = &Callbacks::recv_stateless_reset;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.initial_rtt = 333 * NGTCP2_MILLISECONDS;
  settings.max_tx_udp_payload_size = kMaxTxUdpPayloadSize;
  settings.max_stream_window = kStreamReceiveWindow;
  settings.max_window = kConnectionReceiveWindow;
  settings.pmtud_probes = kPmtudProbes;
  settings.pmtud_probeslen = std::size(kPmtudProbes);
  settings.qlog_write = &Callbacks::qlog;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = kMaxRemoteBidiStreams;
  params.initial_max_streams_uni = kInitialRemoteUniStreams;
  params.initial_max_stream_data_bidi_local = kStreamReceiveWindow;
  params.initial_max_stream_data_bidi_remote = kStreamReceiveWindow;
  params.initial_max_stream_data_uni = kStreamReceiveWindow;
  params.initial_max_data = kConnectionReceiveWindow;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(kIdleTimeout.count()) * NGTCP2_MILLISECONDS;
  params.max_udp_payload_size = kMaxUdpPayloadSize;
  params.max_datagram_frame_size = kMaxDatagramFrameSize;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  fill_secure_random(std::span<std::uint8_t>(dcid.data, dcid.datalen));
  scid.datalen = 16;
  fill_secure_random(std::span<std::uint8_t>(scid.data, scid.datalen));

  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return err(ConnectError::make(Kind::QuicConnect, ngtcp2_strerror(rv)));
  }
  tls_->attach(conn_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());
  return {};
}

QuicConnection::~QuicConnection() {
  if (conn_ != nullptr) {
    if (!error_ && !socket_closed_) send_application_close(0, {});
    ngtcp2_conn_del(conn_);
  }
}

asio::ip::udp::endpoint QuicConnection::local_endpoint() const { return local_; }

// ---------------------------------------------------------------------------
// Socket and timer

void QuicConnection::start_read() {
  if (socket_closed_) return;
  socket_.async_wait(asio::ip::udp::socket::wait_read, when_alive(weak_from_this(), &QuicConnection::on_readable));
}

void QuicConnection::on_readable() {
  if (socket_closed_) return;
  bool answer_close = false;
  for (std::size_t i = 0; i < kReadBatch && !socket_closed_; ++i) {
    asio::error_code ec;
    std::size_t n = socket_.receive(asio::buffer(rx_buf_), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      // ICMP errors surface on connected sockets; they are not trusted to end the connection.
      VORN_TRACE(kLog, "receive on {} failed; {}", format_endpoint(local_), ec.message());
      continue;
    }
    ++counters_.udp_rx_datagrams;
    counters_.udp_rx_bytes += n;
    if (error_) {
      answer_close = closing_;
      continue;
    }
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, rx_buf_, n, now_ts());
    if (rv != 0) fail(rv);
  }
  if (answer_close && !close_packet_.empty()) send_packet(close_packet_.data(), close_packet_.size());
  after_io();
  start_read();
}

void QuicConnection::after_io() {
  if (error_ || conn_ == nullptr) return;
  if (pending_conn_credit_ > 0) {
    ngtcp2_conn_extend_max_offset(conn_, pending_conn_credit_);
    pending_conn_credit_ = 0;
  }
  if (credit_dirty_) reconcile_stream_credit();
  observe_congestion();
  flush();
  publish();
}

// Any thread may call it (send_datagram).
void QuicConnection::schedule_flush() {
  if (flush_scheduled_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(ex_, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    self->flush_scheduled_.store(false, std::memory_order_release);
    self->after_io();
  });
}

void QuicConnection::publish() {
  const ConnectionStats s = stats_now();
  const auto max = current_max_datagram_size();
  std::lock_guard lock(mutex_);
  published_.stats = s;
  published_.max_datagram_size = max;
  if (error_ && !published_.error) published_.error = error_;
}

bool QuicConnection::send_packet(const std::uint8_t* data, std::size_t len) {
  asio::error_code ec;
  socket_.send(asio::buffer(data, len), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space) {
    tx_pending_.assign(data, data + len);
    tx_blocked_ = true;
    socket_.async_wait(asio::ip::udp::socket::wait_write, when_alive(weak_from_this(), &QuicConnection::on_writable));
    return false;
  }
  if (ec) {
    // Treated like a lost packet; loss recovery takes care of it.
    VORN_TRACE(kLog, "send to {} failed; {}", format_endpoint(remote_), ec.message());
    return true;
  }
  ++counters_.udp_tx_datagrams;
  counters_.udp_tx_bytes += len;
  return true;
}

void QuicConnection::on_writable() {
  if (socket_closed_) return;
  tx_blocked_ = false;
  std::vector<std::uint8_t> pkt = std::move(tx_pending_);
  tx_pending_.clear();
  if (send_packet(pkt.data(), pkt.size())) after_io();
}

void QuicConnection::update_timer() {
  if (error_ || conn_ == nullptr) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == armed_expiry_) return;
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    expiry_timer_.cancel();
    return;
  }
  expiry_timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  expiry_timer_.async_wait(when_alive(weak_from_this(), &QuicConnection::on_expiry));
}

void QuicConnection::on_expiry() {
  armed_expiry_ = UINT64_MAX;
  if (error_) return;
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now_ts()); rv != 0) {
    fail(rv);
    return;
  }
  after_io();
}

void QuicConnection::observe_congestion() {
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(conn_, &ci);
  if (ci.ssthresh != last_ssthresh_) {
    // Going back to the value before the last change is an undone (spurious) event.
    if (ci.ssthresh != prev_ssthresh_ || last_ssthresh_ == UINT64_MAX) ++counters_.congestion_events;
    prev_ssthresh_ = last_ssthresh_;
    last_ssthresh_ = ci.ssthresh;
  }
}

// ---------------------------------------------------------------------------
// Writing packets: the scheduler picks what goes into each one.

void QuicConnection::flush() {
  if (conn_ == nullptr || error_ || tx_blocked_ || socket_closed_) return;
  using Kind = detail::SendScheduler::Pick::Kind;
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, kMaxBurst);
  ngtcp2_pkt_info pi{};
  std::size_t pkts = 0;
  detail::TxSlice slices[16];
  ngtcp2_vec vec[std::size(slices)];

  for (;;) {
    ngtcp2_ssize nwrite = 0;
    Stream* st = nullptr;
    const auto pick = scheduler_.next(tx_datagrams_queued_.load(std::memory_order_acquire));

    if (pick.kind == Kind::Datagram) {
      std::unique_lock lock(mutex_);
      if (tx_datagrams_.empty()) {
        scheduler_.datagram_refused();
        continue;
      }
      const auto& d = tx_datagrams_.front();
      ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, tx_buf_, max_udp, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id_, &v, 1, ts);
      const std::size_t size = d.size();
      bool drop = accepted != 0 || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE;
      if (drop) {
        if (accepted == 0) VORN_DEBUG(kLog, "dropping datagram of {} bytes the peer does not take", size);
        ++next_datagram_id_;
      }
      bool unfit = false;  // fits no packet on this path any more
      if (nwrite == 0 && accepted == 0) {
        auto limit = current_max_datagram_size();
        unfit = !limit || size > *limit;
        if (unfit) VORN_DEBUG(kLog, "dropping datagram of {} bytes that no longer fits the path", size);
      }
      if (drop || unfit) {
        tx_datagrams_.drop_front(datagram_buffers_);
        tx_datagrams_queued_.store(!tx_datagrams_.empty(), std::memory_order_release);
      } else if (nwrite >= 0) {
        scheduler_.datagram_refused();
      }
      lock.unlock();
      if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT ||
          nwrite == NGTCP2_ERR_INVALID_STATE)
        continue;
      if (nwrite < 0) {
        fail(static_cast<int>(nwrite));
        return;
      }
      if (nwrite == 0) {
        if (unfit) continue;
        break;
      }
    } else {
      std::size_t nvec = 0;
      bool fin = false;
      std::uint32_t flags = 0;
      std::int64_t id = -1;
      if (pick.kind == Kind::Stream) {
        st = static_cast<Stream*>(pick.stream);
        id = st->id;
        nvec = st->unsent(slices, fin);
        for (std::size_t i = 0; i < nvec; ++i) vec[i] = {slices[i].base, slices[i].len};
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, tx_buf_, max_udp, &ndatalen, flags, id, vec, nvec, ts);
      if (nwrite < 0) {
        switch (nwrite) {
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            st->tx_blocked = true;
            continue;  // leaves the scheduler's queue on the next pick
          case NGTCP2_ERR_STREAM_SHUT_WR:
          case NGTCP2_ERR_STREAM_NOT_FOUND:
            on_peer_stopped(*st, std::nullopt);
            continue;
          case NGTCP2_ERR_WRITE_MORE:
            st->on_sent(static_cast<std::uint64_t>(ndatalen), fin);
            scheduler_.stream_exhausted();
            continue;
          default:
            fail(static_cast<int>(nwrite));
            return;
        }
      }
      if (st != nullptr && ndatalen >= 0) st->on_sent(static_cast<std::uint64_t>(ndatalen), fin);
      if (nwrite == 0) break;
    }

    // A complete packet is in tx_buf_.
    if (!send_packet(tx_buf_, static_cast<std::size_t>(nwrite))) break;
    scheduler_.packet_done(st);
    if (++pkts == max_pkts) break;
  }
  scheduler_.packet_done(nullptr);
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  update_timer();
}

// ---------------------------------------------------------------------------
// Termination

void QuicConnection::send_close(const ngtcp2_ccerr& ccerr) {
  if (conn_ == nullptr || socket_closed_) return;
  ngtcp2_pkt_info pi{};
  std::uint8_t buf[kMaxUdpPayloadSize];
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf, sizeof(buf), &ccerr, now_ts());
  if (n <= 0) {
    VORN_TRACE(kLog, "no close frame for {}; {}", format_endpoint(remote_), n < 0 ? ngtcp2_strerror(static_cast<int>(n)) : "empty");
    return;
  }
  close_packet_.assign(buf, buf + n);
  closing_ = true;
  send_packet(close_packet_.data(), close_packet_.size());
}

void QuicConnection::fail(int liberr) {
  if (error_) return;
  LibraryFailure f;
  f.liberr = liberr;
  f.stateless_reset = stateless_reset_;
  if (liberr == NGTCP2_ERR_DRAINING) f.peer_close = ngtcp2_conn_get_ccerr(conn_);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    f.tls_alert = ngtcp2_conn_get_tls_alert(conn_);
    f.verify_failure = tls_->verify_failure();
    f.tls_error = ngtcp2_conn_get_tls_error(conn_);
  }
  FailureOutcome out = map_failure(f);
  if (!out.error) return;
  if (out.close) {
    out.close->reason = reinterpret_cast<const std::uint8_t*>(out.close_reason.data());
    out.close->reasonlen = out.close_reason.size();
    send_close(*out.close);
  }
  terminate(std::move(*out.error));
}

void QuicConnection::terminate(ConnectionError e) {
  if (error_) return;
  VORN_DEBUG(kLog, "connection to {} ended; {}", format_endpoint(remote_), e.message());
  error_ = std::move(e);
  publish();
  conn_signal_->notify();
  dgram_signal_->notify();
  for (auto& [id, st] : streams_) st->notify();
  armed_expiry_ = UINT64_MAX;
  if (closing_ && conn_ != nullptr) {
    // Stay around for the closing period to answer late packets with the close frame.
    expiry_timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
    expiry_timer_.async_wait(when_alive(weak_from_this(), &QuicConnection::finish_closing));
  } else {
    finish_closing();
  }
}

void QuicConnection::finish_closing() {
  if (socket_closed_) return;
  socket_closed_ = true;
  expiry_timer_.cancel();
  asio::error_code ec;
  socket_.close(ec);
}

void QuicConnection::send_application_close(std::uint64_t code, std::string_view reason) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                     reason.size());
  send_close(ccerr);
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  if (error_) return;
  send_application_close(code, reason);
  terminate({ConnectionError::Kind::LocallyClosed, code, std::string(reason)});
}

asio::awaitable<ConnectionError> QuicConnection::closed() {
  auto keep = shared_from_this();
  while (!error_) co_await conn_signal_->wait();
  co_return *error_;
}

asio::awaitable<Status<ConnectionError>> QuicConnection::handshake() {
  auto keep = shared_from_this();
  for (;;) {
    if (error_) co_return err(*error_);
    if (handshake_done_) co_return Unit{};
    co_await conn_signal_->wait();
  }
}

// ---------------------------------------------------------------------------
// Streams

std::shared_ptr<Stream> QuicConnection::make_stream(std::int64_t id, bool local) {
  auto st = std::make_shared<Stream>(ex_, id, local);
  streams_.emplace(id, st);
  return st;
}

void QuicConnection::release_window(Stream& st, std::uint64_t offset) {
  if (const std::uint64_t n = st.release_window(offset); n > 0) {
    tx_buffered_ -= n;
    wake_writers();
  }
}

void QuicConnection::on_peer_stopped(Stream& st, std::optional<std::uint64_t> code) {
  if (!st.on_peer_stopped(code)) return;
  release_window(st, st.tx_end);
  st.notify();
}

void QuicConnection::wake_writers() {
  if (blocked_writers_ == 0) return;
  for (auto& [id, st] : streams_)
    if (st->writer_waiting) st->notify();
}

void QuicConnection::append_tx(Stream& st, std::span<const std::uint8_t> data) {
  st.append_tx(data, chunks_);
  tx_buffered_ += data.size();
  scheduler_.mark_ready(st);
  schedule_flush();
}

void QuicConnection::try_retire(Stream& st) {
  if (!st.retirable()) return;
  st.retired = true;
  if (!st.local) {
    if (st.bidi()) {
      ++bidi_released_;
    } else {
      ++uni_released_;
    }
    credit_dirty_ = true;
  }
  scheduler_.remove(st);
  st.drop_tx(chunks_);
  streams_.erase(st.id);  // may destroy `st`
}

void QuicConnection::reconcile_stream_credit() {
  credit_dirty_ = false;
  if (conn_ == nullptr || error_) return;
  // Raises `granted` to `want` with `extend`; true when it did.
  auto grant = [this](std::uint64_t want, std::uint64_t& granted, void (*extend)(ngtcp2_conn*, std::size_t)) {
    if (want <= granted) return false;
    extend(conn_, static_cast<std::size_t>(want - granted));
    granted = want;
    return true;
  };
  const bool uni = grant(uni_released_ + uni_limit_, uni_granted_, ngtcp2_conn_extend_max_streams_uni);
  const bool bidi = grant(bidi_released_ + kMaxRemoteBidiStreams, bidi_granted_, ngtcp2_conn_extend_max_streams_bidi);
  if (uni || bidi) schedule_flush();
}

void QuicConnection::set_max_concurrent_uni_streams(std::uint64_t n) {
  uni_limit_ = n;
  reconcile_stream_credit();
}

void QuicConnection::consume(Stream& st, std::size_t n) {
  st.rx_consumed += n;
  if (error_ || conn_ == nullptr) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

void QuicConnection::discard_rx(Stream& st) { pending_conn_credit_ += st.discard_rx(); }

std::optional<StreamError> QuicConnection::send_error(const Stream& st) const {
  if (st.peer_stopped) return StreamError{StreamError::Kind::Stopped, st.stop_code, std::nullopt};
  if (st.tx_reset || st.fin_requested) return stream_error(StreamError::Kind::ClosedStream);
  if (error_) return StreamError::lost(*error_);
  return std::nullopt;
}

Status<StreamError> QuicConnection::finish_stream(Stream& st) {
  if (auto e = send_error(st)) return err(std::move(*e));
  st.fin_requested = true;
  scheduler_.mark_ready(st);
  schedule_flush();
  return {};
}

Status<StreamError> QuicConnection::reset_stream(Stream& st, std::uint64_t code) {
  if (st.tx_reset) return err(stream_error(StreamError::Kind::ClosedStream));
  if (error_) return err(StreamError::lost(*error_));
  st.tx_reset = true;
  if (!st.closed) ngtcp2_conn_shutdown_stream_write(conn_, 0, st.id, code);
  release_window(st, st.tx_end);
  st.notify();
  schedule_flush();
  return {};
}

Status<StreamError> QuicConnection::stop_stream(Stream& st, std::uint64_t code) {
  if (st.rx_stopped) return err(stream_error(StreamError::Kind::ClosedStream));
  if (error_) return err(StreamError::lost(*error_));
  st.rx_stopped = true;
  if (!st.closed && !st.rx_fin && !st.rx_reset) ngtcp2_conn_shutdown_stream_read(conn_, 0, st.id, code);
  discard_rx(st);
  st.notify();
  schedule_flush();
  return {};
}

void QuicConnection::on_handle_dropped(Stream& st, detail::StreamSide side) {
  if (side == detail::StreamSide::Recv) {
    st.recv_handle = false;
    if (!error_ && !st.rx_fin && !st.rx_reset && !st.rx_stopped) (void)stop_stream(st, 0);
  } else {
    st.send_handle = false;
    if (!error_ && !st.fin_requested && !st.tx_reset && !st.peer_stopped) (void)finish_stream(st);
  }
  try_retire(st);
  if (credit_dirty_) reconcile_stream_credit();
}

BidiStream QuicConnection::take_handles(std::shared_ptr<Stream> st) {
  BidiStream s;
  if (st->has_send_side()) {
    st->send_handle = true;
    s.send = SendStream(shared_from_this(), st);
  }
  if (st->has_recv_side()) {
    st->recv_handle = true;
    s.recv = RecvStream(shared_from_this(), st);
  }
  return s;
}

asio::awaitable<Result<BidiStream, ConnectionError>> QuicConnection::open_stream(bool bidi) {
  auto self = shared_from_this();
  for (;;) {
    if (error_) co_return err(*error_);
    std::int64_t id = -1;
    const int rv =
        bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto st = make_stream(id, true);
      ngtcp2_conn_set_stream_user_data(conn_, id, st.get());
      co_return take_handles(std::move(st));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return err(ConnectionError{ConnectionError::Kind::LocalTransportError, NGTCP2_INTERNAL_ERROR,
                                    ngtcp2_strerror(rv)});
    if (!co_await woken(*conn_signal_)) co_return err(cancelled_error());
  }
}

asio::awaitable<Result<BidiStream, ConnectionError>> QuicConnection::accept_stream(bool bidi) {
  auto self = shared_from_this();
  auto& incoming = bidi ? incoming_bidi_ : incoming_uni_;
  for (;;) {
    if (!incoming.empty()) {
      auto st = std::move(incoming.front());
      incoming.pop_front();
      st->queued = false;
      co_return take_handles(std::move(st));
    }
    if (error_) co_return err(*error_);
    if (!co_await woken(*conn_signal_)) co_return err(cancelled_error());
  }
}

asio::awaitable<Result<BidiStream, ConnectionError>> QuicConnection::open_bidi() { return open_stream(true); }

asio::awaitable<Result<SendStream, ConnectionError>> QuicConnection::open_uni() {
  auto s = co_await open_stream(false);
  if (!s.ok()) co_return err(std::move(s).error());
  co_return std::move(s->send);
}

asio::awaitable<Result<RecvStream, ConnectionError>> QuicConnection::accept_uni() {
  auto s = co_await accept_stream(false);
  if (!s.ok()) co_return err(std::move(s).error());
  co_return std::move(s->recv);
}

asio::awaitable<Result<BidiStream, ConnectionError>> QuicConnection::accept_bidi() { return accept_stream(true); }

// ---------------------------------------------------------------------------
// Datagrams

std::optional<std::size_t> QuicConnection::current_max_datagram_size() const {
  if (conn_ == nullptr || error_) return std::nullopt;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (params == nullptr || params->max_datagram_frame_size == 0) return std::nullopt;
  // A DATAGRAM frame is type (1 byte) + length varint + payload.
  const std::uint64_t frame = params->max_datagram_frame_size;
  std::uint64_t by_frame = frame > 9 ? frame - 9 : 0;
  while (by_frame + 1 + varint_len(by_frame + 1) + 1 <= frame) ++by_frame;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t by_path = path > kShortHeaderOverhead + 3 ? path - kShortHeaderOverhead - 3 : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(by_frame, by_path));
}

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
  std::lock_guard lock(mutex_);
  return published_.max_datagram_size;
}

Status<DatagramError> QuicConnection::send_datagram(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(mutex_);
    if (published_.error) return err(DatagramError{DatagramError::Kind::ConnectionLost, published_.error});
    const auto limit = published_.max_datagram_size;
    if (!limit) return err(DatagramError{DatagramError::Kind::UnsupportedByPeer, std::nullopt});
    if (data.size() > *limit) return err(DatagramError{DatagramError::Kind::TooLarge, std::nullopt});
    tx_datagrams_.push(data, datagram_buffers_);
    tx_datagrams_queued_.store(true, std::memory_order_release);
  }
  schedule_flush();
  return {};
}

asio::awaitable<Result<std::vector<std::uint8_t>, ConnectionError>> QuicConnection::read_datagram() {
  auto keep = shared_from_this();
  for (;;) {
    if (!rx_datagrams_.empty()) co_return rx_datagrams_.pop();
    if (error_) co_return err(*error_);
    if (!co_await woken(*dgram_signal_)) co_return err(cancelled_error());
  }
}

// ---------------------------------------------------------------------------
// Statistics

double ConnectionStats::udp_tx_loss() const {
  if (udp_tx_datagrams == 0) return 0.0;
  return static_cast<double>(lost_packets) / static_cast<double>(udp_tx_datagrams) * 100.0;
}

ConnectionStats QuicConnection::stats() const {
  std::lock_guard lock(mutex_);
  return published_.stats;
}

ConnectionStats QuicConnection::stats_now() const {
  ConnectionStats s = counters_;
  s.lost_packets = qlog_.lost_packets();
  if (conn_ != nullptr) {
    ngtcp2_conn_info ci;
    ngtcp2_conn_get_conn_info(conn_, &ci);
    s.cwnd = ci.cwnd;
    s.ssthresh = ci.ssthresh;
    s.bytes_in_flight = ci.bytes_in_flight;
    s.smoothed_rtt = std::chrono::nanoseconds(ci.smoothed_rtt);
    s.min_rtt = std::chrono::nanoseconds(ci.min_rtt == UINT64_MAX ? 0 : ci.min_rtt);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Stream handles

namespace detail {

template <StreamSide Side>
StreamHandle<Side>::StreamHandle(std::shared_ptr<QuicConnection> conn, std::shared_ptr<Stream> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

template <StreamSide Side>
StreamHandle<Side>& StreamHandle<Side>::operator=(StreamHandle&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    st_ = std::move(other.st_);
  }
  return *this;
}

template <StreamSide Side>
StreamHandle<Side>::~StreamHandle() {
  release();
}

template <StreamSide Side>
void StreamHandle<Side>::release() {
  if (st_ && conn_) conn_->on_handle_dropped(*st_, Side);
  st_.reset();
  conn_.reset();
}

template <StreamSide Side>
std::int64_t StreamHandle<Side>::id() const {
  return st_ ? st_->id : -1;
}

template class StreamHandle<StreamSide::Recv>;
template class StreamHandle<StreamSide::Send>;

}  // namespace detail

asio::awaitable<Result<std::size_t, StreamError>> RecvStream::readable(std::size_t want) {
  if (!st_) co_return err(StreamError{});
  QuicConnection& c = *conn_;
  Stream& st = *st_;
  for (;;) {
    if (st.rx_reset) co_return err(StreamError{StreamError::Kind::Reset, st.rx_reset, std::nullopt});
    if (st.rx_stopped) co_return err(StreamError{});
    const std::size_t avail = st.unread();
    if (avail > 0 && want > 0) co_return std::min(avail, want);
    if (st.rx_fin) {
      st.rx_eof_read = true;
      co_return std::size_t{0};
    }
    if (c.error_) co_return err(StreamError::lost(*c.error_));
    if (!co_await woken(st)) co_return err(stream_error(StreamError::Kind::Cancelled));
  }
}

asio::awaitable<Result<std::size_t, StreamError>> RecvStream::read_some(std::span<std::uint8_t> buf) {
  auto n = co_await readable(buf.size());
  if (n.ok() && *n > 0) {
    std::memcpy(buf.data(), st_->unread_data(), *n);
    st_->take_rx(*n);
    conn_->consume(*st_, *n);
  }
  co_return n;
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, StreamError>> RecvStream::read_chunk(
    std::size_t max) {
  auto n = co_await readable(max);
  if (!n.ok()) co_return err(std::move(n).error());
  if (*n == 0) co_return std::optional<std::vector<std::uint8_t>>();
  Stream& st = *st_;
  std::vector<std::uint8_t> out = st.take_rx_chunk(*n);
  conn_->consume(st, *n);
  co_return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

asio::awaitable<Result<std::vector<std::uint8_t>, StreamError>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  for (;;) {
    auto chunk = co_await read_chunk(65536);
    if (!chunk.ok()) co_return err(std::move(chunk).error());
    if (!chunk->has_value()) co_return out;
    if (out.size() + (*chunk)->size() > limit) {
      (void)stop(0);
      co_return err(StreamError{StreamError::Kind::TooLong, limit, std::nullopt});
    }
    if (out.empty()) {
      out = std::move(**chunk);
    } else {
      out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
    }
  }
}

Status<StreamError> RecvStream::stop(std::uint64_t code) {
  if (!st_) return err(StreamError{});
  return conn_->stop_stream(*st_, code);
}

asio::awaitable<Status<StreamError>> SendStream::write(std::span<const std::uint8_t> data) {
  if (!st_) co_return err(StreamError{});
  QuicConnection& c = *conn_;
  Stream& st = *st_;
  while (!data.empty()) {
    if (auto e = c.send_error(st)) co_return err(std::move(*e));
    if (c.tx_buffered_ >= QuicConnection::kSendWindow) {
      struct Waiting {
        QuicConnection& c;
        Stream& st;
        Waiting(QuicConnection& conn, Stream& s) : c(conn), st(s) {
          st.writer_waiting = true;
          ++c.blocked_writers_;
        }
        ~Waiting() {
          st.writer_waiting = false;
          --c.blocked_writers_;
        }
      } waiting(c, st);
      if (!co_await woken(st)) co_return err(stream_error(StreamError::Kind::Cancelled));
      continue;
    }
    const std::size_t n =
        std::min<std::size_t>(data.size(), static_cast<std::size_t>(QuicConnection::kSendWindow - c.tx_buffered_));
    c.append_tx(st, data.first(n));
    data = data.subspan(n);
  }
  co_return Unit{};
}

void SendStream::set_priority(std::int32_t priority) {
  if (st_) conn_->scheduler_.set_priority(*st_, priority);
}

Status<StreamError> SendStream::finish() {
  if (!st_) return err(StreamError{});
  return conn_->finish_stream(*st_);
}

Status<StreamError> SendStream::reset(std::uint64_t code) {
  if (!st_) return err(StreamError{});
  return conn_->reset_stream(*st_, code);
}

asio::awaitable<Result<std::optional<std::uint64_t>, StreamError>> SendStream::stopped() {
  if (!st_) co_return err(StreamError{});
  QuicConnection& c = *conn_;
  Stream& st = *st_;
  for (;;) {
    if (st.peer_stopped) co_return st.stop_code;
    if (st.tx_reset || st.closed) co_return err(StreamError{});
    if (c.error_) co_return err(StreamError::lost(*c.error_));
    if (!co_await woken(st)) co_return err(stream_error(StreamError::Kind::Cancelled));
  }
}

}  // namespace vorn::quic
