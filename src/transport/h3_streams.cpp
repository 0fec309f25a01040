#include "transport/h3_streams.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <atomic>

#include "common/log.hpp"
#include "transport/h3_types.hpp"

namespace vorn::h3 {

namespace {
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
  for (;;) {
    if (ended_) co_return state_.finish();
    ReadOutcome o = state_.poll();
    auto* more = std::get_if<NeedMore>(&o);
    if (more == nullptr) co_return o;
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
  if (frame != nullptr) {
    if (frame->is<ReservedFrame>()) return std::nullopt;
    VORN_ERROR(kLogTarget, "received unexpected {} in control stream", frame->debug_string());
    return ConnectionClose{code(H3ErrorCode::FrameUnexpected), "received forbidden frame in control stream"};
  }
  if (const FrameError* e = std::get_if<FrameError>(&outcome)) {
    if (e->kind == FrameError::Kind::UnknownFrame) {
      VORN_ERROR(kLogTarget, "received unknown frame of type {:#04x} in control stream", e->type);
      return ConnectionClose{code(H3ErrorCode::FrameUnexpected), "received unknown frame in control stream"};
    }
    VORN_ERROR(kLogTarget, "unexpected error in control: {}", e->message());
    return ConnectionClose{code(H3ErrorCode::FrameError), "unexpected error"};
  }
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
  ++open_;
  if (limit_ - open_ <= 10) {
    limit_ += 10;
    return limit_;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> UniStreamGrant::on_release() {
  if (open_ == 0) return std::nullopt;
  --open_;
  if (limit_ - open_ >= 30) {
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

void OpenUniStreamTracker::apply() {
  // Runs inline on the connection's executor; from another thread it is
  // queued there and applies whatever limit is current by then.
  asio::dispatch(ex_, [self = shared_from_this()] {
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
  asio::dispatch(ex, [stream = std::move(stream_), tracker = std::move(tracker_)]() mutable {
    stream = quic::RecvStream();
    tracker->released();
  });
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

UniStreamAcceptor::UniStreamAcceptor(std::shared_ptr<quic::QuicConnection> conn)
    : conn_(std::move(conn)), tracker_(std::make_shared<OpenUniStreamTracker>(conn_)) {}

void UniStreamAcceptor::dispatch(std::uint64_t type_code, quic::RecvStream stream) {
  auto type = stream_type_from(type_code);
  if (!type.ok()) {
    VORN_ERROR(kLogTarget, "failed reading stream type: {}", type.error().message());
    (void)stream.stop(code(H3ErrorCode::StreamCreationError));
    return;
  }
  switch (*type) {
    case StreamType::Control:
      if (control_accepted_) {
        conn_->close(code(H3ErrorCode::StreamCreationError), "multiple control streams per connection");
        return;
      }
      control_accepted_ = true;
      asio::co_spawn(conn_->executor(), handle_control_stream(conn_, std::move(stream)), asio::detached);
      return;
    case StreamType::Push:
      VORN_ERROR(kLogTarget, "h3 push not implemented");
      (void)stream.stop(code(H3ErrorCode::StreamCreationError));
      return;
    case StreamType::QpackEncoder:
    case StreamType::QpackDecoder:
      asio::co_spawn(conn_->executor(), keep_open(std::move(stream)), asio::detached);
      return;
    case StreamType::WebTransport:
      return;  // read on by next()
  }
}

asio::awaitable<std::optional<AcceptedUniStream>> UniStreamAcceptor::next() {
  for (;;) {
    if (!pending_) {
      auto accepted = co_await conn_->accept_uni();
      if (!accepted.ok()) co_return std::nullopt;
      pending_.emplace(Pending{std::move(accepted).value(), std::nullopt, VarIntReader()});
    }
    // The reader keeps what a cancelled read left it.
    if (!co_await fill(pending_->stream, pending_->reader)) {
      if (co_await cancel_requested()) co_return std::nullopt;
      pending_.reset();  // the stream ended or failed inside its header
      continue;
    }
    const std::uint64_t value = *pending_->reader.value();
    if (!pending_->type) {
      pending_->type = value;
      pending_->reader = VarIntReader();
      if (auto type = stream_type_from(value); type.ok() && *type == StreamType::WebTransport) continue;
      quic::RecvStream stream = std::move(pending_->stream);
      pending_.reset();
      dispatch(value, std::move(stream));
      continue;
    }
    quic::RecvStream stream = std::move(pending_->stream);
    pending_.reset();
    co_return AcceptedUniStream{value, UniStream(std::move(stream), tracker_)};
  }
}

}  // namespace vorn::h3
