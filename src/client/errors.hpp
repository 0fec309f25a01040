// Errors the client layer produces. Each case is its own struct; errors of
// lower layers are carried whole.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "client/gateway.hpp"
#include "client/session_path.hpp"
#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/msgpack_stream.hpp"
#include "transport/quic_error.hpp"
#include "transport/webtransport.hpp"
#include "wire/datagram.hpp"

namespace vorn::client {

// Failure of reaching a room server.
struct ConnectError {
  // The transport could not open the session: the connection failed, or the
  // server refused the request ("501" means it serves no offered api version).
  struct Session {
    h3::SessionError inner;
    bool operator==(const Session&) const = default;
  };
  struct WrongSessionId {
    std::uint64_t stream_id = 0;
    bool operator==(const WrongSessionId&) const = default;
  };
  struct UnsupportedApiVersion {
    bool operator==(const UnsupportedApiVersion&) const = default;
  };
  struct NotImplemented {
    bool operator==(const NotImplemented&) const = default;
  };

  // InvalidPath is build_path's error.
  std::variant<Session, WrongSessionId, InvalidPath, UnsupportedApiVersion, NotImplemented> error;

  std::string message() const;
  bool operator==(const ConnectError&) const = default;
};

// Failure of opening a room session through the connection pool.
struct ConnectionPoolError {
  struct Connect {
    ConnectError inner;
    bool operator==(const Connect&) const = default;
  };
  struct OpenBiDi {
    quic::StreamError inner;
    bool operator==(const OpenBiDi&) const = default;
  };
  // The answer to the hello is missing or unreadable.
  struct InvalidServerHello {
    msgpack::DecodeError inner;
    bool operator==(const InvalidServerHello&) const = default;
  };
  struct OpenRoomRejected {
    std::string reason;
    bool operator==(const OpenRoomRejected&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };

  std::variant<Connect, OpenBiDi, InvalidServerHello, OpenRoomRejected, Closed> error;

  std::string message() const;
  bool operator==(const ConnectionPoolError&) const = default;
};

// Why a room session, or the whole room, ended.
struct RoomError {
  struct Abandoned {
    bool operator==(const Abandoned&) const = default;
  };
  struct Connect {
    std::string message;
    bool operator==(const Connect&) const = default;
  };
  struct ConnectionLost {
    bool operator==(const ConnectionLost&) const = default;
  };
  struct Requested {
    bool operator==(const Requested&) const = default;
  };
  struct Gateway {
    GatewayError inner;
    bool operator==(const Gateway&) const = default;
  };
  struct Pool {
    ConnectionPoolError inner;
    bool operator==(const Pool&) const = default;
  };
  struct Encode {
    IoError inner;
    bool operator==(const Encode&) const = default;
  };
  struct Decode {
    msgpack::DecodeError inner;
    bool operator==(const Decode&) const = default;
  };
  struct Json {
    JsonError inner;
    bool operator==(const Json&) const = default;
  };
  struct UnpackedUserData {
    bool operator==(const UnpackedUserData&) const = default;
  };
  struct FilterRejectedUserData {
    bool operator==(const FilterRejectedUserData&) const = default;
  };
  struct Datagram {
    DeserializationError inner;
    bool operator==(const Datagram&) const = default;
  };

  std::variant<Abandoned, Connect, ConnectionLost, Requested, Gateway, Pool, Encode, Decode, Json, UnpackedUserData,
               FilterRejectedUserData, Datagram>
      error;

  template <class T>
  bool is() const { return std::holds_alternative<T>(error); }

  std::string message() const;
  bool operator==(const RoomError&) const = default;
};

}  // namespace vorn::client
