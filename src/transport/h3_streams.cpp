/*
 * Runs the HTTP/3 stream side of a QUIC connection as coroutines on the connection's executor.
 * FrameReader pumps a FrameReaderState, reading only the bytes it asks for, and ControlStreamCheck
 * judges each outcome of the peer's control stream. The acceptor's accept loop spawns one
 * header-reading task per unidirectional stream. These tasks share a State whose ready queue and
 * counters feed next(), woken through a Signal timer. Each UniStream counts in an
 * OpenUniStreamTracker from acceptance to release, and the tracker sets the resulting limit on the
 * connection.
 */
#include "transport/h3_streams.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>

#include "common/log.hpp"
#include "transport/h3_types.hpp"

namespace vorn::h3 {

namespace {
// Relaxed order suffices because the count orders no other memory.
std::atomic<std::size_t> g_tasks{0};
}  // namespace

std::size_t running_background_tasks() { return g_tasks.load(std::memory_order_relaxed); }

namespace detail {
TaskScope::TaskScope() { g_tasks.fetch_add(1, std::memory_order_relaxed); }
TaskScope::~TaskScope() { g_tasks.fetch_sub(1, std::memory_order_relaxed); }
}  // namespace detail

using detail::TaskScope;

// ---------------------------------------------------------------------------
// Reading frames

asio::awaitable<ReadOutcome> FrameReader::read() {
  // Once ended_ is set, every call goes to finish(), which returns frames still buffered before
  // EndOfStream or Incomplete.
  for (;;) {
    if (ended_) co_return state_.finish();
    ReadOutcome o = state_.poll();
    auto* more = std::get_if<NeedMore>(&o);
    if (more == nullptr) co_return o;
    // The read is capped at the bytes the state asks for, so nothing past the frame is read. A
    // failed read and a clean end both set ended_.
    auto chunk = co_await stream_.read_chunk(more->bytes);
    if (chunk.ok() && chunk->has_value()) {
      state_.feed(std::move(**chunk));
    } else {
      ended_ = true;
    }
  }
}

namespace {

asio::awaitable<bool> cancel_requested() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

// Feeds `reader` from `stream` until it holds a whole integer; false when the
// stream ends or fails first, or the wait is cancelled.
asio::awaitable<bool> fill(quic::RecvStream& stream, VarIntReader& reader) {
  // Eight bytes hold the longest variable-length integer. Each read asks only for reader.wanted(),
  // so the stream is left right after the integer.
  std::array<std::uint8_t, 8> buf{};
  while (!reader.done()) {
    auto n = co_await stream.read_some(std::span(buf.data(), reader.wanted()));
    if (!n.ok() || *n == 0) co_return false;
    reader.feed(std::span<const std::uint8_t>(buf.data(), *n));
  }
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<std::uint64_t>> read_var_int(quic::RecvStream& stream) {
  VarIntReader reader;
  if (!co_await fill(stream, reader)) co_return std::nullopt;
  co_return reader.value();
}

// ---------------------------------------------------------------------------
// Control streams

std::optional<ConnectionClose> ControlStreamCheck::on_read(const ReadOutcome& outcome) {
  const Frame* frame = std::get_if<Frame>(&outcome);
  // Until settings are stored, anything but a Settings frame closes the connection with
  // SettingsError. Either datagram setting equal to exactly 1 suffices: h3_datagram 0 with
  // h3_datagram_draft4 1 passes, but h3_datagram 2 alone does not.
  if (!settings_) {
    const Settings* s = frame != nullptr ? frame->get_if<Settings>() : nullptr;
    if (s == nullptr) return ConnectionClose{code(H3ErrorCode::SettingsError), "first frame must be a valid settings frame"};
    VORN_DEBUG(kLogTarget, "received {}", s->debug_string());
    if (s->h3_datagram != 1 && s->h3_datagram_draft4 != 1) {
      VORN_ERROR(kLogTarget, "rejected connection because of invalid settings: {}", "datagrams must be enabled");
      return ConnectionClose{code(H3ErrorCode::MissingSettings), "datagrams must be enabled"};
    }
    settings_ = *s;
    return std::nullopt;
  }
  // Only reserved frames may follow; any other frame, even a second SETTINGS, closes the
  // connection.
  if (frame != nullptr) {
    if (frame->is<ReservedFrame>()) return std::nullopt;
    VORN_ERROR(kLogTarget, "received unexpected {} in control stream", frame->debug_string());
    return ConnectionClose{code(H3ErrorCode::FrameUnexpected), "received forbidden frame in control stream"};
  }
  if (const FrameError* e = std::get_if<FrameError>(&outcome)) {
    // Unknown frames close the connection here even though their payload was skipped, as every
    // other decoding error does.
    if (e->kind == FrameError::Kind::UnknownFrame) {
      VORN_ERROR(kLogTarget, "received unknown frame of type {:#04x} in control stream", e->type);
      return ConnectionClose{code(H3ErrorCode::FrameUnexpected), "received unknown frame in control stream"};
    }
    VORN_ERROR(kLogTarget, "unexpected error in control: {}", e->message());
    return ConnectionClose{code(H3ErrorCode::FrameError), "unexpected error"};
  }
  // This is reachable only after SETTINGS, because before them the first branch already closes
  // with SettingsError.
  if (std::holds_alternative<EndOfStream>(outcome))
    return ConnectionClose{code(H3ErrorCode::ClosedCriticalStream), "control stream closed"};
  return std::nullopt;  // NeedMore: a reader never returns it
}

void start_settings_stream(const std::shared_ptr<quic::QuicConnection>& conn) {
  asio::co_spawn(conn->executor(), run_settings_stream(conn), asio::detached);
}

asio::awaitable<void> run_settings_stream(std::shared_ptr<quic::QuicConnection> conn) {
  TaskScope scope;
  auto opened = co_await conn->open_uni();
  if (!opened.ok()) {
    conn->close(code(H3ErrorCode::StreamCreationError), "unable to create control stream");
    co_return;
  }
  // The stream stays in scope until conn->closed() completes, which holds the control stream for
  // the connection's life.
  quic::SendStream stream = std::move(opened).value();
  const std::vector<std::uint8_t> preamble = client_control_stream_preamble();
  if (auto w = co_await stream.write(preamble); !w.ok()) {
    conn->close(code(H3ErrorCode::GeneralProtocolError), "unable to send settings over control");
    co_return;
  }
  (void)co_await conn->closed();
}

asio::awaitable<void> handle_control_stream(std::shared_ptr<quic::QuicConnection> conn, quic::RecvStream stream) {
  TaskScope scope;
  FrameReader reader(std::move(stream));
  ControlStreamCheck check;
  // The loop ends only through a close. read() never returns NeedMore, and after the stream ends
  // it returns EndOfStream or Incomplete, and both of these close.
  for (;;) {
    ReadOutcome o = co_await reader.read();
    if (auto close = check.on_read(o)) {
      conn->close(close->code, close->reason);
      co_return;
    }
  }
}

asio::awaitable<void> keep_open(quic::RecvStream stream) {
  TaskScope scope;
  // One byte is enough to tell data from end: a clean end or a read error just ends the task.
  std::array<std::uint8_t, 1> probe{};
  auto n = co_await stream.read_some(probe);
  if (n.ok() && *n > 0) {
    VORN_ERROR(kLogTarget, "received data on a stream, that was only kept open");
    (void)stream.stop(code(H3ErrorCode::InternalError));
  }
}

// ---------------------------------------------------------------------------
// Concurrent WebTransport unidirectional streams

std::optional<std::uint32_t> UniStreamGrant::on_open() {
  // From limit 20, the tenth open stream (10 + 10 >= 20) raises the limit to 30, the twentieth
  // raises it to 40, and so on up to kMaxLimit.
  ++open_;
  if (open_ + 10 >= limit_ && limit_ < kMaxLimit) {
    limit_ = std::min(limit_ + 10, kMaxLimit);
    return limit_;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> UniStreamGrant::on_release() {
  // Shrinking by 20 only when 30 or more are free leaves at least 10 free, so limit_ stays at or
  // above open_ + 10; at 0 open, a limit of 30 drops to 10. A release with nothing open changes
  // nothing.
  if (open_ == 0) return std::nullopt;
  --open_;
  if (limit_ >= open_ + 30) {
    limit_ -= 20;
    return limit_;
  }
  return std::nullopt;
}

OpenUniStreamTracker::OpenUniStreamTracker(const std::shared_ptr<quic::QuicConnection>& conn)
    : conn_(conn), ex_(conn->executor()) {}

void OpenUniStreamTracker::opened() {
  bool changed;
  {
    // apply() runs after the lock is released because dispatch may run its handler inline, and
    // that handler takes the same mutex through grant().
    std::lock_guard lock(mutex_);
    changed = grant_.on_open().has_value();
  }
  if (changed) apply();
}

void OpenUniStreamTracker::released() {
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = grant_.on_release().has_value();
  }
  if (changed) apply();
}

UniStreamGrant OpenUniStreamTracker::grant() const {
  std::lock_guard lock(mutex_);
  return grant_;
}

// shared_from_this keeps the tracker alive until the handler runs, which requires the tracker to
// be owned by a shared_ptr, as the acceptor makes it.
void OpenUniStreamTracker::apply() {
  // Runs inline on the connection's executor; from another thread it is
  // queued there and applies whatever limit is current by then.
  asio::dispatch(ex_, [self = shared_from_this()] {
    // The connection is held weakly, so a queued handler keeps no connection alive and does
    // nothing once it is gone.
    auto conn = self->conn_.lock();
    if (!conn) return;
    conn->set_max_concurrent_uni_streams(self->grant().limit());
  });
}

UniStream::UniStream(quic::RecvStream stream, std::shared_ptr<OpenUniStreamTracker> tracker)
    : stream_(std::move(stream)), tracker_(std::move(tracker)) {
  tracker_->opened();
}

UniStream& UniStream::operator=(UniStream&& other) noexcept {
  if (this != &other) {
    // The replaced stream is released first. A moved-from UniStream has a null tracker_, so each
    // stream is uncounted only once.
    release();
    stream_ = std::move(other.stream_);
    tracker_ = std::move(other.tracker_);
  }
  return *this;
}

UniStream::~UniStream() { release(); }

void UniStream::release() {
  if (!tracker_) return;
  // The stream handle belongs to the connection's executor.
  auto ex = tracker_->executor();
  // Moving both into the handler empties this object. The handle is reset on the executor before
  // released() gives back its place.
  asio::dispatch(ex, [stream = std::move(stream_), tracker = std::move(tracker_)]() mutable {
    stream = quic::RecvStream();
    tracker->released();
  });
}

quic::RecvStream UniStream::into_stream() && {
  quic::RecvStream out = std::move(stream_);
  // The stream is uncounted at once on the calling thread, and the returned stream is outside the
  // grant.
  if (auto tracker = std::move(tracker_)) tracker->released();
  return out;
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, IoError>> UniStream::read_chunk(std::size_t max) {
  auto r = co_await stream_.read_chunk(max);
  if (!r.ok()) co_return err(IoError{r.error().message()});
  co_return std::move(r).value();
}

Status<IoError> UniStream::stop(std::uint64_t code) {
  auto r = stream_.stop(code);
  if (!r.ok()) return err(IoError{r.error().message()});
  return {};
}

// An expiry at time_point::max never fires, so a wait ends only through notify()'s cancel, whose
// error redirect_error swallows. Cancel keeps the expiry, so later waits block again. A notify
// with no waiter is lost, which is why waiters check for work first.
UniStreamAcceptor::Signal::Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

void UniStreamAcceptor::Signal::notify() { timer_.cancel(); }

asio::awaitable<void> UniStreamAcceptor::Signal::wait() {
  asio::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// What the acceptor shares with its accepting and header-reading tasks.
struct UniStreamAcceptor::State {
  State(std::shared_ptr<quic::QuicConnection> c, std::shared_ptr<OpenUniStreamTracker> t)
      : conn(std::move(c)), tracker(std::move(t)), signal(std::make_shared<Signal>(conn->executor())) {}

  // Hands a stream of another type than WebTransport to its handler.
  void dispatch(std::uint64_t type_code, quic::RecvStream stream);
  bool ended() const;
  std::optional<AcceptedUniStream> take();

  std::shared_ptr<quic::QuicConnection> conn;
  std::shared_ptr<OpenUniStreamTracker> tracker;
  std::shared_ptr<Signal> signal;
  std::deque<AcceptedUniStream> ready;
  std::size_t reading = 0;  // streams whose header is being read
  bool accepting = true;    // the connection may still accept streams
  bool abandoned = false;   // the acceptor is gone: WebTransport streams are dropped
  bool control_accepted = false;
};

// Unknown codes and push stop the stream, while a second control stream closes the whole
// connection. QPACK streams are held by keep_open, and WebTransport never arrives here from
// read_uni_header.
void UniStreamAcceptor::State::dispatch(std::uint64_t type_code, quic::RecvStream stream) {
  auto type = stream_type_from(type_code);
  if (!type.ok()) {
    VORN_ERROR(kLogTarget, "failed reading stream type: {}", type.error().message());
    (void)stream.stop(code(H3ErrorCode::StreamCreationError));
    return;
  }
  switch (*type) {
    case StreamType::Control:
      if (control_accepted) {
        conn->close(code(H3ErrorCode::StreamCreationError), "multiple control streams per connection");
        return;
      }
      control_accepted = true;
      asio::co_spawn(conn->executor(), handle_control_stream(conn, std::move(stream)), asio::detached);
      return;
    case StreamType::Push:
      VORN_ERROR(kLogTarget, "h3 push not implemented");
      (void)stream.stop(code(H3ErrorCode::StreamCreationError));
      return;
    case StreamType::QpackEncoder:
    case StreamType::QpackDecoder:
      asio::co_spawn(conn->executor(), keep_open(std::move(stream)), asio::detached);
      return;
    case StreamType::WebTransport:
      return;  // read on by the caller
  }
}

namespace {

// The session ID of an accepted WebTransport stream, after reading its stream
// type; nullopt for a stream of another type (handed to its handler) and for
// one that ends or fails inside its header (dropped).
asio::awaitable<std::optional<AcceptedUniStream>> read_uni_header(UniStreamAcceptor::State& s, UniStream stream) {
  // Streams other than WebTransport, unknown codes included, leave the count through into_stream()
  // before dispatch. A stream that ends inside either integer is dropped here, and its destructor
  // gives back its place.
  VarIntReader reader;
  if (!co_await fill(stream.raw(), reader)) co_return std::nullopt;
  const std::uint64_t type = *reader.value();
  if (auto t = stream_type_from(type); !t.ok() || *t != StreamType::WebTransport) {
    s.dispatch(type, std::move(stream).into_stream());
    co_return std::nullopt;
  }
  reader = VarIntReader();
  if (!co_await fill(stream.raw(), reader)) co_return std::nullopt;
  co_return AcceptedUniStream{*reader.value(), std::move(stream)};
}

// One stream's header, read beside the others'; the stream is queued for next().
asio::awaitable<void> queue_uni_stream(std::shared_ptr<UniStreamAcceptor::State> s, UniStream stream) {
  TaskScope scope;
  // The guard lowers reading on every exit, including destruction of the frame.
  struct Reading {
    UniStreamAcceptor::State& s;
    ~Reading() { --s.reading; }
  } reading{*s};
  auto accepted = co_await read_uni_header(*s, std::move(stream));
  // Once the acceptor is gone, the stream is dropped and its place released.
  if (accepted && !s->abandoned) s->ready.push_back(std::move(*accepted));
  // Not from the destructor: a frame destroyed with its io_context wakes nobody.
  s->signal->notify();
}

asio::awaitable<void> accept_uni_streams(std::shared_ptr<UniStreamAcceptor::State> s) {
  TaskScope scope;
  for (;;) {
    auto accepted = co_await s->conn->accept_uni();
    if (!accepted.ok()) break;
    // reading is raised before spawning, so ended() never reports the end while a header task is
    // pending.
    ++s->reading;
    asio::co_spawn(s->conn->executor(), queue_uni_stream(s, UniStream(std::move(accepted).value(), s->tracker)),
                   asio::detached);
  }
  // This is reached when accept_uni() fails; the notify lets a waiting next() see ended().
  s->accepting = false;
  s->signal->notify();
}

}  // namespace

// conn_ is declared before tracker_ and state_, so both are built from the stored connection.
UniStreamAcceptor::UniStreamAcceptor(std::shared_ptr<quic::QuicConnection> conn)
    : conn_(std::move(conn)),
      tracker_(std::make_shared<OpenUniStreamTracker>(conn_)),
      state_(std::make_shared<State>(conn_, tracker_)) {
  asio::co_spawn(conn_->executor(), accept_uni_streams(state_), asio::detached);
}

UniStreamAcceptor::~UniStreamAcceptor() {
  // Tasks keep the State alive. abandoned makes them drop streams they finish later, and clearing
  // ready releases the streams already queued.
  state_->abandoned = true;
  state_->ready.clear();
}

const std::shared_ptr<UniStreamAcceptor::Signal>& UniStreamAcceptor::signal() const { return state_->signal; }

bool UniStreamAcceptor::State::ended() const { return ready.empty() && !accepting && reading == 0; }

std::optional<AcceptedUniStream> UniStreamAcceptor::State::take() {
  if (ready.empty()) return std::nullopt;
  AcceptedUniStream stream = std::move(ready.front());
  ready.pop_front();
  return stream;
}

bool UniStreamAcceptor::ended() const { return state_->ended(); }

std::optional<AcceptedUniStream> UniStreamAcceptor::try_next() { return state_->take(); }

// The local copy keeps the State alive if the acceptor is destroyed during the wait. Streams are
// taken only before waiting, so a cancelled next() leaves them queued.
asio::awaitable<std::optional<AcceptedUniStream>> UniStreamAcceptor::next() {
  std::shared_ptr<State> s = state_;
  for (;;) {
    if (auto stream = s->take()) co_return stream;
    if (s->ended()) co_return std::nullopt;
    co_await s->signal->wait();
    if (co_await cancel_requested()) co_return std::nullopt;
  }
}

}  // namespace vorn::h3
