// Peer sockets: application bytes to one remote peer of the room, through the
// room's server connection. A reliable socket writes length-prefixed messages
// on a WebTransport unidirectional stream of the session; an unreliable one
// sends each message as one socket datagram. Sockets belong to the session
// they were made on: after a reconnect they fail with "socket closed".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/room_records.hpp"
#include "common/result.hpp"
#include "wire/socket_address.hpp"

namespace vorn::client {

class Room;
class SessionWriter;

inline constexpr std::size_t kMaxReliableMessage = 10485760;

struct SocketError {
  enum class Kind { TooLarge, Closed };
  Kind kind = Kind::Closed;
  std::uint64_t max = 0;  // TooLarge
  // "message can be at most {} bytes long" / "socket closed"
  std::string message() const;
  bool operator==(const SocketError&) const = default;

  static SocketError too_large(std::uint64_t max) { return {Kind::TooLarge, max}; }
  static SocketError closed() { return {Kind::Closed, 0}; }
};

enum class SocketKind : std::uint8_t { Reliable = 0, Unreliable = 1 };

struct SocketInformation {
  SocketKind kind = SocketKind::Reliable;
  bool inbound = false;  // the address's reply bit: the remote peer opened it
  PeerId remote_peer_id = 0;
  std::int32_t priority = 0;
  std::int32_t label = 0;
  std::uint64_t unsent_bytes = 0;  // 0 for unreliable sockets
  bool operator==(const SocketInformation&) const = default;
};

// The shared handle; every member may be called from any thread and never
// waits for the network.
class Socket {
 public:
  virtual ~Socket() = default;
  // From the process-wide id counter pools and rooms use.
  virtual std::uint32_t id() const = 0;
  virtual SocketAddress address() const = 0;
  virtual PeerId remote_peer_id() const = 0;
  virtual Status<SocketError> send(std::span<const std::uint8_t> message) = 0;
  // Idempotent.
  virtual void close() = 0;
  virtual SocketInformation information() const = 0;
};

// What a socket is made of besides its kind.
struct SocketSetup {
  std::weak_ptr<Room> room;
  std::weak_ptr<SessionWriter> writer;  // the session the socket belongs to
  SocketAddress address;
  std::int32_t priority = 0;
  std::int32_t label = 0;
};

// Nothing is sent until the first send.
std::shared_ptr<Socket> make_reliable_socket(SocketSetup setup);
std::shared_ptr<Socket> make_unreliable_socket(SocketSetup setup);

// ---------------------------------------------------------------------------
// The reliable stream format: after the hello frame, each message as its
// length (a MessagePack integer) and that many raw bytes.

// Appends the length of the next message in its shortest unsigned form.
void encode_socket_length(std::uint64_t n, std::vector<std::uint8_t>& out);

struct SocketStreamItem {
  struct Length {
    std::uint64_t n = 0;
    bool operator==(const Length&) const = default;
  };
  struct Data {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Data&) const = default;
  };
  std::variant<Length, Data> v;
  bool operator==(const SocketStreamItem&) const = default;
};

// Splits a socket stream into lengths and data chunks. Holds only what was
// fed and not taken yet: data is handed on as it comes, never collected.
class SocketStreamDecoder {
 public:
  struct Error {
    std::string text;
    std::string message() const { return text; }
    bool operator==(const Error&) const = default;
  };

  void feed(std::span<const std::uint8_t> bytes);
  // The next item; nullopt when more bytes are needed. A negative length or a
  // byte that starts no integer is an error, and so is every call after it.
  Result<std::optional<SocketStreamItem>, Error> next();
  std::size_t buffered() const { return buf_.size() - head_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::uint64_t remaining_ = 0;  // data bytes of the current message still to come
  std::optional<Error> failed_;
};

// Collects whole messages from a socket stream, at most kMaxReliableMessage
// bytes each; a longer one is skipped as it passes.
class SocketMessageAssembler {
 public:
  // Feeds `bytes` and appends every message they complete to `out`.
  Status<SocketStreamDecoder::Error> feed(std::span<const std::uint8_t> bytes,
                                          std::vector<std::vector<std::uint8_t>>& out);
  // Bytes held: the part of a message collected so far and the decoder's buffer.
  std::size_t held() const { return message_.size() + decoder_.buffered(); }

 private:
  SocketStreamDecoder decoder_;
  std::vector<std::uint8_t> message_;
  std::uint64_t expected_ = 0;
  bool collecting_ = false;
};

// ---------------------------------------------------------------------------
// The sockets of one session, by kind and key address.
class SocketMap {
 public:
  // Registers a socket; one already under its key is returned for release.
  std::shared_ptr<Socket> insert(SocketKind kind, std::shared_ptr<Socket> socket);
  // The socket an incoming header or hello with address `bits` belongs to:
  // answers on own sockets only when known, sockets the remote peer opened
  // made and registered on first sight (`setup` without its address). Null
  // when ignored (peer ID 0, unknown answer).
  std::shared_ptr<Socket> incoming(SocketKind kind, std::uint64_t bits, SocketSetup setup);
  // Empties the map and returns what it held.
  std::vector<std::shared_ptr<Socket>> take_all();
  // Sockets dropped by the last sweep, to be released outside the caller's lock.
  std::vector<std::shared_ptr<Socket>> take_released() { return std::exchange(released_, {}); }
  // Sockets the map answers for, retired ones included.
  std::size_t size() const { return sockets_.size() + retired_.size(); }
  // Own sockets kept as a record only.
  std::size_t retired() const { return retired_.size(); }

  // The key a socket with this address is held under.
  static std::uint64_t key_of(SocketAddress address);

  static constexpr std::size_t kFirstSweep = 64;

 private:
  // What answers on an own socket nobody holds need to make it again: closed,
  // with its id, address, priority and label.
  struct Retired {
    SocketAddress address;
    std::uint32_t id = 0;
    std::int32_t priority = 0;
    std::int32_t label = 0;
    SocketKind kind = SocketKind::Reliable;
  };
  static bool retired_before(const Retired& a, const Retired& b);

  // Lets go of sockets only the map still holds (no handle, no queued
  // message, no reader). Those the remote peer opened are dropped: the next
  // message on such an address makes a new socket. Own ones are retired to a
  // record, since the peer may still answer on them. Runs when the map has
  // doubled since the last sweep.
  void sweep();
  std::vector<Retired>::iterator find_retired(SocketKind kind, std::uint32_t port);

  std::map<std::pair<SocketKind, std::uint64_t>, std::shared_ptr<Socket>> sockets_;
  std::vector<Retired> retired_;  // sorted by kind and number
  std::size_t sweep_at_ = kFirstSweep;
  std::vector<std::shared_ptr<Socket>> released_;
};

}  // namespace vorn::client
