/*
 * Renders the client errors as text by visiting each error's variant. Wrapped lower-layer errors
 * mostly pass on their own message; some add a prefix or parentheses.
 */
#include "client/errors.hpp"

#include <fmt/format.h>

#include "common/overloaded.hpp"

namespace vorn::client {

std::string ConnectError::message() const {
  return std::visit(
      Overloaded{
          [](const Session& e) {
            const auto* refused = std::get_if<h3::RequestError>(&e.inner.error);
            // Only a rejected request whose text is exactly "501" becomes the api version message;
            // every other session error gives the transport's own text.
            if (refused != nullptr && refused->kind == h3::RequestError::Kind::Rejected && refused->text == "501")
              return std::string("server does not support api version");
            return e.inner.message();
          },
          [](const WrongSessionId& e) { return fmt::format("webtransport session id was not 0 but {}", e.stream_id); },
          [](const InvalidPath& e) { return e.message(); },
          [](const UnsupportedApiVersion&) {
            return std::string("server does not support any if the offered api versions");
          },
          [](const NotImplemented&) { return std::string("client does not support the api version"); },
      },
      error);
}

std::string ConnectionPoolError::message() const {
  // Connect, OpenBiDi and InvalidServerHello pass on the inner message unchanged, so the text
  // alone does not show which stage failed.
  return std::visit(Overloaded{
                        [](const Connect& e) { return e.inner.message(); },
                        [](const OpenBiDi& e) { return e.inner.message(); },
                        [](const InvalidServerHello& e) { return e.inner.message(); },
                        [](const OpenRoomRejected& e) { return "open room was rejected: " + e.reason; },
                        [](const Closed&) { return std::string("connection pool is closed"); },
                    },
                    error);
}

std::string RoomError::message() const {
  // Connect returns its stored message as is. Gateway and Datagram wrap the inner text in
  // parentheses.
  return std::visit(Overloaded{
                        [](const Abandoned&) { return std::string("room has been abandoned"); },
                        [](const Connect& e) { return e.message; },
                        [](const ConnectionLost&) { return std::string("connection lost"); },
                        [](const Requested&) { return std::string("room closed by user request"); },
                        [](const Gateway& e) { return "gateway failed with (" + e.inner.message() + ")"; },
                        [](const Pool& e) { return e.inner.message(); },
                        [](const Encode& e) { return e.inner.message(); },
                        [](const Decode& e) { return e.inner.message(); },
                        [](const Json& e) { return e.inner.message(); },
                        [](const UnpackedUserData&) { return std::string("user data not packed"); },
                        [](const FilterRejectedUserData&) { return std::string("filter rejected user data"); },
                        [](const Datagram& e) { return "invalid datagram (" + e.inner.message() + ")"; },
                    },
                    error);
}

}  // namespace vorn::client
