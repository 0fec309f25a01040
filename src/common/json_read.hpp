// Reads a JSON text into a DOM without exceptions, with a nesting limit, and
// reports the members named more than once (the DOM keeps the last one) so that
// struct readers can reject duplicate fields.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vorn {

struct JsonError {
  std::string text;
  std::string message() const { return text; }
  bool operator==(const JsonError&) const = default;
};

// Which members were given more than once, by the path of their object (member
// names and array indices from the root) followed by the member name.
struct RepeatedMembers {
  std::vector<std::vector<std::string>> paths;
  bool contains(const std::vector<std::string>& path) const;
};

struct JsonDocument {
  nlohmann::json value;
  std::vector<std::string> repeated_keys;  // top-level object members given twice
  RepeatedMembers repeated;                // at every level
};

inline constexpr std::size_t kJsonMaxDepth = 128;

Result<JsonDocument, JsonError> read_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// Describes a value in type-error messages: "integer `5`", "string \"a\"", "map".
std::string describe_json(const nlohmann::json& value);

}  // namespace vorn
