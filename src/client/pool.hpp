// The connection pool: the runtime thread all network work of its rooms runs
// on, the registry of the QUIC connections it opened, and the opening of room
// sessions (one QUIC connection, HTTP/3 and WebTransport, the command stream
// and the hello exchange per session). Connections are not shared between
// sessions: "pool" names the rooms' common thread and registry.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/errors.hpp"
#include "client/room_records.hpp"
#include "client/uni_streams.hpp"
#include "common/error.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "transport/connect_options.hpp"
#include "transport/quic_connection.hpp"
#include "transport/webtransport.hpp"

namespace vorn::client {

// The process-wide numbering of pools, rooms, connections and sockets; first value 1.
std::uint32_t next_id();

// The library version sent with every session request.
inline constexpr std::string_view kLibraryVersion = "2.1.0";
// The port of a media server URI that names none.
inline constexpr std::uint16_t kDefaultMediaPort = 4433;

// What a room needs to reach a media server: the token's customer and "https://" + its address.
// Sessions are opened by `uri`; the customer only names the session in the log.
struct ConnectionKey {
  std::string customer;
  Url uri;
};

// One thing the server sent on a session.
struct WebTransportEvent {
  struct UniStream {
    IncomingUniStream stream;  // its hello read, positioned after it
  };
  struct Datagram {
    std::vector<std::uint8_t> payload;
  };
  struct Rpc {
    std::vector<std::uint8_t> message;  // one complete MessagePack object
  };
  std::variant<UniStream, Datagram, Rpc> v;
};

// Hands peer sockets their outgoing WebTransport unidirectional streams on a
// session: each stream is opened when asked for (waiting for the server's
// stream credit) and comes with its stream type and session ID written. It
// keeps no streams in stock: each open() makes a new one.
class UniStreamPool {
 public:
  UniStreamPool(std::shared_ptr<quic::QuicConnection> conn, std::uint64_t session_id)
      : conn_(std::move(conn)), session_id_(session_id) {}

  const std::shared_ptr<quic::QuicConnection>& connection() const { return conn_; }
  std::uint64_t session_id() const { return session_id_; }

  // A fresh stream, or why none can be opened (the connection is gone). The
  // operation holds the connection, not this pool. Runs on the pool's runtime.
  asio::awaitable<Result<quic::SendStream, quic::StreamError>> open() const;

 private:
  std::shared_ptr<quic::QuicConnection> conn_;
  std::uint64_t session_id_ = 0;
};

// The sending half of a room session. send_rpc runs on the pool's runtime;
// send_datagram and connection_stats may be called from any thread, and so
// may the last reference be dropped (the session is then released on the
// runtime). The session stays open while this half or the reader lives.
class SessionWriter {
 public:
  virtual ~SessionWriter() = default;
  virtual const Url& server_uri() const = 0;
  virtual std::uint64_t session_id() const = 0;
  virtual const std::shared_ptr<quic::QuicConnection>& connection() const = 0;
  virtual UniStreamPool& uni_streams() = 0;
  // Writes one framed Call on the command stream; concurrent calls write whole
  // messages one after another. Fails with the write's error text.
  virtual asio::awaitable<Status<IoError>> send_rpc(const Call& call) = 0;
  // The session's datagram prefix and the check of what arrives.
  virtual const h3::SessionDatagrams& datagrams() const = 0;
  // One datagram of the session: its prefix, then `payload`.
  virtual Status<quic::DatagramError> send_datagram(std::span<const std::uint8_t> payload) = 0;
  // A datagram that carries a prefix already (a voice datagram as the host
  // wrote it), sent as is.
  virtual Status<quic::DatagramError> send_prefixed_datagram(std::span<const std::uint8_t> datagram) = 0;
  virtual quic::ConnectionStats connection_stats() const = 0;
};

// The receiving half: command-stream messages, datagrams and the session's
// unidirectional streams, fed by long-lived readers into one queue, so nothing
// is lost when a wait is cancelled. Events come in the order they arrived,
// which keeps the three sources fair without polling them in turn. Used on
// the pool's runtime only; destroying it stops its readers.
class SessionReader {
 public:
  virtual ~SessionReader() = default;
  // The next event; nullopt once the command stream has ended (the session is
  // over). Cancel-safe.
  virtual asio::awaitable<std::optional<WebTransportEvent>> next() = 0;
  // The next event if one is queued already; never waits.
  virtual std::optional<WebTransportEvent> try_next() = 0;
  // The command stream has ended and every queued event was taken.
  virtual bool ended() const = 0;
  // `wake` runs on the runtime thread after an event is queued and when the
  // reader ends; for a consumer that polls with try_next. Empty to stop.
  virtual void set_wake(std::function<void()> wake) = 0;
};

struct RoomSession {
  std::shared_ptr<SessionWriter> writer;
  std::unique_ptr<SessionReader> reader;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Starts the pool's own thread "vorn connection pool" with a single-threaded
  // io_context. Fails with "connection pool thread died during startup".
  static Result<std::shared_ptr<ConnectionPool>, IoError> create();

  virtual ~ConnectionPool() = default;

  virtual std::uint32_t id() const = 0;
  virtual asio::any_io_executor executor() const = 0;
  // True on the pool's own thread.
  virtual bool on_runtime_thread() const = 0;

  // Starts `task` on the pool's runtime; the pool cancels it (terminal
  // cancellation) at shutdown and waits up to 1 s for it to finish. False, and
  // `task` is dropped unstarted, once the pool is shut down. Any thread.
  virtual bool spawn(asio::awaitable<void> task) = 0;
  // Runs `fn` on the pool's runtime; false once the pool is shut down. Any thread.
  virtual bool post(std::function<void()> fn) = 0;

  // Opens a room session: QUIC to the URI's host and port (kDefaultMediaPort
  // when none) within 10 s, the WebTransport request, the command stream, the
  // hello and its answer. Runs on the pool's runtime.
  virtual asio::awaitable<Result<RoomSession, ConnectionPoolError>> open_session(ConnectionKey key, HelloRoom hello,
                                                                                quic::ConnectOptions options) = 0;

  // Closes every established connection (code 0, "bye"), aborts pending
  // connects and every spawned task, and stops the thread, blocking until it
  // has finished (tasks get 1 s). Later open_session calls fail with Closed.
  // Idempotent. On the pool's own thread it only starts all that (logged as
  // an error): the thread cannot wait for itself.
  virtual void shutdown() = 0;
  virtual bool is_shut_down() const = 0;

  // Registry entries (pending and established), for tests and dumps.
  virtual std::size_t connection_count() const = 0;
};

}  // namespace vorn::client
