#include "client/errors.hpp"

#include <fmt/format.h>

namespace vorn::client {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string ConnectError::message() const {
  return std::visit(
      Overload{
          [](const Session& e) {
            const auto* refused = std::get_if<h3::RequestError>(&e.inner.error);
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

}  // namespace vorn::client
