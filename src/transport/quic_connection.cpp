/*
 * Drives one client QUIC connection on an asio executor. start() opens and connects a UDP socket,
 * builds the TLS session and hands both addresses to QuicCore, then arms the first read and runs
 * after_io(). Every wake-up (socket readable or writable, timer due, or a posted flush) feeds the
 * core and ends in after_io(). after_io() pulls in datagrams queued by other threads, lets the
 * core write packets through send(), re-arms the timer and publishes stats under mutex_. The core
 * calls back through CoreEvents to wake coroutines parked on a Signal or a stream's timer, and
 * those coroutines re-check core state in a loop. Stream handles hold the connection through
 * shared_ptr and give their side back to the core when released.
 */
#include "transport/quic_connection.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "common/log.hpp"
#include "transport/quic_address.hpp"
#include "transport/tls_config.hpp"

namespace vorn::quic {

namespace {

constexpr std::string_view kLog = "vorn::quic";
// Bounds the receive_batch calls made by one readable wake-up, so other work queued on the
// executor gets a turn before reading resumes.
constexpr std::size_t kReadRounds = 2;  // batches read per wake-up

// Nanoseconds since the steady clock's epoch; update_timer turns core expiries back into
// steady_timer time points, so both must stay on steady_clock.
Timestamp now_ts() {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

// Any cancellation type other than none counts as cancelled.
asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Waits for `signal`; false when the awaiting operation was cancelled.
template <class Signal>
asio::awaitable<bool> woken(Signal& signal) {
  // wait() completes both on notify and on cancellation, so the two are told apart afterwards
  // through the coroutine's cancellation state.
  co_await signal.wait();
  co_return !co_await cancelled();
}

// Returned to a waiter whose own wait was cancelled; nothing here closes the connection.
ConnectionError cancelled_error() { return {ConnectionError::Kind::LocallyClosed, 0, "cancelled"}; }
StreamError stream_error(StreamError::Kind kind) { return {kind, std::nullopt, std::nullopt}; }

// A completion handler that runs `fn` unless the operation failed or the connection is gone.
template <class C>
auto when_alive(std::weak_ptr<C> w, void (C::*fn)()) {
  // Holds only a weak_ptr, so pending socket and timer waits never keep the connection alive. fn
  // is skipped once the connection is gone or when the wait failed, such as operation_aborted
  // after cancel() or close().
  return [w = std::move(w), fn](asio::error_code ec) {
    if (auto self = w.lock(); self && !ec) (self.get()->*fn)();
  };
}

}  // namespace

// Wakes every coroutine waiting on it; waiters re-check their condition.
class QuicConnection::Signal {
 public:
  // The timer expires at time_point::max, so a wait completes only when notify() cancels it.
  // Cancelling wakes every pending wait but leaves the expiry unchanged, so a wait started after
  // notify() sleeps until the next one.
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    asio::error_code ec;
    // redirect_error keeps the operation_aborted raised by notify() in ec instead of throwing, so
    // waking is an ordinary return.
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

  // The same wake-all scheme as Signal, but per stream, so readers and writers of one stream are
  // not woken by another's changes.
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
// Set-up and tear-down

QuicConnection::QuicConnection(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& remote,
                               std::string_view server_name)
    : ex_(ex),
      remote_(remote),
      server_name_(server_name),
      socket_(ex),
      expiry_timer_(ex),
      conn_signal_(std::make_unique<Signal>(ex)),
      dgram_signal_(std::make_unique<Signal>(ex)),
      core_(static_cast<CoreEvents&>(*this)) {}

Result<std::shared_ptr<QuicConnection>, ConnectError> QuicConnection::start(const asio::any_io_executor& ex,
                                                                           const asio::ip::udp::endpoint& remote,
                                                                           std::string_view server_name,
                                                                           const ConnectOptions& options) {
  // Built with new because the constructor is private. It must already be owned by a shared_ptr
  // before start_read(), whose handler captures weak_from_this().
  std::shared_ptr<QuicConnection> c(new QuicConnection(ex, remote, server_name));
  VORN_TRY(c->init(options));
  c->start_read();
  // Lets the core write what it has after init at once; a client must send first, so waiting for a
  // readable socket would stall the handshake.
  c->after_io();
  return c;
}

Status<ConnectError> QuicConnection::init(const ConnectOptions& options) {
  using Kind = ConnectError::Kind;
  asio::error_code ec;
  // Each step runs only if all earlier ones succeeded, and the first failure becomes an IO error.
  // Binding to port 0 takes an ephemeral port. Connecting limits reception to remote_, and
  // local_endpoint() then reports the address actually used.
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
  // These addresses point into the storage of the local_ and remote_ members.
  const ngtcp2_addr local{local_.data(), static_cast<ngtcp2_socklen>(local_.size())};
  const ngtcp2_addr remote{remote_.data(), static_cast<ngtcp2_socklen>(remote_.size())};
  return core_.init(local, remote, std::move(*tls), now_ts());
}

QuicConnection::~QuicConnection() {
  // Sends an application close with code 0 only if the connection has not already ended and the
  // socket is open. With the object going away, there is no closing period.
  if (!core_.error() && !socket_closed_ && core_.write_application_close(0, {}, now_ts()))
    send_packet(core_.close_packet());
}

asio::ip::udp::endpoint QuicConnection::local_endpoint() const { return local_; }

// ---------------------------------------------------------------------------
// What the core asks for

std::shared_ptr<StreamState> QuicConnection::make_stream(std::int64_t id, bool local) {
  return std::make_shared<Stream>(ex_, id, local);
}

void QuicConnection::stream_changed(StreamState& st) { static_cast<Stream&>(st).notify(); }
void QuicConnection::connection_changed() { conn_signal_->notify(); }
void QuicConnection::datagram_received() { dgram_signal_->notify(); }

// Writing is posted rather than done inside the core's callback. After an error, only ended()
// sends anything.
void QuicConnection::write_needed() {
  if (!core_.error()) schedule_flush();
}

void QuicConnection::ended() {
  VORN_DEBUG(kLog, "connection to {} ended; {}", format_endpoint(remote_), core_.error()->message());
  if (!socket_closed_) {
    // Pending packets go out first, so the close packet follows them on the wire.
    flush_tx();
    if (!core_.close_packet().empty()) send_packet(core_.close_packet());
  }
  // Publishes at once, so other threads see the error before any further I/O.
  publish();
  // The expiry timer is reused below for the closing period, so it no longer marks a core expiry.
  armed_expiry_ = UINT64_MAX;
  // While closing, the socket stays open for the closing period, and on_readable answers late
  // packets with the close packet. Otherwise the socket is closed now.
  if (core_.closing()) {
    // Stay around for the closing period to answer late packets with the close frame.
    expiry_timer_.expires_after(core_.closing_period());
    expiry_timer_.async_wait(when_alive(weak_from_this(), &QuicConnection::finish_closing));
  } else {
    finish_closing();
  }
}

// Packets from a write are collected and sent together when it ends (after_io).
bool QuicConnection::send(std::span<const std::uint8_t> packet) {
  // Flushes only when the batch is full. Returns false only when that flush was blocked by a full
  // socket buffer.
  tx_batch_.append(packet);
  return !tx_batch_.full() || flush_tx();
}

// ---------------------------------------------------------------------------
// Socket and timer

void QuicConnection::start_read() {
  if (socket_closed_) return;
  // A readiness wait only; on_readable does the reading itself on the non-blocking native handle.
  socket_.async_wait(asio::ip::udp::socket::wait_read, when_alive(weak_from_this(), &QuicConnection::on_readable));
}

void QuicConnection::on_readable() {
  if (socket_closed_) return;
  bool answer_close = false;
  for (std::size_t round = 0; round < kReadRounds && !socket_closed_; ++round) {
    // Fills up to kRxSlots datagrams, datagram i at rx_buf_ + i * kRxSlot, with its size in
    // rx_sizes_. Returns the count, 0 when nothing is waiting, or a negative errno.
    const long n = receive_batch(socket_.native_handle(), rx_buf_, kRxSlot, rx_sizes_);
    if (n == 0) break;
    if (n < 0) {
      // ICMP errors surface on connected sockets; they are not trusted to end the connection.
      VORN_TRACE(kLog, "receive on {} failed; {}", format_endpoint(local_), std::strerror(static_cast<int>(-n)));
      // A failed receive still uses up one of the kReadRounds.
      continue;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const std::size_t size = rx_sizes_[i];
      if (size == 0) continue;  // empty, or longer than any datagram the peer may send
      ++udp_counters_.udp_rx_datagrams;
      udp_counters_.udp_rx_bytes += size;
      // After an error, packets no longer reach the core. While closing, they are answered with
      // one close packet after the loop, however many arrived; five late packets in a batch still
      // get a single reply.
      if (core_.error()) {
        answer_close = core_.closing();
        continue;
      }
      core_.receive({rx_buf_ + i * kRxSlot, size}, now_ts());
    }
    // A short batch means the socket is drained. For example, n = 7 stops here, while a full 32
    // tries another round.
    if (static_cast<std::size_t>(n) < kRxSlots) break;
  }
  if (answer_close && !core_.close_packet().empty()) send_packet(core_.close_packet());
  // The core answers the whole batch in one pass before the readiness wait is re-armed.
  after_io();
  start_read();
}

void QuicConnection::after_io() {
  if (!core_.error()) {
    core_.update();
    // Lets the executor skip the mutex when nothing is queued. The acquire load pairs with the
    // release store in send_datagram.
    if (inbox_filled_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      core_.take_datagrams(inbox_, inbox_buffers_);
      inbox_filled_.store(false, std::memory_order_relaxed);
    }
    // While the socket buffer is full, nothing is written; on_writable resumes writing.
    if (!tx_blocked_ && !socket_closed_) {
      core_.write(now_ts(), *this);
      flush_tx();
    }
    update_timer();
  }
  // Also runs after an error, so the final state and error reach published_.
  publish();
}

void QuicConnection::schedule_flush() {
  // Only the first caller posts; later calls do nothing until the posted handler runs.
  if (flush_scheduled_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(ex_, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    // Cleared before after_io(), so a write_needed() or send_datagram() during that pass posts
    // another pass instead of being lost.
    self->flush_scheduled_.store(false, std::memory_order_release);
    self->after_io();
  });
}

void QuicConnection::publish() {
  // Figures change only with packets in or out, or the end.
  const std::uint64_t io = udp_counters_.udp_tx_datagrams + udp_counters_.udp_rx_datagrams;
  // Skips the lock when the datagram counts are unchanged and any error was already published.
  // published_io_ starts at UINT64_MAX, so the first call always publishes.
  if (io == published_io_ && !(core_.error() && !error_published_)) return;
  published_io_ = io;
  error_published_ = core_.error().has_value();
  ConnectionStats s = udp_counters_;
  core_.fill_stats(s);
  const auto max = core_.max_datagram_size();
  std::lock_guard lock(mutex_);
  published_.stats = s;
  published_.max_datagram_size = max;
  // The first error is kept; later ones never replace it.
  if (core_.error() && !published_.error) published_.error = core_.error();
}

bool QuicConnection::send_packet(std::span<const std::uint8_t> packet) {
  // Unlike send(), always flushes at once; used for close packets.
  tx_batch_.append(packet);
  return flush_tx();
}

bool QuicConnection::flush_tx() {
  // An empty batch or a closed socket has nothing to report as blocked.
  if (tx_batch_.empty() || socket_closed_) return true;
  const auto sent = tx_batch_.flush(socket_.native_handle());
  udp_counters_.udp_tx_datagrams += sent.datagrams;
  udp_counters_.udp_tx_bytes += sent.bytes;
  // tx_blocked_ keeps at most one writable wait armed.
  if (sent.blocked && !tx_blocked_) {
    tx_blocked_ = true;
    socket_.async_wait(asio::ip::udp::socket::wait_write, when_alive(weak_from_this(), &QuicConnection::on_writable));
  }
  return !sent.blocked;
}

void QuicConnection::on_writable() {
  if (socket_closed_) return;
  // Cleared before flushing, so a new block re-arms the wait. after_io() runs only if the batch
  // drained.
  tx_blocked_ = false;
  if (flush_tx()) after_io();
}

void QuicConnection::update_timer() {
  if (core_.error()) return;
  // The timer only ever moves earlier. Most packets push the expiry later
  // (acknowledgements, loss detection); the timer then fires early once and
  // is set again, instead of being re-armed for every packet.
  const Timestamp expiry = core_.expiry();
  // UINT64_MAX means nothing is armed. Example: armed at 100, core now says 150, so nothing
  // changes here. The timer fires at 100, on_expiry clears the mark, and run_expiry sees 100 < 150
  // and arms 150.
  if (expiry >= armed_expiry_) return;
  if (expiry <= now_ts()) {
    // Due already (pacing after a send, mostly): handled after what is queued
    // on the executor, without a trip through the reactor's timer.
    if (!expiry_posted_) {
      expiry_posted_ = true;
      asio::post(ex_, [w = weak_from_this()] {
        auto self = w.lock();
        if (!self) return;
        self->expiry_posted_ = false;
        self->run_expiry();
      });
    }
    return;
  }
  armed_expiry_ = expiry;
  // expires_at cancels the previous wait; when_alive then skips its on_expiry because of
  // operation_aborted.
  expiry_timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  expiry_timer_.async_wait(when_alive(weak_from_this(), &QuicConnection::on_expiry));
}

void QuicConnection::on_expiry() {
  // Cleared first, so update_timer inside run_expiry may arm any later expiry.
  armed_expiry_ = UINT64_MAX;
  run_expiry();
}

void QuicConnection::run_expiry() {
  if (core_.error()) return;
  const Timestamp now = now_ts();
  // Catches the early fire the earlier-only timer allows, and a posted run after the expiry moved.
  if (now < core_.expiry()) {
    update_timer();
    return;
  }
  core_.handle_expiry(now);
  after_io();
}

void QuicConnection::finish_closing() {
  // Runs once. Closing the socket fails its pending waits, whose handlers when_alive then skips.
  if (socket_closed_) return;
  socket_closed_ = true;
  expiry_timer_.cancel();
  asio::error_code ec;
  socket_.close(ec);
}

// ---------------------------------------------------------------------------
// Connection

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  // Once the connection has ended this does nothing, which makes repeated closes harmless.
  if (core_.error()) return;
  core_.close(code, reason, now_ts());
}

asio::awaitable<ConnectionError> QuicConnection::closed() {
  // Keeps the connection alive while the coroutine is suspended.
  auto keep = shared_from_this();
  while (!core_.error()) co_await conn_signal_->wait();
  co_return *core_.error();
}

asio::awaitable<Status<ConnectionError>> QuicConnection::handshake() {
  auto keep = shared_from_this();
  for (;;) {
    if (core_.error()) co_return err(*core_.error());
    if (core_.handshake_done()) co_return Unit{};
    co_await conn_signal_->wait();
  }
}

void QuicConnection::set_max_concurrent_uni_streams(std::uint64_t n) { core_.set_max_concurrent_uni_streams(n); }

// ---------------------------------------------------------------------------
// Streams

BidiStream QuicConnection::take_handles(std::shared_ptr<StreamState> state) {
  // The cast holds because make_stream creates every StreamState as a Stream. A handle is made
  // only for a side the stream has, and each side is flagged as handed out.
  auto st = std::static_pointer_cast<Stream>(std::move(state));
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
    // An error ends the attempt. A null stream means no credit yet, so it waits on conn_signal_
    // and tries again.
    auto st = core_.open_stream(bidi);
    if (!st.ok()) co_return err(std::move(st).error());
    if (*st) co_return take_handles(std::move(*st));
    if (!co_await woken(*conn_signal_)) co_return err(cancelled_error());
  }
}

asio::awaitable<Result<BidiStream, ConnectionError>> QuicConnection::accept_stream(bool bidi) {
  auto self = shared_from_this();
  for (;;) {
    // A stream that arrived before the connection ended is still handed out ahead of the error.
    if (auto st = core_.accept_stream(bidi)) co_return take_handles(std::move(st));
    if (core_.error()) co_return err(*core_.error());
    if (!co_await woken(*conn_signal_)) co_return err(cancelled_error());
  }
}

asio::awaitable<Result<BidiStream, ConnectionError>> QuicConnection::open_bidi() { return open_stream(true); }

asio::awaitable<Result<SendStream, ConnectionError>> QuicConnection::open_uni() {
  // Only the send side is used; the empty recv handle releases nothing, since its pointers are
  // null.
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
// Datagrams and statistics: other threads see what publish() copied.

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
  std::lock_guard lock(mutex_);
  return published_.max_datagram_size;
}

Status<DatagramError> QuicConnection::send_datagram(std::span<const std::uint8_t> head,
                                                    std::span<const std::uint8_t> body) {
  {
    // Checks run in order: ended, then no limit (peer takes none or handshake not done), then
    // size. Example: limit 1200, head 4 plus body 1197 gives 1201, which is TooLarge.
    std::lock_guard lock(mutex_);
    if (published_.error) return err(DatagramError{DatagramError::Kind::ConnectionLost, published_.error});
    const auto limit = published_.max_datagram_size;
    if (!limit) return err(DatagramError{DatagramError::Kind::UnsupportedByPeer, std::nullopt});
    if (head.size() + body.size() > *limit) return err(DatagramError{DatagramError::Kind::TooLarge, std::nullopt});
    inbox_.push(head, body, inbox_buffers_);
    inbox_filled_.store(true, std::memory_order_release);
  }
  // Outside the lock; the datagram reaches the core in the executor's next after_io().
  schedule_flush();
  return {};
}

asio::awaitable<Result<std::vector<std::uint8_t>, ConnectionError>> QuicConnection::read_datagram() {
  auto keep = shared_from_this();
  for (;;) {
    // Datagrams received before the end are still delivered ahead of the error.
    if (auto d = core_.pop_datagram()) co_return std::move(*d);
    if (core_.error()) co_return err(*core_.error());
    if (!co_await woken(*dgram_signal_)) co_return err(cancelled_error());
  }
}

double ConnectionStats::udp_tx_loss() const {
  // Avoids dividing by zero. Example: 3 lost of 200 sent gives 1.5.
  if (udp_tx_datagrams == 0) return 0.0;
  return static_cast<double>(lost_packets) / static_cast<double>(udp_tx_datagrams) * 100.0;
}

ConnectionStats QuicConnection::stats() const {
  std::lock_guard lock(mutex_);
  return published_.stats;
}

// ---------------------------------------------------------------------------
// Stream handles

namespace detail {

template <StreamSide Side>
StreamHandle<Side>::StreamHandle(std::shared_ptr<QuicConnection> conn, std::shared_ptr<Stream> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

template <StreamSide Side>
StreamHandle<Side>& StreamHandle<Side>::operator=(StreamHandle&& other) noexcept {
  // The guard keeps self-assignment from releasing its own stream. The old side is given back
  // before taking over the other's.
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
  // The flag tells the core which side ends. Default and moved-from handles have null pointers and
  // release nothing.
  if (st_ && conn_) conn_->core_.release_side(*st_, Side == StreamSide::Recv);
  st_.reset();
  conn_.reset();
}

template <StreamSide Side>
std::int64_t StreamHandle<Side>::id() const {
  // -1 marks an empty handle.
  return st_ ? st_->id : -1;
}

// Member definitions live in this file, so both sides are instantiated here.
template class StreamHandle<StreamSide::Recv>;
template class StreamHandle<StreamSide::Send>;

}  // namespace detail

asio::awaitable<Result<std::size_t, StreamError>> RecvStream::readable(std::size_t want) {
  if (!st_) co_return err(StreamError{});
  QuicConnection& c = *conn_;
  Stream& st = *st_;
  for (;;) {
    // Reset and stop come before data. Buffered data comes before FIN, so unread bytes are
    // delivered before the end returns 0.
    if (st.rx_reset) co_return err(StreamError{StreamError::Kind::Reset, st.rx_reset, std::nullopt});
    if (st.rx_stopped) co_return err(StreamError{});
    const std::size_t avail = st.unread();
    if (avail > 0 && want > 0) co_return std::min(avail, want);
    if (st.rx_fin) {
      st.rx_eof_read = true;
      co_return std::size_t{0};
    }
    if (c.core_.error()) co_return err(StreamError::lost(*c.core_.error()));
    if (!co_await woken(st)) co_return err(stream_error(StreamError::Kind::Cancelled));
  }
}

asio::awaitable<Result<std::size_t, StreamError>> RecvStream::read_some(std::span<std::uint8_t> buf) {
  auto n = co_await readable(buf.size());
  if (n.ok() && *n > 0) {
    // Bytes are copied out, removed from the stream buffer, and reported to the core as consumed.
    std::memcpy(buf.data(), st_->unread_data(), *n);
    st_->take_rx(*n);
    conn_->core_.consume(*st_, *n);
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
  conn_->core_.consume(st, *n);
  co_return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

asio::awaitable<Result<std::vector<std::uint8_t>, StreamError>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  for (;;) {
    auto chunk = co_await read_chunk(65536);
    if (!chunk.ok()) co_return err(std::move(chunk).error());
    // An empty optional means the end of the stream was reached.
    if (!chunk->has_value()) co_return out;
    // Checked before appending. Example: limit 100000, out already 65536, next chunk 40000; 105536
    // exceeds the limit, so the stream is stopped and TooLong returned.
    if (out.size() + (*chunk)->size() > limit) {
      (void)stop(0);
      co_return err(StreamError{StreamError::Kind::TooLong, limit, std::nullopt});
    }
    if (out.empty()) {
      // The first chunk is moved in rather than copied.
      out = std::move(**chunk);
    } else {
      out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
    }
  }
}

Status<StreamError> RecvStream::stop(std::uint64_t code) {
  if (!st_) return err(StreamError{});
  return conn_->core_.stop_stream(*st_, code);
}

asio::awaitable<Status<StreamError>> SendStream::write(std::span<const std::uint8_t> data) {
  if (!st_) co_return err(StreamError{});
  QuicConnection& c = *conn_;
  Stream& st = *st_;
  while (!data.empty()) {
    if (auto e = c.core_.send_error(st)) co_return err(std::move(*e));
    // The room is connection-wide, not per stream, so one stream's backlog can make every writer
    // wait.
    const std::uint64_t room = c.core_.send_window_left();
    if (room == 0) {
      // Marked while waiting, even when the wait ends by cancellation.
      struct Waiting {
        QuicCore& core;
        Stream& st;
        // RAII clears the waiting mark on every exit, including cancellation and destruction of
        // the suspended coroutine.
        Waiting(QuicCore& c, Stream& s) : core(c), st(s) { core.set_writer_waiting(st, true); }
        ~Waiting() { core.set_writer_waiting(st, false); }
      } waiting(c.core_, st);
      if (!co_await woken(st)) co_return err(stream_error(StreamError::Kind::Cancelled));
      // After waking, both the send error and the room are checked again.
      continue;
    }
    // Example: 10000 bytes with 4096 of room appends 4096; the next pass handles the remaining
    // 5904.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), room));
    c.core_.append_tx(st, data.first(n));
    data = data.subspan(n);
  }
  co_return Unit{};
}

void SendStream::set_priority(std::int32_t priority) {
  if (st_) conn_->core_.set_priority(*st_, priority);
}

Status<StreamError> SendStream::finish() {
  if (!st_) return err(StreamError{});
  return conn_->core_.finish_stream(*st_);
}

Status<StreamError> SendStream::reset(std::uint64_t code) {
  if (!st_) return err(StreamError{});
  return conn_->core_.reset_stream(*st_, code);
}

asio::awaitable<Result<std::optional<std::uint64_t>, StreamError>> SendStream::stopped() {
  if (!st_) co_return err(StreamError{});
  QuicConnection& c = *conn_;
  Stream& st = *st_;
  for (;;) {
    // A stop request is reported even if the stream was also reset or closed.
    if (st.peer_stopped) co_return st.stop_code;
    if (st.tx_reset || st.closed) co_return err(StreamError{});
    if (c.core_.error()) co_return err(StreamError::lost(*c.core_.error()));
    if (!co_await woken(st)) co_return err(stream_error(StreamError::Kind::Cancelled));
  }
}

}  // namespace vorn::quic
