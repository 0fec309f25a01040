// Errors the client layer produces. Each case is its own struct; errors of
// lower layers are carried whole.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "client/session_path.hpp"
#include "transport/webtransport.hpp"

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

}  // namespace vorn::client
