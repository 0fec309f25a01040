/*
 * Carries peer socket messages over the room's session and reads them back. Outgoing reliable
 * messages go to a writer task, started on the first send, which writes the hello and then each
 * message as a MessagePack length plus raw bytes on one unidirectional stream. Incoming bytes pass
 * through SocketStreamDecoder, which yields length and data items, and then
 * SocketMessageAssembler, which joins them into whole messages. Unreliable sockets send each
 * message as one datagram. SocketMap matches incoming addresses to sockets, sweeps those only it
 * still holds, and keeps records of own ones so answers can still find them.
 */
#include "client/socket.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <fmt/format.h>

#include "client/async_queue.hpp"
#include "client/pool.hpp"
#include "client/room.hpp"
#include "client/as_tuple.hpp"
#include "client/uni_streams.hpp"
#include "common/byte_writer.hpp"
#include "common/log.hpp"
#include "common/msgpack.hpp"
#include "wire/datagram.hpp"
#include "wire/hello.hpp"

namespace vorn::client {

std::string SocketError::message() const {
  if (kind == Kind::TooLarge) return fmt::format("message can be at most {} bytes long", max);
  return "socket closed";
}

// ---------------------------------------------------------------------------
// Stream format

void encode_socket_length(std::uint64_t n, std::vector<std::uint8_t>& out) {
  // The shortest form: n below 128 is one byte, and n = 300 becomes the uint16 marker and two
  // big-endian bytes, three in all.
  ByteWriter w(out);
  (void)msgpack::write_uint(w, n);  // appending to a vector never fails
}

void SocketStreamDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Compacts before appending, so buf_ always begins at the first unread byte and head_ does not
  // grow across feeds; the erase moves only the unread tail.
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<SocketStreamItem>, SocketStreamDecoder::Error> SocketStreamDecoder::next() {
  using Out = std::optional<SocketStreamItem>;
  // Once failed, the decoder stays failed: it does not try to resynchronise on later bytes.
  if (failed_) return err(*failed_);
  const std::size_t avail = buffered();
  if (avail == 0) return Out();
  // Inside a message, data goes out in chunks of whatever is buffered, up to what the message
  // still needs, so a large message is never held whole here.
  if (remaining_ > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, avail));
    std::vector<std::uint8_t> chunk;
    // The buffer is exactly the chunk, so it is moved out rather than copied; clear() leaves the
    // moved-from vector in a known empty state.
    if (head_ == 0 && n == buf_.size()) {
      chunk = std::move(buf_);
      buf_.clear();
    } else {
      chunk.assign(buf_.begin() + static_cast<std::ptrdiff_t>(head_),
                   buf_.begin() + static_cast<std::ptrdiff_t>(head_ + n));
      head_ += n;
      if (head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
      }
    }
    remaining_ -= n;
    return Out(SocketStreamItem{SocketStreamItem::Data{std::move(chunk)}});
  }

  // Only unsigned and non-negative signed integers are accepted as lengths. The kU8..kU64 and
  // kI8..kI64 markers run in order, so the width is 1 << offset: kU16 (offset 1) has 2 bytes.
  const std::uint8_t m = buf_[head_];
  std::size_t width = 0;  // bytes after the marker
  bool is_signed = false;
  if (msgpack::marker::is_pos_fixint(m)) {
    width = 0;
  } else if (m >= msgpack::marker::kU8 && m <= msgpack::marker::kU64) {
    width = std::size_t{1} << (m - msgpack::marker::kU8);
  } else if (m >= msgpack::marker::kI8 && m <= msgpack::marker::kI64) {
    width = std::size_t{1} << (m - msgpack::marker::kI8);
    is_signed = true;
  } else if (msgpack::marker::is_neg_fixint(m)) {
    failed_ = Error{"invalid socket stream: negative message length"};
    return err(*failed_);
  } else {
    failed_ = Error{fmt::format("invalid socket stream: marker {:#04x} is no message length", m)};
    return err(*failed_);
  }
  // Nothing is consumed until the whole integer is buffered, so the marker is read again on the
  // next call.
  if (avail < 1 + width) return Out();
  // A positive fixint is its own value; wider forms are read big-endian.
  std::uint64_t value = width == 0 ? m : 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | buf_[head_ + 1 + i];
  // The top bit of the first byte is the sign, so an int8 of 0xff is refused.
  if (is_signed && (buf_[head_ + 1] & 0x80) != 0) {
    failed_ = Error{"invalid socket stream: negative message length"};
    return err(*failed_);
  }
  head_ += 1 + width;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
  // A zero length leaves remaining_ at 0, so the next call reads another length and no Data item
  // follows.
  remaining_ = value;
  return Out(SocketStreamItem{SocketStreamItem::Length{value}});
}

Status<SocketStreamDecoder::Error> SocketMessageAssembler::feed(std::span<const std::uint8_t> bytes,
                                                                 std::vector<std::vector<std::uint8_t>>& out) {
  decoder_.feed(bytes);
  // Drains every item the buffered bytes allow; returns once the decoder needs more bytes.
  for (;;) {
    auto item = decoder_.next();
    if (!item.ok()) {
      // On a format error the partial message is dropped; the decoder keeps failing on later
      // feeds.
      message_ = {};
      collecting_ = false;
      return err(std::move(item).error());
    }
    if (!*item) return {};
    if (auto* length = std::get_if<SocketStreamItem::Length>(&(*item)->v)) {
      expected_ = length->n;
      message_ = {};
      // An oversize message is not collected; its Data items still pass through the decoder and
      // are ignored by the collecting_ test below.
      collecting_ = expected_ <= kMaxReliableMessage;
      if (!collecting_) {
        VORN_DEBUG(kLogTarget, "skipping a socket message of {} bytes", expected_);
        continue;
      }
      // Grown as data comes rather than trusting the announced length.
      message_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected_, 1 << 20)));
    } else if (collecting_) {
      auto& data = std::get<SocketStreamItem::Data>((*item)->v).bytes;
      // A message that arrives in one chunk is moved in whole instead of copied.
      if (message_.empty() && data.size() == expected_) {
        message_ = std::move(data);
      } else {
        message_.insert(message_.end(), data.begin(), data.end());
      }
    }
    // Also covers empty messages: Length{0} sets collecting_ with expected_ 0, so an empty message
    // is emitted at once.
    if (collecting_ && message_.size() == expected_) {
      out.push_back(std::move(message_));
      message_ = {};
      collecting_ = false;
    }
  }
}

// ---------------------------------------------------------------------------
// Socket map

std::uint64_t SocketMap::key_of(SocketAddress address) {
  // Own sockets by their number alone, whichever peer answers.
  if (!address.is_reply()) return SocketAddress::make(0, address.port(), true).bits();
  // Own sockets are keyed with peer 0 and the reply bit set, while sockets the peer opened are
  // keyed with the reply bit cleared, so the two kinds of key never collide.
  address.set_is_reply(false);
  return address.bits();
}

namespace {
std::shared_ptr<Socket> make_socket(SocketKind kind, SocketSetup setup, std::uint32_t id, bool closed);
}  // namespace

// Orders by kind, then port; find_retired's lower_bound and the merge in sweep depend on this
// order.
bool SocketMap::retired_before(const Retired& a, const Retired& b) {
  return std::pair(a.kind, a.address.port()) < std::pair(b.kind, b.address.port());
}

std::vector<SocketMap::Retired>::iterator SocketMap::find_retired(SocketKind kind, std::uint32_t port) {
  Retired probe;
  probe.kind = kind;
  // Only kind and port take part in the comparison, so the other fields of the probe can stay
  // default.
  probe.address = SocketAddress::make(0, port);
  auto it = std::lower_bound(retired_.begin(), retired_.end(), probe, retired_before);
  if (it != retired_.end() && it->kind == kind && it->address.port() == port) return it;
  return retired_.end();
}

std::shared_ptr<Socket> SocketMap::insert(SocketKind kind, std::shared_ptr<Socket> socket) {
  const SocketAddress a = socket->address();
  if (!a.is_reply()) {
    // A live own socket on a retired port takes over, so an answer on that port reaches the new
    // socket rather than reviving the record.
    if (auto it = find_retired(kind, a.port()); it != retired_.end()) retired_.erase(it);
  }
  const std::pair key{kind, key_of(a)};
  // Only a new key grows the map, so replacing an existing entry never triggers a sweep.
  if (sockets_.size() >= sweep_at_ && !sockets_.contains(key)) sweep();
  auto& slot = sockets_[key];
  // The previous occupant, or null, goes back to the caller to release.
  return std::exchange(slot, std::move(socket));
}

std::shared_ptr<Socket> SocketMap::incoming(SocketKind kind, std::uint64_t bits, SocketSetup setup) {
  SocketAddress a(bits);
  a.set_is_reply(a.is_reply());  // drops bits above the address
  if (a.remote_peer_id() == 0) return nullptr;
  // An answer on an own socket is looked up by port alone. If only a retired record is left, the
  // socket is rebuilt closed with its old id, address, priority and label, and moved from the
  // records back into the map.
  if (a.is_reply()) {
    const std::pair key{kind, SocketAddress::make(0, a.port(), true).bits()};
    if (auto it = sockets_.find(key); it != sockets_.end()) return it->second;
    auto r = find_retired(kind, a.port());
    if (r == retired_.end()) return nullptr;
    setup.address = r->address;
    setup.priority = r->priority;
    setup.label = r->label;
    auto socket = make_socket(kind, std::move(setup), r->id, true);
    retired_.erase(r);
    sockets_.emplace(key, socket);
    return socket;
  }
  // The peer opened this socket: it is keyed by the received bits, and its own address gets the
  // reply bit, which key_of clears again, giving the same key.
  if (sockets_.size() >= sweep_at_ && !sockets_.contains({kind, a.bits()})) sweep();
  auto& slot = sockets_[{kind, a.bits()}];
  // Only the first sight creates a socket; later headers with the same address get the same one.
  if (!slot) {
    setup.address = a;
    setup.address.set_is_reply(true);
    slot = kind == SocketKind::Reliable ? make_reliable_socket(std::move(setup))
                                        : make_unreliable_socket(std::move(setup));
  }
  return slot;
}

void SocketMap::sweep() {
  const std::size_t kept = retired_.size();
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    // A use count of 1 means only the map holds the socket.
    if (it->second.use_count() != 1) {
      ++it;
      continue;
    }
    const Socket& s = *it->second;
    if (!s.address().is_reply()) {
      const SocketInformation info = s.information();
      retired_.push_back(Retired{s.address(), s.id(), info.priority, info.label, it->first.first});
    }
    // Moved to released_ rather than destroyed here, since a reliable socket's destructor closes
    // its queue.
    released_.push_back(std::move(it->second));
    it = sockets_.erase(it);
  }
  // Numbers mostly grow, so the new records usually go after the old ones.
  const auto middle = retired_.begin() + static_cast<std::ptrdiff_t>(kept);
  std::sort(middle, retired_.end(), retired_before);
  // Only the new tail is sorted; the merge runs only when its first record sorts before the last
  // old one. With old ports 3 and 5 and new ports 7 and 9, no merge is needed.
  if (middle != retired_.begin() && middle != retired_.end() && retired_before(*middle, *(middle - 1)))
    std::inplace_merge(retired_.begin(), middle, retired_.end(), retired_before);
  // The next sweep comes when the map has doubled, never below kFirstSweep: 100 kept gives 200, 10
  // kept gives 64.
  sweep_at_ = std::max(kFirstSweep, 2 * sockets_.size());
}

std::vector<std::shared_ptr<Socket>> SocketMap::take_all() {
  std::vector<std::shared_ptr<Socket>> out;
  out.reserve(sockets_.size());
  for (auto& [key, socket] : sockets_) out.push_back(std::move(socket));
  sockets_.clear();
  // The records go too, so answers on retired sockets are ignored after this.
  retired_ = {};
  return out;
}

// ---------------------------------------------------------------------------
// Sockets

namespace {

// The room and session a socket may still send on: null when the room is
// gone or runs another session now.
std::pair<std::shared_ptr<Room>, std::shared_ptr<SessionWriter>> current(const SocketSetup& s) {
  auto room = s.room.lock();
  if (!room) return {};
  auto writer = s.writer.lock();
  // Compares the room's current session writer by identity, so a socket made on an earlier session
  // gets nothing.
  if (!writer || room->session_writer() != writer) return {};
  return {std::move(room), std::move(writer)};
}

using MessageQueue = AsyncQueue<std::vector<std::uint8_t>>;

// What a reliable socket shares with its writer task.
struct ReliableState {
  enum class Writer { Idle, Running, Closed };

  // Bytes accepted by send and not yet written or dropped; reported as unsent_bytes.
  std::atomic<std::uint64_t> unsent{0};
  std::mutex mutex;
  Writer writer = Writer::Idle;
  std::shared_ptr<MessageQueue> queue;  // while Running

  // The writer task ended early: what is queued is dropped and later sends fail.
  void fail(MessageQueue& q) {
    // Under the lock: a send that sees Closed also sees the counter without them.
    std::lock_guard lock(mutex);
    writer = Writer::Closed;
    queue.reset();
    while (auto m = q.try_pop()) unsent -= m->size();
    q.close_receiver();
  }
};

asio::awaitable<void> run_reliable_writer(std::shared_ptr<ReliableState> state, std::shared_ptr<MessageQueue> q,
                                          std::weak_ptr<SessionWriter> weak, HelloSocket hello) {
  // Any exit before the end, including an early co_return or the frame being destroyed, marks the
  // state Closed and drops what is queued.
  struct Failure {
    ReliableState& state;
    MessageQueue& q;
    bool finished = false;
    ~Failure() {
      if (!finished) state.fail(q);
    }
  } failure{*state, *q};

  std::vector<std::uint8_t> head;
  ByteWriter w(head);
  if (!UniHello{hello}.encode(w).ok()) co_return;
  // The session is locked only to start the open, and the awaitable is then awaited without it; a
  // session already gone ends the task as a failure.
  auto open = [&]() -> std::optional<asio::awaitable<Result<quic::SendStream, quic::StreamError>>> {
    // The session is not held while the stream opens.
    auto writer = weak.lock();
    if (!writer) return std::nullopt;
    return writer->uni_streams().open();
  }();
  if (!open) co_return;
  auto opened = co_await std::move(*open);
  if (!opened.ok()) {
    VORN_DEBUG(kLogTarget, "opening a socket stream failed: {}", opened.error().message());
    co_return;
  }
  quic::SendStream stream = std::move(opened).value();
  stream.set_priority(hello.priority);

  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // The first message goes out with the hello.
    auto [ec, message] = co_await q->async_receive(ex, as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!message) break;
    const std::size_t n = message->size();
    // Before the first message, head still holds the hello, so that message's length follows the
    // hello in the same write.
    encode_socket_length(n, head);
    Status<quic::StreamError> sent;
    // Small frames are joined into one write. With a 20-byte hello and a 1000-byte message, the
    // 3-byte length gives 1023 bytes in one write; larger messages go as a second write, without
    // being copied.
    if (head.size() + n <= 4096) {
      head.insert(head.end(), message->begin(), message->end());
      sent = co_await stream.write(head);
    } else {
      sent = co_await stream.write(head);
      if (sent.ok()) sent = co_await stream.write(*message);
    }
    head.clear();
    message.reset();
    if (!sent.ok()) {
      VORN_DEBUG(kLogTarget, "socket stream failed: {}", sent.error().message());
      // The failed message leaves the count here; the Failure guard then removes those still
      // queued.
      state->unsent -= n;
      co_return;
    }
    state->unsent -= n;
  }
  // head is cleared after each message, so it is non-empty only if no message was ever sent.
  if (!head.empty()) {
    // Closed before the first message: the stream still names the socket.
    if (auto s = co_await stream.write(head); !s.ok()) co_return;
  }
  (void)stream.finish();
  // Reached only after a clean finish, so the guard leaves the state alone.
  failure.finished = true;
}

class ReliableSocket final : public Socket {
 public:
  ReliableSocket(SocketSetup setup, std::uint32_t id, bool closed)
      : setup_(std::move(setup)), id_(id), state_(std::make_shared<ReliableState>()) {
    // A socket rebuilt from a retired record refuses every send from the start.
    if (closed) state_->writer = ReliableState::Writer::Closed;
  }
  // Closing only closes the senders, so the writer task still writes what was accepted.
  ~ReliableSocket() override { close(); }

  std::uint32_t id() const override { return id_; }
  SocketAddress address() const override { return setup_.address; }
  PeerId remote_peer_id() const override { return setup_.address.remote_peer_id(); }

  Status<SocketError> send(std::span<const std::uint8_t> message) override {
    if (message.size() > kMaxReliableMessage) return err(SocketError::too_large(kMaxReliableMessage));
    auto [room, writer] = current(setup_);
    if (!room) return err(SocketError::closed());
    // Counted before the lock is taken; each refusal below takes it back out.
    state_->unsent += message.size();
    std::lock_guard lock(state_->mutex);
    auto refuse = [&] {
      state_->unsent -= message.size();
      return err(SocketError::closed());
    };
    if (state_->writer == ReliableState::Writer::Closed) return refuse();
    // The first accepted send starts the writer; without a pool, or if spawning fails, the socket
    // closes for good.
    if (state_->writer == ReliableState::Writer::Idle) {
      auto pool = room->pool().lock();
      auto q = std::make_shared<MessageQueue>();
      HelloSocket hello{setup_.address.bits(), setup_.priority, setup_.label};
      if (!pool || !pool->spawn(run_reliable_writer(state_, q, setup_.writer, hello))) {
        state_->writer = ReliableState::Writer::Closed;
        return refuse();
      }
      state_->queue = std::move(q);
      state_->writer = ReliableState::Writer::Running;
    }
    if (!state_->queue->push(std::vector<std::uint8_t>(message.begin(), message.end()))) return refuse();
    return {};
  }

  void close() override {
    std::shared_ptr<MessageQueue> q;
    {
      std::lock_guard lock(state_->mutex);
      state_->writer = ReliableState::Writer::Closed;
      // The queue is taken under the lock and its senders closed outside it; a later send sees
      // Closed and is refused.
      q = std::move(state_->queue);
    }
    // The writer still writes what was accepted, then finishes the stream.
    if (q) q->close_senders();
  }

  SocketInformation information() const override {
    return {SocketKind::Reliable, setup_.address.is_reply(), remote_peer_id(), setup_.priority, setup_.label,
            state_->unsent.load()};
  }

 private:
  SocketSetup setup_;
  std::uint32_t id_;
  std::shared_ptr<ReliableState> state_;
};

class UnreliableSocket final : public Socket {
 public:
  UnreliableSocket(SocketSetup setup, std::uint32_t id, bool closed)
      : setup_(std::move(setup)), id_(id), closed_(closed) {}

  std::uint32_t id() const override { return id_; }
  SocketAddress address() const override { return setup_.address; }
  PeerId remote_peer_id() const override { return setup_.address.remote_peer_id(); }

  Status<SocketError> send(std::span<const std::uint8_t> message) override {
    // The closed flag is checked before the session, so a closed socket fails even while its
    // session is live.
    if (closed_.load()) return err(SocketError::closed());
    auto [room, writer] = current(setup_);
    if (!room) return err(SocketError::closed());
    const auto& conn = writer->connection();
    // Before the connection exists the message is dropped, but send still reports success.
    if (!conn) return {};  // no connection yet: dropped
    auto max = conn->max_datagram_size();
    if (!max) return err(SocketError::closed());
    std::vector<std::uint8_t> payload;
    // The extra room is for the header the datagram carries.
    payload.reserve(message.size() + 32);
    ByteWriter w(payload);
    SocketHeader header{setup_.address.bits(), setup_.priority, setup_.label};
    // A negative priority or label has no datagram form.
    if (!Datagram{Datagram::Socket{header, message}}.serialize(w).ok()) return err(SocketError::closed());
    // The size is checked as the session's datagram layer frames it; the error carries the
    // connection's limit.
    if (writer->datagrams().datagram_size(payload.size()) > *max) return err(SocketError::too_large(*max));
    if (!writer->send_datagram(payload).ok()) return err(SocketError::closed());
    return {};
  }

  void close() override { closed_.store(true); }

  SocketInformation information() const override {
    return {SocketKind::Unreliable, setup_.address.is_reply(), remote_peer_id(), setup_.priority, setup_.label, 0};
  }

 private:
  SocketSetup setup_;
  std::uint32_t id_;
  std::atomic<bool> closed_{false};
};

std::shared_ptr<Socket> make_socket(SocketKind kind, SocketSetup setup, std::uint32_t id, bool closed) {
  if (kind == SocketKind::Reliable) return std::make_shared<ReliableSocket>(std::move(setup), id, closed);
  return std::make_shared<UnreliableSocket>(std::move(setup), id, closed);
}

}  // namespace

std::shared_ptr<Socket> make_reliable_socket(SocketSetup setup) {
  // New sockets take a fresh id; only sockets rebuilt from retired records reuse an old one.
  return make_socket(SocketKind::Reliable, std::move(setup), next_id(), false);
}

std::shared_ptr<Socket> make_unreliable_socket(SocketSetup setup) {
  return make_socket(SocketKind::Unreliable, std::move(setup), next_id(), false);
}

}  // namespace vorn::client
