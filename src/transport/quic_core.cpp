/*
 * Drives one client QUIC connection through ngtcp2 without doing any I/O itself. init builds the
 * connection with ngtcp2's crypto helper callbacks and this core's Callbacks. receive and
 * handle_expiry feed packets and timer expiries in, and write pulls packets out one at a time as
 * the send scheduler picks a datagram, a stream or neither. The callbacks update the shared stream
 * map, incoming-stream queues, send-window count and credit counters, and report through
 * CoreEvents; update() later hands the pending flow and stream credit back to the library. A
 * library error goes through fail() to map_failure and terminate(), after which every driving
 * method returns early.
 */
#include "transport/quic_core.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/random.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_failure.hpp"
#include "transport/tls_config.hpp"

namespace vorn::quic {

namespace {

constexpr std::string_view kLog = "vorn::quic";
constexpr std::size_t kMaxBurst = 64;
// Spare datagram buffers kept for received datagrams when handing spares to the inbox.
constexpr std::size_t kRxSpareBuffers = 16;
// Short header (flags, largest DCID, longest packet number) plus AEAD tag.
constexpr std::size_t kShortHeaderOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16;

// Path MTU probe sizes, largest first; each failure moves down 20 bytes.
constexpr std::uint16_t kPmtudProbes[] = {1452, 1432, 1412, 1392, 1372, 1352, 1332,
                                          1312, 1292, 1272, 1252, 1232, 1212};

// Length of v as a QUIC variable-length integer: 1, 2 or 4 bytes below 2^6, 2^14 and 2^30, else 8;
// e.g. 1200 takes 2 bytes and 65530 takes 4.
std::size_t varint_len(std::uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

// A stream error with only its kind set and both optional fields left empty.
StreamError stream_error(StreamError::Kind kind) { return {kind, std::nullopt, std::nullopt}; }

}  // namespace

using detail::StreamState;

// ---------------------------------------------------------------------------
// ngtcp2 callbacks

struct QuicCore::Callbacks {
  // user_data is the `this` passed to ngtcp2_conn_client_new in init, so each callback reaches the
  // owning core through it.
  static QuicCore& self(void* user_data) { return *static_cast<QuicCore*>(user_data); }

  // Prefers the pointer set with ngtcp2_conn_set_stream_user_data (set in stream_open and
  // open_stream) and falls back to the stream map. It returns null for a stream try_retire already
  // erased, and each caller then ignores the event.
  static StreamState* stream(QuicCore& c, std::int64_t id, void* stream_user_data) {
    if (stream_user_data != nullptr) return static_cast<StreamState*>(stream_user_data);
    return c.find(id);
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    fill_secure_random(std::span<std::uint8_t>(dest, len));
  }

  // Each new connection ID and its stateless reset token are fresh secure random bytes of the
  // length the library asks for; the core keeps no record of them.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void*) {
    fill_secure_random(std::span<std::uint8_t>(cid->data, cidlen));
    cid->datalen = cidlen;
    fill_secure_random(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    return 0;
  }

  // Connection waiters are woken so they can read handshake_done().
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& c = self(user_data);
    c.handshake_done_ = true;
    c.events_.connection_changed();
    return 0;
  }

  // A peer-opened stream is registered in streams_, linked to the library as stream user data, and
  // queued by direction for accept_stream, which clears queued again.
  static int stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
    auto& c = self(user_data);
    auto st = c.make_stream(id, false);
    ngtcp2_conn_set_stream_user_data(conn, id, st.get());
    st->queued = true;
    (StreamState::is_bidi(id) ? c.incoming_bidi_ : c.incoming_uni_).push_back(std::move(st));
    c.events_.connection_changed();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void* sud) {
    auto& c = self(user_data);
    StreamState* st = stream(c, id, sud);
    if (st == nullptr) return 0;
    // When the stream wants no more data, the bytes count as consumed at once and go to
    // pending_conn_credit_, so update() reopens the connection window for bytes nobody will read.
    // The stream's own window is not extended here.
    if (!st->rx_wanted()) {
      // Nobody will read this: give the credit back right away.
      st->rx_consumed += len;
      c.pending_conn_credit_ += len;
    } else {
      st->push_rx({data, len});
    }
    // FIN may come with data or on an empty call; in both cases the stream is woken.
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) st->rx_fin = true;
    c.events_.stream_changed(*st);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user_data, void* sud) {
    auto& c = self(user_data);
    StreamState* st = stream(c, id, sud);
    if (st == nullptr) return 0;
    // offset + len is the end of the acknowledged range. on_acked returns how many buffered bytes
    // that frees into chunks_; they leave tx_buffered_ and may let blocked writers go on.
    if (const std::uint64_t released = st->on_acked(offset + len, c.chunks_); released > 0) {
      c.tx_buffered_ -= released;
      c.wake_writers();
    }
    return 0;
  }

  // Both directions are done. The close code is recorded along with whether the flag says it was
  // set, all send-window bytes up to tx_end are released, and stream credit is marked for
  // reconciling. try_retire may destroy the stream, so it is the last use of st.
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t app_error_code,
                          void* user_data, void* sud) {
    auto& c = self(user_data);
    StreamState* st = stream(c, id, sud);
    if (st == nullptr) return 0;
    st->on_closed(app_error_code, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0);
    c.release_window(*st, st->tx_end);
    c.events_.stream_changed(*st);
    c.credit_dirty_ = true;
    c.try_retire(*st);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t app_error_code,
                          void* user_data, void* sud) {
    auto& c = self(user_data);
    StreamState* st = stream(c, id, sud);
    if (st == nullptr) return 0;
    // Only the first reset code is kept; buffered received bytes are then dropped and their
    // connection credit is queued by discard_rx.
    if (!st->rx_reset) st->rx_reset = app_error_code;
    c.discard_rx(*st);
    c.events_.stream_changed(*st);
    return 0;
  }

  // Serves both directions: the peer raised our stream limit, so callers that got nullptr from
  // open_stream may try again.
  static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).events_.connection_changed();
    return 0;
  }

  // The peer raised this stream's limit: clearing tx_blocked and marking the stream ready brings
  // it back to the scheduler after a STREAM_DATA_BLOCKED result in write().
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void* sud) {
    auto& c = self(user_data);
    StreamState* st = stream(c, id, sud);
    if (st == nullptr) return 0;
    st->tx_blocked = false;
    c.scheduler_.mark_ready(*st);
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                           void* user_data) {
    auto& c = self(user_data);
    // The datagram is pushed into rx_datagrams_ with a buffer from the pool shared with the send
    // queue; pop_datagram hands it out.
    c.rx_datagrams_.push({data, len}, c.datagram_buffers_);
    c.events_.datagram_received();
    return 0;
  }

  static int lost_datagram(ngtcp2_conn*, std::uint64_t, void* user_data) {
    // Only counted, for fill_stats; the core does not resend it.
    ++self(user_data).lost_datagrams_;
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    // Remembered so that fail() can report a stateless reset when the library error follows.
    self(user_data).stateless_reset_ = true;
    return 0;
  }

  // Records are not stored. The observer scans each one and reports stream ids with a code, and
  // each such stream still in the map is handled as stopped by the peer. The packet-loss count in
  // fill_stats also comes from this observer.
  static void qlog(void* user_data, std::uint32_t, const void* data, std::size_t len) {
    auto& c = self(user_data);
    std::string_view record(static_cast<const char*>(data), len);
    c.qlog_.feed(record, [&c](std::uint64_t id, std::uint64_t code) {
      if (StreamState* st = c.find(static_cast<std::int64_t>(id))) c.on_peer_stopped(*st, code);
    });
  }
};

// ---------------------------------------------------------------------------
// Set-up

QuicCore::QuicCore(CoreEvents& events) : events_(events) {}

QuicCore::~QuicCore() {
  // tls_ is a member and is destroyed after this body runs, so the library connection goes first.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

Status<ConnectError> QuicCore::init(const ngtcp2_addr& local, const ngtcp2_addr& remote,
                                    std::unique_ptr<tls::QuicTlsSession> tls, Timestamp now) {
  // init must succeed before the core does anything. Until then conn_ stays null and every driving
  // method is a no-op.
  tls_ = std::move(tls);
  ngtcp2_path_storage_init(&path_, local.addr, local.addrlen, remote.addr, remote.addrlen, nullptr);

  // The crypto hooks come from ngtcp2's crypto helper library; the rest route into Callbacks.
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
  settings.initial_ts = now;
  // CUBIC with a 333 ms first RTT estimate; sent payloads stay at or below kMaxTxUdpPayloadSize
  // (1452), the same as the largest PMTUD probe.
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.initial_rtt = 333 * NGTCP2_MILLISECONDS;
  settings.max_tx_udp_payload_size = kMaxTxUdpPayloadSize;
  settings.max_stream_window = kStreamReceiveWindow;
  settings.max_window = kConnectionReceiveWindow;
  settings.pmtud_probes = kPmtudProbes;
  settings.pmtud_probeslen = std::size(kPmtudProbes);
  settings.qlog_write = &Callbacks::qlog;
  // Acknowledge in the write that follows each read instead of from a timer
  // a fraction of the RTT later: the same packets go out, without arming a
  // timer (and waking up again) for every datagram received.
  settings.ack_thresh = 1;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Starts the peer at 100 bidirectional and 20 unidirectional streams, the same values the
  // *_granted_ counters start from in reconcile_stream_credit.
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
  // Random connection IDs: an 18-byte initial destination ID and a 16-byte source ID.
  dcid.datalen = 18;
  fill_secure_random(std::span<std::uint8_t>(dcid.data, dcid.datalen));
  scid.datalen = 16;
  fill_secure_random(std::span<std::uint8_t>(scid.data, scid.datalen));

  // `this` becomes user_data for every callback. The core is neither copyable nor movable, so that
  // pointer stays valid while conn_ lives.
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    // Keeps conn_ null on failure, so the destructor deletes nothing and later calls stay no-ops.
    conn_ = nullptr;
    return err(ConnectError::make(ConnectError::Kind::QuicConnect, ngtcp2_strerror(rv)));
  }
  // The TLS session is bound only after the connection exists, since it is given conn_.
  tls_->attach(conn_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());
  return {};
}

// ---------------------------------------------------------------------------
// Driving

void QuicCore::receive(std::span<const std::uint8_t> packet, Timestamp now) {
  if (error_ || conn_ == nullptr) return;
  ngtcp2_pkt_info pi{};
  // Every packet is read on the single path from init. Any nonzero result goes to fail(), which
  // decides whether it ends the connection.
  if (int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, packet.data(), packet.size(), now); rv != 0)
    fail(rv, now);
}

Timestamp QuicCore::expiry() const {
  // UINT64_MAX before init or after the end, so no timer needs to be armed.
  if (error_ || conn_ == nullptr) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

void QuicCore::handle_expiry(Timestamp now) {
  if (error_ || conn_ == nullptr) return;
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) fail(rv, now);
}

void QuicCore::update() {
  if (error_ || conn_ == nullptr) return;
  // Batches credit: bytes discarded since the last pass reopen the connection window in one call;
  // e.g. two discarded reads of 1000 bytes give one extension by 2000.
  if (pending_conn_credit_ > 0) {
    ngtcp2_conn_extend_max_offset(conn_, pending_conn_credit_);
    pending_conn_credit_ = 0;
  }
  if (credit_dirty_) reconcile_stream_credit();
  observe_congestion();
}

void QuicCore::observe_congestion() {
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(conn_, &ci);
  // Counts ssthresh changes as congestion events. E.g. MAX→50000 counts (first change), and
  // 50000→30000 counts. A later move 30000→50000 returns to the value before the last change, so
  // it is taken as undone and not counted; prev becomes 30000 and last 50000.
  if (ci.ssthresh != last_ssthresh_) {
    // Going back to the value before the last change is an undone (spurious) event.
    if (ci.ssthresh != prev_ssthresh_ || last_ssthresh_ == UINT64_MAX) ++congestion_events_;
    prev_ssthresh_ = last_ssthresh_;
    last_ssthresh_ = ci.ssthresh;
  }
}

// One packet at a time: the scheduler picks what goes into each.
void QuicCore::write(Timestamp now, PacketSink& sink) {
  if (conn_ == nullptr || error_) return;
  using Kind = detail::SendScheduler::Pick::Kind;
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  // Burst size is the send quantum over the packet size, kept between 1 and kMaxBurst (64); e.g. a
  // quantum of 14520 with 1452-byte packets allows 10 packets in this call.
  const std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, kMaxBurst);
  ngtcp2_pkt_info pi{};
  std::size_t pkts = 0;
  // Up to 16 slices of one stream's unsent data go into one writev call; vec mirrors them in
  // ngtcp2's form.
  detail::TxSlice slices[16];
  ngtcp2_vec vec[std::size(slices)];

  for (;;) {
    ngtcp2_ssize nwrite = 0;
    StreamState* st = nullptr;
    // The scheduler is told whether a datagram waits. Any pick other than a datagram or a stream
    // writes with id -1 and no data, which still lets the library emit ACKs and other control
    // frames.
    const auto pick = scheduler_.next(!tx_datagrams_.empty());

    if (pick.kind == Kind::Datagram) {
      const auto& d = tx_datagrams_.front();
      ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      // With the MORE flag the library may return WRITE_MORE to fill the same packet further;
      // accepted reports whether the datagram went into it.
      nwrite = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, tx_buf_, max_udp, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id_, &v, 1, now);
      const std::size_t size = d.size();
      // A datagram leaves the queue once it is in a packet, or when the library rejects it
      // outright, so a rejected datagram is not retried forever. Either way it uses up one id from
      // next_datagram_id_.
      const bool drop = accepted != 0 || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE;
      if (drop) {
        if (accepted == 0) VORN_DEBUG(kLog, "dropping datagram of {} bytes the peer does not take", size);
        ++next_datagram_id_;
      }
      bool unfit = false;  // fits no packet on this path any more
      // Nothing written and nothing accepted means either the packet had no room this time, or the
      // datagram exceeds max_datagram_size(). E.g. a 1300-byte datagram on a path that shrank to
      // 1200 bytes, where the limit is 1156. Only the second case is dropped.
      if (nwrite == 0 && accepted == 0) {
        auto limit = max_datagram_size();
        unfit = !limit || size > *limit;
        if (unfit) VORN_DEBUG(kLog, "dropping datagram of {} bytes that no longer fits the path", size);
      }
      if (drop || unfit) {
        tx_datagrams_.drop_front(datagram_buffers_);
      } else if (nwrite >= 0) {
        // Still queued but not placed in this packet; the scheduler is told before its next pick.
        scheduler_.datagram_refused();
      }
      // WRITE_MORE leaves the packet open in tx_buf_ for more frames. The two rejection errors
      // already dropped the datagram and do not end the connection.
      if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT ||
          nwrite == NGTCP2_ERR_INVALID_STATE)
        continue;
      if (nwrite < 0) {
        fail(static_cast<int>(nwrite), now);
        return;
      }
      if (nwrite == 0) {
        // After an unfit datagram is removed, an empty write retries with the next pick; otherwise
        // there is nothing more to send now.
        if (unfit) continue;
        break;
      }
    } else {
      std::size_t nvec = 0;
      bool fin = false;
      std::uint32_t flags = 0;
      std::int64_t id = -1;
      if (pick.kind == Kind::Stream) {
        st = pick.stream;
        id = st->id;
        // unsent fills up to 16 slices with data not yet handed to the library and sets fin when
        // FIN should go with them.
        nvec = st->unsent(slices, fin);
        for (std::size_t i = 0; i < nvec; ++i) vec[i] = {slices[i].base, slices[i].len};
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      }
      ngtcp2_ssize ndatalen = -1;
      // ndatalen reports how many stream bytes entered the packet, or -1 when none did.
      nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, tx_buf_, max_udp, &ndatalen, flags, id, vec, nvec, now);
      if (nwrite < 0) {
        switch (nwrite) {
          // The stream's flow-control limit is reached, and it stays out until
          // extend_max_stream_data clears the flag.
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            st->tx_blocked = true;
            continue;  // leaves the scheduler's queue on the next pick
          // The stream can no longer be written; it is handled like a peer stop without a code,
          // which frees its send-window bytes.
          case NGTCP2_ERR_STREAM_SHUT_WR:
          case NGTCP2_ERR_STREAM_NOT_FOUND:
            on_peer_stopped(*st, std::nullopt);
            continue;
          // The stream's data went into a packet that is still open; on_sent records it now, and
          // the scheduler hears of it before the next pick fills the rest.
          case NGTCP2_ERR_WRITE_MORE:
            st->on_sent(static_cast<std::uint64_t>(ndatalen), fin);
            scheduler_.stream_exhausted();
            continue;
          default:
            fail(static_cast<int>(nwrite), now);
            return;
        }
      }
      if (st != nullptr && ndatalen >= 0) st->on_sent(static_cast<std::uint64_t>(ndatalen), fin);
      if (nwrite == 0) break;
    }

    // A complete packet is in tx_buf_.
    if (!sink.send({tx_buf_, static_cast<std::size_t>(nwrite)})) break;
    scheduler_.packet_done(st);
    if (++pkts == max_pkts) break;
  }
  scheduler_.packet_done(nullptr);
  // Records the send time for the library's pacing, so its next send quantum and expiry account
  // for this burst.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

// ---------------------------------------------------------------------------
// Closing

void QuicCore::write_close(const ngtcp2_ccerr& ccerr, Timestamp now) {
  // The close packet is built once and kept, so the shell can resend it to late peer packets
  // during closing_period(). closing_ is set only when a nonempty packet was written.
  if (conn_ == nullptr) return;
  ngtcp2_pkt_info pi{};
  std::uint8_t buf[kMaxUdpPayloadSize];
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf, sizeof(buf), &ccerr, now);
  if (n <= 0) {
    VORN_TRACE(kLog, "no close frame; {}", n < 0 ? ngtcp2_strerror(static_cast<int>(n)) : "empty");
    return;
  }
  close_packet_.assign(buf, buf + n);
  closing_ = true;
}

bool QuicCore::write_application_close(std::uint64_t code, std::string_view reason, Timestamp now) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                     reason.size());
  // Cleared first so that the return value reflects only this attempt; the connection is not
  // marked ended here.
  close_packet_.clear();
  write_close(ccerr, now);
  return !close_packet_.empty();
}

void QuicCore::close(std::uint64_t code, std::string_view reason, Timestamp now) {
  // Once an error is set nothing is written. Otherwise the connection ends as LocallyClosed even
  // when no close packet could be written.
  if (error_) return;
  write_application_close(code, reason, now);
  terminate({ConnectionError::Kind::LocallyClosed, code, std::string(reason)});
}

std::chrono::nanoseconds QuicCore::closing_period() const {
  // Three probe timeouts, e.g. 300 ms for a PTO of 100 ms; zero before init.
  return std::chrono::nanoseconds(conn_ != nullptr ? 3 * ngtcp2_conn_get_pto(conn_) : 0);
}

// Gathers what the library knows: the stateless-reset flag, the peer's close reason when draining,
// and the TLS alert, verify failure and TLS error for crypto failures. map_failure decides from
// these; when it returns no error, the connection goes on.
void QuicCore::fail(int liberr, Timestamp now) {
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
    // The reason points into out.close_reason, which lives in `out` and so stays valid through
    // write_close.
    out.close->reason = reinterpret_cast<const std::uint8_t*>(out.close_reason.data());
    out.close->reasonlen = out.close_reason.size();
    write_close(*out.close, now);
  }
  terminate(std::move(*out.error));
}

void QuicCore::terminate(ConnectionError e) {
  // The first error wins. Waiters on the connection, datagrams and each stream are woken so
  // blocked calls see error(), and then ended() tells the shell.
  if (error_) return;
  error_ = std::move(e);
  events_.connection_changed();
  events_.datagram_received();
  for (auto& [id, st] : streams_) events_.stream_changed(*st);
  events_.ended();
}

// ---------------------------------------------------------------------------
// Streams

std::shared_ptr<StreamState> QuicCore::make_stream(std::int64_t id, bool local) {
  // The shell builds the object so it can be of the shell's type. streams_ keeps one reference and
  // the caller another; emplace leaves an existing entry with the same id in place.
  auto st = events_.make_stream(id, local);
  streams_.emplace(id, st);
  return st;
}

StreamState* QuicCore::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void QuicCore::release_window(StreamState& st, std::uint64_t offset) {
  // release_window returns the buffered bytes below offset it freed; they leave tx_buffered_ and
  // may unblock writers.
  if (const std::uint64_t n = st.release_window(offset); n > 0) {
    tx_buffered_ -= n;
    wake_writers();
  }
}

void QuicCore::on_peer_stopped(StreamState& st, std::optional<std::uint64_t> code) {
  if (!st.on_peer_stopped(code)) return;
  release_window(st, st.tx_end);
  events_.stream_changed(st);
}

void QuicCore::wake_writers() {
  // The scan is skipped unless some writer waits. Each waiting stream is woken so its writer can
  // look at send_window_left() again.
  if (blocked_writers_ == 0) return;
  for (auto& [id, st] : streams_)
    if (st->writer_waiting) events_.stream_changed(*st);
}

void QuicCore::set_writer_waiting(StreamState& st, bool waiting) {
  // Keeps blocked_writers_ equal to the number of streams with writer_waiting set; repeating the
  // same value changes nothing.
  if (st.writer_waiting == waiting) return;
  st.writer_waiting = waiting;
  if (waiting) {
    ++blocked_writers_;
  } else {
    --blocked_writers_;
  }
}

void QuicCore::append_tx(StreamState& st, std::span<const std::uint8_t> data) {
  // Data is buffered on the stream and added to tx_buffered_, so send_window_left() drops by
  // data.size(). The stream is then marked ready for write().
  st.append_tx(data, chunks_);
  tx_buffered_ += data.size();
  scheduler_.mark_ready(st);
  events_.write_needed();
}

// A retired peer stream returns one unit of stream credit at the next reconcile; local streams
// return none. The stream leaves the scheduler and gives back its chunks before it is erased.
void QuicCore::try_retire(StreamState& st) {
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

// Raises each direction's peer limit to released + limit. E.g. with uni_limit_ 20, 20 granted and
// 3 peer uni streams retired, want is 23 and the library adds 3. A want at or below granted
// changes nothing, so no credit is taken back.
void QuicCore::reconcile_stream_credit() {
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
  if (uni || bidi) events_.write_needed();
}

void QuicCore::set_max_concurrent_uni_streams(std::uint64_t n) {
  // Capped at kMaxRemoteUniStreams (100) and applied at once. A lowered value only holds back
  // further grants until enough retirements catch up; e.g. going from 20 to 10 grants nothing
  // until 11 streams are released.
  uni_limit_ = std::min(n, kMaxRemoteUniStreams);
  reconcile_stream_credit();
}

void QuicCore::consume(StreamState& st, std::size_t n) {
  // rx_consumed grows even after the end. Only a live connection extends the stream and connection
  // windows by n, and write_needed lets the resulting MAX_STREAM_DATA and MAX_DATA frames go out.
  st.rx_consumed += n;
  if (error_ || conn_ == nullptr) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  events_.write_needed();
}

// discard_rx returns the bytes it dropped; they reopen the connection window at the next update().
void QuicCore::discard_rx(StreamState& st) { pending_conn_credit_ += st.discard_rx(); }

std::optional<StreamError> QuicCore::send_error(const StreamState& st) const {
  // The order sets which error is reported: a peer stop with its code, then a local reset or
  // finish, then the end of the connection.
  if (st.peer_stopped) return StreamError{StreamError::Kind::Stopped, st.stop_code, std::nullopt};
  if (st.tx_reset || st.fin_requested) return stream_error(StreamError::Kind::ClosedStream);
  if (error_) return StreamError::lost(*error_);
  return std::nullopt;
}

Status<StreamError> QuicCore::finish_stream(StreamState& st) {
  if (auto e = send_error(st)) return err(std::move(*e));
  // FIN is only requested here; write() sends it once unsent reports fin.
  st.fin_requested = true;
  scheduler_.mark_ready(st);
  events_.write_needed();
  return {};
}

Status<StreamError> QuicCore::reset_stream(StreamState& st, std::uint64_t code) {
  // Not checked through send_error, so a finished or peer-stopped stream can still be reset. The
  // library is asked only while the stream is open, and buffered send bytes are released at once.
  if (st.tx_reset) return err(stream_error(StreamError::Kind::ClosedStream));
  if (error_) return err(StreamError::lost(*error_));
  st.tx_reset = true;
  if (!st.closed) ngtcp2_conn_shutdown_stream_write(conn_, 0, st.id, code);
  release_window(st, st.tx_end);
  events_.stream_changed(st);
  events_.write_needed();
  return {};
}

Status<StreamError> QuicCore::stop_stream(StreamState& st, std::uint64_t code) {
  if (st.rx_stopped) return err(stream_error(StreamError::Kind::ClosedStream));
  if (error_) return err(StreamError::lost(*error_));
  st.rx_stopped = true;
  // STOP_SENDING is asked for only while more data could still arrive (not closed, no FIN, no
  // reset); buffered bytes are dropped in every case.
  if (!st.closed && !st.rx_fin && !st.rx_reset) ngtcp2_conn_shutdown_stream_read(conn_, 0, st.id, code);
  discard_rx(st);
  events_.stream_changed(st);
  events_.write_needed();
  return {};
}

void QuicCore::release_side(StreamState& st, bool recv) {
  // Dropping a handle on a side that has not ended stops receiving with code 0 or finishes sending
  // gracefully. The stream may then be retired, so st must not be used after try_retire, and freed
  // peer credit is granted right away.
  if (recv) {
    st.recv_handle = false;
    if (!error_ && !st.rx_fin && !st.rx_reset && !st.rx_stopped) (void)stop_stream(st, 0);
  } else {
    st.send_handle = false;
    if (!error_ && !st.fin_requested && !st.tx_reset && !st.peer_stopped) (void)finish_stream(st);
  }
  try_retire(st);
  if (credit_dirty_) reconcile_stream_credit();
}

Result<std::shared_ptr<StreamState>, ConnectionError> QuicCore::open_stream(bool bidi) {
  if (error_) return err(*error_);
  std::int64_t id = -1;
  const int rv =
      bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  // ID_BLOCKED returns an empty pointer, meaning wait for connection_changed. Other library
  // failures come back as a local transport error without ending the connection.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::shared_ptr<StreamState>();
  if (rv != 0)
    return err(ConnectionError{ConnectionError::Kind::LocalTransportError, NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(rv)});
  auto st = make_stream(id, true);
  ngtcp2_conn_set_stream_user_data(conn_, id, st.get());
  return st;
}

std::shared_ptr<StreamState> QuicCore::accept_stream(bool bidi) {
  // Takes the oldest peer stream of that direction and clears queued, so the stream counts as
  // accepted.
  auto& incoming = bidi ? incoming_bidi_ : incoming_uni_;
  if (incoming.empty()) return nullptr;
  auto st = std::move(incoming.front());
  incoming.pop_front();
  st->queued = false;
  return st;
}

// ---------------------------------------------------------------------------
// Datagrams and statistics

void QuicCore::take_datagrams(detail::DatagramQueue& inbox, detail::BufferPool& inbox_pool) {
  // The inbox's datagrams go behind those already queued for sending; spare buffers from the
  // shared pool then go to inbox_pool, bounded by kRxSpareBuffers (16).
  tx_datagrams_.take_all(inbox, datagram_buffers_);
  datagram_buffers_.move_spares(inbox_pool, kRxSpareBuffers);
}

std::optional<std::vector<std::uint8_t>> QuicCore::pop_datagram() {
  if (rx_datagrams_.empty()) return std::nullopt;
  return rx_datagrams_.pop();
}

std::optional<std::size_t> QuicCore::max_datagram_size() const {
  if (conn_ == nullptr || error_) return std::nullopt;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (params == nullptr || params->max_datagram_frame_size == 0) return std::nullopt;
  // A DATAGRAM frame is type (1 byte) + length varint + payload.
  const std::uint64_t frame = params->max_datagram_frame_size;
  // The frame limit allows the largest p with 1 + varint_len(p) + p <= frame; the search starts 9
  // below frame so that only a few steps are needed. E.g. frame 65535 starts at 65526 and stops at
  // 65530, since 65530 + 1 + 4 = 65535.
  std::uint64_t by_frame = frame > 9 ? frame - 9 : 0;
  while (by_frame + 1 + varint_len(by_frame + 1) + 1 <= frame) ++by_frame;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // The path limit subtracts the worst-case short header with tag (1 + 20 + 4 + 16 = 41 bytes) and
  // 3 bytes for the DATAGRAM frame type and length; e.g. 1452 gives 1408.
  std::size_t by_path = path > kShortHeaderOverhead + 3 ? path - kShortHeaderOverhead - 3 : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(by_frame, by_path));
}

void QuicCore::fill_stats(ConnectionStats& s) const {
  // Counters kept by the core are filled even before init; library figures follow only once a
  // connection exists. A min_rtt of UINT64_MAX, meaning no sample yet, is reported as zero.
  s.lost_packets = qlog_.lost_packets();
  s.lost_datagrams = lost_datagrams_;
  s.congestion_events = congestion_events_;
  if (conn_ == nullptr) return;
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(conn_, &ci);
  s.cwnd = ci.cwnd;
  s.ssthresh = ci.ssthresh;
  s.bytes_in_flight = ci.bytes_in_flight;
  s.smoothed_rtt = std::chrono::nanoseconds(ci.smoothed_rtt);
  s.min_rtt = std::chrono::nanoseconds(ci.min_rtt == UINT64_MAX ? 0 : ci.min_rtt);
}

}  // namespace vorn::quic
