// The TLS relaxations of a connection and their reading from JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <variant>

#include "common/json_read.hpp"
#include "common/result.hpp"

namespace vorn::quic {

// The two TLS relaxations; both off by default.
struct ConnectOptions {
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
  bool operator==(const ConnectOptions&) const = default;
};

struct ConnectOptionsError {
  // The text is not JSON.
  struct Syntax {
    JsonError inner;
    bool operator==(const Syntax&) const = default;
  };
  // The value is not an object; `found` describes it.
  struct NotAnObject {
    std::string found;
    bool operator==(const NotAnObject&) const = default;
  };
  struct DuplicateField {
    std::string field;
    bool operator==(const DuplicateField&) const = default;
  };
  struct NotABoolean {
    std::string field;
    std::string found;
    bool operator==(const NotABoolean&) const = default;
  };

  std::variant<Syntax, NotAnObject, DuplicateField, NotABoolean> error;

  std::string message() const;
  bool operator==(const ConnectOptionsError&) const = default;
};

// Reads the members "allow_invalid_certificates" and "allow_invalid_hostnames"
// (false when absent) of a JSON object; other members are ignored. Either
// member given twice, or given a value other than true or false, is an error.
Result<ConnectOptions, ConnectOptionsError> read_connect_options(std::string_view json_text);
// The same for a parsed value, which holds each member once.
Result<ConnectOptions, ConnectOptionsError> read_connect_options(const nlohmann::json& value);

}  // namespace vorn::quic
